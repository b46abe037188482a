// The SPI byte exchange and the card's sector transfers as the board runs them: the SPI probe
// image (firmware/probe/spi_probe.cpp) on the simulated board with the SD card model in the
// slot, after the card's bring-up, at the transfer divisor. Each phase is one command of the
// probe; its instructions and board time, less those of the empty command, are divided by the
// data bytes it moved. The figures are those of the simulator's time model: the ARM7TDMI's cycle
// counts with the flash's wait states, or with --cpi a fixed number of cycles an instruction.
//
// Every run also checks what it measured: the bare loop put exactly its bytes on the wire, the
// sectors read hold what the card model sent, the sectors written reach the card's image, in
// order, and neither the SPI controller nor the card saw a fault. A failed check ends the run
// with a message and exit status 1.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "chip.h"
#include "sd_card.h"
#include "simulator.h"
#include "spi0.h"

namespace
{

const char* const kUsage =
    "usage: tovi_spi_bench [options]\n"
    "Instructions and board cycles per data byte of the SPI byte exchange (a bare loop of\n"
    "if_spiSend), of sd_readSector and of sd_writeSector on the simulated board, beside the\n"
    "wire's own limit (8 serial-clock periods a byte at the transfer divisor). The probe image\n"
    "runs each phase against the SD card model; the results are checked against the card.\n"
    "  --elf FILE     the probe image (default " TOVI_SPI_PROBE_ELF ")\n"
    "  --sectors N    sectors a phase, 1 to 4096 (default 64); the bare loop exchanges N x 512 bytes\n"
    "  --cpi X        board time by a flat X cycles an instruction (default: the cycle model)\n"
    "  --help         this text\n";

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kSlots = 8;      // sectors of the probe's buffer
constexpr std::uint32_t kFirst = 100;    // first sector the phases read and write
constexpr std::uint64_t kMs = 1'000'000; // board nanoseconds

int usage(const std::string& why)
{
    std::fprintf(stderr, "tovi_spi_bench: %s\n%s", why.c_str(), kUsage);
    return 2;
}

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void check(bool ok, const std::string& what)
{
    if (!ok)
        throw Failure(what);
}

// A byte of the card image's first content, different in every sector.
std::uint8_t imageByte(std::uint64_t offset)
{
    std::uint64_t x = offset * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint8_t>((x >> 56) ^ (offset >> 9));
}

// A byte of what the write phase sends from slot `slot` of the probe's buffer.
std::uint8_t slotByte(std::uint32_t slot, std::uint32_t i)
{
    return static_cast<std::uint8_t>(0xA5 ^ (slot * 37) ^ (i * 11) ^ (i >> 8));
}

// The first byte at which two sectors differ; kSector when they are the same.
std::uint32_t firstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    return static_cast<std::uint32_t>(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

// The card image, removed at the end of the run.
class ScratchImage
{
  public:
    explicit ScratchImage(std::uint64_t bytes)
    {
        char name[] = "/tmp/tovi-spi-bench.XXXXXX";
        const int fd = mkstemp(name);
        check(fd >= 0, "cannot make a card image in /tmp");
        close(fd);
        path_ = name;
        std::vector<char> data(bytes);
        for (std::uint64_t i = 0; i < bytes; ++i)
            data[i] = static_cast<char>(imageByte(i));
        std::ofstream out(path_, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        check(out.good(), "cannot write the card image " + path_.string());
    }
    ~ScratchImage()
    {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

    std::vector<std::uint8_t> sector(std::uint32_t n) const
    {
        std::vector<std::uint8_t> b(kSector);
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(n) * kSector);
        in.read(reinterpret_cast<char*>(b.data()), kSector);
        check(in.good(), "cannot read sector " + std::to_string(n) + " of the card image " + path_.string());
        return b;
    }

  private:
    std::filesystem::path path_;
};

struct Cost {
    std::uint64_t instructions = 0;
    std::uint64_t ns = 0;
    std::uint64_t exchanges = 0; // bytes on the wire
};

class Probe
{
  public:
    Probe(const std::filesystem::path& elf, const std::filesystem::path& image, const sim::Options& o)
        : card_(image), board_(elf, o)
    {
        board_.insertCard(&card_);
        const sim::Stop stop = board_.runUntilOutput("spi probe ready\n", 5000 * kMs);
        check(stop.kind == sim::StopKind::OutputMatched,
              "the probe did not bring the card up: " + stop.message + "\n" + board_.output());
    }

    std::uint32_t symbol(const char* name) const
    {
        const auto v = board_.symbol(name);
        check(v.has_value(), std::string("the probe image has no symbol ") + name);
        return *v;
    }
    void set(const char* name, std::uint32_t value) { board_.write32(symbol(name), value); }
    std::uint32_t get(const char* name) const { return board_.read32(symbol(name)); }

    // Runs one command to its end: until the probe asks for the next key.
    Cost run(char key)
    {
        const std::uint64_t i0 = board_.instructions(), t0 = board_.nowNs(), x0 = chip::spi0Transfers();
        board_.type(std::string(1, key));
        const sim::Stop stop = board_.runUntilWaiting(60'000 * kMs);
        check(stop.kind == sim::StopKind::WaitingForInput,
              std::string("command ") + key + " of the probe did not end: " + stop.message);
        return {board_.instructions() - i0, board_.nowNs() - t0, chip::spi0Transfers() - x0};
    }

    sim::Simulator& board() { return board_; }
    hostcard::SdCard& card() { return card_; }

  private:
    hostcard::SdCard card_;
    sim::Simulator board_;
};

struct Row {
    const char* name;
    Cost cost;
};

int measure(const std::filesystem::path& elf, std::uint32_t sectors, const sim::Options& options)
{
    const std::uint64_t imageBytes = std::max<std::uint64_t>(4ull << 20, (kFirst + sectors + 1ull) * kSector);
    ScratchImage image(imageBytes);
    Probe probe(elf, image.path(), options);
    sim::Simulator& board = probe.board();
    hostcard::SdCard& card = probe.card();

    probe.set("probe_sectors", sectors);
    probe.set("probe_first", kFirst);
    const std::uint32_t buffer = probe.symbol("probe_buffer");
    const std::uint64_t data = static_cast<std::uint64_t>(sectors) * kSector;

    // The first command runs while the console still sends the ready line: not the cost of a
    // command alone.
    probe.run('e');
    const Cost empty = probe.run('e');
    const Cost bare = probe.run('b');
    check(bare.exchanges == data, "the bare loop put " + std::to_string(bare.exchanges) +
                                      " bytes on the wire, not " + std::to_string(data));
    // The serial clock of the phases: the one the bring-up left, the transfer divisor.
    const std::uint32_t hz = chip::spi0LastClockHz();
    check(hz != 0, "the probe exchanged no byte");
    const std::uint32_t divisor = chip::kMasterClockHz / hz;

    card.counters = {};
    const Cost read = probe.run('r');
    check(probe.get("probe_failures") == 0, "the card refused a sector read");
    check(card.counters.sectorReads == sectors, "the card sent " + std::to_string(card.counters.sectorReads) +
                                                    " sectors, not " + std::to_string(sectors));
    for (std::uint32_t i = sectors > kSlots ? sectors - kSlots : 0; i < sectors; ++i) {
        const std::vector<std::uint8_t> got = board.read(buffer + (i % kSlots) * kSector, kSector);
        const std::uint32_t b = firstDifference(got, image.sector(kFirst + i));
        check(b == kSector, "sector " + std::to_string(kFirst + i) +
                                " as read by the board differs at byte " + std::to_string(b) +
                                " from what the card sent");
    }

    for (std::uint32_t slot = 0; slot < kSlots; ++slot)
        for (std::uint32_t i = 0; i < kSector; i += 4) {
            std::uint32_t w = 0;
            for (std::uint32_t k = 0; k < 4; ++k)
                w |= static_cast<std::uint32_t>(slotByte(slot, i + k)) << (8 * k);
            board.write32(buffer + slot * kSector + i, w);
        }
    card.counters = {};
    const Cost write = probe.run('w');
    check(probe.get("probe_failures") == 0, "the card refused a sector write");
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = 0; i < sectors; ++i)
        expected.push_back(kFirst + i);
    check(card.counters.writeLog == expected, "the card did not program the sectors written, in order");
    for (std::uint32_t i = 0; i < sectors; ++i) {
        std::vector<std::uint8_t> wrote(kSector);
        for (std::uint32_t b = 0; b < kSector; ++b)
            wrote[b] = slotByte(i % kSlots, b);
        const std::uint32_t b = firstDifference(image.sector(kFirst + i), wrote);
        check(b == kSector, "sector " + std::to_string(kFirst + i) + " on the card differs at byte " +
                                std::to_string(b) + " from what the board wrote");
    }

    check(chip::spi0Faults().empty(),
          "the SPI controller saw a fault: " +
              (chip::spi0Faults().empty() ? std::string() : chip::spi0Faults().front()));
    check(card.protocolFaults().empty(),
          "the card saw a fault: " +
              (card.protocolFaults().empty() ? std::string() : card.protocolFaults().front()));

    const double nsToCycles = static_cast<double>(chip::kMasterClockHz) / 1e9;
    std::printf("SPI byte exchange and sector transfers on the simulated board (%s)\n",
                elf.filename().c_str());
    if (board.cycleModel())
        std::printf("CPU: the ARM7TDMI's cycle counts at %u Hz; serial clock divisor %u (%u Hz)\n",
                    chip::kMasterClockHz, divisor, hz);
    else
        std::printf("CPU: %.3g cycles an instruction at %u Hz; serial clock divisor %u (%u Hz)\n",
                    double(options.cpiNumerator) / options.cpiDenominator, chip::kMasterClockHz, divisor, hz);
    std::printf(
        "Card model: R1 %d bytes after a command, start token %d bytes after it, busy %d bytes after a "
        "write\n",
        card.timing.ncr, card.timing.readLatency, card.timing.busyBytes);
    std::printf("%u sectors a phase (%" PRIu64 " data bytes); the cost of taking a command (%" PRIu64
                " instructions) is taken off.\n\n",
                sectors, data, empty.instructions);
    std::printf("%-22s %12s %12s %10s %12s %12s %8s\n", "", "instructions", "cycles", "data", "exchanges",
                "cycles", "share of");
    std::printf("%-22s %12s %12s %10s %12s %12s %8s\n", "phase", "a byte", "a byte", "KB/s", "a sector",
                "an exchange", "the wire");
    const Row rows[] = {{"bare if_spiSend loop", bare}, {"sd_readSector", read}, {"sd_writeSector", write}};
    const double wireCycles = 8.0 * divisor;
    for (const Row& r : rows) {
        const double instructions = static_cast<double>(r.cost.instructions - empty.instructions);
        const double cycles = static_cast<double>(r.cost.ns - empty.ns) * nsToCycles;
        const double seconds = static_cast<double>(r.cost.ns - empty.ns) / 1e9;
        std::printf("%-22s %12.2f %12.2f %10.0f %12.1f %12.2f %7.0f%%\n", r.name,
                    instructions / static_cast<double>(data), cycles / static_cast<double>(data),
                    static_cast<double>(data) / 1024.0 / seconds,
                    static_cast<double>(r.cost.exchanges) / sectors,
                    cycles / static_cast<double>(r.cost.exchanges), 100.0 * wireCycles * data / cycles);
    }
    std::printf("%-22s %12s %12.2f %10.0f %12s %12.2f %7.0f%%\n", "the wire alone", "-", wireCycles,
                static_cast<double>(hz) / 8.0 / 1024.0, "-", wireCycles, 100.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path elf = TOVI_SPI_PROBE_ELF;
    std::uint32_t sectors = 64;
    sim::Options options;
    options.traceWrites = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--elf" && hasValue) {
            elf = argv[++i];
        } else if (arg == "--cpi" && hasValue) {
            const std::string v = argv[++i];
            char* end = nullptr;
            const double cpi = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(cpi > 0) || cpi > 1000)
                return usage("--cpi wants a positive number, not '" + v + "'");
            options.cycleModel = false;
            options.cpiNumerator = static_cast<std::uint32_t>(cpi * 1000 + 0.5);
            options.cpiDenominator = 1000;
        } else if (arg == "--sectors" && hasValue) {
            const std::string v = argv[++i];
            char* end = nullptr;
            const unsigned long n = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 4096)
                return usage("--sectors wants a number from 1 to 4096, not '" + v + "'");
            sectors = static_cast<std::uint32_t>(n);
        } else {
            return usage("unknown option '" + arg + "'" +
                         (arg.rfind("--", 0) == 0 && !hasValue ? " (or its value is missing)" : ""));
        }
    }
    if (!std::filesystem::is_regular_file(elf)) {
        std::fprintf(stderr, "tovi_spi_bench: no probe image %s (make bench-spi builds it)\n", elf.c_str());
        return 1;
    }
    try {
        return measure(elf, sectors, options);
    } catch (const Failure& f) {
        std::fprintf(stderr, "tovi_spi_bench: %s\n", f.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovi_spi_bench: %s: %s\n", elf.c_str(), e.what());
        return 1;
    }
}
