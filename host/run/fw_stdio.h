// Standard output of the firmware on the host, as the board's C library gives it: one stream,
// line-buffered, that leaves through the console hook _write_r at each line end, when its
// buffer is full, or on fflush. The host build of the firmware's main.cpp is compiled with
// this header forced in front, so that its printf and fflush(stdout) reach this stream and not
// the host's own standard output.
#pragma once

#include <stdio.h>

int fw_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fw_fflush(FILE* stream);

// Drops what waits in the buffer, as a reset of the board does.
void fw_stdio_reset();

#define printf fw_printf
#define fflush fw_fflush
