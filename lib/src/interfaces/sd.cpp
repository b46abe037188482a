// SD memory card protocol in SPI mode: reset and initialisation of version 1 and version 2
// cards, status, capacity from the CSD and single-block transfers, for standard-capacity
// (byte-addressed) and high-capacity (block-addressed: SDHC, SDXC) cards.
//
// Commands, responses and tokens go through if_spiSend, the data blocks and their CRC through
// the port's block exchanges; chip select is the SPI controller's business. Whatever the
// card answers is untrusted: every wait for the card is bounded and every refusal becomes a
// negative result.
#include "interfaces/sd.h"

#include "interfaces/tovi_dbg_printf_arm.h"
#include "tovi_config.h"

namespace
{
const euint8 CMD_GO_IDLE_STATE = 0;
const euint8 CMD_SEND_OP_COND = 1;
const euint8 CMD_SEND_IF_COND = 8;
const euint8 CMD_SEND_CSD = 9;
const euint8 CMD_SEND_STATUS = 13;
const euint8 CMD_READ_SINGLE_BLOCK = 17;
const euint8 CMD_WRITE_BLOCK = 24;
const euint8 ACMD_SD_SEND_OP_COND = 41;
const euint8 CMD_APP_CMD = 55;
const euint8 CMD_READ_OCR = 58;

const euint8 R1_IDLE = 0x01;
const euint8 R1_ILLEGAL = 0x04;
const euint8 R1_ERRORS = 0xFE; // every bit but "idle" (bit 7 is never set in a real answer)
const euint8 TOKEN_START_BLOCK = 0xFE;
const euint8 DATA_RESPONSE_MASK = 0x1F;
const euint8 DATA_RESPONSE_ACCEPTED = 0x05;
const euint8 kNoCrc[2] = {0xFF, 0xFF}; // a data block's CRC, not checked in SPI mode

// A write may keep the card busy for up to 250 ms (standard capacity). At the fast clock one
// byte takes a third of a microsecond on the wire, so a million exchanges outlast that.
const euint32 kBusyPollLimit = 1000000;

// CMD8's argument: 2.7-3.6 V and the check pattern, which a version 2 card echoes in its R7.
const euint16 IF_COND_VOLTAGE = 0x0001;
const euint16 IF_COND_PATTERN = 0x00AA;
// ACMD41's argument: the host supports high-capacity cards (HCS).
const euint16 OP_COND_HCS = 0x4000;
// OCR bits 31 (power-up done) and 30 (card capacity status: block addressing), in its first byte.
const euint8 OCR_POWERED_UP = 0x80;
const euint8 OCR_CCS = 0x40;

// A card must finish its initialisation within a second. The waits count the bytes they clock
// at the identification clock: each attempt clocks at least its frame and one response byte, so
// a wait lasts at least a second (at most 16/9 of one, when every answer takes 8 bytes).
const euint32 kIdentBytesPerSecond = TOVI_MASTER_CLOCK_HZ / TOVI_SPI_IDENT_DIVISOR / 8;
const euint32 kCmdBytes = 8 + 1;

// Sends command cmd with a sector's address as its argument: its byte address on a
// standard-capacity card (wrapping at 4 GiB), the sector number itself on a high-capacity card.
void sendAddressed(hwInterface* iface, euint8 cmd, euint32 sector)
{
    const euint32 arg = iface->cardType == SD_CARD_HC ? sector : sector << 9;
    sd_Command(iface, cmd, static_cast<euint16>(arg >> 16), static_cast<euint16>(arg));
}

// Receives the four bytes that follow the R1 of an R3 or R7 answer, first byte highest.
euint32 receiveWord(hwInterface* iface)
{
    euint32 w = 0;
    for (unsigned i = 0; i < 4; i++)
        w = (w << 8) | if_spiSend(iface, 0xFF);
    return w;
}

// Sends one initialisation command (CMD1, or CMD55 and ACMD41 with HCS) until the card leaves
// the idle state, for about a second. The idle state is told once; an error answer is told as it
// comes. The first answer may still carry the "illegal command" bit of the CMD8 before it, as
// some cards repeat it: it is asked again. Returns the last R1: 0 ready, R1_IDLE still idle,
// anything else the error.
euint8 waitReady(hwInterface* iface, bool appCommand)
{
    const euint32 attemptBytes = appCommand ? 2 * kCmdBytes : kCmdBytes;
    bool first = true;
    bool told = false;
    euint8 resp = R1_IDLE;
    for (euint32 clocked = 0; clocked < kIdentBytesPerSecond; clocked += attemptBytes) {
        if (appCommand) {
            sd_Command(iface, CMD_APP_CMD, 0, 0);
            resp = sd_Resp8b(iface);
            if ((resp & R1_ERRORS) == 0) {
                sd_Command(iface, ACMD_SD_SEND_OP_COND, OP_COND_HCS, 0);
                resp = sd_Resp8b(iface);
            }
        } else {
            sd_Command(iface, CMD_SEND_OP_COND, 0, 0);
            resp = sd_Resp8b(iface);
        }
        if (first && resp != 0xFF && (resp & R1_ILLEGAL)) {
            first = false;
            continue;
        }
        first = false;
        if (resp == 0)
            return 0;
        if (resp != R1_IDLE) {
            sd_Resp8bError(iface, resp);
            return resp;
        }
        if (!told)
            sd_Resp8bError(iface, resp);
        told = true;
    }
    return resp;
}

// Asks a card for its interface condition (CMD8): SD_CARD_V1 when it calls the command illegal,
// SD_CARD_V2 when it echoes voltage range and check pattern, else a negative sd_Init result.
esint8 interfaceCondition(hwInterface* iface)
{
    sd_Command(iface, CMD_SEND_IF_COND, 0, static_cast<euint16>(IF_COND_VOLTAGE << 8 | IF_COND_PATTERN));
    const euint8 r1 = sd_Resp8b(iface);
    if (r1 != 0xFF && (r1 & R1_ILLEGAL))
        return SD_CARD_V1; // the answer is the R1 alone
    if (r1 & R1_ERRORS) {
        tovi_debug_printf_arm("CMD8 fail.\n");
        sd_Resp8bError(iface, r1);
        return -6;
    }
    const euint32 r7 = receiveWord(iface);
    if (((r7 >> 8) & 0x0F) != IF_COND_VOLTAGE || (r7 & 0xFF) != IF_COND_PATTERN) {
        tovi_debug_printf_arm("CMD8 echo wrong (0x%x, sent 0x1AA).\n", r7 & 0xFFF);
        return -5;
    }
    return SD_CARD_V2;
}

// Reads the OCR of a version 2 card that has left the idle state (CMD58): SD_CARD_HC when it
// says block addressing, SD_CARD_V2 byte addressing, else -7.
esint8 readOcr(hwInterface* iface)
{
    sd_Command(iface, CMD_READ_OCR, 0, 0);
    const euint8 r1 = sd_Resp8b(iface);
    if (r1 & R1_ERRORS) {
        tovi_debug_printf_arm("CMD58 fail.\n");
        sd_Resp8bError(iface, r1);
        return -7;
    }
    const euint32 ocr = receiveWord(iface);
    const euint8 top = static_cast<euint8>(ocr >> 24);
    if (!(top & OCR_POWERED_UP)) {
        tovi_debug_printf_arm("OCR 0x%x: card not powered up.\n", ocr);
        return -7;
    }
    return (top & OCR_CCS) ? SD_CARD_HC : SD_CARD_V2;
}

// Polls with sd_Resp8b until the CSD start token comes, passing over the R1 byte on the way.
// The CSD is read at the identification clock: the polls of up to 8 bytes stop after about a
// second, as the other waits of the bring-up do. Returns the last byte obtained.
euint8 waitCsdToken(hwInterface* iface)
{
    euint32 polls = kIdentBytesPerSecond / 8;
    euint8 b;
    do {
        b = sd_Resp8b(iface);
    } while (b != TOKEN_START_BLOCK && --polls != 0);
    return b;
}
} // namespace

// Sends one 8-byte command frame: idle byte, command token with argument paramx:paramy, delay byte.
void sd_Command(hwInterface* iface, euint8 cmd, euint16 paramx, euint16 paramy)
{
    if_spiSend(iface, 0xFF);
    if_spiSend(iface, static_cast<euint8>(0x40 | cmd));
    if_spiSend(iface, static_cast<euint8>(paramx >> 8));
    if_spiSend(iface, static_cast<euint8>(paramx));
    if_spiSend(iface, static_cast<euint8>(paramy >> 8));
    if_spiSend(iface, static_cast<euint8>(paramy));
    // In SPI mode the card checks the CRC of CMD0 and CMD8 only: these bytes are the right ones for
    // CMD0 with argument 0 and CMD8 with argument 0x1AA, the only ones sent.
    if_spiSend(iface, cmd == CMD_SEND_IF_COND ? 0x87 : 0x95);
    if_spiSend(iface, 0xFF);
}

// Returns the first byte other than 0xFF among up to 8 received, else 0xFF.
euint8 sd_Resp8b(hwInterface* iface)
{
    for (unsigned i = 0; i < 8; i++) {
        euint8 resp = if_spiSend(iface, 0xFF);
        if (resp != 0xFF)
            return resp;
    }
    return 0xFF;
}

// Reads a two-byte R2: the R1 byte in bits 15-8, the byte after it in bits 7-0.
euint16 sd_Resp16b(hwInterface* iface)
{
    euint16 resp = static_cast<euint16>(sd_Resp8b(iface) << 8);
    resp = static_cast<euint16>(resp | if_spiSend(iface, 0xFF));
    return resp;
}

// Prints the meaning of an R1 byte that has exactly one bit set, else the value itself.
void sd_Resp8bError(hwInterface* iface, euint8 value)
{
    (void)iface;
    switch (value) {
    case 0x01:
        tovi_debug_printf_arm("Card is initialising.\n");
        break;
    case 0x02:
        tovi_debug_printf_arm("Erase reset (see SanDisk docs p5-13).\n");
        break;
    case 0x04:
        tovi_debug_printf_arm("Illegal command.\n");
        break;
    case 0x08:
        tovi_debug_printf_arm("CRC failed.\n");
        break;
    case 0x10:
        tovi_debug_printf_arm("Error during erase sequence.\n");
        break;
    case 0x20:
        tovi_debug_printf_arm("Address out of bounds.\n");
        break;
    case 0x40:
        tovi_debug_printf_arm("Argument out of bounds.\n");
        break;
    default:
        tovi_debug_printf_arm("Unknown error 0x%x (see SanDisk docs p5-13).\n", static_cast<euint32>(value));
        break;
    }
}

// Resets the card into SPI mode and waits for its initialisation: 0 ready (iface->cardType set),
// or the negative result sd.h lists.
esint8 sd_Init(hwInterface* iface)
{
    euint8 resp;
    iface->cardType = SD_CARD_NONE;

    esint16 retry = 100;
    do {
        sd_Command(iface, CMD_GO_IDLE_STATE, 0, 0);
        resp = sd_Resp8b(iface);
    } while (resp != R1_IDLE && retry-- > 0);

    if (resp != R1_IDLE) {
        tovi_debug_printf_arm("CMD0 fail.\n");
        if (resp == 0xFF)
            return -1;
        sd_Resp8bError(iface, resp);
        return -2;
    }

    const esint8 version = interfaceCondition(iface);
    if (version < 0)
        return version;

    // A version 1 card takes CMD1; a high-capacity card leaves the idle state only on ACMD41
    // with HCS set, which a version 2 standard-capacity card takes as well.
    resp = waitReady(iface, version == SD_CARD_V2);
    if (resp == R1_IDLE) {
        tovi_debug_printf_arm("Card still initialising after a second, giving up.\n");
        return -4;
    }
    if (resp != 0) {
        sd_Resp8bError(iface, resp);
        return -3;
    }

    esint8 type = version;
    if (version == SD_CARD_V2) {
        type = readOcr(iface);
        if (type < 0)
            return type;
    }
    iface->cardType = static_cast<euint8>(type);
    return 0;
}

// Asks the card for its status: 1 when all clear, -1 (after a message) otherwise.
esint8 sd_State(hwInterface* iface)
{
    sd_Command(iface, CMD_SEND_STATUS, 0, 0);
    esint16 value = static_cast<esint16>(sd_Resp16b(iface));

    switch (value) {
    case 0x0000:
        return 1;
    case 0x0001:
        tovi_debug_printf_arm("Card is Locked.\n");
        return -1;
    case 0x0002:
        tovi_debug_printf_arm("WP Erase Skip, Lock/Unlock Cmd Failed.\n");
        return -1;
    case 0x0004:
        tovi_debug_printf_arm("General / Unknown error -- card broken?.\n");
        return -1;
    case 0x0008:
        tovi_debug_printf_arm("Internal card controller error.\n");
        return -1;
    case 0x0010:
        tovi_debug_printf_arm("Card internal ECC was applied, but failed to correct the data.\n");
        return -1;
    case 0x0020:
        tovi_debug_printf_arm("Write protect violation.\n");
        return -1;
    case 0x0040:
        tovi_debug_printf_arm("An invalid selection, sectors for erase.\n");
        return -1;
    case 0x0080:
        tovi_debug_printf_arm("Out of Range, CSD_Overwrite.\n");
        return -1;
    default:
        break;
    }

    // A non-zero R1 byte (without bit 7) says more than the second byte: decode it alone.
    if (value > 0x00FF) {
        sd_Resp8bError(iface, static_cast<euint8>(static_cast<euint16>(value) >> 8));
        return -1;
    }
    tovi_debug_printf_arm("Unknown error: 0x%x (see SanDisk docs p5-14).\n", static_cast<esint32>(value));
    return -1;
}

// Reads sector number address, keeping its first len bytes in buf: 0 done, -1 refused.
esint8 sd_readSector(hwInterface* iface, euint32 address, euint8* buf, euint16 len)
{
    sendAddressed(iface, CMD_READ_SINGLE_BLOCK, address);
    euint8 r1 = sd_Resp8b(iface);

    // At most 65,536 polls of up to 8 bytes each for the start token.
    euint32 polls = 0x10000;
    euint8 token;
    do {
        token = sd_Resp8b(iface);
    } while (token == 0xFF && --polls != 0);

    if (r1 != 0 || token != TOKEN_START_BLOCK) {
        sd_Resp8bError(iface, token);
        return -1;
    }

    // The card sends the whole block whatever we keep of it; clock all of it to stay in step.
    const euint16 keep = len < 512 ? len : 512;
    if_spiReadBlock(iface, buf, keep);
    for (euint32 i = keep; i < 512; i++)
        if_spiSend(iface, 0xFF);
    euint8 crc[2]; // not checked
    if_spiReadBlock(iface, crc, sizeof crc);
    return 0;
}

// Writes buf[0..511] to sector number address: 0 when the card accepted and programmed the
// block, -1 when it refused the command or the data, or stayed busy too long.
esint8 sd_writeSector(hwInterface* iface, euint32 address, euint8* buf)
{
    sendAddressed(iface, CMD_WRITE_BLOCK, address);
    euint8 r1 = sd_Resp8b(iface);
    if (r1 != 0) {
        // The card did not take the command: sending the block now would feed it commands.
        sd_Resp8bError(iface, r1);
        tovi_debug_printf_arm("Write of sector %lu refused by the card.\n", address);
        return -1;
    }

    // At least one byte must pass between the response and the start token; a card that keeps
    // to the standard would miss a token sent right after its R1.
    if_spiSend(iface, 0xFF);
    if_spiSend(iface, TOKEN_START_BLOCK);
    if_spiWriteBlock(iface, buf, 512);
    if_spiWriteBlock(iface, kNoCrc, sizeof kNoCrc);
    euint8 dataResponse = if_spiSend(iface, 0xFF);

    // The card holds its output low while it programs, also after refusing the data.
    euint32 busy = 0;
    while (if_spiSend(iface, 0xFF) != 0xFF) {
        if (++busy >= kBusyPollLimit) {
            tovi_debug_printf_arm("Card still busy after writing sector %lu, giving up.\n", address);
            return -1;
        }
    }

    if ((dataResponse & DATA_RESPONSE_MASK) != DATA_RESPONSE_ACCEPTED) {
        tovi_debug_printf_arm("Write of sector %lu rejected (data response 0x%x).\n", address,
                              static_cast<euint32>(dataResponse));
        return -1;
    }
    return 0;
}

// Reads the CSD and stores the card's capacity in bytes: 0 done, -1 no CSD came, -2 a CSD of
// an unknown structure.
esint8 sd_getDriveSize(hwInterface* iface, euint64* drive_size)
{
    sd_Command(iface, CMD_SEND_CSD, 0, 0);

    if (waitCsdToken(iface) != TOKEN_START_BLOCK) {
        tovi_debug_printf_arm("No CSD from the card.\n");
        return -1;
    }

    euint8 csd[16];
    tovi_debug_printf_arm("CSD:");
    for (euint8 i = 0; i < 16; i++) {
        csd[i] = if_spiSend(iface, 0xFF);
        tovi_debug_printf_arm(" %02x", static_cast<euint32>(csd[i]));
    }
    tovi_debug_printf_arm("\n");
    if_spiSend(iface, 0xFF); // CRC, not checked
    if_spiSend(iface, 0xFF);

    const euint8 structure = static_cast<euint8>(csd[0] >> 6);
    if (structure == 1) {
        // Version 2 (high capacity): a 22-bit C_SIZE in units of 512 KiB.
        const euint32 cSize =
            (static_cast<euint32>(csd[7] & 0x3F) << 16) | (static_cast<euint32>(csd[8]) << 8) | csd[9];
        *drive_size = static_cast<euint64>(cSize + 1) << 19;
        return 0;
    }
    if (structure != 0) {
        tovi_debug_printf_arm("CSD structure %u unknown, card not used.\n", static_cast<euint32>(structure));
        return -2;
    }

    euint8 readBlLen = csd[5] & 0x0F;
    euint16 cSize = static_cast<euint16>(((csd[6] & 0x03) << 10) | (csd[7] << 2) | (csd[8] >> 6));
    euint8 cSizeMult = static_cast<euint8>(((csd[9] & 0x03) << 1) | (csd[10] >> 7));
    // In 64 bits: READ_BL_LEN 11 makes a 4 GiB card, and the field allows up to 2^36 bytes.
    *drive_size = static_cast<euint64>(cSize + 1) << (cSizeMult + 2 + readBlLen);
    return 0;
}
