// The block device on an SD card in SPI mode: bring-up (port, card, size, clock) and
// whole-sector transfers, built on the card protocol. Portable: the chip port underneath
// provides if_spiInit, if_spiSetSpeed and if_spiSend.
#include "interfaces/arm_spi.h"
#include "interfaces/sd.h"
#include "interfaces/tovi_dbg_printf_arm.h"
#include "tovi_config.h"

namespace
{
// Sector numbers are 32 bits; a byte-addressed card's addresses are too, so only its first 4 GiB
// can be reached, whatever its CSD claims.
const euint32 kByteAddressedSectors = 0x800000;
const euint32 kMaxSectors = 0xFFFFFFFF;
// SD cards of more than 32 GiB are SDXC.
const euint64 kSdhcMaxBytes = 32ull << 30;

// Prints the kind of card and its size. Below 4 GiB the byte count fits the line's 32 bits.
void reportCard(const hwInterface* file, euint64 bytes)
{
    switch (file->cardType) {
    case SD_CARD_V1:
        tovi_debug_printf_arm("Card is SD version 1, standard capacity (SDSC)\n");
        break;
    case SD_CARD_V2:
        tovi_debug_printf_arm("Card is SD version 2, standard capacity (SDSC)\n");
        break;
    default:
        tovi_debug_printf_arm(bytes > kSdhcMaxBytes ? "Card is SD version 2, extended capacity (SDXC)\n"
                                                    : "Card is SD version 2, high capacity (SDHC)\n");
        break;
    }
    if (bytes >> 32)
        tovi_debug_printf_arm("Card Capacity is %lu KiB (%lu Sectors)\n", static_cast<euint32>(bytes >> 10),
                              file->sectorCount);
    else
        tovi_debug_printf_arm("Card Capacity is %lu Bytes (%lu Sectors)\n", static_cast<euint32>(bytes),
                              file->sectorCount);
}
} // namespace

// Brings the card up at the slow clock, learns its size and switches to the fast clock.
esint8 if_initInterface(hwInterface* file, eint8* opts)
{
    (void)opts; // accepted for the callers' sake; no options exist

    // Not ready until the end: a failed bring-up leaves no card to read or write.
    file->cardType = SD_CARD_NONE;
    if_spiInit(file);

    if (sd_Init(file) < 0) {
        tovi_debug_printf_arm("Card failed to init, breaking up...\n");
        return -1;
    }
    const euint8 type = file->cardType;
    file->cardType = SD_CARD_NONE;
    if (sd_State(file) < 0) {
        tovi_debug_printf_arm("Card didn't return the ready state, breaking up...\n");
        return -2;
    }

    euint64 size = 0;
    if (sd_getDriveSize(file, &size) < 0) {
        tovi_debug_printf_arm("Card capacity unknown, breaking up...\n");
        return -3;
    }

    euint64 sectors = size >> 9;
    // A partial sector at the end is lowered by one more; never below an empty card.
    if ((size & 0x1FF) && sectors > 0)
        sectors--;
    const euint32 reachable = type == SD_CARD_HC ? kMaxSectors : kByteAddressedSectors;
    file->sectorCount = static_cast<euint32>(sectors > reachable ? reachable : sectors);
    file->cardType = type;
    reportCard(file, size);

    if_spiSetSpeed(TOVI_SPI_FAST_DIVISOR);
    return 0;
}

// Reads one whole sector into buf[0..511]; 0 done, -1 refused by the card or no card brought up.
esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf)
{
    if (file->cardType == SD_CARD_NONE) {
        tovi_debug_printf_arm("No card brought up, sector %lu not read.\n", address);
        return -1;
    }
    return sd_readSector(file, address, buf, 512);
}

// Writes buf[0..511] to one sector; 0 done, -1 refused by the card or no card brought up.
esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf)
{
    if (file->cardType == SD_CARD_NONE) {
        tovi_debug_printf_arm("No card brought up, sector %lu not written.\n", address);
        return -1;
    }
    return sd_writeSector(file, address, buf);
}
