// The AT91SAM7X256 in software: one model a peripheral, behind the register header.
#pragma once

#include <cstdint>

namespace chip
{

// Nominal master clock of the board.
inline constexpr std::uint32_t kMasterClockHz = 47'923'200;

// Base of every peripheral model. Models are static objects that register themselves; the
// chip library is linked as object files so that every model is present.
class Peripheral
{
  public:
    Peripheral();
    Peripheral(const Peripheral&) = delete;
    Peripheral& operator=(const Peripheral&) = delete;
    virtual void reset() = 0; // power-on state; claims the block's registers

  protected:
    ~Peripheral() = default;
};

// Power-on reset of the whole chip: every model returns to its reset state.
void powerOn();

// A device on the SPI0 bus. `selected` is the level of NPCS0 (PA12) during the byte: true when
// the line is low. `sckHz` is the serial clock the controller runs at for this byte.
class SpiDevice
{
  public:
    virtual std::uint8_t transfer(std::uint8_t mosi, bool selected, std::uint32_t sckHz) = 0;

  protected:
    ~SpiDevice() = default;
};

// Plugs a device onto SPI0 (nullptr: nothing on the bus, MISO reads 0xFF).
void spi0Attach(SpiDevice* device);

} // namespace chip
