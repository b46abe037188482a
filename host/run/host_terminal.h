// This terminal as the far end of the board's console line, for the programs that run the
// firmware (on the chip model or on the simulated board).
//
// On a terminal the keys go to the firmware as typed (raw mode, no local echo: the firmware
// echoes as on the board; the Backspace key arrives as BS) and Ctrl-C ends the input. From a
// pipe each line feed arrives as the Enter key (carriage return), a CR LF pair as one, and a
// last line without a line feed gets its Enter key at the end; the input ends with the pipe.
//
// Keys go down the line at its speed once the firmware first waits for one, whether or not it
// reads them, as a serial line carries them: what arrives while the firmware is busy overruns
// the port as it would on the board, and a pipe is a paste. KeysWhenAsked instead hands over
// each key only while the firmware waits for one: no key is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "../chip/dbgu.h"

namespace fwhost
{

enum class Delivery { LineSpeed, KeysWhenAsked };

class HostTerminal final : public chip::SerialTerminal
{
  public:
    explicit HostTerminal(Delivery delivery = Delivery::LineSpeed); // raw mode on a terminal
    ~HostTerminal();                                                // the terminal's mode as it was
    HostTerminal(const HostTerminal&) = delete;
    HostTerminal& operator=(const HostTerminal&) = delete;

    void fromChip(std::uint8_t c) override;
    std::optional<std::uint8_t> toChip(bool waiting) override;

    bool interactive() const { return interactive_; }
    void flush();

  private:
    bool interactive_;
    Delivery delivery_;
    bool started_ = false; // the firmware has waited for a key
    bool ended_ = false;   // the input has ended
    bool lastWasCr_ = false;
    std::uint8_t last_ = '\n'; // the last byte read
    std::string out_;
};

// Puts the terminal's mode back (for error paths that leave before the destructor).
void restoreTerminal();

} // namespace fwhost
