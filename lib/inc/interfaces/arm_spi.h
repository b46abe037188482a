// Block device on the SD card behind the AT91SAM7X256's SPI0 port.
#pragma once

#include "types.h"

struct hwInterface {
    eint32 sectorCount; // card size in 512-byte sectors, set by if_initInterface
};

// Block device
esint8 if_initInterface(hwInterface* file, eint8* opts);
esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf);
esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf);

// SPI port
void if_spiInit(hwInterface* iface);
void if_spiSetSpeed(euint8 speed);
euint8 if_spiSend(hwInterface* iface, euint8 outgoing);
