// The terminal program: the demo firmware on the chip model, an SD card model over an image
// file in the slot (or no card), and the console port on this terminal.
//
//   tovi_run [--image FILE | --no-card]
//
// On a terminal the keys go to the firmware as typed (raw mode, no local echo: the firmware
// echoes as on the board; the Backspace key arrives as BS) and Ctrl-C leaves. From a pipe each
// line feed arrives as the Enter key (carriage return), a CR LF pair as one; the program ends
// when the input ends.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"
#include "sd_card.h"
#include "session.h"

namespace
{

constexpr std::uint8_t kCtrlC = 0x03;
constexpr std::uint8_t kDelete = 0x7F;
constexpr int kWaitMs = 10; // longest block while the firmware waits for a key

termios g_saved;
bool g_raw = false;

void restoreTerminal()
{
    if (g_raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

extern "C" void onSignal(int sig)
{
    restoreTerminal();
    _exit(128 + sig);
}

class HostTerminal final : public chip::SerialTerminal
{
  public:
    HostTerminal() : interactive_(isatty(STDIN_FILENO) != 0)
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

    ~HostTerminal()
    {
        flush();
        restoreTerminal();
        g_raw = false;
    }

    HostTerminal(const HostTerminal&) = delete;
    HostTerminal& operator=(const HostTerminal&) = delete;

    void fromChip(std::uint8_t c) override
    {
        out_.push_back(static_cast<char>(c));
        if (c == '\n' || out_.size() >= 256)
            flush();
    }

    std::optional<std::uint8_t> toChip(bool waiting) override
    {
        if (!waiting)
            return std::nullopt;
        flush();
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) <= 0)
            return std::nullopt;
        std::uint8_t c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0)
            return std::nullopt; // interrupted: ask again
        if (n == 0 || (interactive_ && c == kCtrlC))
            throw chip::TerminalClosed();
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

    bool interactive() const { return interactive_; }

    void flush()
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

  private:
    bool interactive_;
    bool lastWasCr_ = false;
    std::string out_;
};

constexpr const char* kUsage = "usage: tovi_run [--image FILE | --no-card]\n"
                               "  the demo firmware on the chip model, its console on this terminal\n"
                               "  --image FILE  the card image in the slot (default card.img)\n"
                               "  --no-card     an empty slot\n"
                               "  --help        this text\n";

int usage(std::FILE* to, int code)
{
    std::fputs(kUsage, to);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    std::string image = "card.img";
    bool card = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help")
            return usage(stdout, 0);
        if (arg == "--image" && i + 1 < argc)
            image = argv[++i];
        else if (arg == "--no-card")
            card = false;
        else {
            std::fprintf(stderr, "tovi_run: %s: %s\n",
                         arg == "--image" ? "missing file after" : "unknown option", arg.c_str());
            return usage(stderr, 2);
        }
    }

    try {
        std::unique_ptr<hostcard::SdCard> sd;
        if (card)
            sd = std::make_unique<hostcard::SdCard>(image);
        chip::spi0Attach(sd.get());
        {
            HostTerminal terminal;
            if (terminal.interactive())
                std::fprintf(stderr, "tovi_run: %s; Ctrl-C leaves\r\n",
                             card ? ("card image " + image).c_str() : "no card in the slot");
            fwhost::run(terminal);
            if (terminal.interactive())
                terminal.fromChip('\r'), terminal.fromChip('\n');
        }
        chip::spi0Attach(nullptr);
        for (const std::string& why : chip::dbguFaults())
            std::fprintf(stderr, "tovi_run: console line fault: %s\n", why.c_str());
    } catch (const std::exception& ex) {
        restoreTerminal();
        std::fprintf(stderr, "tovi_run: %s\n", ex.what());
        return 1;
    }
    return 0;
}
