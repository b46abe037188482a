// Small formatted printer for diagnostics: no heap, no stream buffer, one character at a time
// through an installed sink.
#pragma once

#include "types.h"

// Installs put as the character sink (a null pointer removes it). Without a sink the card and
// FAT layers' diagnostics are dropped.
void tovi_debug_devopen_arm(int (*put)(int));
// Sends one character to the sink, a line feed as carriage return plus line feed.
void myputchar(unsigned char c);
// Prints format: %c %s %d %i %u %x (either case), a fill ('0' or ' ') and one width digit, an optional
// l; a null string prints "(null)". Each character goes to the sink at once (no buffer).
void tovi_debug_printf_arm(const char* format, ...);
