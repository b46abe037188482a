// The periodic interval timer model.
#include "pit.h"

#include "AT91SAM7X256.h"
#include "aic.h"
#include "chip.h"
#include "cpu.h"

namespace chip
{
namespace
{

// Derives the timer's whole state from chip time instead of counting ticks: periods() turns the
// time since startNs into finished periods, and the flag, the count and the interrupt level follow
// from how many of them are not yet acknowledged. Reading PITC_PIVR acknowledges them; writing
// PITC_PIMR starts, stops or restarts the count. Both call aicSample() before and after the
// change, so that the interrupt line is sampled in each state.
constexpr std::uint32_t kPiv = 0x000FFFFF;
constexpr std::uint32_t kPitEn = 1u << 24;
constexpr std::uint32_t kPitIen = 1u << 25;
constexpr std::uint32_t kPits = 1u << 0;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

using u128 = unsigned __int128;

class Pit final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        mode = kPiv; // period at its maximum, timer and interrupt off
        running = false;
        startNs = 0;
        periodsBeforeStart = 0;
        acknowledged = 0;
        for (HostReg* r :
             {&host_PITC.PITC_PIMR, &host_PITC.PITC_PISR, &host_PITC.PITC_PIVR, &host_PITC.PITC_PIIR}) {
            r->dev = this;
            r->latch = 0;
        }
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        cpuPoll();
        const std::uint64_t now = chipTimeNs();
        if (&r == &host_PITC.PITC_PIMR)
            return mode;
        if (&r == &host_PITC.PITC_PISR)
            return pending(now) ? kPits : 0;
        if (&r == &host_PITC.PITC_PIIR)
            return image(now);
        if (&r == &host_PITC.PITC_PIVR) {
            const std::uint32_t value = image(now);
            aicSample(); // the request seen before it is cleared
            // Uses the same `now` as the value returned, so a period ending in between is not
            // acknowledged unreported.
            acknowledged = periods(now);
            aicSample();
            return value;
        }
        return r.latch;
    }

    void regWrite(HostReg& r, std::uint32_t value) override
    {
        cpuPoll();
        if (&r != &host_PITC.PITC_PIMR)
            return; // the other registers are read-only
        const std::uint64_t now = chipTimeNs();
        aicSample();
        const bool enable = (value & kPitEn) != 0;
        // Finished periods must be banked before `mode` changes, because periods() divides by the
        // old length; stopping after 3.5 periods banks 3 and drops the half. A write that changes
        // only the interrupt enable skips this and keeps the phase.
        if (running && (!enable || (value & kPiv) != (mode & kPiv))) {
            periodsBeforeStart = periods(now);
            running = false;
        }
        mode = value & (kPiv | kPitEn | kPitIen);
        if (enable && !running) {
            running = true;
            startNs = now;
        }
        aicSample();
    }

    // Chip-time length of one period as a fraction: ns = (piv + 1) * 16 * 1e9 / MCK.
    u128 periodNumerator() const { return u128((mode & kPiv) + 1) * 16 * kNsPerSecond; }

    std::uint64_t periods(std::uint64_t now) const
    {
        if (!running || now < startNs)
            return periodsBeforeStart;
        // The product needs 128 bits: at a 48 MHz clock, for example, 64 bits would overflow after
        // about 384 seconds.
        return periodsBeforeStart +
               static_cast<std::uint64_t>(u128(now - startNs) * kMasterClockHz / periodNumerator());
    }

    std::uint64_t elapsed(std::uint64_t now) const
    {
        const std::uint64_t p = periods(now);
        return p > acknowledged ? p - acknowledged : 0;
    }

    bool pending(std::uint64_t now) const { return elapsed(now) > 0; }

    // PIVR/PIIR: count of elapsed periods in bits 31-20, current counter value in bits 19-0.
    std::uint32_t image(std::uint64_t now) const
    {
        std::uint64_t count = elapsed(now);
        // Saturates so that the count fits its 12 bits; a PIVR read still acknowledges all
        // periods, including those beyond 4095.
        if (count > 0xFFF)
            count = 0xFFF;
        std::uint32_t current = 0;
        if (running && now >= startNs) {
            const u128 ticks = u128(now - startNs) * kMasterClockHz / (16 * kNsPerSecond);
            // With PIV 9 and 25 ticks since the start, the counter shows 5 and two periods have
            // ended, so the image is 0x00200005 if none was acknowledged.
            current = static_cast<std::uint32_t>(ticks % ((mode & kPiv) + 1));
        }
        return static_cast<std::uint32_t>(count << 20) | current;
    }

    std::optional<std::uint64_t> nextEnd(std::uint64_t after) const
    {
        if (!running)
            return std::nullopt;
        // k counts from startNs, so banked periods are taken out; adding 1 makes the result
        // strictly later than `after`.
        const std::uint64_t k = (after < startNs ? 0 : periods(after) - periodsBeforeStart) + 1;
        const u128 num = u128(k) * periodNumerator();
        // Rounding down could name a moment when periods() has not yet advanced: a 333.33 ns
        // period ends at 334, not 333.
        const u128 ns = (num + kMasterClockHz - 1) / kMasterClockHz; // first moment the count is k
        return startNs + static_cast<std::uint64_t>(ns);
    }

    std::uint32_t mode = kPiv;
    bool running = false;
    std::uint64_t startNs = 0;
    std::uint64_t periodsBeforeStart = 0;
    std::uint64_t acknowledged = 0;
};

Pit& pit()
{
    static Pit timer;
    return timer;
}

// Initialising this reference constructs the timer even if no query has called pit() yet.
[[maybe_unused]] Pit& registered = pit();

} // namespace

bool pitLine()
{
    const Pit& p = pit();
    return (p.mode & kPitIen) && p.pending(chipTimeNs());
}

std::optional<std::uint64_t> pitNextPeriodEnd(std::uint64_t afterNs)
{
    return pit().nextEnd(afterNs);
}

} // namespace chip
