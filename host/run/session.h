// Runs the demo firmware on the chip model, as the board does after a reset.
#pragma once

#include <string>

#include "../chip/dbgu.h" // the DBGU model (firmware/dbgu.h is the firmware's console)

// The firmware's main (main.cpp is compiled under this name on the host).
int tovi_firmware_main();

namespace fwhost
{

// What the start-up does to the firmware's RAM before main: the zero-initialised data cleared
// (the globals of the demo and of the time base) and no output pending in standard output.
void clearFirmwareRam();

// A reset of the chip (the card in the slot stays as it is), then the firmware's main with the
// terminal on the console line, until the terminal's input ends.
void run(chip::SerialTerminal& terminal);

// One whole session: reset, the keys typed one by one as the firmware asks for them, and
// everything that reached the terminal.
std::string session(const std::string& keys);

} // namespace fwhost
