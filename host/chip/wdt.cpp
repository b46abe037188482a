// The watchdog timer model: a 12-bit counter at slow clock / 128, running out of reset.
#include "wdt.h"

#include <vector>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "cpu.h"
#include "trace.h"

namespace chip
{
namespace
{

// Bit 15 (kWddis) is clear here, so the watchdog runs from reset.
constexpr std::uint32_t kResetMode = 0x3FFF2FFF; // WDV and WDD at maximum, reset on underflow
constexpr std::uint32_t kWddis = 1u << 15;
constexpr std::uint32_t kWdv = 0xFFF;
constexpr std::uint32_t kKey = 0xA5000000, kKeyMask = 0xFF000000;
constexpr std::uint32_t kWdrstt = 1u << 0;
// Exactly 3,906,250 ns, so deadlines carry no rounding error; the full count of 4095 ticks lasts
// about 16 s.
constexpr std::uint64_t kTickNs = 128ull * 1'000'000'000ull / 32768; // slow clock / 128

class Wdt final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        AT91S_WDTC& b = host_WDTC;
        names_ = {{&b.WDTC_WDCR, "WDTC_WDCR"}, {&b.WDTC_WDMR, "WDTC_WDMR"}, {&b.WDTC_WDSR, "WDTC_WDSR"}};
        for (const RegName& n : names_) {
            n.reg->dev = this;
            n.reg->latch = 0;
        }
        mode_ = kResetMode;
        written_ = false;
        ignored_ = 0;
        restartNs_ = 0;
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        if (&r == &host_WDTC.WDTC_WDMR)
            return mode_;
        return 0; // WDCR is write-only; WDSR: no underflow, no error
    }

    // A restart through WDTC_WDCR needs 0xA5 in the top byte and bit 0 set: 0xA5000001 restarts
    // the count, while 0x00000001 is traced but changes nothing.
    void regWrite(HostReg& r, std::uint32_t v) override
    {
        // Recorded before the write-once test, so ignored mode writes appear in the trace as well.
        if (trace().enabled())
            trace().record("WDTC", nameOf(names_, r), v);
        if (&r == &host_WDTC.WDTC_WDMR) {
            // A repeated mode write is only counted; it neither changes the mode nor restarts the
            // count.
            if (written_) {
                ++ignored_;
                return;
            }
            written_ = true;
            mode_ = v;
            // The new WDV counts from the moment of this write, not from reset.
            restartNs_ = chipTimeNs();
        } else if (&r == &host_WDTC.WDTC_WDCR && (v & kKeyMask) == kKey && (v & kWdrstt))
            restartNs_ = chipTimeNs();
    }

    std::optional<std::uint64_t> underflow() const
    {
        if (mode_ & kWddis)
            return std::nullopt;
        // With WDV = 256 the deadline is 256 * 3,906,250 ns, exactly 1 s after the last restart.
        // It is worked out on request, so it can already lie in the past.
        return restartNs_ + std::uint64_t(mode_ & kWdv) * kTickNs; // counts WDV down to 0
    }

    std::vector<RegName> names_;
    std::uint32_t mode_ = kResetMode;
    bool written_ = false;
    unsigned ignored_ = 0;
    std::uint64_t restartNs_ = 0;
};

Wdt g_wdt;

} // namespace

std::uint32_t wdtMode()
{
    return g_wdt.mode_;
}

unsigned wdtIgnoredModeWrites()
{
    return g_wdt.ignored_;
}

std::optional<std::uint64_t> wdtUnderflowNs()
{
    return g_wdt.underflow();
}

} // namespace chip
