// Little-endian field access at any byte offset. Every access goes byte by byte: boot-sector
// and FAT12 fields sit at odd offsets, and the ARM7TDMI faults or rotates on unaligned words.
#include "extract.h"

// Reads the 16-bit little-endian value at buf[offset].
euint16 ex_getb16(euint8* buf, euint32 offset)
{
    return static_cast<euint16>(buf[offset] | (buf[offset + 1] << 8));
}

// Reads the 32-bit little-endian value at buf[offset].
euint32 ex_getb32(euint8* buf, euint32 offset)
{
    return static_cast<euint32>(buf[offset]) | (static_cast<euint32>(buf[offset + 1]) << 8) |
           (static_cast<euint32>(buf[offset + 2]) << 16) | (static_cast<euint32>(buf[offset + 3]) << 24);
}

// Stores data as a 16-bit little-endian value at buf[offset].
void ex_setb16(euint8* buf, euint32 offset, euint16 data)
{
    buf[offset] = static_cast<euint8>(data);
    buf[offset + 1] = static_cast<euint8>(data >> 8);
}

// Stores data as a 32-bit little-endian value at buf[offset], lowest byte first.
void ex_setb32(euint8* buf, euint32 offset, euint32 data)
{
    buf[offset] = static_cast<euint8>(data);
    buf[offset + 1] = static_cast<euint8>(data >> 8);
    buf[offset + 2] = static_cast<euint8>(data >> 16);
    buf[offset + 3] = static_cast<euint8>(data >> 24);
}
