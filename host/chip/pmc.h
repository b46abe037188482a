// Model of the power management controller: system and peripheral clock switches, the main
// oscillator, the PLL and the master clock selection, with their status bits.
#pragma once

#include <cstdint>

namespace chip
{

// True when the peripheral clock of the peripheral with this identifier (PMC_PCER bit) is on.
bool pmcPeripheralClockOn(unsigned id);

} // namespace chip
