// The debug unit (DBGU): the chip's console port, with a terminal at the far end of the line.
//
// The terminal listens at the console's baud rate (TOVI_CONSOLE_BAUD, tovi_config.h; 115200),
// 8 data bits, no parity, one stop bit: characters sent
// while the port is set otherwise, its transmitter is off or its pins are not given to it never
// reach the terminal, and the model notes why (dbguFaults). Characters from the terminal take
// their ten bit times on the line and land in the receive holding register whether or not the
// firmware has read the last one, which is then lost (OVRE), as on the chip; while the port is
// set otherwise they arrive garbled (FRAME). The terminal decides when it sends: at once, as a
// person or a paste does, or only while the firmware waits for a key (ScriptedTerminal), so
// that a script typed ahead is not lost while a command runs.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace chip
{

class SerialTerminal
{
  public:
    // A character that came down the line from the chip.
    virtual void fromChip(std::uint8_t c) = 0;
    // The next character to send, if there is one; asked whenever the line is free. `waiting` is
    // true once the firmware has been polling the status register for input without doing
    // anything else: a terminal may then block briefly, and one whose input has ended throws
    // TerminalClosed.
    virtual std::optional<std::uint8_t> toChip(bool waiting) = 0;

  protected:
    ~SerialTerminal() = default;
};

// The terminal's input ended while the firmware waited for a key.
class TerminalClosed : public std::exception
{
  public:
    const char* what() const noexcept override { return "terminal input ended"; }
};

// Plugs a terminal onto the console line (nullptr: nothing connected). The connection survives
// power cycles of the chip.
void dbguConnect(SerialTerminal* terminal);

// Why characters did not reach the terminal since power-on (each reason once).
const std::vector<std::string>& dbguFaults();

// The DBGU's interrupt output into the system line: an enabled status bit is set.
bool dbguLine();

// A terminal for tests: keystrokes from a script, each sent only while the firmware waits for
// one, everything the chip sent kept as text.
class ScriptedTerminal final : public SerialTerminal
{
  public:
    explicit ScriptedTerminal(std::string keys) : keys_(std::move(keys)) {}
    void fromChip(std::uint8_t c) override { output.push_back(static_cast<char>(c)); }
    std::optional<std::uint8_t> toChip(bool waiting) override;
    std::size_t keysLeft() const { return keys_.size() - next_; }

    std::string output;

  private:
    std::string keys_;
    std::size_t next_ = 0;
};

// A terminal for tests that pastes: each paste goes down the line at its speed, whether or not
// the firmware reads, once the chip has sent the paste's cue (after the previous paste's cue;
// an empty cue: at once). Its input ends when the firmware waits with nothing left to send.
class PastingTerminal final : public SerialTerminal
{
  public:
    struct Paste {
        std::string cue;
        std::string keys;
    };
    explicit PastingTerminal(std::vector<Paste> pastes) : pastes_(std::move(pastes)) {}
    void fromChip(std::uint8_t c) override { output.push_back(static_cast<char>(c)); }
    std::optional<std::uint8_t> toChip(bool waiting) override;

    std::string output;

  private:
    std::vector<Paste> pastes_;
    std::size_t paste_ = 0, key_ = 0;
    std::size_t cueFrom_ = 0; // where in the output the current cue is looked for
    bool cued_ = false;
};

} // namespace chip
