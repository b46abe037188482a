// The firmware's line-buffered standard output on the host.
#include "fw_stdio.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "syscalls.h"

#undef printf
#undef fflush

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

int fw_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return length;
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    put(text.data(), static_cast<std::size_t>(length));
    return length;
}

int fw_fflush(FILE* stream)
{
    if (stream != stdout && stream != nullptr)
        return std::fflush(stream);
    if (!pending.empty())
        sendPending(pending.size());
    return 0;
}

void fw_stdio_reset()
{
    pending.clear();
}
