// The reset controller model. Writes carry the key 0xA5 in bits 31-24; without it they are
// ignored, as on the chip.
#include "rstc.h"

#include "AT91SAM7X256.h"
#include "chip.h"
#include "cpu.h"

namespace chip
{
namespace
{

constexpr std::uint32_t kKey = 0xA5000000;
constexpr std::uint32_t kKeyMask = 0xFF000000;
constexpr std::uint32_t kUrsten = 1u << 0;

class Rstc final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        mode = 0;
        for (HostReg* r : {&host_RSTC.RSTC_RCR, &host_RSTC.RSTC_RSR, &host_RSTC.RSTC_RMR}) {
            r->dev = this;
            r->latch = 0;
        }
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        cpuPoll();
        if (&r == &host_RSTC.RSTC_RMR)
            return mode;
        return 0; // RCR is write-only; RSR: general reset, NRST high
    }

    void regWrite(HostReg& r, std::uint32_t value) override
    {
        cpuPoll();
        if ((value & kKeyMask) != kKey)
            return;
        if (&r == &host_RSTC.RSTC_RMR)
            mode = value & ~kKeyMask;
    }

    std::uint32_t mode = 0;
};

Rstc& rstc()
{
    static Rstc controller;
    return controller;
}

[[maybe_unused]] Rstc& registered = rstc();

} // namespace

std::uint32_t rstcMode()
{
    return rstc().mode;
}

bool rstcUserResetEnabled()
{
    return (rstc().mode & kUrsten) != 0;
}

} // namespace chip
