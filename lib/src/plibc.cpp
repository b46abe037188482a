// Byte-range compare, copy and clear for the file-system layers; copy and clear use the
// standard library's block moves.
#include "plibc.h"

#include <stdint.h>
#include <string.h>

// Counts the positions among the first n at which the two buffers differ (0: equal).
euint16 strMatch(const eint8* bufa, const eint8* bufb, euint32 n)
{
    // No early exit and no stop at a zero byte: 8.3 names are space padded, not terminated.
    euint16 diff = 0;
    for (euint32 i = 0; i < n; i++) {
        if (bufa[i] != bufb[i])
            diff++;
    }
    return diff;
}

// Copies size bytes from psrc to pdest; note the source comes first. The bytes are those of a
// copy one byte at a time from the last byte down to the first, also when the ranges overlap:
// with the destination above the source that is what a block move gives; with it below, the
// descending copy overwrites source bytes before it reads them, and only the byte loop gives
// the same result.
void memCpy(const void* psrc, void* pdest, euint32 size)
{
    const uintptr_t src = reinterpret_cast<uintptr_t>(psrc);
    const uintptr_t dst = reinterpret_cast<uintptr_t>(pdest);
    if (dst < src && src - dst < size) {
        const euint8* s = static_cast<const euint8*>(psrc);
        euint8* d = static_cast<euint8*>(pdest);
        while (size > 0) {
            size--;
            d[size] = s[size];
        }
        return;
    }
    if (size != 0)
        memmove(pdest, psrc, size);
}

// Sets size bytes from pdest on to zero.
void memClr(void* pdest, euint32 size)
{
    if (size != 0)
        memset(pdest, 0, size);
}
