// The periodic interval timer (PIT) on chip time: a 20-bit period counted at master clock / 16,
// a 12-bit count of elapsed periods, its status flag and its interrupt into the system line.
#pragma once

#include <cstdint>
#include <optional>

namespace chip
{

// Level of the timer's interrupt output: a period elapsed and the interrupt is enabled.
bool pitLine();

// Chip time of the first period end strictly after `afterNs`, when the timer runs.
std::optional<std::uint64_t> pitNextPeriodEnd(std::uint64_t afterNs);

} // namespace chip
