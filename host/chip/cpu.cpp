// The ARM7TDMI core model: interrupt masks, software interrupts and synchronous IRQ delivery.
#include "cpu.h"

#include <chrono>
#include <optional>
#include <string>

#include "AT91SAM7X256.h"
#include "aic.h"
#include "chip.h"
#include "pit.h"

namespace chip
{
namespace
{

using Clock = std::chrono::steady_clock;

// An interrupt still asserted after this many deliveries at one moment is never acknowledged.
constexpr int kStormLimit = 1000;

class Cpu final : public Peripheral
{
  public:
    void reset() override
    {
        // Reset enters Supervisor mode with IRQ and FIQ masked.
        cpsr = kModeSupervisor | kCpsrIrqMask | kCpsrFiqMask;
        spsr = 0;
        poweredOn = Clock::now();
        servedUpTo = 0;
        servingAt.reset();
        delivering = false;
    }

    std::uint64_t realNs() const
    {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - poweredOn).count());
    }

    void setCpsr(std::uint32_t value)
    {
        const bool wasMasked = (cpsr & kCpsrIrqMask) != 0;
        cpsr = value;
        // Periods that ended while masked are not served one by one: the latched request is
        // taken once, from now on.
        if (wasMasked && !(cpsr & kCpsrIrqMask))
            servedUpTo = realNs();
    }

    void poll()
    {
        if (external || delivering || (cpsr & kCpsrIrqMask))
            return;
        delivering = true;
        struct Done {
            Cpu& c;
            ~Done()
            {
                c.servingAt.reset();
                c.delivering = false;
            }
        } done{*this};

        const std::uint64_t real = realNs();
        std::uint64_t t = servedUpTo < real ? servedUpTo : real;
        int atThisMoment = 0;
        for (;;) {
            servingAt = t;
            aicSample();
            if (aicIrqAsserted()) {
                if (++atThisMoment > kStormLimit)
                    throw CpuHalted("IRQ never acknowledged: interrupt storm");
                takeIrq();
                continue;
            }
            std::optional<std::uint64_t> next = pitNextPeriodEnd(t);
            if (!next || *next > real)
                break;
            t = *next;
            atThisMoment = 0;
        }
        servedUpTo = real;
    }

    // The IRQ entry: vector from the AIC, the handler, end of interrupt.
    void takeIrq()
    {
        const std::uint32_t vector = AT91C_BASE_AIC->AIC_IVR;
        AT91C_BASE_AIC->AIC_IVR = vector; // protect mode wants the write-back
        void (*handler)() = aicHandlerAt(vector);
        if (!handler)
            throw CpuHalted("IRQ vector " + std::to_string(vector) + " leads to no handler");
        handler();
        AT91C_BASE_AIC->AIC_EOICR = 0;
    }

    std::uint32_t cpsr = kModeSupervisor | kCpsrIrqMask | kCpsrFiqMask;
    std::uint32_t spsr = 0;
    Clock::time_point poweredOn = Clock::now();
    std::uint64_t servedUpTo = 0;
    std::optional<std::uint64_t> servingAt;
    bool delivering = false;
    const ExternalCore* external = nullptr; // kept across power cycles, like the wiring
};

Cpu& cpu()
{
    static Cpu core;
    return core;
}

// Registers the core with the chip before main, like the other models.
[[maybe_unused]] Cpu& registered = cpu();

} // namespace

std::uint32_t cpuCpsr()
{
    return cpu().cpsr;
}

std::uint32_t cpuSpsr()
{
    return cpu().spsr;
}

void cpuSetSpsr(std::uint32_t value)
{
    cpu().spsr = value;
}

bool cpuIrqMasked()
{
    return (cpu().cpsr & kCpsrIrqMask) != 0;
}

void cpuSwiEnter()
{
    Cpu& c = cpu();
    c.poll();
    c.spsr = c.cpsr;
    c.setCpsr(c.cpsr | kCpsrIrqMask);
}

void cpuSwiReturn()
{
    Cpu& c = cpu();
    c.setCpsr(c.spsr);
    c.poll();
}

void cpuPoll()
{
    cpu().poll();
}

std::uint64_t chipTimeNs()
{
    const Cpu& c = cpu();
    if (c.external)
        return c.external->nowNs();
    return c.servingAt ? *c.servingAt : c.realNs();
}

void cpuAttachExternal(const ExternalCore* core)
{
    cpu().external = core;
}

bool cpuExternal()
{
    return cpu().external != nullptr;
}

} // namespace chip
