// SPI0 port of the AT91SAM7X256 with the SD card as its only slave: the chip port under the
// card protocol (set-up, clock divisor, one-byte exchange, block reads and writes).
//
// Wiring: PA16 MISO, PA17 MOSI, PA18 SPCK, PA12 NPCS0 (the card's chip select), all on
// peripheral A of PIOA.
#include "AT91SAM7X256.h"
#include "interfaces/arm_spi.h"
#include "tovi_config.h"

namespace
{
const euint32 kSpiDataPins = 0x70000;  // PA16 MISO, PA17 MOSI, PA18 SPCK
const euint32 kChipSelectPin = 0x1000; // PA12, NPCS0

const euint32 SPI_CR_SPIEN = 0x1;
const euint32 SPI_CR_SWRST = 0x80;
const unsigned SPI_SR_RDRF_BIT = 0;
const unsigned SPI_SR_TDRE_BIT = 1;
const euint32 SPI_CSR_SCBR = 0xFF00;
const euint32 SPI_TDR_PCS_NPCS0 = 0xE0000; // chip-select code 1110 selects NPCS0

// Bit `bit` of a status word, tested as the sign of the word shifted left: in Thumb code a poll
// is then a load, a shift and a branch, with no mask to keep in a register.
inline bool statusBitSet(euint32 status, unsigned bit)
{
    return static_cast<esint32>(status << (31 - bit)) < 0;
}

// Waits until the byte on the wire is in: its received byte is in SPI_RDR.
[[gnu::always_inline]] inline void waitReceived(AT91S_SPI* spi)
{
    while (!statusBitSet(spi->SPI_SR, SPI_SR_RDRF_BIT)) {
    }
}
} // namespace

// Routes the pins, clocks and configures SPI0 at the slow rate and gives the card its
// power-up clocks; safe to call again at any time.
void if_spiInit(hwInterface* iface)
{
    AT91S_PIO* pio = AT91C_BASE_PIOA;
    AT91S_SPI* spi = AT91C_BASE_SPI0;

    pio->PIO_PDR = kSpiDataPins;
    pio->PIO_ASR = kSpiDataPins;
    // Chip select stays a plain output, driven high, while the power-up clocks run: the card
    // must see them with its select line inactive.
    pio->PIO_PER = kChipSelectPin;
    pio->PIO_SODR = kChipSelectPin;
    pio->PIO_OER = kChipSelectPin;

    AT91C_BASE_PMC->PMC_PCER = 1u << AT91C_ID_SPI0;

    spi->SPI_CR = SPI_CR_SWRST | SPI_CR_SPIEN;
    spi->SPI_MR = 0x15;    // master, chip-select decoding, no mode-fault detection, NPCS0 fixed
    spi->SPI_CSR[0] = 0x1; // mode 3 (CPOL 1, NCPHA 0), 8 bits, select released after each byte
    if_spiSetSpeed(TOVI_SPI_IDENT_DIVISOR);
    spi->SPI_CR = SPI_CR_SPIEN;

    // 21 bytes of 0xFF: 168 clocks, more than the 74 the card needs before its first command.
    for (euint8 i = 0; i < 21; i++)
        if_spiSend(iface, 0xFF);

    // From here on the controller drives the chip select for every byte it transfers.
    pio->PIO_ODR = kChipSelectPin;
    pio->PIO_CODR = kChipSelectPin;
    pio->PIO_PDR = kChipSelectPin;
    pio->PIO_ASR = kChipSelectPin;
    pio->PIO_BSR = 0;
}

// Sets the serial clock divisor of NPCS0: at least 2, and even.
void if_spiSetSpeed(euint8 speed)
{
    if (speed < 2)
        speed = 2;
    speed &= 0xFE;

    euint32 reg = AT91C_BASE_SPI0->SPI_CSR[0];
    reg = (reg & ~SPI_CSR_SCBR) | (static_cast<euint32>(speed) << 8);
    AT91C_BASE_SPI0->SPI_CSR[0] = reg;
}

// Exchanges one byte with the card: sends outgoing and returns the byte clocked in meanwhile.
euint8 if_spiSend(hwInterface* iface, euint8 outgoing)
{
    (void)iface; // one card, one port: the handle carries no port state
    AT91S_SPI* spi = AT91C_BASE_SPI0;
    // The transmit word is ready before the first poll: the write follows the moment the
    // transmitter is free.
    const euint32 word = outgoing | SPI_TDR_PCS_NPCS0;

    while (!statusBitSet(spi->SPI_SR, SPI_SR_TDRE_BIT)) {
    }
    spi->SPI_TDR = word;
    while (!statusBitSet(spi->SPI_SR, SPI_SR_RDRF_BIT)) {
    }
    return static_cast<euint8>(spi->SPI_RDR & 0xFF);
}

// The block exchanges keep one byte in flight, as if_spiSend does: the next byte is written to
// SPI_TDR only once the one before has been read from SPI_RDR. A received byte frees the
// transmitter too, so only SPI_RDR is polled; what the loop has left to do for a byte (store it,
// fetch the next) runs while the next one is on the wire. On the board the write runs from RAM in
// ARM state: the flash adds a wait state to every ARM fetch at 48 MHz, the RAM none (section
// .ramfunc, placed by flash.ld with .data and copied by the start-up); the read is faster in
// Thumb from the flash, whose read buffers serve sequential Thumb fetches. Both are built at O2
// rather than the build's Os: the loop is tested at its end, a branch fewer for every byte.
#if defined(__arm__)
#define TOVI_SPI_RAM_LOOP __attribute__((section(".ramfunc"), target("arm"), optimize("O2"), noinline))
#define TOVI_SPI_FLASH_LOOP __attribute__((optimize("O2")))
#else
#define TOVI_SPI_RAM_LOOP
#define TOVI_SPI_FLASH_LOOP
#endif

// Clocks out 0xFF len times and stores the bytes received in buf[0..len-1].
TOVI_SPI_FLASH_LOOP void if_spiReadBlock(hwInterface* iface, euint8* buf, euint32 len)
{
    (void)iface;
    if (len == 0)
        return;
    AT91S_SPI* spi = AT91C_BASE_SPI0;
    const euint32 idle = 0xFF | SPI_TDR_PCS_NPCS0;
    euint8* const last = buf + len - 1;

    while (!statusBitSet(spi->SPI_SR, SPI_SR_TDRE_BIT)) {
    }
    spi->SPI_TDR = idle;
    while (buf != last) {
        waitReceived(spi);
        const euint32 in = spi->SPI_RDR;
        spi->SPI_TDR = idle;
        *buf++ = static_cast<euint8>(in);
    }
    waitReceived(spi);
    *buf = static_cast<euint8>(spi->SPI_RDR);
}

// Sends buf[0..len-1]; the bytes received meanwhile are read and dropped.
TOVI_SPI_RAM_LOOP void if_spiWriteBlock(hwInterface* iface, const euint8* buf, euint32 len)
{
    (void)iface;
    if (len == 0)
        return;
    AT91S_SPI* spi = AT91C_BASE_SPI0;
    const euint8* const end = buf + len;

    while (!statusBitSet(spi->SPI_SR, SPI_SR_TDRE_BIT)) {
    }
    spi->SPI_TDR = *buf++ | SPI_TDR_PCS_NPCS0;
    while (buf != end) {
        const euint32 next = *buf++ | SPI_TDR_PCS_NPCS0;
        waitReceived(spi);
        const euint32 dropped = spi->SPI_RDR; // reading it is what frees the receiver
        (void)dropped;
        spi->SPI_TDR = next;
    }
    waitReceived(spi);
    const euint32 dropped = spi->SPI_RDR;
    (void)dropped;
}
