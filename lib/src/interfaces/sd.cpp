// SD memory card protocol in SPI mode: reset and initialisation, status, capacity from the CSD
// and single-block transfers, for standard-capacity (byte-addressed) cards.
//
// Commands, responses and tokens go through if_spiSend, the data blocks and their CRC through
// the port's block exchanges; chip select is the SPI controller's business. Whatever the
// card answers is untrusted: every wait for the card is bounded and every refusal becomes a -1.
#include "interfaces/sd.h"

#include "interfaces/tovi_dbg_printf_arm.h"

namespace
{
const euint8 CMD_GO_IDLE_STATE = 0;
const euint8 CMD_SEND_OP_COND = 1;
const euint8 CMD_SEND_CSD = 9;
const euint8 CMD_SEND_STATUS = 13;
const euint8 CMD_READ_SINGLE_BLOCK = 17;
const euint8 CMD_WRITE_BLOCK = 24;

const euint8 R1_IDLE = 0x01;
const euint8 TOKEN_START_BLOCK = 0xFE;
const euint8 DATA_RESPONSE_MASK = 0x1F;
const euint8 DATA_RESPONSE_ACCEPTED = 0x05;
const euint8 kNoCrc[2] = {0xFF, 0xFF}; // a data block's CRC, not checked in SPI mode

// A write may keep the card busy for up to 250 ms (standard capacity). At the fast clock one
// byte takes a third of a microsecond on the wire, so a million exchanges outlast that.
const euint32 kBusyPollLimit = 1000000;

// Sends command cmd with the byte address of a sector as its argument (wraps at 4 GiB).
void sendAddressed(hwInterface* iface, euint8 cmd, euint32 sector)
{
    euint32 byteAddress = sector << 9;
    sd_Command(iface, cmd, static_cast<euint16>(byteAddress >> 16), static_cast<euint16>(byteAddress));
}

// Polls with sd_Resp8b until the CSD start token comes, passing over the R1 byte on the way;
// gives up after 65,536 polls, as a block read does. Returns the last byte obtained.
euint8 waitCsdToken(hwInterface* iface)
{
    euint32 polls = 0x10000;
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
    // The right CRC for CMD0 with argument 0; in SPI mode the other commands are not checked.
    if_spiSend(iface, 0x95);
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

// Resets the card into SPI mode and waits for its initialisation: 0 ready, -1 no answer to
// the reset, -2 reset answered but not idle, -3 initialisation not completed.
esint8 sd_Init(hwInterface* iface)
{
    euint8 resp;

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

    retry = 32000;
    do {
        sd_Command(iface, CMD_SEND_OP_COND, 0, 0);
        resp = sd_Resp8b(iface);
        if (resp != 0)
            sd_Resp8bError(iface, resp);
    } while (resp == R1_IDLE && retry-- > 0);

    if (resp != 0) {
        sd_Resp8bError(iface, resp);
        return -3;
    }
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

// Reads the CSD and stores the card's capacity in bytes: 0 done, -1 when no CSD came or the
// card is not a byte-addressed standard-capacity card.
esint8 sd_getDriveSize(hwInterface* iface, euint32* drive_size)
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

    // Only the version 1 layout is known here, and only its cards are byte addressed; a high
    // capacity card would take our byte addresses as block numbers and write far off target.
    euint8 structure = static_cast<euint8>(csd[0] >> 6);
    if (structure != 0) {
        tovi_debug_printf_arm("CSD version %u card not supported (standard capacity only).\n",
                              static_cast<euint32>(structure + 1));
        return -1;
    }

    euint8 readBlLen = csd[5] & 0x0F;
    euint16 cSize = static_cast<euint16>(((csd[6] & 0x03) << 10) | (csd[7] << 2) | (csd[8] >> 6));
    euint8 cSizeMult = static_cast<euint8>(((csd[9] & 0x03) << 1) | (csd[10] >> 7));

    euint16 mult = static_cast<euint16>(1u << (cSizeMult + 2));
    euint16 blockLen = static_cast<euint16>(1u << readBlLen);
    // Formed in 32 bits: a CSD claiming 4 GiB or more wraps, as the field sizes allow.
    *drive_size = (static_cast<euint32>(cSize) + 1) * mult * blockLen;
    return 0;
}
