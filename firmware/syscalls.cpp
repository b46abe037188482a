// System-call hooks of the C library: every stream is the console; the heap grows above the
// zero-initialised data and stops short of the stacks.
#include "syscalls.h"

#include <errno.h>
#include <stdint.h>

#include "dbgu.h"
#include "lib_AT91SAM7X256.h"

// Space kept free below the current stack pointer: the stack goes on growing after the heap
// took its share.
#define HEAP_STACK_GAP 256

#ifdef TOVI_HOST
static char host_ram[SYSCALLS_HOST_RAM_BYTES];

// First byte of the host's stand-in for the RAM above the zero-initialised data.
char* syscalls_hostHeapStart(void)
{
    return host_ram;
}

// First address after the zero-initialised data.
static char* heap_floor(void)
{
    return host_ram;
}

// Lowest address the stacks use now.
static char* stack_bottom(void)
{
    return host_ram + sizeof host_ram;
}

// Records an error for the C library.
static void set_errno(struct _reent* r, int value)
{
    (void)r;
    errno = value;
}
#else
extern char end[]; // set by the link step: the first address after the zero-initialised data

// First address after the zero-initialised data.
static char* heap_floor(void)
{
    return end;
}

// Lowest address the stacks use now: the Supervisor stack, the lowest one, grows down from
// below the IRQ stack and has no fixed floor, so its pointer is the bound.
static char* stack_bottom(void)
{
    char* sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

// Records an error for the C library.
static void set_errno(struct _reent* r, int value)
{
    if (r)
        r->_errno = value;
    else
        errno = value;
}
#endif

static char* heap_ptr; // current break; null until the first request

extern "C" {

// Closes a stream: nothing to do, every stream is the console.
int _close_r(struct _reent* r, int file)
{
    (void)r;
    (void)file;
    return 0;
}

// Describes a stream: a character device, so that the C library buffers it by lines.
int _fstat_r(struct _reent* r, int file, struct stat* st)
{
    (void)r;
    (void)file;
    st->st_mode = S_IFCHR;
    return 0;
}

// Moves a stream's position: the console has none.
off_t _lseek_r(struct _reent* r, int file, off_t ptr, int dir)
{
    (void)r;
    (void)file;
    (void)ptr;
    (void)dir;
    return 0;
}

// Waits for one received character and stores it; no echo.
ssize_t _read_r(struct _reent* r, int file, void* ptr, size_t len)
{
    (void)r;
    (void)file;
    (void)len;
    while (!AT91F_US_RxReady(AT91C_BASE_DBGU))
        ;
    *(char*)ptr = (char)AT91F_US_GetChar(AT91C_BASE_DBGU);
    return 1;
}

// Sends len bytes to the console, each line feed preceded by a carriage return.
ssize_t _write_r(struct _reent* r, int file, const void* ptr, size_t len)
{
    (void)r;
    (void)file;
    const char* p = (const char*)ptr;
    for (size_t i = 0; i < len; i++) {
        if (p[i] == '\n')
            AT91F_DBGU_putc('\r');
        AT91F_DBGU_putc(p[i]);
    }
    return (ssize_t)len;
}

// Moves the heap's break by nbytes and returns the previous one; refuses (-1, ENOMEM) growth
// that would come closer to the stacks than the gap, or shrinking below the heap's start.
void* _sbrk_r(struct _reent* r, ptrdiff_t nbytes)
{
    if (heap_ptr == 0)
        heap_ptr = heap_floor();
    char* prev = heap_ptr;
    // Compared as addresses: pointer arithmetic past the region would be undefined.
    const uintptr_t here = (uintptr_t)prev;
    const uintptr_t floor = (uintptr_t)heap_floor();
    const uintptr_t top = (uintptr_t)stack_bottom();
    const uintptr_t ceiling = top > floor + HEAP_STACK_GAP ? top - HEAP_STACK_GAP : floor;
    if (nbytes >= 0 ? (uintptr_t)nbytes > (ceiling > here ? ceiling - here : 0)
                    : (uintptr_t)(-(nbytes + 1)) + 1 > here - floor) {
        set_errno(r, ENOMEM);
        return (void*)-1;
    }
    heap_ptr = prev + nbytes;
    return prev;
}

#ifndef TOVI_HOST
// Every stream is a terminal. (The host's own isatty answers for the host's streams.)
int isatty(int file)
{
    (void)file;
    return 1;
}

// The C library's reentrant wrapper asks this name.
int _isatty(int file)
{
    return isatty(file);
}
#endif
}
