// The advanced interrupt controller (AIC): 32 sources with mode and vector registers, pending
// and enable bits, the priority stack of interrupts being served, and the IRQ line to the core.
// Source 1 is the system controller's shared line (PIT and DBGU).
#pragma once

#include <cstdint>

namespace chip
{

// Looks at the source lines now and latches rising edges of edge-triggered sources.
void aicSample();

// The core's nIRQ: a pending, enabled source above the priority being served.
bool aicIrqAsserted();

// A 32-bit address for a handler, as the vector registers hold it on the host (where functions
// have 64-bit addresses), and the handler behind such an address (null when there is none).
std::uint32_t aicHandlerAddress(void (*handler)());
void (*aicHandlerAt(std::uint32_t address))();

} // namespace chip
