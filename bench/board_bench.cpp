// The firmware's own benchmark (menu item 5: 100-byte writes to bm2.txt for five seconds, then
// reads back) on the simulated board, on a fresh card: its write and read speed, and the
// instructions and cycles per data byte of each phase by layer (the file-system layers, the C
// library's block moves, the card access, the rest), told apart by the functions' names in the
// simulator's profile. Runs under the cycle model and under the flat model, and on cards with
// read access and write busy times of 0, 0.25 ms and 1 ms. The simulator is deterministic: one
// run of each is its figure.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "sd_card.h"
#include "simulator.h"

namespace
{

// TOVI_DEFAULT_ELF has to be a string literal macro, as the compiler joins it to the text around
// it.
const char* const kUsage =
    "usage: tovi_board_bench --image FRESH.img [--elf FILE]\n"
    "The firmware's benchmark (menu 5) on the simulated board: write and read KiB/s, and the\n"
    "instructions and cycles per data byte of each phase by layer, under the cycle model and a\n"
    "flat 3 cycles an instruction, and on slow cards (access and busy times of 0.25 and 1 ms).\n"
    "  --image FILE   a fresh card image (host/run/make-card-image.sh); each run takes a copy\n"
    "  --elf FILE     the firmware image (default " TOVI_DEFAULT_ELF ")\n"
    "  --help         this text\n";

// Board time is counted in nanoseconds, so this is one millisecond.
constexpr std::uint64_t kMs = 1'000'000;

// kLayers is the number of layers, not a layer: it sizes the arrays and ends the loops.
// kLayerNames follows this order, so a new layer goes in before kLayers with its name at the same
// place there.
enum Layer { kFileSystem, kCopies, kCard, kRest, kLayers };
const char* const kLayerNames[kLayers] = {"file-system layers", "copies (C library block moves)",
                                          "card access (SD protocol, SPI port)", "the rest"};

// Sorts one function by the start of its demangled name. A name that does not demangle, as with
// plain C functions, is matched as it stands. The match respects case: memCpy counts as file
// system, while memcpy falls through to the copies.
Layer layerOf(const std::string& mangled)
{
    int status = 0;
    char* out = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && out ? out : mangled;
    // The demangler allocates its result with malloc, hence free; on failure the pointer is null,
    // which free accepts.
    std::free(out);
    static const std::regex fs(
        "^(\\(anonymous namespace\\)::)?(file_|ioman_|fat_|fs_|dir_|part_|ls_|disc_|ex_|"
        "memCpy|memClr|strMatch|rmfile|tovi_init)");
    static const std::regex card("^(\\(anonymous namespace\\)::)?(if_|sd_)");
    // Anchored at both ends, so that only the bare C names count and not longer names that begin
    // with them.
    static const std::regex copies("^(memmove|memcpy|memset)$");
    if (std::regex_search(name, fs))
        return kFileSystem;
    if (std::regex_search(name, card))
        return kCard;
    if (std::regex_search(name, copies))
        return kCopies;
    return kRest;
}

// Instructions and cycles by layer at one moment of the run.
struct Tally {
    std::uint64_t instructions[kLayers] = {}, cycles[kLayers] = {};
};

// Adds up the profile as it stands now. layers[i] must be the layer of the function at index i of
// the profile, which holds because runOnce builds the list from the image's functions in their
// order. The figures are running totals: a phase's cost is the difference of two tallies.
Tally tally(const sim::Simulator& board, const std::vector<Layer>& layers)
{
    Tally t;
    const std::vector<std::uint64_t> cycles = board.profileCycles();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        t.instructions[layers[i]] += board.profile()[i];
        t.cycles[layers[i]] += cycles[i];
    }
    // What ran outside every known function still counts, under the rest, so the layers add up to
    // the whole.
    t.instructions[kRest] += board.profileOutside();
    t.cycles[kRest] += board.profileCyclesOutside();
    return t;
}

struct Phase {
    double bytes = 0, kibPerSecond = 0;
    std::uint64_t reads = 0, writes = 0; // sectors the card sent and took
    Tally cost;                          // of the phase alone
};

// The first three fields are the settings of a run; runOnce fills in the two phases.
struct Run {
    const char* name;
    bool cycleModel;
    std::uint32_t latencyUs;
    Phase write, read;
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes bytes and time from the firmware's own result line and the cost from two tallies, from
// being the earlier. For example, 1,024,000 bytes in 5000 ms are 1000 KiB in 5 s, so 200 KiB/s.
// The sector counts stay 0 here; runOnce sets them.
Phase phaseBetween(const Tally& from, const Tally& to, const std::string& line)
{
    static const std::regex figures("([0-9]+) bytes (written|read) in ([0-9]+) ms");
    std::smatch m;
    // The search stops at the first figures in the text, so the caller must pass text in which the
    // wanted phase comes first.
    if (!std::regex_search(line, m, figures))
        throw Failure("no figures in the benchmark's line \"" + line + "\"");
    Phase p;
    p.bytes = std::stod(m[1]);
    p.kibPerSecond = p.bytes / 1024.0 / (std::stod(m[3]) / 1000.0);
    for (int l = 0; l < kLayers; ++l) {
        p.cost.instructions[l] = to.instructions[l] - from.instructions[l];
        p.cost.cycles[l] = to.cycles[l] - from.cycles[l];
    }
    return p;
}

void runOnce(const std::filesystem::path& elf, const std::filesystem::path& fresh, Run& r)
{
    // The process number in the name keeps benchmarks running at the same time off each other's
    // copy.
    const std::filesystem::path image =
        std::filesystem::temp_directory_path() / ("tovi_board_bench_" + std::to_string(getpid()) + ".img");
    std::filesystem::copy_file(fresh, image, std::filesystem::copy_options::overwrite_existing);
    // Declared before the board and the card, so it is destroyed after them: the copy is deleted
    // once both are gone, also when a wait throws.
    struct Remove {
        std::filesystem::path p;
        ~Remove() { std::filesystem::remove(p); }
    } remove{image};

    sim::Options o;
    o.traceWrites = false;
    o.cycleModel = r.cycleModel; // the flat model at its 3 cycles an instruction
    sim::Simulator board(elf, o);
    hostcard::SdCard card(image);
    card.timing.readAccessUs = card.timing.writeBusyUs = r.latencyUs;
    board.insertCard(&card);
    // Sorted once here, because the regular expressions would otherwise run again for each tally.
    std::vector<Layer> layers;
    for (const auto& f : board.image().functions())
        layers.push_back(layerOf(f.name));

    // Runs the board until the text appears, for at most 120 seconds of board time; any other stop
    // ends the benchmark with the run's name in the message.
    auto until = [&](const std::string& text) {
        const sim::Stop s = board.runUntilOutput(text, 120'000 * kMs);
        if (s.kind != sim::StopKind::OutputMatched)
            throw Failure(std::string(r.name) + ": waiting for \"" + text + "\": " + s.message);
    };
    board.type("5\r"); // the console's Enter
    until("Write benchmark start");
    // Profiling starts only now, which keeps start-up and the menu out of the write phase.
    board.startProfile();
    // Tally and card counters are read at the same stop of the board, here and at the three stops
    // below, so both cover the same stretch of the run.
    const Tally start = tally(board, layers);
    const hostcard::Counters c0 = card.counters;
    until(" KBytes/sec)");
    const Tally written = tally(board, layers);
    const hostcard::Counters c1 = card.counters;
    const std::string writeLine = board.output();
    until("Read benchmark start");
    // A fresh starting point: what the board does between the write result and this line belongs
    // to neither phase.
    const Tally readFrom = tally(board, layers);
    const hostcard::Counters c2 = card.counters;
    // Without this the write figures would still be in the output, and phaseBetween would find
    // them before the read figures. The write text was copied above for the same reason.
    board.clearOutput();
    until(" KBytes/sec)");
    const Tally readTo = tally(board, layers);
    const hostcard::Counters c3 = card.counters;
    r.write = phaseBetween(start, written, writeLine.substr(writeLine.rfind("Write benchmark start")));
    r.read = phaseBetween(readFrom, readTo, board.output());
    r.write.reads = c1.sectorReads - c0.sectorReads;
    r.write.writes = c1.sectorWrites - c0.sectorWrites;
    r.read.reads = c3.sectorReads - c2.sectorReads;
    r.read.writes = c3.sectorWrites - c2.sectorWrites;
    // The card is declared after the board and so is destroyed first; the board must not keep a
    // pointer to it.
    board.insertCard(nullptr);
}

// Each phase is divided by its own byte count: 3,000,000 instructions over 1,000,000 bytes print
// as 3.00. The last row sums the unrounded values, so it can differ from the printed rows in the
// last digit.
void printLayers(const Run& r)
{
    std::printf("\n%s: per data byte, by layer        %12s %12s %12s %12s\n", r.name, "write instr",
                "write cycles", "read instr", "read cycles");
    double wi = 0, wc = 0, ri = 0, rc = 0;
    for (int l = 0; l < kLayers; ++l) {
        const double a = r.write.cost.instructions[l] / r.write.bytes,
                     b = r.write.cost.cycles[l] / r.write.bytes;
        const double c = r.read.cost.instructions[l] / r.read.bytes, d = r.read.cost.cycles[l] / r.read.bytes;
        wi += a, wc += b, ri += c, rc += d;
        std::printf("  %-40s %12.2f %12.2f %12.2f %12.2f\n", kLayerNames[l], a, b, c, d);
    }
    std::printf("  %-40s %12.2f %12.2f %12.2f %12.2f\n", "the whole benchmark", wi, wc, ri, rc);
}

} // namespace

// Exit status 2 means wrong usage, 1 a failed run, 0 success or help.
int main(int argc, char** argv)
{
    std::filesystem::path elf = TOVI_DEFAULT_ELF, fresh;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--image" && i + 1 < argc) {
            fresh = argv[++i];
        } else if (arg == "--elf" && i + 1 < argc) {
            elf = argv[++i];
        } else {
            std::fprintf(stderr, "tovi_board_bench: unknown option '%s' (or its value is missing)\n%s",
                         arg.c_str(), kUsage);
            return 2;
        }
    }
    if (fresh.empty() || !std::filesystem::is_regular_file(fresh)) {
        std::fprintf(stderr, "tovi_board_bench: no fresh card image given (--image FILE)\n%s", kUsage);
        return 2;
    }
    // Latencies are in microseconds, so 250 is 0.25 ms.
    Run runs[] = {
        {"cycle model, card latency 0", true, 0, {}, {}},
        {"flat 3 cycles an instruction, card latency 0", false, 0, {}, {}},
        {"cycle model, card latency 0.25 ms", true, 250, {}, {}},
        {"cycle model, card latency 1 ms", true, 1000, {}, {}},
    };
    // Every run finishes before the first table line is printed, so a failure leaves no partial
    // table on standard output.
    try {
        for (Run& r : runs)
            runOnce(elf, fresh, r);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovi_board_bench: %s\n", e.what());
        return 1;
    }
    std::printf("The firmware's benchmark on the simulated board (%s), a fresh card each run\n",
                elf.filename().c_str());
    std::printf("(card latency: the read access time and the write busy time of the card)\n\n");
    std::printf("  %-46s %12s %12s   %s\n", "", "write KiB/s", "read KiB/s",
                "sectors read/written: write phase, read phase");
    for (const Run& r : runs)
        std::printf("  %-46s %12.0f %12.0f   %llu/%llu, %llu/%llu\n", r.name, r.write.kibPerSecond,
                    r.read.kibPerSecond, static_cast<unsigned long long>(r.write.reads),
                    static_cast<unsigned long long>(r.write.writes),
                    static_cast<unsigned long long>(r.read.reads),
                    static_cast<unsigned long long>(r.read.writes));
    for (const Run& r : runs)
        printLayers(r);
    return 0;
}
