// Little-endian field access at any byte offset of a byte buffer. Every access goes byte by
// byte: boot-sector and FAT12 fields sit at odd offsets, the cache's buffers promise no
// alignment, and the ARM7TDMI faults or rotates on unaligned words.
//
// Where the build asks for speed the accessors are built into their callers (every cluster step
// reads a FAT entry through them); where it asks for size (the board's build) they are calls,
// compiled once in extract.cpp from the definitions below.
#pragma once

#include "types.h"

#if defined(__OPTIMIZE_SIZE__)
#define EX_LINKAGE
#else
#define EX_LINKAGE inline
#endif

// Read or write a 16- or 32-bit little-endian value at buf[offset], any alignment.
EX_LINKAGE euint16 ex_getb16(euint8* buf, euint32 offset);
EX_LINKAGE euint32 ex_getb32(euint8* buf, euint32 offset);
EX_LINKAGE void ex_setb16(euint8* buf, euint32 offset, euint16 data);
EX_LINKAGE void ex_setb32(euint8* buf, euint32 offset, euint32 data);

#if !defined(__OPTIMIZE_SIZE__) || defined(EX_DEFINE_ACCESSORS)

// Reads the 16-bit little-endian value at buf[offset].
EX_LINKAGE euint16 ex_getb16(euint8* buf, euint32 offset)
{
    const euint8* p = buf + offset;
    return static_cast<euint16>(p[0] | (p[1] << 8));
}

// Reads the 32-bit little-endian value at buf[offset].
EX_LINKAGE euint32 ex_getb32(euint8* buf, euint32 offset)
{
    const euint8* p = buf + offset;
    return static_cast<euint32>(p[0]) | (static_cast<euint32>(p[1]) << 8) |
           (static_cast<euint32>(p[2]) << 16) | (static_cast<euint32>(p[3]) << 24);
}

// Stores data as a 16-bit little-endian value at buf[offset].
EX_LINKAGE void ex_setb16(euint8* buf, euint32 offset, euint16 data)
{
    euint8* p = buf + offset;
    p[0] = static_cast<euint8>(data);
    p[1] = static_cast<euint8>(data >> 8);
}

// Stores data as a 32-bit little-endian value at buf[offset], lowest byte first.
EX_LINKAGE void ex_setb32(euint8* buf, euint32 offset, euint32 data)
{
    euint8* p = buf + offset;
    p[0] = static_cast<euint8>(data);
    p[1] = static_cast<euint8>(data >> 8);
    p[2] = static_cast<euint8>(data >> 16);
    p[3] = static_cast<euint8>(data >> 24);
}
#endif

#undef EX_LINKAGE
