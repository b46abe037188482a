// Integer types of the file-system library. The library is written for an ARM7TDMI, where the
// plain character type is unsigned; its CMake targets pass -funsigned-char to everything that
// uses them, so that every build agrees (a build without it stops at the check below).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef char eint8; // plain character type (unsigned on both builds)
typedef uint8_t euint8;
typedef int8_t esint8;

typedef int16_t eint16;
typedef uint16_t euint16;
typedef int16_t esint16;

typedef int32_t eint32;
typedef uint32_t euint32;
typedef int32_t esint32;

typedef uint64_t euint64; // card capacities in bytes (a high-capacity card holds up to 2 TiB)

static_assert(static_cast<eint8>(-1) > 0, "plain char must be unsigned (build with -funsigned-char)");
