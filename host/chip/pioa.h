// Model of the parallel I/O controller A: which lines are plain I/O and which belong to a
// peripheral, output drivers and levels, pull-ups, open drain.
#pragma once

#include <cstdint>

namespace chip
{

enum class PinMode {
    PioOutput,   // plain I/O line with its output driver on
    PioInput,    // plain I/O line, driver off
    PeripheralA, // driven by the line's peripheral A function
    PeripheralB, // driven by the line's peripheral B function
};

PinMode pioaPinMode(unsigned pin);

// Level the controller drives on a plain output line (the output latch; an open-drain line
// driven high is pulled up).
bool pioaOutputLatch(unsigned pin);

// True when the pull-up of the line is on.
bool pioaPullUp(unsigned pin);

} // namespace chip
