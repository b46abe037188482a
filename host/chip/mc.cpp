// The memory controller model.
#include "mc.h"

#include <utility>
#include <vector>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "trace.h"

namespace chip
{
namespace
{

constexpr std::uint32_t kRcb = 1u << 0;  // MC_RCR: remap command
constexpr std::uint32_t kFrdy = 1u << 0; // MC_FSR: flash ready

class Mc final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        AT91S_MC& b = host_MC;
        names_ = {{&b.MC_RCR, "MC_RCR"}, {&b.MC_ASR, "MC_ASR"}, {&b.MC_AASR, "MC_AASR"},
                  {&b.MC_FMR, "MC_FMR"}, {&b.MC_FCR, "MC_FCR"}, {&b.MC_FSR, "MC_FSR"}};
        for (const RegName& n : names_) {
            n.reg->dev = this;
            n.reg->latch = 0;
        }
        ramAtZero_ = false; // a reset shows flash at address 0
        fmr_ = 0;
        if (listener_)
            listener_(false);
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        const AT91S_MC& b = host_MC;
        if (&r == &b.MC_FMR)
            return fmr_;
        if (&r == &b.MC_FSR)
            return kFrdy; // no flash command is ever under way
        return 0;         // MC_RCR and MC_FCR are write-only; no abort was recorded
    }

    void regWrite(HostReg& r, std::uint32_t v) override
    {
        AT91S_MC& b = host_MC;
        if (trace().enabled())
            trace().record("MC", nameOf(names_, r), v);
        if (&r == &b.MC_RCR && (v & kRcb)) {
            ramAtZero_ = !ramAtZero_; // each command toggles the mapping
            if (listener_)
                listener_(ramAtZero_);
        } else if (&r == &b.MC_FMR)
            fmr_ = v;
    }

    std::vector<RegName> names_;
    bool ramAtZero_ = false;
    std::uint32_t fmr_ = 0;
    std::function<void(bool)> listener_;
};

Mc g_mc;

} // namespace

bool mcRamAtZero()
{
    return g_mc.ramAtZero_;
}

std::uint32_t mcFlashMode()
{
    return g_mc.fmr_;
}

void mcOnRemap(std::function<void(bool ramAtZero)> listener)
{
    g_mc.listener_ = std::move(listener);
}

} // namespace chip
