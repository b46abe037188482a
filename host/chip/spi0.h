// Model of the SPI0 controller as a master: one byte exchanged with the device on the bus for
// each write of SPI_TDR, chip select NPCS0 on PA12, serial clock from the divisor of the chip
// select's SPI_CSR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chip
{

// Misuse of the controller seen since power-on (a transfer with no clock, the peripheral clock
// off, a transfer while disabled, ...). Each distinct message is kept once; tests assert there
// are none.
const std::vector<std::string>& spi0Faults();

// Bytes that reached the device on the bus since power-on, and the serial clock of the last.
std::uint64_t spi0Transfers();
std::uint32_t spi0LastClockHz();

// Pins of SPI0 on PIOA (peripheral A).
inline constexpr unsigned kPinNpcs0 = 12;
inline constexpr unsigned kPinMiso = 16;
inline constexpr unsigned kPinMosi = 17;
inline constexpr unsigned kPinSpck = 18;

} // namespace chip
