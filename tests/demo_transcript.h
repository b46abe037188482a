// What the demo's transcript tests share: the firmware run on the chip model with a card over
// an image made by mkfs.fat, the keys typed as a script, and the console texts it must show.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "card.h"
#include "images.h"
#include "session.h"
#include "spi0.h"
#if __has_include("simulator.h")
#include "simulator.h"
#endif

namespace demo
{

// Where the firmware runs: its sources built for this machine on the chip model, or the
// board's own image (build/target) on the simulated board with the same chip and card models.
// Every transcript runs on both and must read the same.
enum class Runner { Host, Image };

inline Runner& currentRunner()
{
    static Runner r = Runner::Host;
    return r;
}

inline const char* runnerName(Runner r)
{
    return r == Runner::Host ? "Host" : "Image";
}

// One session of the image on the simulated board: reset, the keys typed as the firmware asks
// for them, until it waits for a key with none left.
inline std::string imageSession(const std::string& keys)
{
#if __has_include("simulator.h")
    const std::filesystem::path elf = TOVI_IMAGE_ELF;
    if (!std::filesystem::exists(elf)) {
        ADD_FAILURE() << "the firmware image " << elf << " is missing: `make firmware` builds it";
        return {};
    }
    sim::Simulator board(elf);
    board.type(keys);
    const sim::Stop stop = board.runUntilWaiting(120'000'000'000ull); // two minutes of board time
    if (stop.kind != sim::StopKind::WaitingForInput)
        ADD_FAILURE() << "the board stopped: " << sim::stopKindName(stop.kind) << ": " << stop.message;
    return board.output();
#else
    (void)keys;
    ADD_FAILURE() << "the board simulator was not built (scripts/install-deps.sh sim)";
    return {};
#endif
}

// A whole session on the current runner, with the card that is in the slot now.
inline std::string session(const std::string& keys)
{
    return currentRunner() == Runner::Host ? fwhost::session(keys) : imageSession(keys);
}

using Pastes = std::vector<chip::PastingTerminal::Paste>;

// A session whose keys are pasted at the line's speed, each paste once the console has shown
// its cue, until the firmware waits with nothing left to send. The host runs on real time, the
// image on board time (which makes its transcript the same on every run).
inline std::string pasteSession(const Pastes& pastes)
{
    if (currentRunner() == Runner::Host) {
        chip::PastingTerminal terminal(pastes);
        fwhost::run(terminal);
        return terminal.output;
    }
#if __has_include("simulator.h")
    sim::Simulator board(TOVI_IMAGE_ELF);
    constexpr std::uint64_t kLimitNs = 120'000'000'000ull; // two minutes of board time
    for (const chip::PastingTerminal::Paste& p : pastes) {
        const sim::Stop stop = board.runUntilOutput(p.cue, kLimitNs);
        if (stop.kind != sim::StopKind::OutputMatched) {
            ADD_FAILURE() << "no \"" << p.cue << "\" on the console: " << stop.message;
            return board.output();
        }
        board.paste(p.keys);
    }
    const sim::Stop stop = board.runUntilWaiting(kLimitNs);
    if (stop.kind != sim::StopKind::WaitingForInput)
        ADD_FAILURE() << "the board stopped: " << sim::stopKindName(stop.kind) << ": " << stop.message;
    return board.output();
#else
    ADD_FAILURE() << "the board simulator was not built (scripts/install-deps.sh sim)";
    return {};
#endif
}

// A suite whose every test runs on both.
class OnBoth : public testing::TestWithParam<Runner>
{
  protected:
    void SetUp() override { currentRunner() = GetParam(); }
    void TearDown() override { currentRunner() = Runner::Host; }
};

inline const auto kRunners = testing::Values(Runner::Host, Runner::Image);

inline std::string runnerCaseName(const testing::TestParamInfo<Runner>& info)
{
    return runnerName(info.param);
}

// Every "\n" of the firmware's standard output leaves the port as "\r\n".
inline std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

inline const std::string kBanner = crlf("\n\nAT91SAM7 Filesystem-Demo (P:AT91SAM7S L:tovi)\n"
                                        "tovi AT91-Interface and this Demo-Application\n"
                                        "SD card on SPI0, FAT12/16/32, 8.3 names\n\n");
inline const std::string kMenu = crlf("** Test Menu ** (testfile: logSAM_7.txt)\n"
                                      "(1) Card-init\n"
                                      "(2) List root directory\n"
                                      "(3) List content of testfile\n"
                                      "(4) Append line to testfile\n"
                                      "(5) Benchmark (a simple one...)\n"
                                      "Select > ");
inline const std::string kPrompt = "Select (0 shows menu) > ";

// What the card layers print on every mount that reaches the card's capacity: replaced by
// "{card}" so that transcripts show where it appears.
inline std::string collapseMount(const std::string& text)
{
    static const std::regex mount(
        "CSD:( [0-9A-F]{2}){16}\r\nCard is SD version [12], [a-z]+ capacity \\(SD[A-Z]+\\)\r\n"
        "Card Capacity is [0-9]+ (Bytes|KiB) \\([0-9]+ Sectors\\)\r\n");
    return std::regex_replace(text, mount, "{card}");
}

// The echo of a typed line followed by the firmware's "Selected" line.
inline std::string selected(const std::string& echo, int value)
{
    return echo + "Selected " + std::to_string(value) + "\r\n";
}

inline const std::string kMounted = "{card}CARD init...ok\r\n";

// A card image in a temporary folder, and the board with that card in the slot.
class Card
{
  public:
    explicit Card(ts::ImageParams params = small(), const hostcard::CardKindSize& card = {})
        : image_(dir_ / "card.img"), offset_(ts::makeImage(image_, params)), board_(image_, card)
    {
    }

    // A 4 MiB FAT16 volume without a partition table and with no volume label in its root.
    static ts::ImageParams small()
    {
        ts::ImageParams s;
        s.fat = ts::Fat::F16;
        s.sizeKiB = 4 * 1024;
        s.extraArgs = "-n 'NO NAME'";
        return s;
    }

    ts::Volume volume() const { return {image_, offset_}; }
    hostcard::SdCard& card() { return board_.card(); }
    const std::filesystem::path& image() const { return image_; }

    // Resets the chip, runs the firmware with these keys until they are used up, and returns
    // the console's text with the mount diagnostics collapsed. The line, the SPI bus and the
    // card must have seen nothing amiss.
    std::string session(const std::string& keys) { return checked(demo::session(keys)); }

    // As session, with the keys pasted (pasteSession).
    std::string pasteSession(const Pastes& pastes) { return checked(demo::pasteSession(pastes)); }

  private:
    std::string checked(const std::string& raw)
    {
        for (const std::string& why : chip::dbguFaults())
            ADD_FAILURE() << "console line: " << why;
        for (const std::string& why : chip::spi0Faults())
            ADD_FAILURE() << "SPI0: " << why;
        for (const std::string& why : board_.card().protocolFaults())
            ADD_FAILURE() << "card: " << why;
        return collapseMount(raw);
    }

    ts::TempDir dir_;
    std::filesystem::path image_;
    std::uint64_t offset_;
    ts::Board board_;
};

} // namespace demo
