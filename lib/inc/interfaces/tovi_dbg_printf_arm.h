// Small formatted printer for diagnostics: no heap, no stream buffer, one character at a time
// through an installed sink.
#pragma once

#include "types.h"

void tovi_debug_devopen_arm(int (*put)(int));
void myputchar(unsigned char c);
void tovi_debug_printf_arm(const char* format, ...);
