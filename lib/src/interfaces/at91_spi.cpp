// SPI0 port of the AT91SAM7X256 with the SD card as its only slave, and the block device
// (bring-up, whole-sector read and write) built on the card protocol.
//
// Wiring: PA16 MISO, PA17 MOSI, PA18 SPCK, PA12 NPCS0 (the card's chip select), all on
// peripheral A of PIOA.
#include "AT91SAM7X256.h"
#include "interfaces/arm_spi.h"
#include "interfaces/sd.h"
#include "interfaces/tovi_dbg_printf_arm.h"

namespace
{
const euint32 kSpiDataPins = 0x70000;  // PA16 MISO, PA17 MOSI, PA18 SPCK
const euint32 kChipSelectPin = 0x1000; // PA12, NPCS0
const euint32 kSpiSlowDivisor = 254;   // about 189 kHz: identification needs 400 kHz or less
const euint32 kSpiFastDivisor = 2;     // about 24 MHz, under the card's 25 MHz limit

const euint32 SPI_CR_SPIEN = 0x1;
const euint32 SPI_CR_SWRST = 0x80;
const euint32 SPI_SR_RDRF = 0x1;
const euint32 SPI_SR_TDRE = 0x2;
const euint32 SPI_CSR_SCBR = 0xFF00;
const euint32 SPI_TDR_PCS_NPCS0 = 0xE0000; // chip-select code 1110 selects NPCS0
} // namespace

// ---------------------------------------------------------------------------------------------
// SPI port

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
    if_spiSetSpeed(kSpiSlowDivisor);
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

    while (!(spi->SPI_SR & SPI_SR_TDRE)) {
    }
    spi->SPI_TDR = outgoing | SPI_TDR_PCS_NPCS0;
    while (!(spi->SPI_SR & SPI_SR_RDRF)) {
    }
    return static_cast<euint8>(spi->SPI_RDR & 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Block device

// Brings the card up at the slow clock, learns its size and switches to the fast clock.
esint8 if_initInterface(hwInterface* file, eint8* opts)
{
    (void)opts; // accepted for the callers' sake; no options exist

    if_spiInit(file);

    if (sd_Init(file) < 0) {
        tovi_debug_printf_arm("Card failed to init, breaking up...\n");
        return -1;
    }
    if (sd_State(file) < 0) {
        tovi_debug_printf_arm("Card didn't return the ready state, breaking up...\n");
        return -2;
    }

    euint32 size = 0;
    // A card whose capacity cannot be read, or whose CSD says it is block addressed, is not
    // used: its sectors would be addressed wrongly.
    if (sd_getDriveSize(file, &size) < 0) {
        tovi_debug_printf_arm("Card capacity unknown, breaking up...\n");
        return -1;
    }

    eint32 sectors = static_cast<eint32>(size >> 9);
    // A partial sector at the end is lowered by one more; never below an empty card.
    if ((size & 0x1FF) && sectors > 0)
        sectors--;
    file->sectorCount = sectors;

    tovi_debug_printf_arm("Card Capacity is %lu Bytes (%lu Sectors)\n", size,
                          static_cast<euint32>(file->sectorCount));

    if_spiSetSpeed(kSpiFastDivisor);
    return 0;
}

// Reads one whole sector into buf[0..511]; 0 done, -1 refused by the card.
esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf)
{
    return sd_readSector(file, address, buf, 512);
}

// Writes buf[0..511] to one sector; 0 done, -1 refused by the card.
esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf)
{
    return sd_writeSector(file, address, buf);
}
