// The watchdog timer (WDT): running after reset, its mode register accepts one write only.
#pragma once

#include <cstdint>
#include <optional>

namespace chip
{

// WDTC_WDMR as in force: the reset value until the first write, that write ever after.
std::uint32_t wdtMode();

// Writes to WDTC_WDMR that the chip ignored because the one write after reset was made.
unsigned wdtIgnoredModeWrites();

// Chip time at which the watchdog underflows unless restarted; none when it is disabled.
std::optional<std::uint64_t> wdtUnderflowNs();

} // namespace chip
