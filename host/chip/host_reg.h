// A chip register on the host: reads and writes reach the peripheral model that owns it.
//
// The register header declares every register of a peripheral as one of these when it is built
// for the host. A register that no model has claimed behaves as a plain 32-bit latch. A model
// claims the registers of its block in its reset() by pointing their `dev` at itself; it then
// tells them apart by address (for example `&r == &block.SPI_TDR`).
#pragma once

#include <cstdint>

struct HostReg;

class HostRegDevice
{
  public:
    virtual std::uint32_t regRead(const HostReg& r) = 0;
    virtual void regWrite(HostReg& r, std::uint32_t value) = 0;

  protected:
    ~HostRegDevice() = default;
};

struct HostReg {
    std::uint32_t latch = 0;      // value of an unclaimed register, or the model's own store
    HostRegDevice* dev = nullptr; // owning model, or none

    HostReg() = default;
    HostReg(const HostReg&) = delete;

    operator std::uint32_t() const { return dev ? dev->regRead(*this) : latch; }
    HostReg& operator=(std::uint32_t v)
    {
        if (dev)
            dev->regWrite(*this, v);
        else
            latch = v;
        return *this;
    }
    HostReg& operator=(const HostReg& other) { return *this = static_cast<std::uint32_t>(other); }
    HostReg& operator|=(std::uint32_t v) { return *this = static_cast<std::uint32_t>(*this) | v; }
    HostReg& operator&=(std::uint32_t v) { return *this = static_cast<std::uint32_t>(*this) & v; }
};
