// SD memory card protocol in SPI mode: version 1 and 2 cards, standard capacity (byte addresses)
// and high capacity (SDHC and SDXC, block addresses), single blocks.
#pragma once

#include "interfaces/arm_spi.h"
#include "types.h"

// Commands and responses go through if_spiSend, data blocks through if_spiReadBlock and
// if_spiWriteBlock; every wait for the card is bounded. Diagnostics are printed
// through tovi_debug_printf_arm. The block device (if_initInterface, if_readBuf, if_writeBuf over
// these) is the only caller; order: sd_Init, sd_State, sd_getDriveSize, then transfers.

// Kinds of card (hwInterface::cardType), as sd_Init finds them.
const euint8 SD_CARD_NONE = 0; // not brought up: no sector is read or written
const euint8 SD_CARD_V1 = 1;   // version 1 (CMD8 illegal), standard capacity, byte addresses
const euint8 SD_CARD_V2 = 2;   // version 2, standard capacity (OCR CCS clear), byte addresses
const euint8 SD_CARD_HC = 3;   // version 2, high capacity (OCR CCS set: SDHC, SDXC), block addresses

// sd_Init  Resets the card into SPI mode (CMD0, up to 101 times), asks for its interface
// condition (CMD8) and waits for its initialisation: CMD1 on a version 1 card, ACMD41 with high
// capacity support on a version 2 card, then its OCR (CMD58) for the addressing. Every wait for
// the card to leave the idle state lasts about a second. Runs at the identification clock.
// Sets iface->cardType on success, SD_CARD_NONE on failure.
// Result:  0  ready
//         -1  no answer to the reset (no card)
//         -2  the reset was answered, but not with "idle"
//         -3  the initialisation (CMD1, CMD55 or ACMD41) was answered with an error
//         -4  the card was still initialising after about a second
//         -5  CMD8 was answered with a wrong voltage range or check pattern
//         -6  CMD8 was not answered, or answered with an error
//         -7  CMD58 was not answered, answered with an error, or the OCR says the card is not up
esint8 sd_Init(hwInterface* iface);
// Sends one 8-byte command frame: an idle byte, command cmd with argument paramx:paramy, the CRC
// (right for CMD0 and for CMD8 with argument 0x1AA), a delay byte.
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
//   address  sector number; a standard-capacity card is addressed in bytes (sector * 512,
//            wrapping at 4 GiB), a high-capacity one in blocks (the sector number itself)
// Result:  0  done
//         -1  the card refused, or no data token came within 65,536 polls; buf is untouched
esint8 sd_readSector(hwInterface* iface, euint32 address, euint8* buf, euint16 len);
// sd_writeSector  Writes buf[0..511] to one block (CMD24) and waits while the card programs it
// Result:  0  the card accepted and programmed the block
//         -1  the card refused the command or the data, or stayed busy too long
esint8 sd_writeSector(hwInterface* iface, euint32 address, euint8* buf);
// sd_getDriveSize  Reads the CSD (CMD9, printed as "CSD: ..") and stores the capacity in bytes:
// (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN for a version 1 CSD, (C_SIZE + 1) * 512 KiB
// for a version 2 CSD
// Result:  0  *drive_size set
//         -1  no CSD came
//         -2  the CSD's structure is neither version 1 nor version 2
esint8 sd_getDriveSize(hwInterface* iface, euint64* drive_size);
