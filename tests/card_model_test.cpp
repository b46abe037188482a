// The SD card model driven byte by byte, as an SPI host would drive a real card.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include "chip.h"
#include "images.h"
#include "sd_card.h"

namespace fs = std::filesystem;
using hostcard::SdCard;

namespace
{

// The two clocks the tests run at: kSlow for identification, where the card records a fault above
// 400 kHz, and kFast for transfers, where the limit is 25 MHz.
constexpr std::uint32_t kSlow = chip::kMasterClockHz / 254;
constexpr std::uint32_t kFast = chip::kMasterClockHz / 2;

// CRC7 of command frames and CRC16 of data blocks, the SD standard's polynomials, so that the
// check values the card sends can be judged.
std::uint8_t crc7(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            // The bit leaving the register is combined with the next message bit, highest bit
            // first. When the result is 1 the polynomial is folded in: 0x09 is x^3 + 1, its x^7
            // term being the bit shifted out.
            const unsigned top = ((crc >> 6) ^ (p[i] >> b)) & 1;
            crc = ((crc << 1) & 0x7F) ^ (top ? 0x09 : 0);
        }
    // The seven bits are returned unshifted. On the wire they sit above an end bit of 1, so
    // callers build the byte as (crc << 1) | 1: CMD0 gives 0x4A and sends 0x95.
    return static_cast<std::uint8_t>(crc);
}

// The same bitwise division as crc7 with a 16-bit register that starts at 0 and the polynomial
// 0x1021. The card sends the result high byte first.
std::uint16_t crc16(const std::uint8_t* p, std::size_t n)
{
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) {
            const unsigned top = ((crc >> 15) ^ (p[i] >> b)) & 1;
            crc = ((crc << 1) & 0xFFFF) ^ (top ? 0x1021 : 0);
        }
    return static_cast<std::uint16_t>(crc);
}

// Ties the two helpers to known values first, because later tests judge the card's checksums by
// them.
TEST(CardChecksums, HelpersMatchTheStandardsExamples)
{
    const std::uint8_t cmd0[] = {0x40, 0, 0, 0, 0};
    const std::uint8_t cmd8[] = {0x48, 0, 0, 0x01, 0xAA};
    EXPECT_EQ((crc7(cmd0, 5) << 1) | 1, 0x95);
    EXPECT_EQ((crc7(cmd8, 5) << 1) | 1, 0x87);
    std::vector<std::uint8_t> ones(512, 0xFF);
    EXPECT_EQ(crc16(ones.data(), ones.size()), 0x7FA1);
}

// A zero-filled image file of this size.
fs::path blankImage(const ts::TempDir& dir, std::uint64_t bytes, const std::string& name = "card.img")
{
    fs::path p = dir / name;
    {
        // The temporary stream creates the file, or empties one left by an earlier case, and
        // closes it at the end of the statement. resize_file needs a file that exists, and fills
        // the new length with zeros.
        std::ofstream(p, std::ios::binary);
    }
    fs::resize_file(p, bytes);
    return p;
}

// A sector whose bytes step by 7 modulo 256: seed 3 gives 3, 10, 17 and so on. Neighbouring bytes
// differ, so a shifted or dropped byte shows, and two seeds differ at each position.
std::vector<std::uint8_t> pattern(std::uint8_t seed)
{
    std::vector<std::uint8_t> v(512);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// An SPI host on the card's bus.
struct Host {
    SdCard& card;
    // bringUp() raises this to kFast, so a test that power-cycles the card and starts again has to
    // set it back to kSlow.
    std::uint32_t hz = kSlow;

    // SPI moves one byte each way at once. To read, the host sends 0xFF, which leaves its own line
    // idle.
    std::uint8_t x(std::uint8_t b = 0xFF) { return card.transfer(b, true, hz); }
    void deselected(int bytes, std::uint8_t b = 0xFF)
    {
        for (int i = 0; i < bytes; ++i)
            EXPECT_EQ(card.transfer(b, false, hz), 0xFF) << "the card drives MISO while not selected";
    }
    // A command is six bytes: 0x40 plus the number, the argument high byte first, then the CRC.
    // The default 0x95 is right for CMD0 with argument 0; until CMD59 turns checking on, the card
    // takes it for the other commands too, except CMD8.
    void frame(std::uint8_t cmd, std::uint32_t arg, std::uint8_t crc = 0x95)
    {
        for (std::uint8_t b : {std::uint8_t(0x40 | cmd), std::uint8_t(arg >> 24), std::uint8_t(arg >> 16),
                               std::uint8_t(arg >> 8), std::uint8_t(arg), crc})
            EXPECT_EQ(x(b), 0xFF) << "the card talks while it is being sent a command";
    }
    // Looks at up to eight bytes for the answer. 0xFF stands for silence, which cannot be mistaken
    // for an R1, whose top bit is 0.
    std::uint8_t r1()
    {
        for (int i = 0; i < 8; ++i)
            if (std::uint8_t b = x(); b != 0xFF)
                return b;
        return 0xFF;
    }
    // The byte clocked ahead of the frame gives the card a gap after whatever went before; what it
    // returns there is not checked, while the frame's own bytes are.
    std::uint8_t command(std::uint8_t cmd, std::uint32_t arg = 0, std::uint8_t crc = 0x95)
    {
        x();
        frame(cmd, arg, crc);
        return r1();
    }
    // Bytes up to the first that is not 0xFF (-1 when none comes within the limit).
    int token(int limit = 4096)
    {
        // Callers pass a small limit where they expect silence. The int result keeps -1 apart from
        // the byte values.
        for (int i = 0; i < limit; ++i)
            if (std::uint8_t b = x(); b != 0xFF)
                return b;
        return -1;
    }
    // Ten deselected bytes make 80 clocks, above the 74 a card needs at power-up. CMD0 then
    // selects SPI mode and CMD1 is repeated until the card leaves idle, at most 100 times. A
    // failing ASSERT returns from this helper but not from the calling test, and hz then stays as
    // it was.
    void bringUp()
    {
        deselected(10);
        ASSERT_EQ(command(0), 0x01);
        for (int i = 0; i < 100 && command(1) != 0x00; ++i) {
        }
        ASSERT_TRUE(card.ready());
        hz = kFast;
    }
    std::vector<std::uint8_t> block(int n)
    {
        std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
        for (auto& b : v)
            b = x();
        return v;
    }
    // CMD24 with `gap` bytes of 0xFF between R1 and the start token; returns the data response
    // byte (0xFF when there was none) and counts the busy bytes after it.
    std::uint8_t write(std::uint32_t addr, const std::vector<std::uint8_t>& data, int gap = 1,
                       int* busy = nullptr)
    {
        EXPECT_EQ(command(24, addr), 0x00);
        for (int i = 0; i < gap; ++i)
            x();
        x(0xFE);
        for (std::uint8_t b : data)
            x(b);
        // Two bytes of 0xFF stand in the place of the block's CRC, which the card accepts while
        // checking is off. The data response is expected in the byte right after them.
        x();
        x();
        const std::uint8_t response = x();
        int n = 0;
        // The count stops at the first 0xFF, which is consumed but not counted. The cap ends the
        // loop for a card that stays busy; NeverReadyHoldsBusyUntilPowerCycle expects exactly that
        // number.
        while (n < 200000 && x() != 0xFF)
            ++n;
        if (busy)
            *busy = n;
        // Callers mask this with 0x1F, as the upper three bits carry no meaning: 0x05 is accepted,
        // 0x0B a CRC error, 0x0D a write error. No response shows as 0x1F.
        return response;
    }
};

// A fresh 4 MiB card for each test. The members are built in the order written, and each needs the
// one before it: the directory, the image in it, the card on the image, the host on the card.
struct CardTest : ::testing::Test {
    ts::TempDir dir;
    fs::path image = blankImage(dir, 4 << 20);
    SdCard card{image};
    Host host{card};

    // Reads the image file directly, not through the card, so a test sees what really landed
    // there.
    std::vector<std::uint8_t> onImage(std::uint32_t sector)
    {
        return ts::readBytes(image, sector * 512ull, 512);
    }
};

// ---------------------------------------------------------------------------------------------
// Power-up and selection

TEST_F(CardTest, AnswersOnlyAfter74ClocksWithChipSelectHigh)
{
    // Nine bytes are 72 clocks, two short of 74; ten are 80. These are the nearest whole bytes on
    // either side of the limit.
    for (int bytes : {0, 9, 10}) {
        card.powerCycle();
        host.deselected(bytes);
        const std::uint8_t expected = bytes * 8 >= 74 ? 0x01 : 0xFF;
        EXPECT_EQ(host.command(0), expected) << bytes << " bytes of power-up clocks";
        // The bytes of that command were clocked with chip select low: they do not count.
        EXPECT_EQ(host.command(0), expected) << bytes << " bytes of power-up clocks";
        // Tops the count up to ten bytes. The case of 9 needs one more byte, which shows that the
        // clocks counted earlier are kept across the unanswered commands.
        host.deselected(10 - bytes);
        EXPECT_EQ(host.command(0), 0x01) << bytes << " bytes of power-up clocks";
    }
}

TEST_F(CardTest, IgnoresCmd0WithBadCrcAndOtherCommandsBeforeSpiMode)
{
    host.deselected(10);
    // 0x94 holds CMD0's correct seven CRC bits with an end bit of 0, while 0x01 below has a good
    // end bit and the wrong CRC. Either one must keep the card silent and uncounted.
    EXPECT_EQ(host.command(0, 0, 0x94), 0xFF);
    EXPECT_EQ(host.command(0, 0, 0x01), 0xFF);
    EXPECT_EQ(host.command(1), 0xFF);
    EXPECT_EQ(card.counters.commands, 0u);
    EXPECT_EQ(host.command(0), 0x01);
    EXPECT_EQ(card.counters.commands, 1u);
}

TEST_F(CardTest, SaysNothingWhileDeselectedAndKeepsItsStateAcrossGaps)
{
    host.bringUp();
    const auto before = card.counters.commands;
    // These bytes are a whole CMD13 frame and the room for its answer, sent with chip select high:
    // the card may neither answer nor count it.
    for (std::uint8_t b : {0x4D, 0, 0, 0, 0, 0x95, 0xFF, 0xFF, 0xFF})
        EXPECT_EQ(card.transfer(b, false, kFast), 0xFF);
    EXPECT_EQ(card.counters.commands, before);

    // A frame split by chip-select gaps, as a controller that raises NPCS0 after every byte
    // sends it.
    ts::writeBytes(image, 3 * 512, pattern(3));
    // CMD17 for byte address 0x600, which is 1536 or 3 * 512, so sector 3. The last byte carries
    // just the end bit, as command CRCs are not checked yet.
    const std::uint8_t cmd17[] = {0x51, 0, 0, 0x06, 0x00, 0x01};
    for (std::uint8_t b : cmd17) {
        host.x(b);
        host.deselected(2);
    }
    EXPECT_EQ(host.r1(), 0x00);
    ASSERT_EQ(host.token(), 0xFE);
    auto data = host.block(100);
    host.deselected(5);
    auto rest = host.block(412);
    data.insert(data.end(), rest.begin(), rest.end());
    EXPECT_EQ(data, pattern(3));
}

TEST_F(CardTest, R1ComesNcrBytesAfterTheCommand)
{
    for (int ncr : {1, 2, 5}) {
        card.powerCycle();
        card.timing.ncr = ncr;
        host.deselected(10);
        host.x();
        // The frame is sent directly because command() would skip the 0xFF bytes before R1, and
        // their number is what is tested: with N_CR 5, four bytes of 0xFF and then 0x01.
        host.frame(0, 0);
        for (int i = 1; i < ncr; ++i)
            EXPECT_EQ(host.x(), 0xFF) << "N_CR " << ncr;
        EXPECT_EQ(host.x(), 0x01) << "N_CR " << ncr;
    }
}

TEST_F(CardTest, IdleForConfiguredCmd1PollsRefusingDataCommands)
{
    card.faults.cmd1IdlePolls = 3;
    host.deselected(10);
    ASSERT_EQ(host.command(0), 0x01);
    EXPECT_EQ(host.command(17, 0), 0x05); // idle and illegal command
    std::vector<int> answers;
    for (int i = 0; i < 5; ++i)
        answers.push_back(host.command(1));
    // Three polls answer idle, as configured, the fourth reports ready, and a further CMD1 to a
    // ready card still gets 0x00.
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_EQ(host.command(13), 0x00);
    // CMD13 answers with two bytes; this reads the second, so that it is not left in front of the
    // next answer.
    EXPECT_EQ(host.x(), 0x00);
    EXPECT_EQ(host.command(8, 0x1AA, 0x87), 0x04); // a version 1 card does not know CMD8
}

// ---------------------------------------------------------------------------------------------
// CSD

struct CsdCase {
    std::uint64_t imageBytes;
    std::uint64_t reported;
};

TEST(CardCsd, ReportsLargestVersion1CapacityWithinImage)
{
    ts::TempDir dir;
    // The capacity is a count of at most 4096 units, each a power of two from 2048 bytes up, so
    // odd sizes round down. For 100,000,000 the smallest unit that reaches is 32,768: 3051 of them
    // fit, which is 99,975,168. For 1,000,000 it is 488 * 2048 = 999,424.
    const CsdCase cases[] = {
        {256ull << 20, 268'435'456},         {2ull << 30, 2'147'483'648},
        {(34ull << 20) + 1024, 34ull << 20}, {1'000'000, 999'424},
        {100'000'000, 99'975'168},           {2048, 2048},
        {(1ull << 30) + 4096, 1ull << 30},
    };
    for (const CsdCase& c : cases) {
        SdCard card(blankImage(dir, c.imageBytes));
        Host host{card};
        host.bringUp();
        ASSERT_EQ(host.command(9), 0x00);
        ASSERT_EQ(host.token(), 0xFE);
        const auto csd = host.block(16);
        const auto crc = host.block(2);
        const unsigned readBlLen = csd[5] & 0x0F;
        // C_SIZE has 12 bits spread over three bytes: two from byte 6, eight from byte 7, two from
        // byte 8. C_SIZE_MULT below straddles bytes 9 and 10 in the same way.
        const unsigned cSize = ((csd[6] & 0x03) << 10) | (csd[7] << 2) | (csd[8] >> 6);
        const unsigned mult = ((csd[9] & 0x03) << 1) | (csd[10] >> 7);
        EXPECT_EQ(csd[0] >> 6, 0) << "CSD structure 1.0";
        EXPECT_EQ((std::uint64_t(cSize) + 1) << (mult + 2 + readBlLen), c.reported) << c.imageBytes;
        EXPECT_EQ(card.capacityBytes(), c.reported);
        // The register ends in its own CRC7 over the first 15 bytes; the CRC16 checked next
        // belongs to the data block and covers all 16.
        EXPECT_EQ(csd[15], (crc7(csd.data(), 15) << 1) | 1);
        EXPECT_EQ(crc[0] << 8 | crc[1], crc16(csd.data(), 16));
    }
}

// ---------------------------------------------------------------------------------------------
// Kinds of card

struct KindCase {
    // Becomes part of the test's name through kindName, so it may hold just letters, digits and
    // underscores.
    const char* name;
    hostcard::CardKind kind;
    std::uint64_t bytes;
    // A card with startsOnCmd1 false stays idle under CMD1 and needs ACMD41 with the HCS bit.
    // blockAddressed cards take sector numbers as arguments, the others byte addresses.
    bool answersCmd8, startsOnCmd1, blockAddressed;
};

std::string kindName(const ::testing::TestParamInfo<KindCase>& info)
{
    return info.param.name;
}

// Holds no card, unlike CardTest, because kind and size come from the case and are known just
// inside the test.
class CardKinds : public ::testing::TestWithParam<KindCase>
{
};

// Each kind answers the bring-up commands as the physical layer says, and addresses its blocks
// in its own unit; a 32 GiB or 2 TiB card takes no more room on the disc than what was written.
TEST_P(CardKinds, AnswerTheBringUpAndAddressTheirBlocks)
{
    const KindCase& c = GetParam();
    ts::TempDir dir;
    // The file starts at 4096 bytes; building the card extends it to the full size of its kind,
    // which the next check reads back.
    const fs::path image = blankImage(dir, 4096);
    SdCard card(image, {c.kind, c.bytes});
    EXPECT_EQ(fs::file_size(image), c.bytes);
    struct stat st {
    };
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // st_blocks counts allocated units of 512 bytes, so this bounds the disc space in use at 1
    // MiB, whatever length the file reports.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the image must stay sparse";

    Host host{card};
    host.deselected(10);
    ASSERT_EQ(host.command(0), 0x01);
    if (c.answersCmd8) {
        // 0x09 is idle (0x01) plus CRC error (0x08). CMD8 is checked even though CRC checking is
        // off, and 0x87 is the right byte for argument 0x1AA.
        EXPECT_EQ(host.command(8, 0x1AA, 0x95), 0x09) << "CMD8's CRC is checked";
        ASSERT_EQ(host.command(8, 0x1AA, 0x87), 0x01);
        // The four bytes after R1 echo the argument: voltage range 1 and check pattern 0xAA.
        EXPECT_EQ(host.block(4), (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0xAA}));
    } else {
        EXPECT_EQ(host.command(8, 0x1AA, 0x87), 0x05) << "idle and illegal command";
        EXPECT_EQ(host.x(), 0xFF) << "an illegal command's answer is the R1 alone";
    }

    for (int i = 0; i < 50; ++i)
        host.command(1);
    EXPECT_EQ(card.ready(), c.startsOnCmd1);
    if (!card.ready()) {
        // Without HCS a high-capacity card stays idle; with it, it starts.
        for (int i = 0; i < 5; ++i) {
            // CMD55 announces that the next command is an application command, so it has to be
            // repeated before each CMD41. Bit 30 of CMD41's argument, 0x40000000, is HCS.
            EXPECT_EQ(host.command(55), 0x01);
            EXPECT_EQ(host.command(41, 0), 0x01);
        }
        EXPECT_EQ(host.command(55), 0x01);
        EXPECT_EQ(host.command(41, 0x40000000), 0x00);
    }
    ASSERT_TRUE(card.ready());
    host.hz = kFast;

    ASSERT_EQ(host.command(58), 0x00);
    const auto ocr = host.block(4);
    EXPECT_EQ(ocr[0] & 0xC0, c.blockAddressed ? 0xC0 : 0x80) << "power-up done, CCS";

    ASSERT_EQ(host.command(9), 0x00);
    ASSERT_EQ(host.token(), 0xFE);
    const auto csd = host.block(16);
    // Takes the CRC off the bus, so that the next command does not begin inside the data block.
    host.block(2);
    if (c.blockAddressed) {
        EXPECT_EQ(csd[0] >> 6, 1);
        // Version 2 of the register has a 22-bit C_SIZE in units of 512 KiB: 32 GiB is 65,536
        // units and stored as 65,535.
        const std::uint64_t cSize = ((csd[7] & 0x3F) << 16) | (csd[8] << 8) | csd[9];
        EXPECT_EQ((cSize + 1) * 512 * 1024, c.bytes);
    } else {
        EXPECT_EQ(csd[0] >> 6, 0);
    }
    EXPECT_EQ(card.capacityBytes(), c.bytes);

    // The last block, in the kind's unit; one past it is refused.
    const std::uint64_t last = c.bytes / 512 - 1;
    ts::writeBytes(image, last * 512, pattern(4));
    const auto arg = [&](std::uint64_t sector) {
        // Byte addresses fit in 32 bits because those kinds end at 2 GiB: its last sector,
        // 4,194,303, starts at byte 2,147,483,136.
        return static_cast<std::uint32_t>(c.blockAddressed ? sector : sector * 512);
    };
    ASSERT_EQ(host.command(17, arg(last)), 0x00);
    ASSERT_EQ(host.token(), 0xFE);
    EXPECT_EQ(host.block(512), pattern(4));
    host.block(2);
    // On the 2 TiB card the last block is 0xFFFFFFFF, so no 32-bit argument can name one past it,
    // and last + 1 would wrap to sector 0.
    if (c.blockAddressed && last < 0xFFFFFFFF) {
        EXPECT_EQ(host.command(17, arg(last + 1)), 0x20) << "address error";
    }
    // The log holds sector numbers for both ways of addressing, and the refused read is not in it.
    EXPECT_EQ(card.counters.readLog, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(last)}));
}

INSTANTIATE_TEST_SUITE_P(
    Model, CardKinds,
    ::testing::Values(KindCase{"Version1_64MiB", hostcard::CardKind::SdV1, 64ull << 20, false, true, false},
                      KindCase{"Version2_2GiB", hostcard::CardKind::SdV2, 2ull << 30, true, true, false},
                      KindCase{"Sdhc_32GiB", hostcard::CardKind::Sdhc, 32ull << 30, true, false, true},
                      KindCase{"Sdxc_2TiB", hostcard::CardKind::Sdxc, 2ull << 40, true, false, true}),
    kindName);

TEST(CardKindOptions, SizesAndKindsParseOrAreRefusedWithTheirReason)
{
    using hostcard::parseCardSize;
    EXPECT_EQ(parseCardSize("32G"), 32ull << 30);
    EXPECT_EQ(parseCardSize("32GiB"), 32ull << 30);
    EXPECT_EQ(parseCardSize("512M"), 512ull << 20);
    EXPECT_EQ(parseCardSize("2T"), 2ull << 40);
    EXPECT_EQ(parseCardSize("65536"), 65536u);
    // The last two overflow 64 bits in different ways: the digits alone are too large, while
    // 16777216T is 2^24 * 2^40 = 2^64, which would wrap to 0 in the multiplication.
    for (const char* bad : {"", "G", "0", "32X", "-1", "1.5G", "32 G", "99999999999999999999", "16777216T"})
        EXPECT_FALSE(parseCardSize(bad)) << bad;

    EXPECT_EQ(hostcard::parseCardKind("sdhc"), hostcard::CardKind::Sdhc);
    EXPECT_FALSE(hostcard::parseCardKind("mmc"));

    using K = hostcard::CardKind;
    // An empty string means that size and kind go together; otherwise the text tells what is
    // wrong.
    EXPECT_EQ(hostcard::cardSizeProblem(K::Sdhc, 32ull << 30), "");
    EXPECT_NE(hostcard::cardSizeProblem(K::Sdhc, 2ull << 30), "");  // that is standard capacity
    EXPECT_NE(hostcard::cardSizeProblem(K::Sdhc, 64ull << 30), ""); // that is SDXC
    EXPECT_NE(hostcard::cardSizeProblem(K::Sdxc, (2ull << 40) + (512 << 10)), "");
    EXPECT_NE(hostcard::cardSizeProblem(K::Sdhc, (4ull << 30) + 512), ""); // not whole 512 KiB
    EXPECT_NE(hostcard::cardSizeProblem(K::SdV2, 4ull << 30), "");

    // The options as a program takes them, with a clear error naming a bad value.
    std::vector<std::string> words = {"prog", "--card", "sdxc", "--card-size=64G", "--card", "fat"};
    // The pointers lead into the strings of words, which therefore must not change while argv is
    // in use.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    hostcard::CardKindSize card;
    int i = 1;
    EXPECT_TRUE(hostcard::takeCardOption(6, argv.data(), i, card));
    // With the value in the next word, the index is left on that value, so the caller's own loop
    // step moves past it. The "--card-size=64G" form below needs no second word.
    EXPECT_EQ(i, 2);
    i = 3;
    EXPECT_TRUE(hostcard::takeCardOption(6, argv.data(), i, card));
    EXPECT_EQ(card.kind, K::Sdxc);
    EXPECT_EQ(card.bytes, 64ull << 30);
    i = 4;
    try {
        hostcard::takeCardOption(6, argv.data(), i, card);
        ADD_FAILURE() << "--card fat taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("--card fat"), std::string::npos) << e.what();
    }
    i = 0;
    EXPECT_FALSE(hostcard::takeCardOption(6, argv.data(), i, card));
}

TEST(CardImage, RefusesImagesNoStandardCardHas)
{
    ts::TempDir dir;
    // 1024 bytes is less than the smallest capacity the version 1 register can state, 2048; the
    // next image is one sector over its largest, 2 GiB. A missing file is a different exception,
    // runtime_error.
    EXPECT_THROW(SdCard(blankImage(dir, 1024, "tiny.img")), std::invalid_argument);
    EXPECT_THROW(SdCard(blankImage(dir, (2ull << 30) + 512, "big.img")), std::invalid_argument);
    EXPECT_THROW(SdCard(dir / "missing.img"), std::runtime_error);
    // An image larger than the card asked for would lose its end.
    EXPECT_THROW(SdCard(blankImage(dir, 8 << 20, "eight.img"), {hostcard::CardKind::SdV2, 4 << 20}),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Data

TEST(CardData, BlocksMoveBetweenTheWireAndARealVolume)
{
    ts::TempDir dir;
    fs::path image = dir / "fat.img";
    ts::ImageParams params;
    params.sizeKiB = 8 * 1024;
    ts::makeImage(image, params);
    ts::Volume vol{image};
    vol.mputBytes("::/DATA.BIN", std::string(512, 'a'));

    // The first file of a fresh volume starts in the first data cluster.
    const auto boot = ts::readBytes(image, 0, 512);
    // Boot sector fields are little-endian: reserved sectors at byte 14, number of FATs at 16,
    // root entries at 17, sectors per FAT at 22.
    const unsigned reserved = boot[14] | boot[15] << 8, fats = boot[16];
    const unsigned rootEntries = boot[17] | boot[18] << 8, fatSize = boot[22] | boot[23] << 8;
    // The data area follows the reserved sectors, the FATs and the root directory, whose entries
    // take 32 bytes each: 512 entries would be 512 * 32 / 512 = 32 sectors.
    const std::uint32_t dataSector = reserved + fats * fatSize + rootEntries * 32 / 512;

    SdCard card(image);
    Host host{card};
    host.bringUp();

    ASSERT_EQ(host.command(17, 0), 0x00);
    ASSERT_EQ(host.token(), 0xFE);
    const auto sector0 = host.block(512);
    const auto crc = host.block(2);
    EXPECT_EQ(sector0, boot);
    EXPECT_EQ(crc[0] << 8 | crc[1], crc16(sector0.data(), 512));

    int busy = 0;
    const std::uint8_t response = host.write(dataSector * 512, std::vector<std::uint8_t>(512, 'b'), 1, &busy);
    EXPECT_EQ(response & 0x1F, 0x05);
    EXPECT_EQ(busy, card.timing.busyBytes);
    // Reading the file through the volume's own tools shows that the block landed on the right
    // sector, which a read through the card alone could not tell.
    EXPECT_EQ(vol.mtype("::/DATA.BIN"), std::string(512, 'b'));
    EXPECT_EQ(vol.fsck(), 0);

    EXPECT_EQ(card.counters.readLog, std::vector<std::uint32_t>{0});
    EXPECT_EQ(card.counters.writeLog, std::vector<std::uint32_t>{dataSector});
    EXPECT_EQ(card.counters.byCommand[17], 1u);
    EXPECT_EQ(card.counters.byCommand[24], 1u);
    EXPECT_TRUE(card.protocolFaults().empty());
}

TEST_F(CardTest, StartTokenRightAfterR1IsMissed)
{
    host.bringUp();
    for (int gap : {1, 4, 0}) { // the faulty one last: its fault record stays
        // Each gap writes a sector of its own (11, 14, 10), so a zero-filled sector afterwards
        // really means that nothing landed.
        const std::uint32_t sector = 10 + gap;
        // 0xA5 begins with the bits 10 and a command frame with 01, so when the token is missed
        // none of the data can be taken for a command.
        const std::uint8_t response = host.write(sector * 512, std::vector<std::uint8_t>(512, 0xA5), gap);
        const bool lands = gap >= 1;
        EXPECT_EQ(onImage(sector), std::vector<std::uint8_t>(512, lands ? 0xA5 : 0x00)) << "gap " << gap;
        EXPECT_EQ(response & 0x1F, lands ? 0x05 : 0x1F) << "gap " << gap;
        EXPECT_EQ(card.protocolFaults().empty(), lands) << "gap " << gap;
        EXPECT_EQ(host.command(13), 0x00) << "the card answers commands again";
        // Takes the second status byte of CMD13 before the next write.
        host.x();
    }
}

TEST_F(CardTest, MissedStartTokenLetsTheDataBeTakenForCommands)
{
    host.bringUp();
    // A data block that happens to hold a CMD24 frame for sector 7, then a start token.
    std::vector<std::uint8_t> data(512, 0x3C);
    // 0x58 is CMD24 and 0x0E00 is 3584, or 7 * 512. After the CRC byte come three 0xFF, leaving
    // time for R1 and a gap, then the start token 0xFE: ten bytes in all.
    const std::uint8_t inside[] = {0x58, 0x00, 0x00, 0x0E, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE};
    std::copy(std::begin(inside), std::end(inside), data.begin());
    host.write(3 * 512, data, 0);
    // The sector 7 write began ten bytes into the data, so it is ten bytes and a CRC short when
    // the data ends. write() clocks just a few bytes more, and these complete the block.
    host.block(40); // the host goes on clocking; the card is still taking its block

    EXPECT_EQ(onImage(3), std::vector<std::uint8_t>(512, 0x00));
    std::vector<std::uint8_t> landed(data.begin() + 10, data.end());
    landed.resize(512, 0xFF); // the rest came from the host's 0xFF bytes
    EXPECT_EQ(onImage(7), landed);
    EXPECT_EQ(card.counters.writeLog, std::vector<std::uint32_t>{7});
}

TEST_F(CardTest, WithCrcOnCommandsAndBlocksMustCarryTheirChecksums)
{
    host.bringUp();
    // The frame of CMD59 with argument 1, which turns CRC checking on; its checksum is computed
    // from these bytes.
    const std::uint8_t on[] = {0x7B, 0, 0, 0, 1};
    ASSERT_EQ(host.command(59, 1, (crc7(on, 5) << 1) | 1), 0x00);
    EXPECT_EQ(host.command(13, 0, 0x95), 0x08) << "0x95 is CMD0's CRC, not CMD13's";
    const std::uint8_t cmd24[] = {0x58, 0, 0, 0x02, 0};
    ASSERT_EQ(host.command(24, 512, (crc7(cmd24, 5) << 1) | 1), 0x00);
    host.x();
    host.x(0xFE);
    for (int i = 0; i < 512 + 2; ++i)
        host.x(0x11); // the CRC of the block is not 0x1111
    // 0x0B is the data response for a CRC error; the block is dropped and sector 1 stays zero.
    EXPECT_EQ(host.x() & 0x1F, 0x0B);
    EXPECT_EQ(onImage(1), std::vector<std::uint8_t>(512, 0));
}

// ---------------------------------------------------------------------------------------------
// Errors and fault injection

struct ReadCase {
    const char* what;
    std::function<void(hostcard::Faults&)> inject;
    std::uint32_t addr;
    std::uint8_t r1;
    int token; // -1: no data token follows
};

TEST_F(CardTest, ReadAnswersAndInjectedReadFaults)
{
    const std::uint64_t cap = card.capacityBytes();
    // Addresses are in bytes: 256 is no multiple of 512 and gives an address error, 0x20, while
    // the capacity itself is well aligned but one block too far and gives a parameter error, 0x40.
    const ReadCase cases[] = {
        {"good read", [](auto&) {}, 512, 0x00, 0xFE},
        {"address not on a block", [](auto&) {}, 256, 0x20, -1},
        {"last block", [](auto&) {}, std::uint32_t(cap - 512), 0x00, 0xFE},
        {"beyond the capacity", [](auto&) {}, std::uint32_t(cap), 0x40, -1},
        {"chosen R1", [](auto& f) { f.readR1 = 0x08; }, 512, 0x08, -1},
        {"error token", [](auto& f) { f.readErrorToken = true; }, 512, 0x00, 0x04},
        {"error token of our choice",
         [](auto& f) {
             f.readErrorToken = true;
             f.errorToken = 0x08;
         },
         512, 0x00, 0x08},
        {"error token on another sector",
         [](auto& f) {
             f.readErrorToken = true;
             f.readErrorSector = 2;
         },
         512, 0x00, 0xFE},
        {"error token on this sector",
         [](auto& f) {
             f.readErrorToken = true;
             f.readErrorSector = 2;
         },
         1024, 0x00, 0x04},
    };
    host.bringUp();
    for (const ReadCase& c : cases) {
        // Clears what the case before injected, as each case sets just the members it needs.
        card.faults = {};
        c.inject(card.faults);
        const auto reads = card.counters.sectorReads;
        EXPECT_EQ(host.command(17, c.addr), c.r1) << c.what;
        // A refused command is followed for 64 bytes, enough to notice a stray token without
        // clocking the full limit.
        EXPECT_EQ(host.token(c.token < 0 ? 64 : 4096), c.token) << c.what;
        // Takes the 512 data bytes and the CRC off the bus; left there, they would be read as the
        // answer to the next command. An error token has no data behind it.
        if (c.token == 0xFE)
            host.block(514);
        EXPECT_EQ(card.counters.sectorReads - reads, c.token == 0xFE ? 1u : 0u) << c.what;
    }
}

struct WriteCase {
    const char* what;
    std::function<void(hostcard::Faults&)> inject;
    std::uint32_t sector;
    // A good response does not mean that the data landed: the power loss case gets 0x05 and still
    // leaves the image unchanged, hence the separate lands.
    std::uint8_t response;
    bool lands;
};

TEST_F(CardTest, InjectedWriteFaults)
{
    const WriteCase cases[] = {
        {"rejected", [](auto& f) { f.rejectWrite = true; }, 8, 0x0D, false},
        {"another sector rejected",
         [](auto& f) {
             f.rejectWrite = true;
             f.rejectWriteSector = 9;
         },
         8, 0x05, true},
        {"this sector rejected",
         [](auto& f) {
             f.rejectWrite = true;
             f.rejectWriteSector = 9;
         },
         9, 0x0D, false},
        {"power lost after two writes", [](auto& f) { f.powerLossAfterWrites = 2; }, 10, 0x05, false},
    };
    host.bringUp();
    // This write counts for the power loss case as well: sectors 20 and 8 are the two writes that
    // survive and sector 10 is the one lost. Adding, removing or moving cases shifts that count.
    ASSERT_EQ(host.write(20 * 512, pattern(1)) & 0x1F, 0x05);
    for (const WriteCase& c : cases) {
        card.faults = {};
        c.inject(card.faults);
        EXPECT_EQ(host.write(c.sector * 512, pattern(2)) & 0x1F, c.response) << c.what;
        EXPECT_EQ(onImage(c.sector), c.lands ? pattern(2) : std::vector<std::uint8_t>(512, 0)) << c.what;
    }
    EXPECT_EQ(onImage(20), pattern(1));
    // Only blocks the card took count as written, lost ones included.
    EXPECT_EQ(card.counters.writeLog, (std::vector<std::uint32_t>{20, 8, 10}));
    // The card explains the rejected write in its status, once.
    card.faults = {};
    EXPECT_EQ(host.command(13), 0x00);
    // 0x04 is the error bit of the second status byte. The accepted write to sector 10 came after
    // the rejected one and did not clear it; reading the status does.
    EXPECT_EQ(host.x(), 0x04);
    EXPECT_EQ(host.command(13), 0x00);
    EXPECT_EQ(host.x(), 0x00);
}

TEST_F(CardTest, WriteR1FaultAndOutOfRangeWriteTakeNoData)
{
    host.bringUp();
    card.faults.writeR1 = 0x04;
    // If the card were waiting for data after a refused CMD24, it would swallow the commands that
    // follow, so their R1 values prove that it is not.
    EXPECT_EQ(host.command(24, 512), 0x04);
    card.faults = {};
    EXPECT_EQ(host.command(24, std::uint32_t(card.capacityBytes())), 0x40);
    EXPECT_EQ(host.command(24, 513), 0x20);
    EXPECT_TRUE(card.counters.writeLog.empty());
    EXPECT_EQ(onImage(1), std::vector<std::uint8_t>(512, 0));
}

TEST_F(CardTest, NeverReadyHoldsBusyUntilPowerCycle)
{
    host.bringUp();
    card.faults.neverReady = true;
    int busy = 0;
    EXPECT_EQ(host.write(512, pattern(4), 1, &busy) & 0x1F, 0x05);
    EXPECT_EQ(busy, 200000);
    const auto statusCommands = card.counters.byCommand[13];
    // A CMD13 frame sent into the busy card: the output stays at 0x00 and the command count does
    // not move.
    for (std::uint8_t b : {0x4D, 0x00, 0x00, 0x00, 0x00, 0x95, 0xFF, 0xFF, 0xFF})
        EXPECT_EQ(host.x(b), 0x00) << "still busy: the output stays low";
    EXPECT_EQ(card.counters.byCommand[13], statusCommands) << "a busy card takes no command";
    card.powerCycle();
    card.faults = {};
    // The first bringUp() left the clock at kFast, which is too fast for CMD0 and CMD1.
    host.hz = kSlow;
    host.bringUp();
}

struct CommandCase {
    const char* what;
    std::function<void(hostcard::Faults&)> inject;
    // Each check does its own bring-up as far as it needs, because some faults strike before the
    // card is ready and bringUp() would fail on them.
    std::function<void(Host&)> check;
};

TEST_F(CardTest, InjectedCommandFaults)
{
    const CommandCase cases[] = {
        {"no card", [](auto& f) { f.noCard = true; },
         [](Host& h) {
             h.deselected(10);
             EXPECT_EQ(h.command(0), 0xFF);
         }},
        {"chosen CMD0 R1", [](auto& f) { f.cmd0R1 = 0x04; },
         [](Host& h) {
             h.deselected(10);
             EXPECT_EQ(h.command(0), 0x04);
         }},
        {"chosen CMD1 R1", [](auto& f) { f.cmd1R1 = 0x04; },
         [](Host& h) {
             h.deselected(10);
             h.command(0);
             EXPECT_EQ(h.command(1), 0x04);
             EXPECT_FALSE(h.card.ready());
         }},
        {"chosen status", [](auto& f) { f.status = 0x0120; },
         [](Host& h) {
             h.bringUp();
             // The chosen status is sent high byte first: 0x0120 arrives as 0x01 in place of R1
             // and then 0x20.
             EXPECT_EQ(h.command(13), 0x01);
             EXPECT_EQ(h.x(), 0x20);
         }},
        {"no CSD token", [](auto& f) { f.noCsdToken = true; },
         [](Host& h) {
             h.bringUp();
             EXPECT_EQ(h.command(9), 0x00);
             EXPECT_EQ(h.token(100000), -1);
         }},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the card back to its state before identification, since some cases leave it ready
        // and others idle.
        card.powerCycle();
        card.faults = {};
        host.hz = kSlow;
        c.inject(card.faults);
        c.check(host);
    }
}

// ---------------------------------------------------------------------------------------------
// Clock rates

struct SpeedCase {
    const char* what;
    std::uint32_t cmd0Hz;
    std::uint32_t cmd1Hz;
    std::uint32_t transferHz;
    const char* fault; // expected in the fault text; nullptr: no fault
};

TEST(CardClock, RecordsCommandsAndTransfersClockedTooFast)
{
    const SpeedCase cases[] = {
        {"slow bring-up, fast transfer", kSlow, kSlow, kFast, nullptr},
        {"limits exactly", 400'000, 400'000, 25'000'000, nullptr},
        {"CMD0 at 1 MHz", 1'000'000, kSlow, kFast, "CMD0 in the identification phase"},
        {"CMD1 at 1 MHz", kSlow, 1'000'000, kFast, "CMD1 in the identification phase"},
        {"transfer at 30 MHz", kSlow, kSlow, 30'000'000, "above 25 MHz"},
    };
    ts::TempDir dir;
    fs::path image = blankImage(dir, 1 << 20);
    for (const SpeedCase& c : cases) {
        // A new card for each case, because recorded faults stay with a card and would show up in
        // the next one.
        SdCard card(image);
        Host host{card, c.cmd0Hz};
        host.deselected(10);
        ASSERT_EQ(host.command(0), 0x01) << c.what;
        host.hz = c.cmd1Hz;
        ASSERT_EQ(host.command(1), 0x00) << c.what;
        host.hz = c.transferHz;
        // Clocking too fast is recorded but not punished: the commands are still answered as
        // usual.
        EXPECT_EQ(host.command(17, 0), 0x00);
        const auto& faults = card.protocolFaults();
        if (!c.fault) {
            // The text after EXPECT_TRUE is evaluated on failure alone, when there is a fault, so
            // front() is not called on an empty list.
            EXPECT_TRUE(faults.empty()) << c.what << ": " << faults.front();
        } else {
            ASSERT_FALSE(faults.empty()) << c.what;
            EXPECT_NE(faults.front().find(c.fault), std::string::npos) << c.what << ": " << faults.front();
        }
    }
}

} // namespace

// A slow card's access and busy times: off the board (no core keeping chip time) they are bytes
// on the wire at the transfer's clock, beside the byte counts of the timing.
TEST_F(CardTest, ASlowCardHoldsItsTokenAndItsBusyForTheTimesAsked)
{
    host.bringUp();
    // Counts the 0xFF bytes between R1 and the token. The loop has already consumed the token when
    // it ends, so 514 bytes of data and CRC remain to be taken.
    const auto tokenAfter = [&](std::uint32_t us) {
        card.timing.readAccessUs = us;
        EXPECT_EQ(host.command(17, 512), 0x00);
        int n = 0;
        while (n < 100000 && host.x() == 0xFF)
            ++n;
        host.block(514);
        return n;
    };
    const auto busyAfter = [&](std::uint32_t us) {
        card.timing.writeBusyUs = us;
        int busy = 0;
        EXPECT_EQ(host.write(8 * 512, std::vector<std::uint8_t>(512, 0x5A), 1, &busy) & 0x1F, 0x05);
        return busy;
    };
    const auto bytes = [&](std::uint32_t us) {
        // A byte takes eight clocks, so the time is us * hz / 8,000,000 bytes, rounded up to a
        // whole one. At a clock of 24 MHz, 250 us would be 750 bytes.
        return int((std::uint64_t(us) * host.hz + 7'999'999) / 8'000'000);
    };
    // The card spends some bytes on its token and busy even with no extra time asked for;
    // subtracting these leaves just the part that the microseconds add.
    const int plainToken = tokenAfter(0), plainBusy = busyAfter(0);
    for (std::uint32_t us : {1u, 250u, 1000u}) {
        SCOPED_TRACE(us);
        EXPECT_EQ(tokenAfter(us) - plainToken, bytes(us));
        EXPECT_EQ(busyAfter(us) - plainBusy, bytes(us));
    }
    EXPECT_EQ(onImage(8), std::vector<std::uint8_t>(512, 0x5A));
}

TEST(CardTimingOptions, MicrosecondsOrAClearError)
{
    std::vector<std::string> words = {
        "prog", "--read-access-us", "250", "--write-busy-us=1000", "--write-busy-us", "1ms"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    hostcard::Timing t;
    int i = 1;
    EXPECT_TRUE(hostcard::takeCardTimingOption(6, argv.data(), i, t));
    // The index rests on the value, as with takeCardOption, so both fit the same argument loop.
    EXPECT_EQ(i, 2);
    i = 3;
    EXPECT_TRUE(hostcard::takeCardTimingOption(6, argv.data(), i, t));
    EXPECT_EQ(t.readAccessUs, 250u);
    EXPECT_EQ(t.writeBusyUs, 1000u);
    i = 4;
    // "1ms" starts with a digit but is not a plain number, so it is refused rather than read as 1.
    EXPECT_THROW(hostcard::takeCardTimingOption(6, argv.data(), i, t), std::invalid_argument);
    i = 0;
    EXPECT_FALSE(hostcard::takeCardTimingOption(6, argv.data(), i, t));
}
