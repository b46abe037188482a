// The firmware's line-buffered standard output on the host.
#include "fw_stdio.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "syscalls.h"

#undef printf
#undef fflush
#undef sscanf

namespace
{

// The board's C library gives standard output a buffer of this size.
constexpr std::size_t kBufferSize = 1024;

std::string pending;

void sendPending(std::size_t count)
{
    _write_r(nullptr, 1, pending.data(), count);
    pending.erase(0, count);
}

// Appends text; every line end sends the buffer up to it, a full buffer is sent as it is.
void put(const char* text, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i) {
        pending.push_back(text[i]);
        if (text[i] == '\n' || pending.size() == kBufferSize)
            sendPending(pending.size());
    }
}

} // namespace

namespace
{

// One conversion, formatted by the host's printf.
template <typename T> void convert(std::string& out, const std::string& directive, T value)
{
    const int n = std::snprintf(nullptr, 0, directive.c_str(), value);
    if (n <= 0)
        return;
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), directive.c_str(), value);
    out.append(text.data(), static_cast<std::size_t>(n));
}

// Formats as the board's C library does, where long has 32 bits: a long integer conversion
// (%li, %lu, %lx, ...) shows its argument as a 32-bit long holds it, so that a size with the
// top bit set prints negative with %li, as on the board. Every other conversion is the host's.
std::string boardFormat(const char* format, va_list args)
{
    std::string out;
    for (const char* f = format; *f;) {
        if (*f != '%') {
            out.push_back(*f++);
            continue;
        }
        std::string directive = "%";
        ++f;
        if (*f == '%') {
            out.push_back('%');
            ++f;
            continue;
        }
        while (*f && std::strchr("-+ #0", *f))
            directive.push_back(*f++);
        for (int field = 0; field < 2; ++field) { // width, then precision
            if (field == 1) {
                if (*f != '.')
                    break;
                directive.push_back(*f++);
            }
            if (*f == '*') {
                directive += std::to_string(va_arg(args, int));
                ++f;
            }
            while (*f >= '0' && *f <= '9')
                directive.push_back(*f++);
        }
        std::string length;
        while (*f && std::strchr("hlLqjzt", *f))
            length.push_back(*f++);
        const char conv = *f;
        if (conv == '\0')
            break;
        ++f;
        const bool isSigned = conv == 'd' || conv == 'i';
        const bool isUnsigned = conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X';
        if ((isSigned || isUnsigned) && length == "l") {
            directive.push_back(conv);
            const long v = va_arg(args, long);
            if (isSigned)
                convert(out, directive, static_cast<int>(static_cast<std::int32_t>(v)));
            else
                convert(out, directive, static_cast<unsigned int>(static_cast<std::uint32_t>(v)));
            continue;
        }
        directive += length;
        directive.push_back(conv);
        if (isSigned || isUnsigned) {
            if (length == "ll" || length == "q" || length == "j")
                convert(out, directive, va_arg(args, long long));
            else if (length == "z" || length == "t")
                convert(out, directive, va_arg(args, long));
            else
                convert(out, directive, va_arg(args, int)); // int, and the promoted short and char
        } else if (conv == 'c')
            convert(out, directive, va_arg(args, int));
        else if (conv == 's')
            convert(out, directive, va_arg(args, const char*));
        else if (conv == 'p')
            convert(out, directive, va_arg(args, void*));
        else if (std::strchr("fFeEgGaA", conv)) {
            if (length == "L")
                convert(out, directive, va_arg(args, long double));
            else
                convert(out, directive, va_arg(args, double));
        } else if (conv == 'n')
            (void)va_arg(args, int*); // the firmware never asks for the count so far
    }
    return out;
}

} // namespace

int fw_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = boardFormat(format, args);
    va_end(args);
    put(text.data(), text.size());
    return static_cast<int>(text.size());
}

int fw_fflush(FILE* stream)
{
    if (stream != stdout && stream != nullptr)
        return std::fflush(stream);
    if (!pending.empty())
        sendPending(pending.size());
    return 0;
}

int fw_sscanf(const char* text, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // One integer conversion into an int: the firmware's "%i" and its kin.
    const char conv = std::strlen(format) == 2 && format[0] == '%' ? format[1] : '\0';
    const int base = conv == 'i'                  ? 0
                     : conv == 'd' || conv == 'u' ? 10
                     : conv == 'x'                ? 16
                     : conv == 'o'                ? 8
                                                  : -1;
    if (base < 0) {
        const int n = std::vsscanf(text, format, args);
        va_end(args);
        return n;
    }
    unsigned int* out = va_arg(args, unsigned int*);
    va_end(args);
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '\0')
        return EOF;
    char* end = nullptr;
    if (conv == 'i' || conv == 'd') { // strtol: saturates at the 32-bit long's limits
        long long v = std::strtoll(p, &end, base);
        if (end == p)
            return 0;
        v = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
        *out = static_cast<unsigned int>(static_cast<std::int32_t>(v));
    } else { // strtoul: saturates at the 32-bit unsigned long's maximum, a minus sign negates
        const bool minus = *p == '-';
        unsigned long long v = std::strtoull(minus || *p == '+' ? p + 1 : p, &end, base);
        if (end == p || (end == p + 1 && (minus || *p == '+')))
            return 0;
        v = v > UINT32_MAX ? UINT32_MAX : v;
        *out = minus && v != UINT32_MAX ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    }
    return 1;
}

void fw_stdio_reset()
{
    pending.clear();
}
