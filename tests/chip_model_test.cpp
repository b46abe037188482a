// The chip model's PMC, PIOA and SPI0, driven through the register header as firmware drives them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "images.h"
#include "pioa.h"
#include "pmc.h"
#include "sd_card.h"
#include "spi0.h"
#include "spi_recorder.h"
#include "trace.h"

namespace
{

// Writes the chip's registers through the header's pointers, then checks the result in what a
// recorder saw on the bus, the status bits, the recorded faults and the write trace. The chip
// model is shared state, so the fixture powers it on and attaches its recorder before a test and
// detaches it afterwards. A bus test normally calls busUp and then settles who drives PA12,
// because that line decides whether the recorder counts as selected. An exchange is complete when
// the write to SPI_TDR returns, so send reads the reply without polling. The last test puts a card
// model in the recorder's place.
AT91S_PMC* const pmc = AT91C_BASE_PMC;
AT91S_PIO* const pio = AT91C_BASE_PIOA;
AT91S_SPI* const spi = AT91C_BASE_SPI0;

constexpr std::uint32_t kRdrf = 1u << 0, kTdre = 1u << 1, kOvres = 1u << 3;
// 0x70000 sets bits 16 to 18, the lines that carry the SPI0 data and clock.
constexpr std::uint32_t kPa12 = 1u << 12, kSpiPins = 0x70000;

struct ChipTest : ::testing::Test {
    ts::SpiRecorder dev;

    ChipTest()
    {
        // Replies count up from 0x5A by one per byte, so a test can tell which exchange a received
        // byte came from: the third one yields 0x5C.
        dev.reply = 0x5A;
        dev.step = 1;
        chip::powerOn();
        chip::spi0Attach(&dev);
    }
    // The recorder is a member and dies with the fixture, so the model must let go of it first.
    ~ChipTest() override { chip::spi0Attach(nullptr); }

    // Bus pins to SPI0, its clock on, master mode with fixed select of NPCS0, mode 3, a divisor
    // in every chip-select register; PA12 is left as it is.
    void busUp(std::uint32_t scbr = 254)
    {
        pio->PIO_PDR = kSpiPins;
        pio->PIO_ASR = kSpiPins;
        // The clock has to be on before the controller is touched; a write to SPI_CR without it
        // goes on record as a fault.
        pmc->PMC_PCER = 1u << AT91C_ID_SPI0;
        // The reset clears SPI_MR and the chip-select registers, so it must come before they are
        // set up.
        spi->SPI_CR = 0x80;
        spi->SPI_MR = 0x11;
        // The divisor sits in bits 8 to 15: 254 gives 0xFE00, and with the mode bit 0xFE01.
        for (auto& csr : spi->SPI_CSR)
            csr = 0x1 | (scbr << 8);
        spi->SPI_CR = 0x1;
    }
    void pa12Peripheral()
    {
        pio->PIO_PDR = kPa12;
        pio->PIO_ASR = kPa12;
    }
    // The pcs field counts under variable select alone; its default 0xE has bit 0 low, which
    // addresses NPCS0. Reading SPI_RDR also empties it, so repeated calls cause no overrun.
    std::uint8_t send(std::uint8_t b, std::uint32_t pcs = 0xE)
    {
        spi->SPI_TDR = b | (pcs << 16);
        return static_cast<std::uint8_t>(spi->SPI_RDR);
    }
};

TEST_F(ChipTest, ExchangesOneBytePerTransmitWriteAndKeepsTheStatusBits)
{
    busUp();
    pa12Peripheral();
    EXPECT_EQ(spi->SPI_SR & (kTdre | kRdrf), kTdre);
    spi->SPI_TDR = 0xE00A5;
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].mosi, 0xA5);
    EXPECT_TRUE(dev.seen[0].selected);
    EXPECT_EQ(spi->SPI_SR & (kTdre | kRdrf), kTdre | kRdrf);
    EXPECT_EQ(spi->SPI_RDR & 0xFF, 0x5A);
    EXPECT_EQ(spi->SPI_SR & kRdrf, 0u) << "reading SPI_RDR empties it";

    spi->SPI_TDR = 0x01;
    // 0x5B from the write above is still waiting, so this exchange replaces it with 0x5C and
    // raises the overrun flag.
    spi->SPI_TDR = 0x02; // the byte received before is never read
    EXPECT_EQ(spi->SPI_SR & kOvres, kOvres);
    EXPECT_EQ(spi->SPI_SR & kOvres, 0u) << "the overrun flag clears when read";
    EXPECT_EQ(spi->SPI_RDR & 0xFF, 0x5C);
    // An overrun shows in the status register but is not recorded as a misuse of the controller.
    EXPECT_TRUE(chip::spi0Faults().empty());
}

// The writes go to SPI_CR in order, and enabled is the state expected after the last one. Where
// bits compete within one write, reset and disable win over enable.
struct ControlCase {
    const char* what;
    std::vector<std::uint32_t> writes;
    bool enabled;
};

TEST_F(ChipTest, ControlRegisterEnablesDisablesAndResets)
{
    const ControlCase cases[] = {
        {"enable", {0x1}, true},
        {"reset together with enable", {0x81}, false},
        {"disable after enable", {0x1, 0x2}, false},
        {"enable and disable together", {0x3}, false},
        {"reset after enable", {0x1, 0x80}, false},
    };
    for (const ControlCase& c : cases) {
        chip::powerOn();
        busUp();
        pa12Peripheral();
        // busUp leaves the controller enabled; without this disable the plain enable case would
        // pass even if its write did nothing.
        spi->SPI_CR = 0x2;
        for (std::uint32_t w : c.writes)
            spi->SPI_CR = w;
        dev.seen.clear();
        spi->SPI_TDR = 0xE0000 | 0x33;
        EXPECT_EQ(dev.seen.size(), c.enabled ? 1u : 0u) << c.what;
        // A disabled controller shows up in three ways: no byte reaches the bus, the
        // transmit-ready bit reads clear, and the attempted write is on record as a fault.
        EXPECT_EQ((spi->SPI_SR & kTdre) != 0, c.enabled) << c.what;
        EXPECT_EQ(chip::spi0Faults().empty(), c.enabled) << c.what;
    }
    // A software reset also forgets the mode and the divisors.
    spi->SPI_CR = 0x1;
    spi->SPI_CR = 0x80;
    EXPECT_EQ(spi->SPI_MR, 0u);
    EXPECT_EQ(spi->SPI_CSR[0], 0u);
}

struct SelectCase {
    const char* what;
    std::function<void()> route; // PA12 routing
    std::uint32_t mr;            // SPI_MR
    std::uint32_t tdrPcs;        // PCS field written with the byte
    bool selected;
};

TEST_F(ChipTest, CardSelectFollowsTheRoutingOfPa12)
{
    // Builds a routing step for one output level. The returned lambda copies the level because it
    // runs after this call has ended.
    auto pioOut = [](bool high) {
        return [high] {
            pio->PIO_PER = kPa12;
            pio->PIO_OER = kPa12;
            if (high)
                pio->PIO_SODR = kPa12;
            else
                pio->PIO_CODR = kPa12;
        };
    };
    auto periph = [] {
        pio->PIO_PDR = kPa12;
        pio->PIO_ASR = kPa12;
    };
    // PA12 selects the card when it is low. With 0x11 the select comes from SPI_MR, so the 0xF in
    // the transmit write is ignored; with 0x13 it comes from that write. With 0x17 the code itself
    // appears on the select lines: 2 is 0010, so bit 0 is low and the card is selected, while 1 is
    // 0001 and leaves it high.
    const SelectCase cases[] = {
        {"plain output driven high", pioOut(true), 0x11, 0xE, false},
        {"plain output driven low", pioOut(false), 0x11, 0xE, true},
        {"plain input", [] { pio->PIO_ODR = kPa12; }, 0x11, 0xE, false},
        {"NPCS0, fixed select of NPCS0", periph, 0x11, 0xF, true},
        {"NPCS0, fixed select of NPCS1", periph, 0x11 | (0xD << 16), 0xE, false},
        {"NPCS0, variable select of NPCS0", periph, 0x13, 0xE, true},
        {"NPCS0, variable select of NPCS1", periph, 0x13, 0xD, false},
        {"NPCS0, decoded select of peripheral 2", periph, 0x17, 0x2, true},
        {"NPCS0, decoded select of peripheral 1", periph, 0x17, 0x1, false},
        {"peripheral B",
         [] {
             pio->PIO_PDR = kPa12;
             pio->PIO_BSR = kPa12;
         },
         0x11, 0xE, false},
    };
    for (const SelectCase& c : cases) {
        chip::powerOn();
        busUp();
        c.route();
        // This must follow busUp, which resets SPI_MR and sets its own value.
        spi->SPI_MR = c.mr;
        dev.seen.clear();
        send(0x42, c.tdrPcs);
        // The byte is clocked out whether or not the card is selected; just the selected mark
        // differs.
        ASSERT_EQ(dev.seen.size(), 1u) << c.what;
        EXPECT_EQ(dev.seen[0].selected, c.selected) << c.what;
    }
}

TEST_F(ChipTest, SerialClockIsTheMasterClockOverTheDivisor)
{
    for (std::uint32_t scbr : {254u, 2u, 1u, 255u}) {
        chip::powerOn();
        busUp(scbr);
        pa12Peripheral();
        dev.seen.clear();
        send(0xFF);
        ASSERT_EQ(dev.seen.size(), 1u);
        // Integer division, as in the model: 47923200 / 254 gives 188674.
        EXPECT_EQ(dev.seen[0].hz, 47'923'200u / scbr) << "SCBR " << scbr;
    }
    // This relies on 255 being the last divisor in the list above.
    EXPECT_EQ(chip::spi0LastClockHz(), 187'934u);

    // The chip-select register of the addressed chip select sets the clock.
    spi->SPI_MR = 0x13;
    // Code 0xD has bit 1 low and so addresses chip select 1. Register 0 still holds 255, so a
    // clock taken from the wrong register would show.
    spi->SPI_CSR[1] = 0x1 | (8 << 8);
    dev.seen.clear();
    send(0xFF, 0xD);
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].hz, 47'923'200u / 8);
    spi->SPI_MR = 0x17; // decoded: each register serves four codes
    dev.seen.clear();
    // Codes 4 to 7 share register 1, so code 4 again gets the divisor 8.
    send(0xFF, 0x4);
    ASSERT_EQ(dev.seen.size(), 1u);
    EXPECT_EQ(dev.seen[0].hz, 47'923'200u / 8);

    // No divisor, no clock: nothing reaches the bus, and the misuse is on record.
    spi->SPI_MR = 0x11;
    spi->SPI_CSR[0] = 0x1;
    dev.seen.clear();
    EXPECT_EQ(send(0x12), 0xFF);
    EXPECT_TRUE(dev.seen.empty());
    ASSERT_FALSE(chip::spi0Faults().empty());
    EXPECT_NE(chip::spi0Faults().back().find("divisor 0"), std::string::npos);
}

TEST_F(ChipTest, BusNeedsItsPinsTheControllerClockAndADevice)
{
    // SPI pins still plain I/O lines: the bus is not wired to the controller.
    pmc->PMC_PCER = 1u << AT91C_ID_SPI0;
    // The setup is written out here because busUp would also hand the pins to the controller.
    spi->SPI_MR = 0x11;
    spi->SPI_CSR[0] = 0x1 | (254 << 8);
    spi->SPI_CR = 0x1;
    EXPECT_EQ(send(0x42), 0xFF);
    EXPECT_TRUE(dev.seen.empty());
    // Unrouted pins lose the byte silently; they do not count as a fault.
    EXPECT_TRUE(chip::spi0Faults().empty());

    busUp();
    chip::spi0Attach(nullptr);
    EXPECT_EQ(send(0x42), 0xFF) << "with nothing on the bus MISO idles high";

    // Power-on stops the peripheral clock again, so the next write to SPI_CR is a misuse.
    chip::powerOn();
    spi->SPI_CR = 0x1;
    ASSERT_FALSE(chip::spi0Faults().empty());
    EXPECT_NE(chip::spi0Faults().front().find("peripheral clock off"), std::string::npos);
}

TEST_F(ChipTest, TraceRecordsEveryWriteInOrder)
{
    chip::trace().clear();
    pmc->PMC_PCER = 0x10;
    pio->PIO_PDR = kPa12;
    (void)static_cast<std::uint32_t>(pio->PIO_PSR); // reads are not recorded
    spi->SPI_CSR[0] = 0x1;
    // A read followed by a write, which leaves one trace entry holding the merged value 0xFE01.
    spi->SPI_CSR[0] |= 254 << 8;
    // SPI_CR was not written here to enable the controller, yet the transmit write is traced all
    // the same.
    spi->SPI_TDR = 0xE00FF;
    const std::vector<chip::TraceEntry> expected = {
        {"PMC", "PMC_PCER", 0x10},      {"PIOA", "PIO_PDR", kPa12},   {"SPI0", "SPI_CSR[0]", 0x1},
        {"SPI0", "SPI_CSR[0]", 0xFE01}, {"SPI0", "SPI_TDR", 0xE00FF},
    };
    EXPECT_EQ(chip::trace().entries(), expected);
    EXPECT_EQ(chip::trace().of("PIOA"), std::vector<chip::TraceEntry>{expected[1]});
    chip::trace().clear();
    EXPECT_TRUE(chip::trace().entries().empty());
    spi->SPI_CR = 0x1;
    chip::powerOn();
    EXPECT_TRUE(chip::trace().entries().empty()) << "power-on starts a new trace";

    // A full trace stops and says so, rather than growing without end.
    for (std::size_t i = 0; i <= chip::Trace::kCapacity; ++i)
        pio->PIO_SODR = kPa12;
    // The loop makes one write more than fits; that last one is dropped and sets the overflow
    // mark.
    EXPECT_EQ(chip::trace().entries().size(), chip::Trace::kCapacity);
    EXPECT_TRUE(chip::trace().overflowed());
    chip::trace().clear();
    pio->PIO_CODR = kPa12;
    EXPECT_EQ(chip::trace().entries(), (std::vector<chip::TraceEntry>{{"PIOA", "PIO_CODR", kPa12}}));
}

TEST_F(ChipTest, PmcAndPioaStatusFollowTheirControlWrites)
{
    // Bits 0 and 2 are the oscillator and PLL flags, both clear until their control registers are
    // written.
    EXPECT_EQ(pmc->PMC_SR & 0x5u, 0u);
    pmc->PMC_MOR = 0x601;
    EXPECT_EQ(pmc->PMC_SR & 0x1u, 0x1u) << "oscillator stable";
    pmc->PMC_PLLR = 0x00480A0E;
    EXPECT_EQ(pmc->PMC_SR & 0x4u, 0x4u) << "PLL locked";
    EXPECT_EQ(pmc->PMC_SR & 0x8u, 0x8u) << "master clock ready";
    // 0x14 turns on clocks 2 and 4, and 0x04 turns 2 off again, which leaves 0x10, the bit of
    // SPI0.
    pmc->PMC_PCER = 0x14;
    pmc->PMC_PCDR = 0x04;
    EXPECT_EQ(pmc->PMC_PCSR, 0x10u);
    EXPECT_TRUE(chip::pmcPeripheralClockOn(AT91C_ID_SPI0));

    EXPECT_EQ(pio->PIO_PSR, 0xFFFFFFFFu) << "every line is plain I/O out of reset";
    pio->PIO_PDR = kSpiPins;
    pio->PIO_BSR = 0x10000;
    pio->PIO_ASR = 0x10000;
    pio->PIO_BSR = 0x20000;
    EXPECT_EQ(pio->PIO_PSR, ~kSpiPins);
    EXPECT_EQ(pio->PIO_ABSR, 0x20000u);
    pio->PIO_OER = kPa12;
    pio->PIO_SODR = kPa12 | 1;
    pio->PIO_CODR = 1;
    EXPECT_EQ(pio->PIO_OSR, kPa12);
    EXPECT_EQ(pio->PIO_ODSR, kPa12);
    pio->PIO_CODR = kPa12;
    EXPECT_EQ(pio->PIO_PDSR & kPa12, 0u) << "the line shows the level driven";
    EXPECT_EQ(pio->PIO_PDSR & 1u, 1u) << "an undriven line shows its pull-up";
    pio->PIO_PPUDR = 2;
    pio->PIO_SODR = 2;
    EXPECT_EQ(pio->PIO_PDSR & 2u, 0u) << "a latch without its output driver drives nothing";
    EXPECT_EQ(chip::pioaPinMode(12), chip::PinMode::PioOutput);
    EXPECT_EQ(chip::pioaPinMode(16), chip::PinMode::PeripheralA);
    EXPECT_EQ(chip::pioaPinMode(17), chip::PinMode::PeripheralB);
}

// The card model behind the port: it wakes after the clocks sent with PA12 held high as a plain
// output and answers once PA12 is NPCS0.
TEST(ChipWithCard, CardAnswersThroughThePortOnlyAfterItsPowerUpClocks)
{
    // Declared before the card, so the directory outlives the image in use.
    ts::TempDir dir;
    const auto image = dir / "card.img";
    {
        // resize_file needs an existing file, so an empty one is created first; the temporary
        // stream closes at the end of the statement.
        std::ofstream(image, std::ios::binary);
    }
    std::filesystem::resize_file(image, 1 << 20);

    // 21 bytes make 168 clocks, above the 74 an SD card needs before its first command; the round
    // with 0 is the counter-check.
    for (int clocks : {21, 0}) {
        chip::powerOn();
        hostcard::SdCard card(image);
        chip::spi0Attach(&card);
        pio->PIO_PDR = kSpiPins;
        pio->PIO_ASR = kSpiPins;
        pio->PIO_PER = kPa12;
        // The level is latched before the output driver goes on, so PA12 does not dip low and
        // select the card early.
        pio->PIO_SODR = kPa12;
        pio->PIO_OER = kPa12;
        pmc->PMC_PCER = 1u << AT91C_ID_SPI0;
        // Reset wins over the enable bit in the same write, so the controller is enabled
        // separately once its mode and divisor are set.
        spi->SPI_CR = 0x81;
        // Fixed select with decoding and code 0, which holds NPCS0 low and takes its divisor from
        // register 0.
        spi->SPI_MR = 0x15;
        spi->SPI_CSR[0] = 0x1 | (254 << 8);
        spi->SPI_CR = 0x1;
        auto send = [](std::uint8_t b) {
            spi->SPI_TDR = 0xE0000 | b;
            return static_cast<std::uint8_t>(spi->SPI_RDR);
        };
        for (int i = 0; i < clocks; ++i)
            send(0xFF);
        pio->PIO_ODR = kPa12;
        pio->PIO_CODR = kPa12;
        pio->PIO_PDR = kPa12;
        pio->PIO_ASR = kPa12;
        // A filler byte, the six bytes of CMD0 with its checksum 0x95, and one more filler while
        // the card prepares its answer.
        for (std::uint8_t b : {0xFF, 0x40, 0x00, 0x00, 0x00, 0x00, 0x95, 0xFF})
            send(b);
        // 0x01 is the idle-state response. A card that got no power-up clocks stays silent, so the
        // line reads 0xFF, and the card notes a protocol fault.
        EXPECT_EQ(send(0xFF), clocks ? 0x01 : 0xFF) << clocks << " power-up bytes";
        EXPECT_TRUE(chip::spi0Faults().empty());
        EXPECT_EQ(card.protocolFaults().empty(), clocks != 0);
        // The card is destroyed at the end of this round, so it has to leave the bus first.
        chip::spi0Attach(nullptr);
    }
}

} // namespace
