// The reset controller (RSTC): the mode register that arms the user reset on the NRST pin.
#pragma once

#include <cstdint>

namespace chip
{

// RSTC_RMR as last written with the right key (the key itself is not kept).
std::uint32_t rstcMode();

// Whether a low level on NRST would reset the chip now (user reset enabled).
bool rstcUserResetEnabled();

} // namespace chip
