// Power management controller model.
#include "pmc.h"

#include <vector>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "trace.h"

namespace chip
{
namespace
{

// Stores the clock settings the firmware writes and answers status reads from them at once, so a
// loop waiting for an oscillator or PLL that has been switched on ends at its first read. reset()
// claims the registers, regWrite updates the stored words, and status() derives the ready bits
// from them on each read. Other models ask pmcPeripheralClockOn() whether a peripheral has its
// clock; SPI0 does so on every register write.
constexpr std::uint32_t kMoscs = 1u << 0;    // SR: main oscillator stable
constexpr std::uint32_t kLock = 1u << 2;     // SR: PLL locked
constexpr std::uint32_t kMckrdy = 1u << 3;   // SR: master clock ready
constexpr std::uint32_t kMainrdy = 1u << 16; // MCFR: main clock frequency measured

class Pmc final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        AT91S_PMC& b = host_PMC;
        names_ = {
            {&b.PMC_SCER, "PMC_SCER"},       {&b.PMC_SCDR, "PMC_SCDR"},       {&b.PMC_SCSR, "PMC_SCSR"},
            {&b.PMC_PCER, "PMC_PCER"},       {&b.PMC_PCDR, "PMC_PCDR"},       {&b.PMC_PCSR, "PMC_PCSR"},
            {&b.PMC_MOR, "PMC_MOR"},         {&b.PMC_MCFR, "PMC_MCFR"},       {&b.PMC_PLLR, "PMC_PLLR"},
            {&b.PMC_MCKR, "PMC_MCKR"},       {&b.PMC_PCKR[0], "PMC_PCKR[0]"}, {&b.PMC_PCKR[1], "PMC_PCKR[1]"},
            {&b.PMC_PCKR[2], "PMC_PCKR[2]"}, {&b.PMC_PCKR[3], "PMC_PCKR[3]"}, {&b.PMC_IER, "PMC_IER"},
            {&b.PMC_IDR, "PMC_IDR"},         {&b.PMC_SR, "PMC_SR"},           {&b.PMC_IMR, "PMC_IMR"}};
        // Registers are told apart by address from here on; their own latches are no longer used,
        // so they need no clearing.
        for (const RegName& n : names_)
            n.reg->dev = this;
        scsr_ = 1; // the processor clock runs out of reset
        pcsr_ = 0;
        mor_ = pllr_ = mckr_ = imr_ = 0;
        for (std::uint32_t& p : pckr_)
            p = 0;
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        const AT91S_PMC& b = host_PMC;
        if (&r == &b.PMC_SCSR)
            return scsr_;
        if (&r == &b.PMC_PCSR)
            return pcsr_;
        if (&r == &b.PMC_MOR)
            return mor_;
        // The count is 18,432,000 * 16 / 32,768 = 9000, and it appears only while bit 0 of PMC_MOR
        // enables the oscillator.
        if (&r == &b.PMC_MCFR)
            return (mor_ & 1) ? kMainrdy | 9000 : 0; // 18.432 MHz crystal counted over 16 slow clocks
        if (&r == &b.PMC_PLLR)
            return pllr_;
        if (&r == &b.PMC_MCKR)
            return mckr_;
        for (int i = 0; i < 4; ++i)
            if (&r == &b.PMC_PCKR[i])
                return pckr_[i];
        if (&r == &b.PMC_IMR)
            return imr_;
        if (&r == &b.PMC_SR)
            return status();
        return 0; // write-only registers read as zero
    }

    void regWrite(HostReg& r, std::uint32_t v) override
    {
        AT91S_PMC& b = host_PMC;
        if (trace().enabled())
            trace().record("PMC", nameOf(names_, r), v);
        // One bits switch clocks on or off and zero bits leave them alone, while MOR, PLLR, MCKR
        // and PCKR take the whole value. Writing 0x13 to PMC_PCER sets only bit 4, because the
        // mask removes bits 0 and 1.
        if (&r == &b.PMC_SCER)
            scsr_ |= v;
        else if (&r == &b.PMC_SCDR)
            scsr_ &= ~v;
        else if (&r == &b.PMC_PCER)
            pcsr_ |= v & ~3u; // the system controller and FIQ clocks cannot be switched
        else if (&r == &b.PMC_PCDR)
            pcsr_ &= ~v;
        else if (&r == &b.PMC_MOR)
            mor_ = v;
        else if (&r == &b.PMC_PLLR)
            pllr_ = v;
        else if (&r == &b.PMC_MCKR)
            mckr_ = v;
        else if (&r == &b.PMC_IER)
            imr_ |= v;
        else if (&r == &b.PMC_IDR)
            imr_ &= ~v;
        else
            for (int i = 0; i < 4; ++i)
                if (&r == &b.PMC_PCKR[i])
                    pckr_[i] = v;
    }

    // The range test comes first because shifting a 32-bit word by 32 or more is undefined.
    // Identifiers 0 and 1 always report off, as PMC_PCER cannot set their bits.
    bool peripheralClockOn(unsigned id) const { return id < 32 && (pcsr_ >> id) & 1; }

  private:
    // The oscillator and the PLL settle at once in the model; the status follows their settings.
    std::uint32_t status() const
    {
        // Master clock ready is set whatever PMC_MCKR holds, so switching the clock source or
        // prescaler never appears busy.
        std::uint32_t sr = kMckrdy;
        if (mor_ & 1)
            sr |= kMoscs;
        // A zero multiplier field means the PLL is off. PMC_PLLR 0x00480000 gives 0x48 here and
        // reports lock, whether or not the main oscillator is enabled.
        if ((pllr_ >> 16) & 0x7FF)
            sr |= kLock;
        return sr;
    }

    std::vector<RegName> names_;
    std::uint32_t scsr_ = 1, pcsr_ = 0, mor_ = 0, pllr_ = 0, mckr_ = 0, imr_ = 0;
    std::uint32_t pckr_[4] = {};
};

Pmc g_pmc;

} // namespace

bool pmcPeripheralClockOn(unsigned id)
{
    return g_pmc.peripheralClockOn(id);
}

} // namespace chip
