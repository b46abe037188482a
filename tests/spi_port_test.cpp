// The SPI0 port against the chip model: the set-up's register writes in their order, the
// power-up clocks with the card deselected, the divisor rounding, the byte exchange and the
// block exchanges.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "interfaces/arm_spi.h"
#include "spi0.h"
#include "spi_recorder.h"
#include "trace.h"

namespace
{

using chip::TraceEntry;

class SpiPort : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The chip starts fresh for each test, with the recorder attached before the test body
        // makes the port send anything.
        chip::powerOn();
        chip::spi0Attach(&dev);
    }
    void TearDown() override
    {
        // The recorder is a fixture member, so it is unplugged here, before its destruction leaves
        // the bus a dangling pointer.
        chip::spi0Attach(nullptr);
        EXPECT_TRUE(chip::spi0Faults().empty()) << chip::spi0Faults().front();
    }

    // The set-up as the port must program it.
    static std::vector<TraceEntry> expectedSetUp()
    {
        // Order matters as much as values. Pin mask 0x1000 is set high (SODR) before its output is
        // enabled (OER), so the line does not dip low. CSR[0] is written twice: first 0x1, then
        // 0xFE01, which puts divisor 254 in bits 8 to 15.
        std::vector<TraceEntry> e = {
            {"PIOA", "PIO_PDR", 0x70000},   {"PIOA", "PIO_ASR", 0x70000}, {"PIOA", "PIO_PER", 0x1000},
            {"PIOA", "PIO_SODR", 0x1000},   {"PIOA", "PIO_OER", 0x1000},  {"PMC", "PMC_PCER", 0x10},
            {"SPI0", "SPI_CR", 0x81},       {"SPI0", "SPI_MR", 0x15},     {"SPI0", "SPI_CSR[0]", 0x1},
            {"SPI0", "SPI_CSR[0]", 0xFE01}, {"SPI0", "SPI_CR", 0x1},
        };
        for (int i = 0; i < 21; ++i)
            e.push_back({"SPI0", "SPI_TDR", 0xE00FF});
        // Only after the 21 bytes does the 0x1000 pin pass from the PIO to the peripheral.
        for (const char* reg : {"PIO_ODR", "PIO_CODR", "PIO_PDR", "PIO_ASR"})
            e.push_back({"PIOA", reg, 0x1000});
        e.push_back({"PIOA", "PIO_BSR", 0x0});
        return e;
    }

    ts::SpiRecorder dev; // answers 0xFF
    hwInterface hw{};
};

TEST_F(SpiPort, SetUpWritesTheRegistersInOrderAndRedoesItAll)
{
    // The second round finds the registers already programmed and must still give the full trace,
    // so a set-up that skips finished steps fails.
    for (int round = 0; round < 2; ++round) {
        chip::trace().clear();
        if_spiInit(&hw);
        EXPECT_EQ(chip::trace().entries(), expectedSetUp()) << "set-up number " << round + 1;
    }
}

TEST_F(SpiPort, PowerUpClocksDeselectedThenControllerOwnsChipSelect)
{
    if_spiInit(&hw);
    ASSERT_EQ(dev.seen.size(), 21u);
    for (const ts::SpiRecorder::Byte& b : dev.seen) {
        EXPECT_EQ(b.mosi, 0xFF);
        EXPECT_FALSE(b.selected);
        EXPECT_EQ(b.hz, chip::kMasterClockHz / 254);
    }

    dev.seen.clear();
    dev.reply = 0x5A;
    chip::trace().clear();
    EXPECT_EQ(if_spiSend(&hw, 0x40), 0x5A);
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].mosi, 0x40);
    // The exchange's trace below holds a single SPI_TDR write, so this select comes from the
    // controller and not from a pin the code moved.
    EXPECT_TRUE(dev.seen[0].selected);
    EXPECT_EQ(chip::trace().entries(), (std::vector<TraceEntry>{{"SPI0", "SPI_TDR", 0xE0040}}));
}

TEST_F(SpiPort, DivisorIsAtLeastTwoAndEvenAndKeepsTheOtherBits)
{
    if_spiInit(&hw);
    const std::uint32_t others = 0xA5A500F1; // every CSR[0] field but the divisor set to something
    struct Case {
        unsigned speed, divisor;
    };
    // 0 and 1 are raised to 2, and odd speeds lose their lowest bit: 101 gives 100, and 255 gives
    // 254.
    for (Case c : {Case{0, 2}, {1, 2}, {2, 2}, {3, 2}, {100, 100}, {101, 100}, {254, 254}, {255, 254}}) {
        // The old divisor 0x33 must vanish completely. Speed 100 (0x64) turns 0xA5A533F1 into
        // 0xA5A564F1.
        AT91C_BASE_SPI0->SPI_CSR[0] = others | 0x3300;
        chip::trace().clear();
        if_spiSetSpeed(static_cast<euint8>(c.speed));
        EXPECT_EQ(chip::trace().entries(),
                  (std::vector<TraceEntry>{{"SPI0", "SPI_CSR[0]", others | (c.divisor << 8)}}))
            << "speed " << c.speed;
    }

    // The clock the card sees follows the divisor.
    AT91C_BASE_SPI0->SPI_CSR[0] = 0x1;
    if_spiSetSpeed(2);
    dev.seen.clear();
    if_spiSend(&hw, 0xFF);
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].hz, chip::kMasterClockHz / 2);
}

// The block exchanges put on the wire what as many calls of if_spiSend would, one byte at a
// time: the device answers each byte with the next value of a counter, so a byte received while
// another was still unread would show as a value out of turn.
TEST_F(SpiPort, BlockExchangesMatchByteExchangesOneByteInFlight)
{
    if_spiInit(&hw);
    if_spiSetSpeed(2);
    for (euint32 len : {0u, 1u, 2u, 3u, 512u}) {
        SCOPED_TRACE(len);
        std::vector<euint8> got(len + 1, 0xA5), sent(len);
        for (euint32 i = 0; i < len; ++i)
            sent[i] = static_cast<euint8>(i * 7 + 3);

        dev.seen.clear();
        dev.reply = 0x10;
        dev.step = 1;
        if_spiReadBlock(&hw, got.data(), len);
        ASSERT_EQ(dev.seen.size(), len);
        for (euint32 i = 0; i < len; ++i) {
            EXPECT_EQ(got[i], static_cast<euint8>(0x10 + i)) << "byte " << i;
            EXPECT_EQ(dev.seen[i].mosi, 0xFF);
            EXPECT_TRUE(dev.seen[i].selected);
        }
        EXPECT_EQ(got[len], 0xA5) << "stored past the block";

        dev.seen.clear();
        chip::trace().clear();
        if_spiWriteBlock(&hw, sent.data(), len);
        ASSERT_EQ(dev.seen.size(), len);
        std::vector<TraceEntry> tdr;
        for (euint32 i = 0; i < len; ++i) {
            EXPECT_EQ(dev.seen[i].mosi, sent[i]) << "byte " << i;
            tdr.push_back({"SPI0", "SPI_TDR", 0xE0000u | sent[i]});
        }
        EXPECT_EQ(chip::trace().entries(), tdr);
        // Every byte received was read: a byte left in SPI_RDR would make the next one an overrun.
        EXPECT_EQ(AT91C_BASE_SPI0->SPI_SR & 0x8u, 0u) << "overrun";
        EXPECT_EQ(if_spiSend(&hw, 0xFF), static_cast<euint8>(0x10 + len + len));
    }
}

} // namespace
