// Diagnostic printer of the card and FAT layers: a handful of conversions, no heap, no stream
// buffer. Each character goes to the installed sink the moment it is produced, so diagnostics
// reach the serial port ahead of buffered standard output.
#include "interfaces/tovi_dbg_printf_arm.h"

#include <stdarg.h>

static int (*putcharfunc)(int) = 0; // the character sink; none until the application installs one

// Installs put as the character sink (a null pointer removes it).
void tovi_debug_devopen_arm(int (*put)(int))
{
    putcharfunc = put;
}

// Sends one character to the sink, a line feed as carriage return plus line feed.
void myputchar(unsigned char c)
{
    // Without a sink there is nowhere to print: the character is dropped rather than called
    // through a null pointer.
    if (putcharfunc == 0)
        return;
    if (c == 0x0A)
        putcharfunc(0x0D);
    putcharfunc(c);
}

// Prints format with its arguments: %c %s %d %i %u %x (either case), an optional fill "0" or
// " " followed by one width digit, an optional l/L; any other conversion character is printed.
void tovi_debug_printf_arm(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);

    for (;;) {
        unsigned char format_flag = static_cast<unsigned char>(*format++);
        if (format_flag != '%') {
            if (format_flag == 0)
                break;
            myputchar(format_flag);
            continue;
        }

        euint16 base = 10;
        unsigned char width = 0;
        unsigned char fill = 0;

        format_flag = static_cast<unsigned char>(*format++);
        // A width is taken only right after a fill character, and only one digit of it.
        if (format_flag == '0' || format_flag == ' ') {
            fill = format_flag;
            format_flag = static_cast<unsigned char>(*format++);
            if (format_flag >= '0' && format_flag <= '9') {
                width = static_cast<unsigned char>(format_flag - '0');
                format_flag = static_cast<unsigned char>(*format++);
            }
        }

        // int and long are both 32 bits on the target, so the modifier changes no argument.
        if (format_flag == 'l' || format_flag == 'L')
            format_flag = static_cast<unsigned char>(*format++);

        euint32 u_val;
        switch (format_flag) {
        case 0:
            // A "%" at the end, or followed only by modifiers, ends the output.
            va_end(ap);
            return;
        case 'c':
        case 'C':
            myputchar(static_cast<unsigned char>(va_arg(ap, int)));
            continue;
        case 's':
        case 'S': {
            const unsigned char* ptr = va_arg(ap, const unsigned char*);
            if (ptr == 0)
                ptr = reinterpret_cast<const unsigned char*>("(null)");
            while (*ptr)
                myputchar(*ptr++);
            continue;
        }
        case 'd':
        case 'D':
        case 'i':
        case 'I': {
            esint32 s_val = va_arg(ap, esint32);
            if (s_val < 0) {
                myputchar('-');
                // Negate in unsigned arithmetic so that -2147483648 has a magnitude too.
                u_val = 0u - static_cast<euint32>(s_val);
            } else {
                u_val = static_cast<euint32>(s_val);
            }
            break;
        }
        case 'u':
        case 'U':
            u_val = va_arg(ap, euint32);
            break;
        case 'x':
        case 'X':
            base = 16;
            u_val = va_arg(ap, euint32);
            break;
        default:
            myputchar(format_flag);
            continue;
        }

        // Ten digits at most, plus fill up to a width of nine, plus the terminator.
        unsigned char scratch[12];
        unsigned char* ptr = scratch + sizeof scratch - 1;
        *ptr = 0;
        do {
            char ch = static_cast<char>(u_val % base);
            ch = static_cast<char>(ch < 10 ? '0' + ch : 'A' + ch - 10);
            *--ptr = static_cast<unsigned char>(ch);
            u_val /= base;
            if (width)
                width--;
        } while (u_val);
        while (width) {
            *--ptr = fill;
            width--;
        }
        while (*ptr)
            myputchar(*ptr++);
    }
    va_end(ap);
}
