// Byte-range compare, copy and clear used by the file-system layers.
#pragma once

#include "types.h"

euint16 strMatch(eint8* bufa, eint8* bufb, euint32 n); // number of differing positions
void memCpy(void* psrc, void* pdest, euint32 size);    // NOTE: source first, destination second
void memClr(void* pdest, euint32 size);
