// This terminal on the board's console line.
#include "host_terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace fwhost
{
namespace
{

constexpr std::uint8_t kCtrlC = 0x03;
constexpr std::uint8_t kDelete = 0x7F;
constexpr int kWaitMs = 10; // longest block while the firmware waits for a key

termios g_saved;
bool g_raw = false;

extern "C" void onSignal(int sig)
{
    restoreTerminal();
    _exit(128 + sig);
}

} // namespace

void restoreTerminal()
{
    if (g_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

HostTerminal::HostTerminal(Delivery delivery) : interactive_(isatty(STDIN_FILENO) != 0), delivery_(delivery)
{
    if (!interactive_ || tcgetattr(STDIN_FILENO, &g_saved) != 0)
        return;
    termios raw = g_saved;
    cfmakeraw(&raw);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
        g_raw = true;
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT})
        signal(sig, onSignal);
}

HostTerminal::~HostTerminal()
{
    flush();
    restoreTerminal();
    g_raw = false;
}

void HostTerminal::fromChip(std::uint8_t c)
{
    out_.push_back(static_cast<char>(c));
    if (c == '\n' || out_.size() >= 256)
        flush();
}

std::optional<std::uint8_t> HostTerminal::toChip(bool waiting)
{
    started_ = started_ || waiting;
    if (!started_ || (delivery_ == Delivery::KeysWhenAsked && !waiting))
        return std::nullopt;
    if (ended_) {
        if (waiting)
            throw chip::TerminalClosed();
        return std::nullopt;
    }
    if (waiting)
        flush();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, waiting ? kWaitMs : 0) <= 0)
        return std::nullopt;
    std::uint8_t c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0)
        return std::nullopt; // interrupted: ask again
    if (n == 0 || (interactive_ && c == kCtrlC)) {
        ended_ = true;
        // A script's last line without a line feed is still a line typed.
        if (n == 0 && !interactive_ && last_ != '\n' && last_ != '\r') {
            last_ = '\n';
            return '\r';
        }
        if (waiting)
            throw chip::TerminalClosed();
        return std::nullopt;
    }
    last_ = c;
    if (!interactive_) {
        // A line feed is the Enter key (carriage return); a script with CR LF line ends
        // has already pressed it.
        const bool afterCr = lastWasCr_;
        lastWasCr_ = c == '\r';
        if (c == '\n') {
            if (afterCr)
                return std::nullopt;
            c = '\r';
        }
    }
    if (interactive_ && c == kDelete)
        c = '\b'; // the Backspace key, as a serial terminal program set for BS sends it
    return c;
}

void HostTerminal::flush()
{
    std::size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    out_.clear();
}

} // namespace fwhost
