// SD memory card protocol in SPI mode (standard capacity, byte addressing, single blocks).
#pragma once

#include "interfaces/arm_spi.h"
#include "types.h"

// Commands and responses go through if_spiSend, data blocks through if_spiReadBlock and
// if_spiWriteBlock; every wait for the card is bounded. Diagnostics are printed
// through tovi_debug_printf_arm. The block device (if_initInterface, if_readBuf, if_writeBuf over
// these) is the only caller; order: sd_Init, sd_State, sd_getDriveSize, then transfers.

// sd_Init  Resets the card into SPI mode (CMD0, up to 101 times) and waits for its
// initialisation (CMD1, up to 32,001 times). Runs at the identification clock.
// Result:  0  ready
//         -1  no answer to the reset (no card)
//         -2  the reset was answered, but not with "idle"
//         -3  the initialisation failed or did not finish
esint8 sd_Init(hwInterface* iface);
// Sends one 8-byte command frame: an idle byte, command cmd with argument paramx:paramy, the CRC
// (right for CMD0), a delay byte.
void sd_Command(hwInterface* iface, euint8 cmd, euint16 paramx, euint16 paramy);
// An R1 response: the first byte other than 0xFF among up to 8, else 0xFF.
euint8 sd_Resp8b(hwInterface* iface);
// An R2 response: the R1 byte in bits 15-8, the next byte in bits 7-0.
euint16 sd_Resp16b(hwInterface* iface);
// Prints one line naming the error of an R1 byte with exactly one bit set, else its value.
void sd_Resp8bError(hwInterface* iface, euint8 value);
// Asks for the card's status (CMD13). Result: 1 all clear, -1 any error (one line printed).
esint8 sd_State(hwInterface* iface);
// sd_readSector  Reads one block (CMD17) and keeps its first len bytes in buf
//   address  sector number; the card is addressed in bytes (sector * 512, wrapping at 4 GiB)
// Result:  0  done
//         -1  the card refused, or no data token came within 65,536 polls; buf is untouched
esint8 sd_readSector(hwInterface* iface, euint32 address, euint8* buf, euint16 len);
// sd_writeSector  Writes buf[0..511] to one block (CMD24) and waits while the card programs it
// Result:  0  the card accepted and programmed the block
//         -1  the card refused the command or the data, or stayed busy too long
esint8 sd_writeSector(hwInterface* iface, euint32 address, euint8* buf);
// sd_getDriveSize  Reads the CSD (CMD9, printed as "CSD: ..") and stores the capacity in bytes
// Result:  0  *drive_size set
//         -1  no CSD came, or the card is not a byte-addressed standard-capacity card
esint8 sd_getDriveSize(hwInterface* iface, euint32* drive_size);
