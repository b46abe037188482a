// This terminal as the far end of the board's console line, for the programs that run the
// firmware (on the chip model or on the simulated board).
//
// On a terminal the keys go to the firmware as typed (raw mode, no local echo: the firmware
// echoes as on the board; the Backspace key arrives as BS) and Ctrl-C ends the input. From a
// pipe each line feed arrives as the Enter key (carriage return), a CR LF pair as one; the
// input ends with the pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../chip/dbgu.h"

namespace fwhost
{

class HostTerminal final : public chip::SerialTerminal
{
  public:
    HostTerminal();  // raw mode when standard input is a terminal
    ~HostTerminal(); // the terminal's mode as it was
    HostTerminal(const HostTerminal&) = delete;
    HostTerminal& operator=(const HostTerminal&) = delete;

    void fromChip(std::uint8_t c) override;
    std::optional<std::uint8_t> toChip(bool waiting) override;

    bool interactive() const { return interactive_; }
    void flush();

  private:
    bool interactive_;
    bool lastWasCr_ = false;
    std::string out_;
};

// Puts the terminal's mode back (for error paths that leave before the destructor).
void restoreTerminal();

} // namespace fwhost
