// The benchmark command in whole sessions: five real seconds of 100-byte writes and a full
// read-back, the reported counts and rates, and what it leaves on the card. Each run takes
// over five seconds; the other cases end early, on a volume without room.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "demo_transcript.h"
#include "files_judge.h"

namespace
{

using namespace demo;

class DemoBenchmark : public OnBoth
{
};

// The rate as the firmware must compute it: whole bytes per millisecond first.
std::uint32_t rate(std::uint32_t bytes, std::uint32_t ms)
{
    const std::uint32_t perMs = ms ? bytes / ms : 0;
    return (perMs * 1000u) >> 10;
}

std::string literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

struct Phase {
    std::uint32_t bytes, ms, kbps;
};

struct BenchRun {
    bool error; // the write-error line was shown
    Phase write, read;
};

const std::string kNumber = "([0-9]+)";

// One benchmark run as the console shows it, from its "Selected" line to the next prompt.
std::string runPattern(const std::string& echo)
{
    return literal(selected(echo, 5) + "{card}" +
                   crlf("Write benchmark start - write to file bm2.txt (100 bytes/write)\n")) +
           "(" + literal("An error occured during write!\r\n") + ")?" + kNumber + " bytes written in " +
           kNumber + " ms \\(" + kNumber + " KBytes/sec\\)\r\n" +
           literal(crlf("Read benchmark start - from file bm2.txt (in 100 bytes blocks)\n")) + kNumber +
           " bytes read in " + kNumber + " ms \\(" + kNumber + " KBytes/sec\\)\r\n" + literal(kPrompt);
}

// Parses a session of benchmark runs, one per echo; fails the test when the text differs.
std::vector<BenchRun> parseRuns(const std::string& out, const std::vector<std::string>& echoes)
{
    std::string pattern = literal(kBanner + kMenu);
    for (const std::string& echo : echoes)
        pattern += runPattern(echo);
    std::smatch m;
    if (!std::regex_match(out, m, std::regex(pattern))) {
        ADD_FAILURE() << "unexpected console text:\n" << out;
        return {};
    }
    std::vector<BenchRun> runs;
    auto num = [&](std::size_t i) { return static_cast<std::uint32_t>(std::stoul(m[i].str())); };
    for (std::size_t r = 0; r < echoes.size(); ++r) {
        const std::size_t b = 1 + 7 * r;
        runs.push_back(
            {m[b].matched, {num(b + 1), num(b + 2), num(b + 3)}, {num(b + 4), num(b + 5), num(b + 6)}});
    }
    return runs;
}

void expectRate(const Phase& p)
{
    EXPECT_EQ(p.kbps, rate(p.bytes, p.ms)) << p.bytes << " bytes in " << p.ms << " ms";
}

// Bytes free on the volume, as mdir reports them ("4 144 640 bytes free").
std::uint64_t bytesFree(const ts::Volume& vol)
{
    const std::string listing = vol.mdir();
    std::smatch m;
    if (!std::regex_search(listing, m, std::regex("([0-9][0-9 ]*) bytes free")))
        throw std::runtime_error("no free count in:\n" + listing);
    std::string digits;
    for (char c : m[1].str())
        if (c != ' ')
            digits += c;
    return std::stoull(digits);
}

TEST_P(DemoBenchmark, TwoRunsOnACardWithRoom)
{
    // Room for more than the host writes in five seconds.
    ts::ImageParams params = demo::Card::small();
    params.sizeKiB = 48 * 1024;
    demo::Card card(params);

    const std::vector<BenchRun> runs = parseRuns(card.session("5\r\r"), {"5\r", "\r"});
    ASSERT_EQ(runs.size(), 2u);
    for (const BenchRun& r : runs) {
        EXPECT_FALSE(r.error);
        EXPECT_GT(r.write.bytes, 0u);
        EXPECT_EQ(r.write.bytes % 100, 0u);
        EXPECT_GE(r.write.ms, 5000u); // the window, then closing and flushing
        EXPECT_EQ(r.read.bytes, r.write.bytes);
        expectRate(r.write);
        expectRate(r.read);
    }

    // The second run removed the first one's file: one file, of the second run's size, and
    // nothing lost or leaked on the volume.
    const ts::Volume vol = card.volume();
    const auto entries = files::parseMdir(vol.mdir());
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries.count("BM2.TXT"), 1u);
    EXPECT_EQ(entries.at("BM2.TXT"), static_cast<long long>(runs[1].write.bytes));
    EXPECT_EQ(vol.mtype("::/bm2.txt"), std::string(runs[1].write.bytes, '\0')); // buf after reset
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_P(DemoBenchmark, WithoutCardTheMountFailureEndsIt)
{
    ts::Board empty;
    EXPECT_EQ(demo::session("5\r"),
              kBanner + kMenu + selected("5\r", 5) +
                  crlf("CMD0 fail.\nCard failed to init, breaking up...\ntovi_init failed with -1\n") +
                  kPrompt);
}

TEST_P(DemoBenchmark, FullVolumeRefusesTheFile)
{
    demo::Card card;
    const ts::Volume vol = card.volume();
    vol.mputBytes("::/filler", std::string(bytesFree(vol), 'f'));
    ASSERT_EQ(bytesFree(vol), 0u);

    // The message has no line end: it leaves with the next prompt.
    EXPECT_EQ(card.session("5\r"),
              kBanner + kMenu + selected("5\r", 5) + "{card}\r\nfile_open for bm2.txt failed" + kPrompt);
    EXPECT_EQ(files::parseMdir(vol.mdir()).count("BM2.TXT"), 0u);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_P(DemoBenchmark, ShortWriteEndsTheWritePhase)
{
    ts::ImageParams params = demo::Card::small();
    params.sectorsPerCluster = 1;
    demo::Card card(params);
    const ts::Volume vol = card.volume();
    // Room for the new file's first cluster only: the sixth block does not fit.
    vol.mputBytes("::/filler", std::string(bytesFree(vol) - 512, 'f'));

    const std::vector<BenchRun> runs = parseRuns(card.session("5\r"), {"5\r"});
    ASSERT_EQ(runs.size(), 1u);
    const BenchRun& r = runs[0];
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.write.bytes, 500u);
    EXPECT_LT(r.write.ms, 5000u); // the window did not run out
    expectRate(r.write);
    expectRate(r.read);
    // The read phase reads the file as it stands on the card.
    const auto entries = files::parseMdir(vol.mdir());
    ASSERT_EQ(entries.count("BM2.TXT"), 1u);
    EXPECT_EQ(r.read.bytes, static_cast<std::uint32_t>(entries.at("BM2.TXT")));
    EXPECT_EQ(files::volumeFindings(vol), "");
}

INSTANTIATE_TEST_SUITE_P(, DemoBenchmark, kRunners, runnerCaseName);

} // namespace
