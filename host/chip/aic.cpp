// The advanced interrupt controller model.
#include "aic.h"

#include <vector>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "cpu.h"
#include "dbgu.h"
#include "pit.h"

namespace chip
{
namespace
{

constexpr int kSources = 32;
constexpr int kSysSource = 1;
constexpr std::uint32_t kPriorityMask = 0x7;
constexpr std::uint32_t kEdgeTriggered = 1u << 5; // SRCTYPE bit 5: edge for internal sources
constexpr std::uint32_t kCisrNirq = 1u << 1;

// Host handler addresses: outside the chip's flash and RAM, word aligned.
constexpr std::uint32_t kHandlerBase = 0x00F00000;

// Position in this list fixes a handler's address, so entries are only ever appended and addresses
// handed out stay good across resets.
std::vector<void (*)()>& handlers()
{
    static std::vector<void (*)()> all;
    return all;
}

class Aic final : public Peripheral, public HostRegDevice
{
  public:
    // Zeroed latches leave each source level-triggered at priority 0. lastLine starts false, so a
    // line already high at the first sample counts as a rising edge.
    void reset() override
    {
        for (int i = 0; i < kSources; ++i) {
            claim(host_AIC.AIC_SMR[i]);
            claim(host_AIC.AIC_SVR[i]);
            lastLine[i] = false;
        }
        for (HostReg* r : {&host_AIC.AIC_IVR, &host_AIC.AIC_FVR, &host_AIC.AIC_ISR, &host_AIC.AIC_IPR,
                           &host_AIC.AIC_IMR, &host_AIC.AIC_CISR, &host_AIC.AIC_IECR, &host_AIC.AIC_IDCR,
                           &host_AIC.AIC_ICCR, &host_AIC.AIC_ISCR, &host_AIC.AIC_EOICR, &host_AIC.AIC_SPU,
                           &host_AIC.AIC_DCR, &host_AIC.AIC_FFER, &host_AIC.AIC_FFDR, &host_AIC.AIC_FFSR})
            claim(*r);
        enabled = 0;
        edgePending = 0;
        current = 0;
        // Stack entries need no clearing, since nothing reads one at or above depth.
        depth = 0;
    }

    void claim(HostReg& r)
    {
        r.dev = this;
        r.latch = 0;
    }

    static Aic& aic();

    bool line(int source) const
    {
        // One level for two devices: it drops only when both the timer and the debug unit have let
        // go.
        if (source == kSysSource)
            return pitLine() || dbguLine();
        return false;
    }

    bool edge(int source) const { return (host_AIC.AIC_SMR[source].latch & kEdgeTriggered) != 0; }

    // Must run before pendingBits() or candidate(), which see the levels stored here and not the
    // live lines. Levels are stored in level mode too, so switching a source to edge mode while
    // its line is high makes no false edge.
    void sample()
    {
        for (int s = 0; s < kSources; ++s) {
            const bool now = line(s);
            if (edge(s) && now && !lastLine[s])
                edgePending |= 1u << s;
            lastLine[s] = now;
        }
    }

    std::uint32_t pendingBits() const
    {
        std::uint32_t bits = edgePending;
        for (int s = 0; s < kSources; ++s)
            if (!edge(s) && lastLine[s])
                bits |= 1u << s;
        return bits;
    }

    std::uint32_t priority(int s) const { return host_AIC.AIC_SMR[s].latch & kPriorityMask; }

    // Highest-priority pending, enabled IRQ source above the level being served, or -1.
    int candidate() const
    {
        const std::uint32_t ready = pendingBits() & enabled & ~1u; // source 0 is the FIQ
        int best = -1;
        // The strict comparison lets the lowest source number win among equal priorities.
        for (int s = 1; s < kSources; ++s)
            if ((ready & (1u << s)) && (best < 0 || priority(s) > priority(best)))
                best = s;
        // Only a strictly higher priority may nest: while priority 3 is served, another 3 waits
        // and a 4 gets through.
        if (best >= 0 && depth > 0 && priority(best) <= stack[depth - 1].priority)
            return -1;
        return best;
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        // Due interrupts are delivered first. Their delivery reads IVR through this same method;
        // the core's delivering flag makes that inner poll return at once.
        cpuPoll();
        sample();
        if (&r == &host_AIC.AIC_IVR) {
            // Reading IVR takes the interrupt, so it changes state. With no candidate it gives the
            // spurious vector and pushes nothing.
            const int s = candidate();
            if (s < 0)
                return host_AIC.AIC_SPU.latch;
            // The priority is copied, so a later write to the source's mode register can't change
            // the level being served.
            if (depth < kMaxDepth)
                stack[depth++] = {s, priority(s)};
            current = static_cast<std::uint32_t>(s);
            // An edge is used up by being taken. A level source stays pending until its device
            // drops the line, held back meanwhile by the priority check.
            if (edge(s))
                edgePending &= ~(1u << s);
            return host_AIC.AIC_SVR[s].latch;
        }
        // Unlike IVR, this read neither pushes a level nor clears the pending edge.
        if (&r == &host_AIC.AIC_FVR)
            return (pendingBits() & enabled & 1u) ? host_AIC.AIC_SVR[0].latch : host_AIC.AIC_SPU.latch;
        if (&r == &host_AIC.AIC_ISR)
            return current;
        if (&r == &host_AIC.AIC_IPR)
            return pendingBits();
        if (&r == &host_AIC.AIC_IMR)
            return enabled;
        if (&r == &host_AIC.AIC_CISR)
            return candidate() >= 0 ? kCisrNirq : 0;
        return r.latch;
    }

    void regWrite(HostReg& r, std::uint32_t value) override
    {
        // Interrupts due before this write are taken under the old settings.
        cpuPoll();
        if (&r == &host_AIC.AIC_IECR)
            enabled |= value;
        else if (&r == &host_AIC.AIC_IDCR)
            enabled &= ~value;
        else if (&r == &host_AIC.AIC_ICCR)
            edgePending &= ~value;
        else if (&r == &host_AIC.AIC_ISCR)
            edgePending |= value;
        else if (&r == &host_AIC.AIC_EOICR) {
            // The written value doesn't matter: any write ends the innermost interrupt, and with
            // nothing being served it does nothing.
            if (depth > 0)
                --depth;
            current = depth > 0 ? static_cast<std::uint32_t>(stack[depth - 1].source) : 0;
        } else if (&r == &host_AIC.AIC_IVR || &r == &host_AIC.AIC_FVR || &r == &host_AIC.AIC_ISR ||
                   &r == &host_AIC.AIC_IPR || &r == &host_AIC.AIC_IMR || &r == &host_AIC.AIC_CISR) {
            // read-only, or the protect-mode write-back of IVR: no effect
        } else
            r.latch = value;
        // Needed even after the poll, which returns early while the IRQ is masked and then leaves
        // the lines unsampled.
        sample();
    }

    struct Served {
        int source;
        std::uint32_t priority;
    };
    // Enough for the deepest nesting: priorities run from 0 to 7 and each level must exceed the
    // one below.
    static constexpr int kMaxDepth = 8;

    bool lastLine[kSources] = {};
    std::uint32_t enabled = 0;
    std::uint32_t edgePending = 0;
    std::uint32_t current = 0;
    Served stack[kMaxDepth] = {};
    int depth = 0;
};

Aic& Aic::aic()
{
    static Aic controller;
    return controller;
}

// Forces construction before main, which puts the model on the list that powerOn() resets.
[[maybe_unused]] Aic& registered = Aic::aic();

} // namespace

void aicSample()
{
    Aic::aic().sample();
}

bool aicIrqAsserted()
{
    Aic& a = Aic::aic();
    // A fresh sample, so a line that has just dropped no longer asserts. Asking takes nothing;
    // only the IVR read does.
    a.sample();
    return a.candidate() >= 0;
}

// A handler seen before gets its old address back. The third distinct one gets 0x00F00008.
std::uint32_t aicHandlerAddress(void (*handler)())
{
    auto& all = handlers();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == handler)
            return kHandlerBase + static_cast<std::uint32_t>(4 * i);
    all.push_back(handler);
    return kHandlerBase + static_cast<std::uint32_t>(4 * (all.size() - 1));
}

void (*aicHandlerAt(std::uint32_t address))()
{
    const auto& all = handlers();
    // The lower bound comes first because the unsigned subtraction would wrap. A vector register
    // still 0 from reset ends here as null.
    if (address < kHandlerBase || (address - kHandlerBase) % 4 != 0)
        return nullptr;
    const std::size_t i = (address - kHandlerBase) / 4;
    return i < all.size() ? all[i] : nullptr;
}

} // namespace chip
