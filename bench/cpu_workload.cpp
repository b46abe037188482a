// Workload A (1,000,000 bytes in 100-byte writes, then read back in 100-byte reads) on one
// layout over a card in memory, for counting the library's instructions with callgrind: the
// counting script collects inside file_write or file_read and leaves the card's own calls out.
#include <cstdio>
#include <cstring>
#include <string>

#include "workloads.h"

namespace
{

void usage(std::FILE* to)
{
    std::fprintf(to, "usage: tovi_cpu_workload LAYOUT write|read\n"
                     "Runs workload A on one layout over a card in memory, for bench/bench-cpu.sh.\n"
                     "  write   writes the file (1,000,000 bytes in 100-byte calls)\n"
                     "  read    writes it, then reads it back in 100-byte calls\n"
                     "Layouts:");
    for (const auto& l : bench::layouts())
        std::fprintf(to, " %s", l.name);
    std::fprintf(to, "\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc != 3) {
        usage(stderr);
        return 2;
    }
    const bench::BenchLayout* layout = nullptr;
    for (const auto& l : bench::layouts())
        if (argv[1] == std::string(l.name))
            layout = &l;
    const std::string phase = argv[2];
    if (layout == nullptr || (phase != "write" && phase != "read")) {
        std::fprintf(stderr, "tovi_cpu_workload: unknown %s '%s'\n", layout ? "phase" : "layout",
                     layout ? argv[2] : argv[1]);
        usage(stderr);
        return 2;
    }
    bench::BenchCard card(*layout);
    bench::PhaseResult r = bench::writeFile(card, bench::kTotalA, bench::kChunkA);
    if (r.ok && phase == "read")
        r = bench::readFile(card, bench::kChunkA);
    if (!r.ok) {
        std::fprintf(stderr, "tovi_cpu_workload: the %s phase failed on %s\n", phase.c_str(), layout->name);
        return 1;
    }
    std::printf("%s %s %llu bytes\n", layout->name, phase.c_str(), static_cast<unsigned long long>(r.bytes));
    return 0;
}
