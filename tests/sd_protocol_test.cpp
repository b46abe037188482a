// The SD protocol and the block device through the real chain: library -> SPI0 model -> SD card
// model over an image file made by mkfs.fat. The card model keeps to the standard (power-up
// clocks, N_WR, clock limits), so a protocol slip shows as a fault or as data in the wrong place.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "AT91SAM7X256.h"
#include "card.h"
#include "chip.h"
#include "images.h"
#include "interfaces/arm_spi.h"
#include "interfaces/sd.h"
#include "sd_card.h"
#include "spi0.h"
#include "trace.h"

namespace
{

// The two SPI clocks the tests expect, as MCK divided by the same divisors that divisor() reads
// back: 254 while a card is identified, 2 once it is in use.
constexpr std::uint32_t kSlowHz = chip::kMasterClockHz / 254;
constexpr std::uint32_t kFastHz = chip::kMasterClockHz / 2;

// Gives one sector of test data that depends on its seed and on the position of each byte. The
// product i * 7 runs through all 256 values and then repeats, so i >> 8 shifts the second half by
// one: with seed 1, byte 0 is 131 and byte 256 is 132. Swapped or repeated halves therefore show.
// Only the low 8 bits of the seed count, so seeds 256 apart give the same sector.
std::vector<std::uint8_t> pattern(std::uint32_t seed)
{
    std::vector<std::uint8_t> p(512);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<std::uint8_t>(seed * 131 + i * 7 + (i >> 8));
    return p;
}

// Clock divisor currently programmed for the card.
unsigned divisor()
{
    // The divisor (SCBR) sits in bits 8 to 15 of the chip select register, and the SPI clock is
    // MCK divided by it. This reads the register setting, whereas chip::spi0LastClockHz() tells
    // what the last transfer really ran at.
    return (static_cast<std::uint32_t>(AT91C_BASE_SPI0->SPI_CSR[0]) >> 8) & 0xFF;
}

// A 16 MiB FAT16 image and a board with a card over it.
class SdOnCard : public ::testing::Test
{
  protected:
    // The image has to exist before the board is built over it, so the board is made here in the
    // body and not in a member initialiser.
    SdOnCard()
    {
        ts::ImageParams params;
        params.sizeKiB = 16 * 1024;
        ts::makeImage(image, params);
        board = std::make_unique<ts::Board>(image);
    }
    // Runs after every test of the fixture, so a protocol slip fails a test even if all its own
    // expectations hold. The members are destroyed only after this body, so the board and its card
    // can still be asked here.
    ~SdOnCard() override
    {
        for (const std::string& f : card().protocolFaults())
            ADD_FAILURE() << "card protocol fault: " << f;
        for (const std::string& f : chip::spi0Faults())
            ADD_FAILURE() << "SPI0 fault: " << f;
    }

    // The reference belongs to the current board, and newCard() ends its life. Fetch the card
    // again after that call.
    hostcard::SdCard& card() { return board->card(); }

    // A fresh chip and card over the same image (the old board must leave the bus first).
    void newCard()
    {
        // Assigning make_unique directly would build the new board while the old one still exists,
        // and the old one's destructor would then run last. The counters, faults and timing of the
        // card start afresh, while the image, hw and diag carry over from the old card.
        board.reset();
        board = std::make_unique<ts::Board>(image);
    }

    // For tests that need a working card but do not study the bring-up. The ASSERT leaves only
    // this helper, not the calling test, which goes on after a failure.
    void bringUp()
    {
        ASSERT_EQ(if_initInterface(&hw, nullptr), 0) << diag.text();
        // Drops the bring-up messages, so that a later diag.take() holds only what the test itself
        // caused.
        diag.take();
    }

    // The order of the members matters: image is built from dir, and destruction runs backwards,
    // so the board goes before the directory that holds its image file.
    ts::TempDir dir;
    std::filesystem::path image = dir / "card.img";
    std::unique_ptr<ts::Board> board;
    ts::Diagnostics diag;
    hwInterface hw{};
};

// ---------------------------------------------------------------------------------------------
// Bring-up

TEST_F(SdOnCard, GoodCardComesUpWithOneResetAndSwitchesToTheFastClock)
{
    ASSERT_EQ(if_initInterface(&hw, nullptr), 0) << diag.text();
    // One reset (CMD0), one status query (CMD13) and one CSD read (CMD9). A hidden retry would
    // raise one of these counts although the result would still be 0.
    EXPECT_EQ(card().counters.byCommand[0], 1u);
    EXPECT_EQ(card().counters.byCommand[13], 1u);
    EXPECT_EQ(card().counters.byCommand[9], 1u);
    // 16 MiB is 16,777,216 bytes, and divided by 512 that makes 32,768 sectors.
    EXPECT_EQ(hw.sectorCount, 32768u);
    EXPECT_EQ(hw.cardType, SD_CARD_V1);
    EXPECT_EQ(divisor(), 2u);

    const std::string text = diag.take();
    // The CSD bytes are left open and only their form is checked. regex_match has to cover the
    // whole text, so one extra message, such as an initialising notice, fails the test.
    const std::regex shape(R"(CSD:( [0-9A-F]{2}){16}\r\nCard is SD version 1, standard capacity \(SDSC\)\r\n)"
                           R"(Card Capacity is 16777216 Bytes \(32768 Sectors\)\r\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;

    // A second mount redoes the whole bring-up from the slow clock.
    ASSERT_EQ(if_initInterface(&hw, nullptr), 0) << diag.text();
    // The counters run on across both mounts, so 2 means exactly one more reset.
    EXPECT_EQ(card().counters.byCommand[0], 2u);
    std::vector<std::uint8_t> buf(512);
    // The read supplies a transfer made after the bring-up, so that the clock checked next is the
    // one used for data.
    ASSERT_EQ(if_readBuf(&hw, 0, buf.data()), 0);
    EXPECT_EQ(chip::spi0LastClockHz(), kFastHz);
}

TEST(SdBringUp, NoCardSendsTheResetCommand101TimesAndStaysSlow)
{
    ts::Board board; // empty slot
    chip::trace().setEnabled(true);
    ts::Diagnostics diag;
    // The odd sector count is a marker: a failed bring-up must leave it as it was, which is
    // checked below.
    hwInterface hw{1234, 0};

    EXPECT_EQ(if_initInterface(&hw, nullptr), -1);
    EXPECT_EQ(diag.take(), "CMD0 fail.\r\nCard failed to init, breaking up...\r\n");
    EXPECT_EQ(hw.sectorCount, 1234u);
    EXPECT_EQ(divisor(), 254u);
    EXPECT_EQ(chip::spi0LastClockHz(), kSlowHz);

    const std::vector<chip::TraceEntry> spi = chip::trace().of("SPI0");
    // Counts exact register writes. The 0xE in bits 16 to 19 is the chip select field that picks
    // NPCS0, and the low byte is the data sent. A command starts with 0x40 plus its number, so
    // CMD13 is 0x4D and CMD9 is 0x49.
    auto sent = [&](std::uint32_t token) {
        return std::count(spi.begin(), spi.end(), chip::TraceEntry{"SPI0", "SPI_TDR", 0xE0000 | token});
    };
    EXPECT_EQ(sent(0x40), 101); // CMD0
    EXPECT_EQ(sent(0x41), 0);   // no CMD1, CMD13 or CMD9 after a failed reset
    EXPECT_EQ(sent(0x4D), 0);
    EXPECT_EQ(sent(0x49), 0);
}

TEST_F(SdOnCard, InitialisingCardSaysSoOnce)
{
    // Three CMD1 answers still say idle and the fourth says ready, hence the count of 4 below. The
    // message must come once, not once for each poll.
    card().faults.cmd1IdlePolls = 3;
    ASSERT_EQ(if_initInterface(&hw, nullptr), 0);
    const std::string text = diag.take();
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // these two lines. A second notice would stand between them and fail it.
    EXPECT_EQ(text.rfind("Card is initialising.\r\nCSD:", 0), 0u) << text;
    EXPECT_EQ(card().counters.byCommand[1], 4u);
    EXPECT_EQ(card().counters.byCommand[8], 1u);
    EXPECT_EQ(card().counters.byCommand[55], 0u) << "a version 1 card keeps to CMD1";
}

TEST_F(SdOnCard, FailedInitialisationReportsAndStopsBeforeTheStatus)
{
    struct Case {
        const char* what;
        // An empty optional leaves the card's own answer to that command in place. A value
        // replaces the R1 byte, so each case breaks exactly one step.
        std::optional<std::uint8_t> cmd0, cmd1;
        std::string printed;
    };
    const Case cases[] = {
        {"CMD0 answered with an error", 0x04, {}, "CMD0 fail.\r\nIllegal command.\r\n"},
        {"CMD1 illegal", {}, 0x04, "Illegal command.\r\nIllegal command.\r\n"},
        {"CMD1 unknown error",
         {},
         0x44,
         "Unknown error 0x44 (see SanDisk docs p5-13).\r\n"
         "Unknown error 0x44 (see SanDisk docs p5-13).\r\n"},
    };
    for (const Case& c : cases) {
        // A new card sets the command counters back to zero, which the checks for CMD13 and CMD9
        // below rely on.
        newCard();
        card().faults.cmd0R1 = c.cmd0;
        card().faults.cmd1R1 = c.cmd1;
        // hw is shared by all cases, so the marker is set again each time. A failed bring-up keeps
        // the sector count but must set the card type to none.
        hw.sectorCount = 77;
        diag.take();
        EXPECT_EQ(if_initInterface(&hw, nullptr), -1) << c.what;
        EXPECT_EQ(diag.take(), c.printed + "Card failed to init, breaking up...\r\n") << c.what;
        EXPECT_EQ(card().counters.byCommand[13], 0u) << c.what;
        EXPECT_EQ(card().counters.byCommand[9], 0u) << c.what;
        EXPECT_EQ(hw.sectorCount, 77u) << c.what;
        EXPECT_EQ(hw.cardType, SD_CARD_NONE) << c.what;
        EXPECT_EQ(divisor(), 254u) << c.what;
    }
}

TEST_F(SdOnCard, StatusMessages)
{
    struct Case {
        // Both bytes of the CMD13 answer, the first in the high half. A first byte that is not
        // zero decides the message: 0x2001 reports the address error of 0x20 and not the lock bit
        // in the low byte, and 0x0120 reports initialising rather than write protection. Two bits
        // in the low byte, as in 0x0003, have no message of their own and print as unknown.
        std::uint16_t status;
        const char* line; // nullptr: ready, nothing printed
    };
    const Case cases[] = {
        {0x0000, nullptr},
        {0x0001, "Card is Locked.\n"},
        {0x0002, "WP Erase Skip, Lock/Unlock Cmd Failed.\n"},
        {0x0004, "General / Unknown error -- card broken?.\n"},
        {0x0008, "Internal card controller error.\n"},
        {0x0010, "Card internal ECC was applied, but failed to correct the data.\n"},
        {0x0020, "Write protect violation.\n"},
        {0x0040, "An invalid selection, sectors for erase.\n"},
        {0x0080, "Out of Range, CSD_Overwrite.\n"},
        {0x0003, "Unknown error: 0x3 (see SanDisk docs p5-14).\n"},
        {0x0100, "Card is initialising.\n"},
        {0x0120, "Card is initialising.\n"},
        {0x2001, "Address out of bounds.\n"},
        {0xFFFF, "Unknown error: 0xFFFFFFFF (see SanDisk docs p5-14).\n"},
    };
    for (const Case& c : cases) {
        newCard();
        card().faults.status = c.status;
        // newCard() brought a fresh chip, so the SPI has to be set up again before sd_Init can
        // talk to the card. The steps are called one by one here to get the result and message of
        // sd_State alone.
        if_spiInit(&hw);
        ASSERT_EQ(sd_Init(&hw), 0);
        diag.take();
        std::string line = c.line ? c.line : "";
        // The table lines end in a bare line feed, but the output carries a carriage return before
        // it. Inserting at size() - 1 turns "Card is Locked.\n" into "Card is Locked.\r\n". An
        // empty line stays empty and stands for no output at all.
        if (!line.empty())
            line.insert(line.size() - 1, "\r");
        EXPECT_EQ(sd_State(&hw), c.line ? -1 : 1) << std::hex << c.status;
        EXPECT_EQ(diag.take(), line) << std::hex << c.status;
    }

    // Through the block device: the status failure has its own result and stops the bring-up.
    newCard();
    // The result -2 sets a status failure apart from a failed initialisation (-1) and an unknown
    // capacity (-3). No CMD9 may follow it.
    card().faults.status = 0x0020;
    EXPECT_EQ(if_initInterface(&hw, nullptr), -2);
    EXPECT_EQ(diag.take(),
              "Write protect violation.\r\nCard didn't return the ready state, breaking up...\r\n");
    EXPECT_EQ(card().counters.byCommand[9], 0u);
}

// The decoder needs neither a chip nor a card, so it gets a null interface. Each single bit from
// 0x01 to 0x40 has its own text. Zero, bit 7 and combinations such as 0x05 fall through to the
// unknown message, which prints the value in hexadecimal without leading zeros.
TEST(SdMessages, R1Decoding)
{
    ts::Diagnostics diag;
    const std::pair<std::uint8_t, const char*> cases[] = {
        {0x01, "Card is initialising.\r\n"},
        {0x02, "Erase reset (see SanDisk docs p5-13).\r\n"},
        {0x04, "Illegal command.\r\n"},
        {0x08, "CRC failed.\r\n"},
        {0x10, "Error during erase sequence.\r\n"},
        {0x20, "Address out of bounds.\r\n"},
        {0x40, "Argument out of bounds.\r\n"},
        {0x00, "Unknown error 0x0 (see SanDisk docs p5-13).\r\n"},
        {0x05, "Unknown error 0x5 (see SanDisk docs p5-13).\r\n"},
        {0x80, "Unknown error 0x80 (see SanDisk docs p5-13).\r\n"},
        {0xFF, "Unknown error 0xFF (see SanDisk docs p5-13).\r\n"},
    };
    for (auto [value, line] : cases) {
        sd_Resp8bError(nullptr, value);
        EXPECT_EQ(diag.take(), line) << int(value);
    }
}

// ---------------------------------------------------------------------------------------------
// Capacity

TEST(SdCapacity, CardModelSizesComeThroughTheCsd)
{
    ts::TempDir dir;
    struct Case {
        std::uint64_t bytes;
        euint32 sectors;
    };
    // The sizes are 240 MiB, 256 MiB and 2 GiB, each divided by 512 for the sector count:
    // 251,658,240 / 512 = 491,520.
    for (Case c : {Case{251'658'240, 491'520}, {268'435'456, 524'288}, {2'147'483'648, 4'194'304}}) {
        const std::filesystem::path img = dir / "sparse.img";
        // All rounds use the same path, so the file of the last round is removed and made anew,
        // empty, before it is stretched to the new size.
        std::filesystem::remove(img);
        {
            std::ofstream(img, std::ios::binary);
        }
        std::filesystem::resize_file(img, c.bytes); // sparse: costs no disc space
        ts::Board board(img);
        ts::Diagnostics diag;
        hwInterface hw{};
        ASSERT_EQ(if_initInterface(&hw, nullptr), 0) << diag.text();
        EXPECT_EQ(hw.sectorCount, c.sectors);
        EXPECT_NE(diag.text().find("Card Capacity is " + std::to_string(c.bytes) + " Bytes (" +
                                   std::to_string(c.sectors) + " Sectors)\r\n"),
                  std::string::npos)
            << diag.text();
        // This test has no fixture whose destructor would report card faults, so it asks for them
        // itself.
        EXPECT_TRUE(board.card().protocolFaults().empty());
    }
}

// A card that answers the bring-up commands and sends a CSD of our choosing, for CSD contents
// the card model never produces.
class CsdCard final : public chip::SpiDevice
{
  public:
    explicit CsdCard(std::array<std::uint8_t, 16> csd) : csd_(csd) {}

    // SPI moves a byte each way at once, so the byte to send is taken from the queue before the
    // incoming one is looked at. The answer to a frame thus starts on the transfer after its sixth
    // byte: first the 0xFF that answer() puts in front, then the R1. While the card is not
    // selected, neither the queue nor the frame changes.
    std::uint8_t transfer(std::uint8_t mosi, bool selected, std::uint32_t) override
    {
        if (!selected)
            return 0xFF;
        std::uint8_t miso = 0xFF;
        if (!out_.empty()) {
            miso = out_.front();
            out_.pop_front();
        }
        // A command begins with the bits 01, which idle 0xFF bytes do not have. Once a frame has
        // begun, every byte belongs to it until there are six, whatever its top bits. The argument
        // and the CRC are collected but not checked.
        if (!frame_.empty() || (mosi & 0xC0) == 0x40) {
            frame_.push_back(mosi);
            if (frame_.size() == 6) {
                // Removes the start bits from the first byte: 0x49 becomes command 9.
                answer(frame_[0] & 0x3F);
                frame_.clear();
            }
        }
        return miso;
    }

  private:
    // The top two bits of the CSD give its structure, so the CSD under test also decides which
    // kind of card this device plays: 0x7F makes it high capacity, 0x3F does not.
    bool highCapacity() const { return (csd_[0] >> 6) == 1; }

    void answer(int cmd)
    {
        // Replaces whatever was left of the previous answer and puts one filler byte in front, so
        // the R1 does not come at once.
        out_ = {0xFF};
        switch (cmd) {
        case 0:
            out_.push_back(0x01);
            break;
        case 1:
            out_.push_back(0x00);
            break;
        case 8: // a version 2 CSD comes from a high-capacity card, which answers CMD8 ...
            // The last two bytes repeat the 0x1AA that the library sends. The other answer, 0x05,
            // is idle plus illegal command, by which a version 1 card is known.
            if (highCapacity())
                out_.insert(out_.end(), {0x01, 0x00, 0x00, 0x01, 0xAA});
            else
                out_.push_back(0x05);
            break;
        case 55:
            out_.push_back(0x01);
            break;
        case 41: // ... starts on ACMD41 ...
            out_.push_back(0x00);
            break;
        case 58: // ... and says CCS
            // After the R1 come the four OCR bytes. The 0xC0 sets bit 31, power-up finished, and
            // bit 30, CCS, which marks a card addressed by sector.
            out_.insert(out_.end(), {0x00, 0xC0, 0xFF, 0x80, 0x00});
            break;
        case 13:
            out_.insert(out_.end(), {0x00, 0x00});
            break;
        case 9:
            // The R1, two bytes of waiting and the start token 0xFE, then the 16 CSD bytes and two
            // bytes in the place of the CRC. Those two are the same for every CSD, so the bring-up
            // succeeds here without a matching checksum.
            out_.insert(out_.end(), {0x00, 0xFF, 0xFF, 0xFE});
            out_.insert(out_.end(), csd_.begin(), csd_.end());
            out_.insert(out_.end(), {0x12, 0x34});
            break;
        default:
            out_.push_back(0x04);
        }
    }

    std::array<std::uint8_t, 16> csd_;
    std::deque<std::uint8_t> frame_, out_;
};

// A version 2 CSD with its 22-bit C_SIZE, every other bit set.
std::array<std::uint8_t, 16> csdV2(unsigned cSize)
{
    std::array<std::uint8_t, 16> c;
    c.fill(0xFF);
    c[0] = 0x7F; // structure 1
    c[7] = static_cast<std::uint8_t>(0xC0 | (cSize >> 16));
    c[8] = static_cast<std::uint8_t>(cSize >> 8);
    c[9] = static_cast<std::uint8_t>(cSize);
    return c;
}

// A version 1 CSD with the three capacity fields placed as the standard lays them out, every
// other bit set so that a field that reaches too far shows.
std::array<std::uint8_t, 16> csdV1(unsigned readBlLen, unsigned cSize, unsigned cSizeMult)
{
    std::array<std::uint8_t, 16> c;
    c.fill(0xFF);
    c[0] = 0x3F; // structure 0
    c[5] = static_cast<std::uint8_t>(0xF0 | readBlLen);
    c[6] = static_cast<std::uint8_t>(0xFC | (cSize >> 10));
    c[7] = static_cast<std::uint8_t>(cSize >> 2);
    c[8] = static_cast<std::uint8_t>(((cSize & 3) << 6) | 0x3F);
    c[9] = static_cast<std::uint8_t>(0xFC | (cSizeMult >> 1));
    c[10] = static_cast<std::uint8_t>(((cSizeMult & 1) << 7) | 0x7F);
    return c;
}

TEST(SdCapacity, CsdArithmeticAndSectorCount)
{
    struct Case {
        std::array<std::uint8_t, 16> csd;
        std::string size; // as the capacity line gives it
        euint32 sectors;
    };
    std::array<std::uint8_t, 16> example{};
    // Bytes 5 to 10 of the CSD, the rest being zero. They hold a block length exponent of 9, a
    // C_SIZE of 3839 and a multiplier of 5, so the size is 3840 * 2^7 * 512 = 251,658,240 bytes.
    const std::uint8_t fields[] = {0x59, 0x03, 0xBF, 0xC0, 0x02, 0x80};
    std::copy(std::begin(fields), std::end(fields), example.begin() + 5);
    // The size is printed in bytes as long as it fits in 32 bits and in KiB from 4 GiB on. The
    // sector count has limits of its own: 8,388,608 for a version 1 CSD, whose cards take 32-bit
    // byte addresses, and 0xFFFFFFFF for version 2.
    const Case cases[] = {
        {example, "251658240 Bytes", 491'520},
        {csdV1(10, 4095, 7), "2147483648 Bytes", 4'194'304},
        {csdV1(11, 4095, 7), "4194304 KiB", 8'388'608},   // 4 GiB: too many bytes for the old line
        {csdV1(0, 249, 0), "1000 Bytes", 0},              // one whole sector, lowered for the partial one
        {csdV1(9, 0, 0), "2048 Bytes", 4},                // the smallest card with 512-byte blocks
        {csdV1(0, 0, 0), "4 Bytes", 0},                   // below one sector: an empty card, not -1 sectors
        {csdV1(15, 4095, 7), "67108864 KiB", 8'388'608},  // 2^36 bytes: only 4 GiB have byte addresses
        {csdV1(12, 1, 0), "32768 Bytes", 64},             // READ_BL_LEN above 11 still a power of two
        {csdV2(0x00FFFF), "33554432 KiB", 67'108'864},    // 32 GiB, the largest SDHC
        {csdV2(0x1FFFFF), "1073741824 KiB", 0x80000000u}, // 2^31 sectors: the top bit of the count
        {csdV2(0x3FFFFF), "2147483648 KiB", 0xFFFFFFFFu}, // 2^32 sectors: the last has no number
    };
    for (const Case& c : cases) {
        // There is no ts::Board here, since that would bring its own card model. The chip is
        // powered up by hand and the device put on the bus directly.
        chip::powerOn();
        CsdCard dev(c.csd);
        chip::spi0Attach(&dev);
        ts::Diagnostics diag;
        hwInterface hw{};
        EXPECT_EQ(if_initInterface(&hw, nullptr), 0) << diag.text();
        EXPECT_EQ(hw.sectorCount, c.sectors) << c.size;
        EXPECT_NE(diag.text().find("Card Capacity is " + c.size + " (" + std::to_string(c.sectors) +
                                   " Sectors)\r\n"),
                  std::string::npos)
            << diag.text();
        // The bus holds a plain pointer to dev, which ends with this round of the loop, so it has
        // to be detached first. The checks above are EXPECT, not ASSERT, so that a failure does
        // not skip this line.
        chip::spi0Attach(nullptr);
    }

    // The CSD line shows every byte as two hexadecimal digits.
    chip::powerOn();
    CsdCard dev(example);
    chip::spi0Attach(&dev);
    if_spiInit(nullptr);
    ts::Diagnostics diag;
    euint64 bytes = 0;
    // Called without sd_Init, which this device allows because it answers CMD9 at any time. Only
    // the CSD line is printed this way, as the card kind and capacity lines belong to other steps.
    ASSERT_EQ(sd_getDriveSize(nullptr, &bytes), 0);
    EXPECT_EQ(diag.take(), "CSD: 00 00 00 00 00 59 03 BF C0 02 80 00 00 00 00 00\r\n");
    EXPECT_EQ(bytes, 251'658'240u);
    chip::spi0Attach(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Kinds of card

// A card of a kind and size over a sparse image of no volume: it costs only what is written.
class SdKind
{
  public:
    // The empty file must be there before the board is built. The kind and size come from the
    // arguments, so no volume is needed to tell the card how large it is.
    SdKind(hostcard::CardKind kind, std::uint64_t bytes)
    {
        {
            std::ofstream(image, std::ios::binary);
        }
        board = std::make_unique<ts::Board>(image, hostcard::CardKindSize{kind, bytes});
    }
    // Reports the card's faults as the SdOnCard destructor does, for tests that make several cards
    // in a loop and so cannot use that fixture.
    ~SdKind()
    {
        for (const std::string& f : board->card().protocolFaults())
            ADD_FAILURE() << "card protocol fault: " << f;
    }
    hostcard::SdCard& card() { return board->card(); }

    ts::TempDir dir;
    std::filesystem::path image = dir / "card.img";
    std::unique_ptr<ts::Board> board;
};

struct KindCase {
    const char* name;
    hostcard::CardKind kind;
    std::uint64_t bytes;
    euint8 type;
    // A piece of a regular expression, so its parentheses are escaped. The size below goes into
    // the same expression and must hold no special characters.
    const char* kindLine;
    const char* size; // as the capacity line gives it
    euint32 sectors;
};

// Gives each case its readable suffix in the test name. The names must be unique and made of
// letters, digits and underscores only.
std::string kindCaseName(const ::testing::TestParamInfo<KindCase>& param)
{
    return param.param.name;
}

class SdKinds : public ::testing::TestWithParam<KindCase>
{
};

// Bring-up, what it says, and sectors that land where they are addressed: the first, those on
// either side of the 4 GiB byte boundary, the last.
TEST_P(SdKinds, BringUpSizeAndTransfers)
{
    const KindCase& c = GetParam();
    SdKind sd(c.kind, c.bytes);
    ts::Diagnostics diag;
    hwInterface hw{};
    ASSERT_EQ(if_initInterface(&hw, nullptr), 0) << diag.text();
    const std::regex shape("CSD:( [0-9A-F]{2}){16}\r\n" + std::string(c.kindLine) + "\r\nCard Capacity is " +
                           std::string(c.size) + " \\(" + std::to_string(c.sectors) + " Sectors\\)\r\n");
    EXPECT_TRUE(std::regex_match(diag.text(), shape)) << diag.text();
    diag.take();
    EXPECT_EQ(hw.sectorCount, c.sectors);
    EXPECT_EQ(hw.cardType, c.type);
    EXPECT_EQ(divisor(), 2u) << "every kind is clocked at the fast divisor";

    const auto& n = sd.card().counters.byCommand;
    EXPECT_EQ(n[8], 1u);
    // Only whether the command was sent is checked for CMD1 and ACMD41, as they are repeated until
    // the card is ready. CMD8 and CMD58 have exact counts.
    EXPECT_EQ(n[1] != 0, c.type == SD_CARD_V1) << "CMD1 for version 1 cards only";
    EXPECT_EQ(n[41] != 0, c.type != SD_CARD_V1) << "ACMD41 for version 2 cards";
    EXPECT_EQ(n[58], c.type == SD_CARD_V1 ? 0u : 1u);

    std::vector<euint32> sectors = {0};
    // Sector 8,388,608 starts at exactly 4 GiB, where a byte address no longer fits in 32 bits.
    // Smaller cards leave these two out: the 3 GiB card, with 6,291,456 sectors, is tested with 0
    // and 6,291,455 only.
    for (euint32 s : {8'388'607u, 8'388'608u})
        if (s < c.sectors)
            sectors.push_back(s);
    sectors.push_back(c.sectors - 1);
    std::vector<std::uint8_t> buf(512);
    for (euint32 s : sectors) {
        std::vector<std::uint8_t> data = pattern(s);
        ASSERT_EQ(if_writeBuf(&hw, s, data.data()), 0) << s << diag.text();
        // The image file is read past the library. Writing and reading back alone would also
        // succeed if both went to the same wrong sector. The product needs 64 bits, since the last
        // sector tested on the 2 TiB card lies just below 2^41 bytes.
        EXPECT_EQ(ts::readBytes(sd.image, std::uint64_t(s) * 512, 512), data) << "sector " << s;
        ASSERT_EQ(if_readBuf(&hw, s, buf.data()), 0) << s << diag.text();
        EXPECT_EQ(buf, data) << "sector " << s;
    }
    std::vector<std::uint32_t> expect;
    for (euint32 s : sectors)
        expect.insert(expect.end(), {s, s});
    // One write and one read are expected for each sector, so any repeated or additional transfer
    // shows in the total. The write log is compared in order as well, by sector number for every
    // kind of card.
    EXPECT_EQ(sd.card().counters.writeLog.size() + sd.card().counters.readLog.size(), expect.size());
    EXPECT_EQ(sd.card().counters.writeLog, std::vector<std::uint32_t>(sectors.begin(), sectors.end()));
    EXPECT_EQ(diag.take(), "");
}

// The sizes stand on both sides of the limits: 2 GiB is the top of standard capacity and 32 GiB
// the top of SDHC. The 2 TiB card has 2^32 sectors, one more than the count can hold, so
// 0xFFFFFFFF is expected.
INSTANTIATE_TEST_SUITE_P(
    Card, SdKinds,
    ::testing::Values(
        KindCase{"Version1_64MiB", hostcard::CardKind::SdV1, 64ull << 20, SD_CARD_V1,
                 "Card is SD version 1, standard capacity \\(SDSC\\)", "67108864 Bytes", 131'072},
        KindCase{"Version2_2GiB", hostcard::CardKind::SdV2, 2ull << 30, SD_CARD_V2,
                 "Card is SD version 2, standard capacity \\(SDSC\\)", "2147483648 Bytes", 4'194'304},
        KindCase{"Sdhc_3GiB", hostcard::CardKind::Sdhc, 3ull << 30, SD_CARD_HC,
                 "Card is SD version 2, high capacity \\(SDHC\\)", "3221225472 Bytes", 6'291'456},
        KindCase{"Sdhc_32GiB", hostcard::CardKind::Sdhc, 32ull << 30, SD_CARD_HC,
                 "Card is SD version 2, high capacity \\(SDHC\\)", "33554432 KiB", 67'108'864},
        KindCase{"Sdxc_64GiB", hostcard::CardKind::Sdxc, 64ull << 30, SD_CARD_HC,
                 "Card is SD version 2, extended capacity \\(SDXC\\)", "67108864 KiB", 134'217'728},
        KindCase{"Sdxc_2TiB", hostcard::CardKind::Sdxc, 2ull << 40, SD_CARD_HC,
                 "Card is SD version 2, extended capacity \\(SDXC\\)", "2147483648 KiB", 0xFFFFFFFFu}),
    kindCaseName);

// Answers some cards give that are not failures: the idle bit kept in the answers to CMD8 and
// CMD58, the "illegal command" bit repeated in the answer after CMD8.
TEST(SdQuirks, HarmlessBitsInTheAnswersAreNoFailure)
{
    struct Case {
        const char* what;
        hostcard::CardKind kind;
        std::uint64_t bytes;
        bool idleKept, repeatIllegal;
    };
    const Case cases[] = {
        {"idle bit kept, SDHC", hostcard::CardKind::Sdhc, 8ull << 30, true, false},
        {"idle bit kept, version 2", hostcard::CardKind::SdV2, 1ull << 30, true, false},
        {"illegal bit repeated, version 1", hostcard::CardKind::SdV1, 16ull << 20, false, true},
    };
    for (const Case& c : cases) {
        SdKind sd(c.kind, c.bytes);
        sd.card().faults.idleBitAfterReady = c.idleKept;
        sd.card().faults.repeatIllegal = c.repeatIllegal;
        ts::Diagnostics diag;
        hwInterface hw{};
        EXPECT_EQ(if_initInterface(&hw, nullptr), 0) << c.what << "\n" << diag.text();
        EXPECT_EQ(hw.sectorCount, c.bytes / 512) << c.what;
        // The idle bit in an answer to CMD8 or CMD58 must not be taken for a card that is still
        // starting, so no such notice may appear.
        EXPECT_EQ(diag.text().find("Card is initialising"), std::string::npos) << c.what;
    }
}

// Every refusal says why, with a result of its own, and leaves no card to write to.
TEST(SdRefusals, EachNamesItsCauseAndNothingIsWritten)
{
    struct Case {
        const char* what;
        void (*inject)(hostcard::Faults&);
        // The two results differ in detail: sd_Init has a number for each cause, while
        // if_initInterface reports only the stage that failed. For the two CSD cases sd_Init
        // succeeds with 0 and the failure comes later, as -3.
        esint8 init;    // sd_Init
        esint8 bringUp; // if_initInterface
        std::string printed;
    };
    const Case cases[] = {
        {"wrong check pattern", [](hostcard::Faults& f) { f.r7 = 0x000001AB; }, -5, -1,
         "CMD8 echo wrong (0x1AB, sent 0x1AA).\r\nCard failed to init, breaking up...\r\n"},
        {"wrong voltage range", [](hostcard::Faults& f) { f.r7 = 0x000002AA; }, -5, -1,
         "CMD8 echo wrong (0x2AA, sent 0x1AA).\r\nCard failed to init, breaking up...\r\n"},
        {"never leaves idle", [](hostcard::Faults& f) { f.cmd1IdlePolls = 1 << 30; }, -4, -1,
         "Card is initialising.\r\nCard still initialising after a second, giving up.\r\n"
         "Card failed to init, breaking up...\r\n"},
        {"CMD58 error", [](hostcard::Faults& f) { f.cmd58R1 = 0x08; }, -7, -1,
         "CMD58 fail.\r\nCRC failed.\r\nCard failed to init, breaking up...\r\n"},
        {"unknown CSD", [](hostcard::Faults& f) { f.csdStructure = 2; }, 0, -3,
         "CSD structure 2 unknown, card not used.\r\nCard capacity unknown, breaking up...\r\n"},
        {"no CSD", [](hostcard::Faults& f) { f.noCsdToken = true; }, 0, -3,
         "No CSD from the card.\r\nCard capacity unknown, breaking up...\r\n"},
    };
    for (const Case& c : cases) {
        // Each case runs twice, on a fresh card each time: once through sd_Init alone for its own
        // result, then through the whole bring-up for the messages and the state left behind.
        for (bool direct : {true, false}) {
            SdKind sd(hostcard::CardKind::Sdhc, 32ull << 30);
            c.inject(sd.card().faults);
            ts::Diagnostics diag;
            hwInterface hw{77, 0};
            if (direct) {
                if_spiInit(&hw);
                EXPECT_EQ(sd_Init(&hw), c.init) << c.what << "\n" << diag.text();
                continue;
            }
            const std::uint64_t before = chip::spi0Transfers();
            EXPECT_EQ(if_initInterface(&hw, nullptr), c.bringUp) << c.what;
            const std::string text = diag.take();
            EXPECT_NE(text.find(c.printed), std::string::npos) << c.what << "\n" << text;
            EXPECT_EQ(hw.sectorCount, 77u) << c.what;
            EXPECT_EQ(hw.cardType, SD_CARD_NONE) << c.what;
            EXPECT_EQ(divisor(), 254u) << c.what;
            if (c.init == -4) {
                // About a second of the identification clock: 8 clocks a byte at MCK/254.
                const double seconds = double(chip::spi0Transfers() - before) * 8 / kSlowHz;
                // The time is worked out from the bytes clocked and not from the host's clock, so
                // it does not depend on the speed of the machine. At the slow clock a second is
                // about 23,600 bytes.
                EXPECT_GT(seconds, 1.0) << c.what;
                EXPECT_LT(seconds, 1.8) << c.what;
            }
            std::vector<std::uint8_t> data = pattern(1);
            // After a refused bring-up the transfers are turned down before any command goes out:
            // the counts of CMD24 and CMD17 below stay at zero.
            EXPECT_EQ(if_writeBuf(&hw, 1, data.data()), -1) << c.what;
            EXPECT_EQ(if_readBuf(&hw, 1, data.data()), -1) << c.what;
            EXPECT_EQ(diag.take(), "No card brought up, sector 1 not written.\r\n"
                                   "No card brought up, sector 1 not read.\r\n")
                << c.what;
            EXPECT_EQ(sd.card().counters.byCommand[24], 0u) << c.what;
            EXPECT_EQ(sd.card().counters.byCommand[17], 0u) << c.what;
        }
    }
}

// The CSD is awaited at the identification clock for about a second, as the other waits of the
// bring-up are.
TEST_F(SdOnCard, MissingCsdTokenEndsTheBringUpAfterAboutASecond)
{
    card().faults.noCsdToken = true;
    const std::uint64_t before = chip::spi0Transfers();
    EXPECT_EQ(if_initInterface(&hw, nullptr), -3);
    // Bytes clocked, times 8 bits, over the slow clock rate. The range takes in the rest of the
    // bring-up, which adds to the wait for the token.
    const double seconds = double(chip::spi0Transfers() - before) * 8 / kSlowHz;
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 1.2);
    EXPECT_EQ(diag.take(), "No CSD from the card.\r\nCard capacity unknown, breaking up...\r\n");
    EXPECT_EQ(divisor(), 254u);
}

// ---------------------------------------------------------------------------------------------
// Sector transfers

TEST_F(SdOnCard, ReadsTheImageAndWritesLandWhereAddressed)
{
    bringUp();
    chip::trace().setEnabled(false);

    // The boot sector mkfs.fat wrote, and a sector far into the card.
    const std::vector<std::uint8_t> p = pattern(1);
    // Written straight into the image file behind the card's back, so the read below is checked
    // against data that the library never handled.
    ts::writeBytes(image, 30000ull * 512, p);
    std::vector<std::uint8_t> buf(512);
    ASSERT_EQ(if_readBuf(&hw, 0, buf.data()), 0);
    EXPECT_EQ(buf, ts::readBytes(image, 0, 512));
    ASSERT_EQ(if_readBuf(&hw, 30000, buf.data()), 0);
    EXPECT_EQ(buf, p);

    // Writes reach exactly their sector, whatever the card's response delay (N_CR): the start
    // token always comes at least one byte after the R1, as a strict card needs.
    const std::vector<std::uint8_t> before = ts::readBytes(image, 0, 16 * 1024 * 1024);
    std::vector<std::uint8_t> expect = before;
    for (int ncr = 2; ncr <= 8; ++ncr) {
        card().timing.ncr = ncr;
        // The sectors run from 1006 to 1024 in steps of three. The two untouched sectors between
        // neighbours would show a write that spills over, which the next write would otherwise
        // cover up.
        const std::uint32_t sector = 1000 + 3 * static_cast<std::uint32_t>(ncr);
        std::vector<std::uint8_t> data = pattern(sector);
        ASSERT_EQ(if_writeBuf(&hw, sector, data.data()), 0) << "N_CR " << ncr << diag.text();
        std::copy(data.begin(), data.end(), expect.begin() + sector * 512);
        ASSERT_EQ(if_readBuf(&hw, sector, buf.data()), 0) << "N_CR " << ncr;
        EXPECT_EQ(buf, data) << "N_CR " << ncr;
    }
    EXPECT_TRUE(ts::readBytes(image, 0, 16 * 1024 * 1024) == expect) << "a write touched another sector";
    EXPECT_EQ(diag.take(), "");
}

TEST_F(SdOnCard, PartialReadKeepsLenBytesButClocksTheWholeBlock)
{
    bringUp();
    const std::vector<std::uint8_t> p = pattern(5);
    ts::writeBytes(image, 5 * 512, p);

    std::vector<std::uint8_t> full(512);
    std::uint64_t start = chip::spi0Transfers();
    ASSERT_EQ(sd_readSector(&hw, 5, full.data(), 512), 0);
    const std::uint64_t fullCost = chip::spi0Transfers() - start;

    // The filler shows which bytes the read stored: the first 10 must change and the other 502
    // must not. Those 502 are still clocked out of the card, so the cost equals that of a full
    // read and the card has ended its block before the next command.
    std::vector<std::uint8_t> part(512, 0xAA);
    start = chip::spi0Transfers();
    ASSERT_EQ(sd_readSector(&hw, 5, part.data(), 10), 0);
    EXPECT_EQ(chip::spi0Transfers() - start, fullCost);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 10, p.begin()));
    EXPECT_TRUE(std::all_of(part.begin() + 10, part.end(), [](std::uint8_t b) { return b == 0xAA; }));

    // The card is still in step.
    ASSERT_EQ(if_readBuf(&hw, 0, full.data()), 0);
    EXPECT_EQ(full, ts::readBytes(image, 0, 512));
}

// This card takes byte addresses of 32 bits. Sector 8,388,608 times 512 is 2^32, which leaves 0,
// and the next sector becomes byte 512. The card therefore logs reads of sectors 0 and 1.
TEST_F(SdOnCard, SectorNumbersWrapAtFourGiB)
{
    bringUp();
    std::vector<std::uint8_t> buf(512);
    ASSERT_EQ(if_readBuf(&hw, 8'388'608, buf.data()), 0) << diag.text();
    EXPECT_EQ(buf, ts::readBytes(image, 0, 512));
    ASSERT_EQ(if_readBuf(&hw, 8'388'609, buf.data()), 0);
    EXPECT_EQ(buf, ts::readBytes(image, 512, 512));
    EXPECT_EQ(card().counters.readLog, (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(SdOnCard, RefusedReadsLeaveTheBufferAlone)
{
    struct Case {
        const char* what;
        // Applied after the bring-up, so that the fault meets the data read and not the commands
        // before it.
        void (*inject)(hostcard::SdCard&);
        std::uint32_t sector;
        std::string printed;
    };
    const Case cases[] = {
        {"R1 error", [](hostcard::SdCard& c) { c.faults.readR1 = 0x40; }, 3,
         "Unknown error 0xFF (see SanDisk docs p5-13).\r\n"},
        {"error token", [](hostcard::SdCard& c) { c.faults.readErrorToken = true; }, 3,
         "Illegal command.\r\n"},
        {"beyond the card", [](hostcard::SdCard&) {}, 40000,
         "Unknown error 0xFF (see SanDisk docs p5-13).\r\n"},
        {"token too late", [](hostcard::SdCard& c) { c.timing.readLatency = 600'000; }, 3,
         "Unknown error 0xFF (see SanDisk docs p5-13).\r\n"},
    };
    chip::trace().setEnabled(false);
    for (const Case& c : cases) {
        newCard();
        chip::trace().setEnabled(false);
        bringUp();
        c.inject(card());
        // The filler proves that a refused read stores nothing, not even part of a sector.
        std::vector<std::uint8_t> buf(512, 0x5C);
        EXPECT_EQ(if_readBuf(&hw, c.sector, buf.data()), -1) << c.what;
        EXPECT_EQ(diag.take(), c.printed) << c.what;
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0x5C; })) << c.what;
    }
}

// The start token is awaited for 65,536 polls of up to 8 bytes: a token in the last byte of the
// last poll is taken, one a byte later is not.
TEST_F(SdOnCard, StartTokenIsAwaitedFor65536PollsOfEightBytes)
{
    struct Case {
        const char* what;
        int latency; // 0xFF bytes between the R1 and the token
        esint8 result;
    };
    // With 524,287 filler bytes the token is byte 524,288, the last of the last poll. One filler
    // byte more moves it just past the end.
    const Case cases[] = {{"token in the last poll", 65536 * 8 - 1, 0},
                          {"token a byte later", 65536 * 8, -1}};
    for (const Case& c : cases) {
        newCard();
        chip::trace().setEnabled(false);
        bringUp();
        card().timing.readLatency = c.latency;
        std::vector<std::uint8_t> buf(512, 0x5C);
        EXPECT_EQ(if_readBuf(&hw, 1, buf.data()), c.result) << c.what;
        if (c.result == 0)
            EXPECT_EQ(buf, ts::readBytes(image, 512, 512)) << c.what;
        else
            EXPECT_EQ(diag.take(), "Unknown error 0xFF (see SanDisk docs p5-13).\r\n") << c.what;
    }
}

TEST_F(SdOnCard, RefusedWritesReturnAnErrorAndLeaveTheImage)
{
    struct Case {
        const char* what;
        void (*inject)(hostcard::SdCard&);
        std::string printed;
    };
    const Case cases[] = {
        {"R1 error", [](hostcard::SdCard& c) { c.faults.writeR1 = 0x20; },
         "Address out of bounds.\r\nWrite of sector 7 refused by the card.\r\n"},
        {"data rejected", [](hostcard::SdCard& c) { c.faults.rejectWrite = true; },
         "Write of sector 7 rejected (data response 0xED).\r\n"},
    };
    for (const Case& c : cases) {
        newCard();
        bringUp();
        const std::vector<std::uint8_t> before = ts::readBytes(image, 7 * 512, 512);
        c.inject(card());
        std::vector<std::uint8_t> data = pattern(7);
        EXPECT_EQ(if_writeBuf(&hw, 7, data.data()), -1) << c.what;
        EXPECT_EQ(diag.take(), c.printed) << c.what;
        EXPECT_EQ(ts::readBytes(image, 7 * 512, 512), before) << c.what;

        // The card is still in step for the next transfer.
        card().faults = {};
        std::vector<std::uint8_t> buf(512);
        EXPECT_EQ(if_readBuf(&hw, 0, buf.data()), 0) << c.what;
        EXPECT_EQ(buf, ts::readBytes(image, 0, 512)) << c.what;
    }
}

TEST_F(SdOnCard, BusyWaitIsBoundedButOutlastsASlowWrite)
{
    bringUp();
    chip::trace().setEnabled(false);
    std::vector<std::uint8_t> data = pattern(9);

    // 700,000 busy bytes take about 234 ms at 24 MHz: within the 250 ms a card may take.
    card().timing.busyBytes = 700'000;
    EXPECT_EQ(if_writeBuf(&hw, 9, data.data()), 0) << diag.text();
    EXPECT_EQ(ts::readBytes(image, 9 * 512, 512), data);

    card().faults.neverReady = true;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(if_writeBuf(&hw, 10, data.data()), -1);
    // This is the host's time, unlike the clock counts in the other tests. It sets a limit on how
    // long giving up may take in the simulation.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(diag.take(), "Card still busy after writing sector 10, giving up.\r\n");
}

TEST_F(SdOnCard, NormalSessionKeepsToTheClockLimits)
{
    // Identification at the slow clock, transfers at the fast one; the fixture's destructor
    // fails the test on any fault the card or the controller recorded.
    bringUp();
    std::vector<std::uint8_t> buf(512);
    for (std::uint32_t s = 0; s < 4; ++s) {
        ASSERT_EQ(if_readBuf(&hw, s, buf.data()), 0);
        // Writes back what was just read, to sectors 100 to 103, so reads and writes alternate at
        // the fast clock as in normal use.
        ASSERT_EQ(if_writeBuf(&hw, 100 + s, buf.data()), 0);
    }
    EXPECT_EQ(card().counters.sectorReads, 4u);
    EXPECT_EQ(card().counters.sectorWrites, 4u);
    EXPECT_EQ(chip::spi0LastClockHz(), kFastHz);
    EXPECT_TRUE(card().protocolFaults().empty());
}

} // namespace
