// Parallel I/O controller A model.
#include "pioa.h"

#include <vector>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "trace.h"

namespace chip
{
namespace
{

// Keeps one word per line property, one bit per line, and works out pin modes and levels from
// those words on demand. Once reset() has claimed the registers, a write to an enable or disable
// register sets or clears bits in the matching word, and the status register returns that word.
// The query functions at the end read the same words, so other models see a change right after the
// write that made it.
class Pioa final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        AT91S_PIO& b = host_PIOA;
        names_ = {{&b.PIO_PER, "PIO_PER"},     {&b.PIO_PDR, "PIO_PDR"},     {&b.PIO_PSR, "PIO_PSR"},
                  {&b.PIO_OER, "PIO_OER"},     {&b.PIO_ODR, "PIO_ODR"},     {&b.PIO_OSR, "PIO_OSR"},
                  {&b.PIO_IFER, "PIO_IFER"},   {&b.PIO_IFDR, "PIO_IFDR"},   {&b.PIO_IFSR, "PIO_IFSR"},
                  {&b.PIO_SODR, "PIO_SODR"},   {&b.PIO_CODR, "PIO_CODR"},   {&b.PIO_ODSR, "PIO_ODSR"},
                  {&b.PIO_PDSR, "PIO_PDSR"},   {&b.PIO_IER, "PIO_IER"},     {&b.PIO_IDR, "PIO_IDR"},
                  {&b.PIO_IMR, "PIO_IMR"},     {&b.PIO_ISR, "PIO_ISR"},     {&b.PIO_MDER, "PIO_MDER"},
                  {&b.PIO_MDDR, "PIO_MDDR"},   {&b.PIO_MDSR, "PIO_MDSR"},   {&b.PIO_PPUDR, "PIO_PPUDR"},
                  {&b.PIO_PPUER, "PIO_PPUER"}, {&b.PIO_PPUSR, "PIO_PPUSR"}, {&b.PIO_ASR, "PIO_ASR"},
                  {&b.PIO_BSR, "PIO_BSR"},     {&b.PIO_ABSR, "PIO_ABSR"},   {&b.PIO_OWER, "PIO_OWER"},
                  {&b.PIO_OWDR, "PIO_OWDR"},   {&b.PIO_OWSR, "PIO_OWSR"}};
        // A register missing from the table would keep a null `dev` and act as a plain latch,
        // bypassing regRead and regWrite.
        for (const RegName& n : names_)
            n.reg->dev = this;
        // Out of reset every line is a plain input with its pull-up on.
        psr_ = 0xFFFFFFFF;
        // ppudis_ stores disables, so zero means every pull-up is on; absr_ at zero selects
        // peripheral A for a line later released by PIO_PDR.
        osr_ = ifsr_ = odsr_ = imr_ = mdsr_ = ppudis_ = absr_ = owsr_ = 0;
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        const AT91S_PIO& b = host_PIOA;
        if (&r == &b.PIO_PSR)
            return psr_;
        if (&r == &b.PIO_OSR)
            return osr_;
        if (&r == &b.PIO_IFSR)
            return ifsr_;
        if (&r == &b.PIO_ODSR)
            return odsr_;
        // Computed on each read, unlike PIO_ODSR, which returns the latch even for a line whose
        // driver is off.
        if (&r == &b.PIO_PDSR)
            return pinLevels();
        if (&r == &b.PIO_IMR)
            return imr_;
        if (&r == &b.PIO_ISR)
            return 0; // no input ever changes in the model
        if (&r == &b.PIO_MDSR)
            return mdsr_;
        if (&r == &b.PIO_PPUSR)
            return ppudis_;
        if (&r == &b.PIO_ABSR)
            return absr_;
        if (&r == &b.PIO_OWSR)
            return owsr_;
        return 0; // write-only registers read as zero
    }

    void regWrite(HostReg& r, std::uint32_t v) override
    {
        AT91S_PIO& b = host_PIOA;
        if (trace().enabled())
            trace().record("PIOA", nameOf(names_, r), v);
        // In the set and clear registers only the one bits of v act, so other lines keep their
        // state. PIO_ODSR differs: with odsr_ 0xF0, owsr_ 0x3C and v 0x0F, the lines outside the
        // mask keep 0xC0 and those inside take 0x0C, giving 0xCC.
        if (&r == &b.PIO_PER)
            psr_ |= v;
        else if (&r == &b.PIO_PDR)
            psr_ &= ~v;
        else if (&r == &b.PIO_OER)
            osr_ |= v;
        else if (&r == &b.PIO_ODR)
            osr_ &= ~v;
        else if (&r == &b.PIO_IFER)
            ifsr_ |= v;
        else if (&r == &b.PIO_IFDR)
            ifsr_ &= ~v;
        else if (&r == &b.PIO_SODR)
            odsr_ |= v;
        else if (&r == &b.PIO_CODR)
            odsr_ &= ~v;
        else if (&r == &b.PIO_ODSR)
            odsr_ = (odsr_ & ~owsr_) | (v & owsr_); // only lines enabled in OWSR take the value
        else if (&r == &b.PIO_IER)
            imr_ |= v;
        else if (&r == &b.PIO_IDR)
            imr_ &= ~v;
        else if (&r == &b.PIO_MDER)
            mdsr_ |= v;
        else if (&r == &b.PIO_MDDR)
            mdsr_ &= ~v;
        else if (&r == &b.PIO_PPUDR)
            ppudis_ |= v;
        else if (&r == &b.PIO_PPUER)
            ppudis_ &= ~v;
        else if (&r == &b.PIO_ASR)
            absr_ &= ~v;
        else if (&r == &b.PIO_BSR)
            absr_ |= v;
        else if (&r == &b.PIO_OWER)
            owsr_ |= v;
        else if (&r == &b.PIO_OWDR)
            owsr_ &= ~v;
    }

    PinMode mode(unsigned pin) const
    {
        const std::uint32_t m = 1u << pin;
        // psr_ decides first: absr_ matters only while the line's bit is clear, osr_ only while it
        // is set.
        if (psr_ & m)
            return (osr_ & m) ? PinMode::PioOutput : PinMode::PioInput;
        return (absr_ & m) ? PinMode::PeripheralB : PinMode::PeripheralA;
    }

    bool latch(unsigned pin) const { return (odsr_ >> pin) & 1; }
    bool pullUp(unsigned pin) const { return !((ppudis_ >> pin) & 1); }

  private:
    // Plain outputs show their latch (an open-drain high is left to the pull-up); every other
    // line shows its pull-up, as nothing outside drives it in the model.
    std::uint32_t pinLevels() const
    {
        const std::uint32_t driven = psr_ & osr_;
        const std::uint32_t pulledUp = ~ppudis_;
        // An open-drain line with its latch high and its pull-up off drops out here and reads 0,
        // since neither the driver nor a resistor raises it.
        const std::uint32_t drivenHigh = driven & odsr_ & (~mdsr_ | pulledUp);
        return (pulledUp & ~driven) | drivenHigh;
    }

    std::vector<RegName> names_;
    std::uint32_t psr_ = 0xFFFFFFFF, osr_ = 0, ifsr_ = 0, odsr_ = 0, imr_ = 0, mdsr_ = 0, ppudis_ = 0,
                  absr_ = 0, owsr_ = 0;
};

Pioa g_pioa;

} // namespace

PinMode pioaPinMode(unsigned pin)
{
    return g_pioa.mode(pin & 31);
}

bool pioaOutputLatch(unsigned pin)
{
    return g_pioa.latch(pin & 31);
}

bool pioaPullUp(unsigned pin)
{
    return g_pioa.pullUp(pin & 31);
}

} // namespace chip
