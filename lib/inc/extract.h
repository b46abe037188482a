// Little-endian field access at any byte offset of a byte buffer.
#pragma once

#include "types.h"

// Read or write a 16- or 32-bit little-endian value at buf[offset], any alignment.
euint16 ex_getb16(euint8* buf, euint32 offset);
euint32 ex_getb32(euint8* buf, euint32 offset);
void ex_setb16(euint8* buf, euint32 offset, euint16 data);
void ex_setb32(euint8* buf, euint32 offset, euint32 data);
