// Byte-range compare, copy and clear used by the file-system layers.
#pragma once

#include "types.h"

// Counts the positions among the first n where the two buffers differ (0: equal).
euint16 strMatch(const eint8* bufa, const eint8* bufb, euint32 n); // number of differing positions
void memCpy(const void* psrc, void* pdest, euint32 size);          // NOTE: source first, destination second
// memCpy copies size bytes (source first!); memClr sets size bytes to zero.
void memClr(void* pdest, euint32 size);
