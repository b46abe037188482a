// The debug unit (DBGU): the chip's console port, with a terminal at the far end of the line.
//
// The terminal listens at the console's baud rate (TOVI_CONSOLE_BAUD, tovi_config.h; 115200),
// 8 data bits, no parity, one stop bit: characters sent
// while the port is set otherwise, its transmitter is off or its pins are not given to it never
// reach the terminal, and the model notes why (dbguFaults). The receive holding register takes
// one keystroke at a time from the terminal, and only while the firmware waits for input: a
// script typed ahead is not lost while a command runs.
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
    // The next keystroke, if one is typed. `waiting` is true once the firmware has been polling
    // the status register for input without doing anything else: a terminal may then block
    // briefly, and one whose input has ended throws TerminalClosed.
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

// A terminal for tests: keystrokes from a script, everything the chip sent kept as text.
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

} // namespace chip
