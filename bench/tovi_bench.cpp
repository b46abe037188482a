// Speed and card traffic of the file layer on this PC, over a card held in memory (Google
// Benchmark). These are host figures: the board's come from the simulator. Workloads and
// layouts are those of workloads.h; every phase reports its bytes per second and, per run of the
// phase, the card's sector reads and writes beside the least the data need.
//
//   tovi_bench                     every workload on every layout, the median of 5 runs
//   tovi_bench --json FILE         also every run and aggregate as JSON, for tools
//   tovi_bench --filter REGEX      only the benchmarks whose name matches
//   tovi_bench --repetitions N     N runs per benchmark (default 5)
//   tovi_bench --quick             one short run each (a smoke run)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "workloads.h"

namespace
{

using namespace bench;

// One card per layout, made when first needed and kept for every benchmark on that layout.
BenchCard& cardFor(const BenchLayout& l)
{
    static std::map<std::string, std::unique_ptr<BenchCard>> cards;
    auto& c = cards[l.name];
    if (!c)
        c = std::make_unique<BenchCard>(l);
    return *c;
}

void report(benchmark::State& st, const Traffic& card, const Traffic& least, std::uint64_t bytes, bool ok)
{
    if (!ok) {
        st.SkipWithError("the library refused or lost data");
        return;
    }
    using C = benchmark::Counter;
    st.counters["reads"] = C(static_cast<double>(card.reads));
    st.counters["writes"] = C(static_cast<double>(card.writes));
    st.counters["least_reads"] = C(static_cast<double>(least.reads));
    st.counters["least_writes"] = C(static_cast<double>(least.writes));
    st.SetBytesProcessed(static_cast<std::int64_t>(bytes) * st.iterations());
}

// A phase that changes the card, timed alone: each iteration starts from the card as mkfs.fat
// left it, runs `prepare` (untimed; false when it failed), then the phase, and puts the card back.
template <class Prepare, class Phase>
void changingPhase(benchmark::State& st, BenchCard& card, Prepare prepare, Phase phase, Traffic& least)
{
    PhaseResult r;
    bool ok = true;
    for (auto _ : st) {
        st.PauseTiming();
        card.ram().mark();
        ok = prepare();
        st.ResumeTiming();
        if (ok)
            r = phase();
        st.PauseTiming();
        ok = ok && r.ok;
        card.ram().restore();
        st.ResumeTiming();
        if (!ok)
            break;
    }
    report(st, r.card, least, r.bytes, ok);
}

// A write phase: the file made anew.
void writePhase(benchmark::State& st, const BenchLayout* l, std::uint32_t total, std::uint32_t chunk)
{
    BenchCard& card = cardFor(*l);
    // The least is worked out once from the file as a first run leaves it.
    card.ram().mark();
    Traffic least;
    if (writeFile(card, total, chunk).ok)
        least = leastToWrite(card);
    card.ram().restore();
    changingPhase(
        st, card, [] { return true; }, [&] { return writeFile(card, total, chunk); }, least);
}

// A read phase over the file a write phase leaves.
void readPhase(benchmark::State& st, const BenchLayout* l, std::uint32_t total, std::uint32_t chunk)
{
    BenchCard& card = cardFor(*l);
    card.ram().mark();
    bool ok = writeFile(card, total, chunk).ok;
    const Traffic least = leastToRead(card);
    PhaseResult r;
    for (auto _ : st) {
        if (!ok)
            break;
        r = readFile(card, chunk);
        ok = r.ok && r.bytes == total;
    }
    card.ram().restore();
    report(st, r.card, least, r.bytes, ok);
}

// Workload B: the rounds of mount, append, unmount over a file of 1000 bytes.
void appendPhase(benchmark::State& st, const BenchLayout* l)
{
    BenchCard& card = cardFor(*l);
    Traffic least;
    bool measured = false; // the card comes back the same every round: its least traffic too
    changingPhase(
        st, card,
        [&] {
            const bool ok = prepareAppend(card);
            if (!measured)
                least = leastToAppend(card, kTimesB, kLineB);
            measured = true;
            return ok;
        },
        [&] { return appendLines(card, kTimesB, kLineB); }, least);
}

void registerAll(bool quick)
{
    for (const BenchLayout& l : layouts()) {
        const std::string n = l.name;
        std::vector<benchmark::internal::Benchmark*> b = {
            benchmark::RegisterBenchmark(("A.write/" + n).c_str(), writePhase, &l, kTotalA, kChunkA),
            benchmark::RegisterBenchmark(("A.read/" + n).c_str(), readPhase, &l, kTotalA, kChunkA),
            benchmark::RegisterBenchmark(("B.append/" + n).c_str(), appendPhase, &l),
            benchmark::RegisterBenchmark(("C.write/" + n).c_str(), writePhase, &l, kTotalC, kChunkC),
            benchmark::RegisterBenchmark(("C.read/" + n).c_str(), readPhase, &l, kTotalC, kChunkC),
        };
        for (auto* x : b) {
            x->Unit(benchmark::kMillisecond)->UseRealTime();
            if (quick)
                x->Iterations(1);
        }
    }
}

// The table people read: one line per benchmark, the median of the runs when there are several.
class TableReporter : public benchmark::BenchmarkReporter
{
  public:
    explicit TableReporter(bool medianOnly) : medianOnly_(medianOnly) {}

    bool ReportContext(const Context& context) override
    {
        (void)context;
        std::printf(
            "File layer speed on this PC (host build, over a card in memory). These are not\n"
            "board figures: the board's come from the simulator. Card traffic is per run of\n"
            "a phase, in sectors, beside the least the data need. The workloads:\n"
            "  A  %u bytes written to a new file in %u-byte writes, then read back the same way\n"
            "  B  %d times: mount, append %u bytes to a file of 1000 bytes, unmount\n"
            "  C  %u bytes written to a new file in aligned %u-byte writes, then read back the same way\n"
            "One line a benchmark as it ends (the median of its runs).\n\n",
            kTotalA, kChunkA, kTimesB, kLineB, kTotalC, kChunkC);
        std::printf("%-22s %10s %12s %16s %16s\n", "benchmark", "time ms", "MB/s", "reads (least)",
                    "writes (least)");
        return true;
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (medianOnly_ ? (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median")
                            : r.run_type != Run::RT_Iteration)
                continue;
            std::string name = r.run_name.function_name;
            if (r.error_occurred) {
                std::printf("%-22s failed: %s\n", name.c_str(), r.error_message.c_str());
                continue;
            }
            auto get = [&](const char* k) {
                auto it = r.counters.find(k);
                return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
            };
            char reads[32], writes[32];
            std::snprintf(reads, sizeof reads, "%.0f (%.0f)", get("reads"), get("least_reads"));
            std::snprintf(writes, sizeof writes, "%.0f (%.0f)", get("writes"), get("least_writes"));
            std::printf("%-22s %10.3f %12.2f %16s %16s\n", name.c_str(), r.GetAdjustedRealTime(),
                        get("bytes_per_second") / 1e6, reads, writes);
        }
        std::fflush(stdout);
    }

  private:
    bool medianOnly_;
};

void usage(std::FILE* to)
{
    std::fprintf(to, "usage: tovi_bench [--json FILE] [--filter REGEX] [--repetitions N] [--quick]\n"
                     "Speed and card traffic of the file layer on this PC over a card in memory;\n"
                     "prints the median of N runs (default 5) of every workload on every layout.\n"
                     "  --json FILE      also write every run and its aggregates as JSON to FILE\n"
                     "  --filter REGEX   only benchmarks whose name matches (e.g. 'A\\.write/fat16')\n"
                     "  --repetitions N  runs per benchmark, 1 or more\n"
                     "  --quick          one iteration of each, one run (a smoke run)\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string json, filter = ".", reps = "5";
    bool quick = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tovi_bench: %s needs a value\n", a.c_str());
                usage(stderr);
                std::exit(2);
            }
            into = argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--json") {
            value(json);
        } else if (a == "--filter") {
            value(filter);
        } else if (a == "--repetitions") {
            value(reps);
            if (reps.empty() || reps.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(reps) < 1) {
                std::fprintf(stderr,
                             "tovi_bench: --repetitions wants a whole number of 1 or more, not '%s'\n",
                             reps.c_str());
                usage(stderr);
                return 2;
            }
        } else if (a == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "tovi_bench: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (quick)
        reps = "1";

    std::vector<std::string> args = {argv[0], "--benchmark_filter=" + filter,
                                     "--benchmark_repetitions=" + reps};
    if (!json.empty()) {
        args.push_back("--benchmark_out=" + json);
        args.push_back("--benchmark_out_format=json");
    }
    std::vector<char*> bargv;
    for (auto& s : args)
        bargv.push_back(s.data());
    int bargc = static_cast<int>(bargv.size());
    benchmark::Initialize(&bargc, bargv.data());
    registerAll(quick);
    TableReporter table(reps != "1");
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    if (ran == 0) {
        std::fprintf(stderr, "tovi_bench: no benchmark matches '%s'\n", filter.c_str());
        return 1;
    }
    return 0;
}
