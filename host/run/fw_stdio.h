// Standard output of the firmware on the host, as the board's C library gives it: one stream,
// line-buffered, that leaves through the console hook _write_r at each line end, when its
// buffer is full, or on fflush. The host build of the firmware's main.cpp is compiled with
// this header forced in front, so that its printf and fflush(stdout) reach this stream and not
// the host's own standard output.
#pragma once

#include <stdio.h>

int fw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fw_fflush(FILE* stream);

// The string scan of the board's C library, where long has 32 bits: an integer conversion
// saturates at the limits of a 32-bit long (newlib's strtol and strtoul), where the host's
// would keep the low 32 bits of a 64-bit value. Other formats go to the host's scan.
int fw_sscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

// Drops what waits in the buffer, as a reset of the board does.
void fw_stdio_reset();

#define printf fw_printf
#define fflush fw_fflush
#define sscanf fw_sscanf
