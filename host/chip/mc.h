// The memory controller (MC): the remap command that switches address 0 between flash and RAM,
// and the flash mode register.
#pragma once

#include <cstdint>
#include <functional>

namespace chip
{

// True when address 0 shows RAM: an odd number of remap commands since reset.
bool mcRamAtZero();

// MC_FMR as last written (flash wait states and microsecond cycle count).
std::uint32_t mcFlashMode();

// Called with the new mapping on every remap command, so that a core with its own memory map
// follows it (nullptr: nobody). The listener survives power cycles of the chip.
void mcOnRemap(std::function<void(bool ramAtZero)> listener);

} // namespace chip
