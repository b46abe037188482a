// The card handle and the two seams a port fills (docs/porting.md):
//   block device   if_initInterface, if_readBuf, if_writeBuf: the sector cache's only way to the
//                  card. Given by the SD card stack (sd_blockdev.cpp over the SPI port below),
//                  or by a port of its own (interfaces/file_if.h on the host).
//   SPI port       if_spiInit, if_spiSetSpeed, if_spiSend: what the SD card stack needs of the
//                  chip. Given by the chip port (at91_spi.cpp for the AT91SAM7X256's SPI0).
//                  if_spiReadBlock, if_spiWriteBlock: the data blocks' loops; a port may give
//                  fast ones, else the library's defaults over if_spiSend serve (spi_block.cpp).
// One card, one thread: none of these is called while another runs.
#pragma once

#include "types.h"

// The card handle. Holds no port state: a port keeps its own (one card per program).
struct hwInterface {
    euint32 sectorCount; // card size in 512-byte sectors, set by if_initInterface (at most 2^32 - 1)
    euint8 cardType;     // kind of SD card (SD_CARD_* of sd.h): how sectors are addressed; 0 until
                         // the card is fully brought up, so that nothing reaches a card that is not
};

// ---------------------------------------------------------------------------------------------
// Block device

// if_initInterface  Brings the card up and learns its size
//   file  the card handle; sectorCount is set on success and kept otherwise
//   opts  not used; callers pass a null pointer
// May be called again at any time and then redoes the whole bring-up. Must have returned 0
// before a sector is read or written.
// Result:  0  card ready, sectorCount and cardType set
//         -1  card did not initialise
//         -2  card did not report the ready state
//         -3  card's capacity could not be read (no CSD, or a CSD of an unknown layout)
// After a failure cardType is 0 and the SD card stack reads and writes no sector.
esint8 if_initInterface(hwInterface* file, eint8* opts);

// if_readBuf  Reads one whole sector
//   file     the card handle
//   address  sector number from the card's first sector (the cache never asks past sectorCount)
//   buf      512 bytes of the caller's
// Result:  0  buf[0..511] holds the sector
//         -1  the card refused or the read failed; buf is left as it was
esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf);

// if_writeBuf  Writes one whole sector
//   file     the card handle
//   address  sector number from the card's first sector
//   buf      the 512 bytes to write
// Result:  0  the card took the sector
//         -1  the card refused it (the cache then keeps the sector dirty and reports the failure)
esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf);

// ---------------------------------------------------------------------------------------------
// SPI port (master, one slave: the card; mode 3, 8 bits, chip select driven by the controller
// for every byte)

// if_spiInit  Sets the port up at the identification clock and clocks the card awake
//   iface  the card handle (not read)
// Routes the pins, resets and configures the controller, sets the divisor
// TOVI_SPI_IDENT_DIVISOR, then sends 21 bytes of 0xFF (168 clocks) with chip select high before
// the controller takes chip select over. Safe to call again at any time. No result.
void if_spiInit(hwInterface* iface);

// if_spiSetSpeed  Sets the serial clock to the master clock divided by speed
//   speed  divisor; below 2 becomes 2, odd values are rounded down to even
// Leaves the other port settings unchanged. No result.
void if_spiSetSpeed(euint8 speed);

// if_spiSend  Exchanges one byte with the card (full duplex)
//   iface     the card handle (not read)
//   outgoing  byte sent; the card is read by sending 0xFF
// Result: the byte received meanwhile.
euint8 if_spiSend(hwInterface* iface, euint8 outgoing);

// A port may run its block exchanges from RAM, as the AT91 port does: callers reach them through
// a long call (an address in a register), which reaches any address and any instruction set.
#if defined(__arm__)
#define TOVI_SPI_BLOCK_CALL __attribute__((long_call))
#else
#define TOVI_SPI_BLOCK_CALL
#endif

// if_spiReadBlock  Receives len bytes: clocks out 0xFF for each, as if_spiSend(iface, 0xFF) does
//   iface  the card handle (not read)
//   buf    len bytes of the caller's, filled in the order received
// One byte in flight at a time, as with if_spiSend. No result.
TOVI_SPI_BLOCK_CALL void if_spiReadBlock(hwInterface* iface, euint8* buf, euint32 len);

// if_spiWriteBlock  Sends buf[0..len-1], as len calls of if_spiSend would; drops what comes back
// One byte in flight at a time. No result.
TOVI_SPI_BLOCK_CALL void if_spiWriteBlock(hwInterface* iface, const euint8* buf, euint32 len);
