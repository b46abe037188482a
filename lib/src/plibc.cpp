// Byte-range compare, copy and clear for the file-system layers, without the C library.
#include "plibc.h"

// Counts the positions among the first n at which the two buffers differ (0: equal).
euint16 strMatch(eint8* bufa, eint8* bufb, euint32 n)
{
    // No early exit and no stop at a zero byte: 8.3 names are space padded, not terminated.
    euint16 diff = 0;
    for (euint32 i = 0; i < n; i++) {
        if (bufa[i] != bufb[i])
            diff++;
    }
    return diff;
}

// Copies size bytes from psrc to pdest; note the source comes first.
void memCpy(void* psrc, void* pdest, euint32 size)
{
    const euint8* src = static_cast<const euint8*>(psrc);
    euint8* dst = static_cast<euint8*>(pdest);
    while (size > 0) {
        size--;
        dst[size] = src[size];
    }
}

// Sets size bytes from pdest on to zero.
void memClr(void* pdest, euint32 size)
{
    euint8* dst = static_cast<euint8*>(pdest);
    while (size > 0) {
        size--;
        dst[size] = 0;
    }
}
