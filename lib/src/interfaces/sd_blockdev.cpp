// The block device on an SD card in SPI mode: bring-up (port, card, size, clock) and
// whole-sector transfers, built on the card protocol. Portable: the chip port underneath
// provides if_spiInit, if_spiSetSpeed and if_spiSend.
#include "interfaces/arm_spi.h"
#include "interfaces/sd.h"
#include "interfaces/tovi_dbg_printf_arm.h"
#include "tovi_config.h"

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

    if_spiSetSpeed(TOVI_SPI_FAST_DIVISOR);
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
