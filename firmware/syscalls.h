// The system-call hooks through which the C library's streams reach the console, and the
// heap break for its stream buffers.
#pragma once

#include <stddef.h>

#ifdef TOVI_HOST
#include <sys/stat.h>
#include <sys/types.h>

// On the host the C library is the host's own; these hooks keep the board's behaviour for the
// firmware's streams (the reentrancy record is opaque and unused).
struct _reent;
extern "C" {
int _close_r(struct _reent* r, int file);
int _fstat_r(struct _reent* r, int file, struct stat* st);
off_t _lseek_r(struct _reent* r, int file, off_t ptr, int dir);
ssize_t _read_r(struct _reent* r, int file, void* ptr, size_t len);
ssize_t _write_r(struct _reent* r, int file, const void* ptr, size_t len);
void* _sbrk_r(struct _reent* r, ptrdiff_t nbytes);
}

// The host stands-in for the board's RAM between the zero-initialised data and the stacks.
#define SYSCALLS_HOST_RAM_BYTES 16384
char* syscalls_hostHeapStart(void);
#else
#include <reent.h>
#include <sys/stat.h>

extern "C" int isatty(int file);
#endif
