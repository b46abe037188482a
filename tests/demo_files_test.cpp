// The file commands of the demo in whole sessions: the root listing, printing the test file,
// appending to it; what they leave on the card is judged by mtools and fsck.fat.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "demo_transcript.h"
#include "files_judge.h"

namespace
{

using namespace demo;

// Runs the demo's file commands from typed keys and compares the console text with what the card's
// contents call for. A test prepares a fresh card image through the mtools wrapper, plays one or
// more sessions on it, and where the command writes, reads the volume back to see what really
// arrived. The tests repeat for the runners in kRunners; printing the test file has its own
// fixture, which pairs several file contents with those runners.
class DemoFiles : public OnBoth
{
};

// This is file content, so its line end is spelled out rather than made by crlf. It is 25 bytes
// long, so two appends give the 50 bytes listed later.
const std::string kLine = "Keltor hat's angehaengt\r\n";
const std::string kContentHead = crlf("\nFile logSAM_7.txt open. Content:\n");
const std::string kAppended = crlf("\nFile logSAM_7.txt open for append. Appending...ok\n");

TEST_P(DemoFiles, ListsRootEntriesInTheir83FormWithSizes)
{
    demo::Card card;
    const ts::Volume vol = card.volume();
    vol.mputBytes("::/hello.txt", "hello");
    vol.mputBytes("::/README", "twelve bytes");
    vol.mputBytes("::/gone.txt", "deleted before the listing");
    vol.mputBytes("::/a.b", "x");
    vol.mmd("::/SUB");
    vol.mputBytes("::/big.bin", std::string(70000, 'b'));
    // Deleting last leaves the freed slot in the middle of the directory, where no later file can
    // reuse it; the listing has to step over it.
    vol.mdel("::/gone.txt");

    // Names appear as stored, eight characters plus three, padded with blanks and without a dot.
    // The order is that of the directory, and a subdirectory has a stored size of 0.
    EXPECT_EQ(card.session("2\r"), kBanner + kMenu + selected("2\r", 2) + kMounted +
                                       crlf("\nDirectory of 'root':\n"
                                            "HELLO   TXT ( 5 bytes )\n"
                                            "README      ( 12 bytes )\n"
                                            "A       B   ( 1 bytes )\n"
                                            "SUB         ( 0 bytes )\n"
                                            "BIG     BIN ( 70000 bytes )\n") +
                                       kPrompt);
}

// A test file and what the terminal shows of it: the bytes raw, 512 at a time, each chunk
// cut at its first zero byte.
struct Content {
    const char* name;
    std::string file;
    std::string shown;
};

std::string text(std::size_t size)
{
    std::string s;
    // The text holds no zero byte, so nothing cuts it short unless a test plants one.
    for (std::size_t i = 0; i < size; ++i)
        s += (i % 50 == 49) ? '\n' : static_cast<char>('a' + i % 26); // lone line feeds stay lone
    return s;
}

std::string withZeroAt(std::string s, std::size_t at)
{
    s[at] = '\0';
    return s;
}

// The parameter is a pair of content and runner, so the fixture takes the runner out of it itself.
class DemoContent : public testing::TestWithParam<std::tuple<Content, Runner>>
{
  protected:
    void SetUp() override { currentRunner() = std::get<1>(GetParam()); }
    // The runner is shared by the whole program, so it is put back for the tests that follow.
    void TearDown() override { currentRunner() = Runner::Host; }
};

TEST_P(DemoContent, PrintsTheTestFileRaw)
{
    demo::Card card;
    const Content& c = std::get<0>(GetParam());
    card.volume().mputBytes("::/logSAM_7.txt", c.file);
    // The command ends with a line end of its own, even after an empty file.
    EXPECT_EQ(card.session("3\r"),
              kBanner + kMenu + selected("3\r", 3) + kMounted + kContentHead + c.shown + "\r\n" + kPrompt);
}

// 513 bytes force a second chunk of a single byte. In the zero case the first chunk stops after
// 100 bytes, and the second still shows bytes 512 to 599, so 188 of the 600 appear.
INSTANTIATE_TEST_SUITE_P(
    , DemoContent,
    testing::Combine(testing::Values(Content{"Empty", "", ""}, Content{"OneSector", text(512), text(512)},
                                     Content{"SectorAndOne", text(513), text(513)},
                                     Content{"ZeroInFirstChunk", withZeroAt(text(600), 100),
                                             text(100) + text(600).substr(512)}),
                     kRunners),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).name) + "_" + runnerName(std::get<1>(p.param));
    });

TEST_P(DemoFiles, SizeWithTheTopBitSetPrintsAsTheBoardsLong)
{
    demo::Card card;
    card.volume().mputBytes("::/huge.bin", "x");
    // The entry is made to claim 2 GiB and one byte: "%li" of the board's 32-bit long shows it
    // negative.
    std::fstream image(card.image(), std::ios::in | std::ios::out | std::ios::binary);
    // These iterators read the stream's buffer directly and set no end-of-file state on the
    // stream, so the seek and write below still work.
    const std::string bytes((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
    const std::size_t entry = bytes.find("HUGE    BIN");
    ASSERT_NE(entry, std::string::npos);
    // The size is a little-endian field at offset 28 of the directory entry. The bytes 01 00 00 80
    // make 0x80000001, or 2147483649, which a signed 32-bit value shows as -2147483647.
    image.seekp(static_cast<std::streamoff>(entry + 28));
    image.write("\x01\x00\x00\x80", 4);
    // Closing flushes the patch to the image before the session uses it.
    image.close();
    EXPECT_EQ(card.session("2\r"), kBanner + kMenu + selected("2\r", 2) + kMounted +
                                       crlf("\nDirectory of 'root':\nHUGE    BIN ( -2147483647 bytes )\n") +
                                       kPrompt);
}

TEST_P(DemoFiles, MissingTestFilePrintsNothing)
{
    demo::Card card;
    // A missing file gives no message; the prompt follows the mount text directly.
    EXPECT_EQ(card.session("3\r"), kBanner + kMenu + selected("3\r", 3) + kMounted + kPrompt);
}

TEST_P(DemoFiles, AppendCreatesTheTestFileAndGrowsItLineByLine)
{
    demo::Card card;
    const ts::Volume vol = card.volume();

    EXPECT_EQ(card.session("4\r"), kBanner + kMenu + selected("4\r", 4) + kMounted + kAppended + kPrompt);
    EXPECT_EQ(vol.mtype("::/logSAM_7.txt"), kLine);
    EXPECT_EQ(files::volumeFindings(vol), "");

    // The second session finds the file on the card, so its append must extend the first line
    // rather than replace it.
    EXPECT_EQ(card.session("4\r3\r2\r"),
              kBanner + kMenu + selected("4\r", 4) + kMounted + kAppended + kPrompt + selected("3\r", 3) +
                  kMounted + kContentHead + kLine + kLine + "\r\n" + kPrompt + selected("2\r", 2) + kMounted +
                  crlf("\nDirectory of 'root':\nLOGSAM_7TXT ( 50 bytes )\n") + kPrompt);
    EXPECT_EQ(vol.mtype("::/logSAM_7.txt"), kLine + kLine);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_P(DemoFiles, AppendSaysSoWhenTheWriteBackFails)
{
    demo::Card card;
    card.card().faults.rejectWrite = true;
    const std::string out = card.session("4\r");
    // The append itself went into the cache; the card layers report the rejected write, then
    // the command says what it means.
    const std::string head = kBanner + kMenu + selected("4\r", 4) + kMounted + kAppended;
    const std::string tail = "fs_umount failed with -1: changes did not reach the card\r\n" + kPrompt;
    EXPECT_EQ(out.substr(0, head.size()), head);
    // Ensures that head and tail do not overlap and that the subtraction below cannot wrap. The
    // text between them comes from the card layers and is not compared.
    ASSERT_GE(out.size(), head.size() + tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // The new directory entry was lost with the rejected write, so the volume shows no file.
    EXPECT_EQ(files::parseMdir(card.volume().mdir()).count("LOGSAM_7.TXT"), 0u);
}

INSTANTIATE_TEST_SUITE_P(, DemoFiles, kRunners, runnerCaseName);

} // namespace
