// SPI0 controller model.
#include "spi0.h"

#include <algorithm>
#include <vector>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "cpu.h"
#include "pioa.h"
#include "pmc.h"
#include "trace.h"

namespace chip
{
namespace
{

// SPI_CR
constexpr std::uint32_t kSpien = 1u << 0;
constexpr std::uint32_t kSpidis = 1u << 1;
constexpr std::uint32_t kSwrst = 1u << 7;
// SPI_MR
constexpr std::uint32_t kMstr = 1u << 0;
constexpr std::uint32_t kPs = 1u << 1;
constexpr std::uint32_t kPcsdec = 1u << 2;
constexpr std::uint32_t kLlb = 1u << 7;
// SPI_SR
constexpr std::uint32_t kRdrf = 1u << 0;
constexpr std::uint32_t kTdre = 1u << 1;
constexpr std::uint32_t kModf = 1u << 2;
constexpr std::uint32_t kOvres = 1u << 3;
constexpr std::uint32_t kPdcIdle = 0xF0u; // ENDRX, ENDTX, RXBUFF, TXBUFE: no DMA under way
constexpr std::uint32_t kTxempty = 1u << 9;
constexpr std::uint32_t kSpiens = 1u << 16;

class Spi0 final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        AT91S_SPI& b = host_SPI0;
        names_ = {
            {&b.SPI_CR, "SPI_CR"},         {&b.SPI_MR, "SPI_MR"},         {&b.SPI_RDR, "SPI_RDR"},
            {&b.SPI_TDR, "SPI_TDR"},       {&b.SPI_SR, "SPI_SR"},         {&b.SPI_IER, "SPI_IER"},
            {&b.SPI_IDR, "SPI_IDR"},       {&b.SPI_IMR, "SPI_IMR"},       {&b.SPI_CSR[0], "SPI_CSR[0]"},
            {&b.SPI_CSR[1], "SPI_CSR[1]"}, {&b.SPI_CSR[2], "SPI_CSR[2]"}, {&b.SPI_CSR[3], "SPI_CSR[3]"}};
        for (const RegName& n : names_)
            n.reg->dev = this;
        controllerReset();
        faults_.clear();
        transfers_ = 0;
        lastHz_ = 0;
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        const AT91S_SPI& b = host_SPI0;
        if (&r == &b.SPI_SR) {
            const std::uint32_t v = status();
            sr_ &= ~(kModf | kOvres); // error flags clear on read
            return v;
        }
        if (&r == &b.SPI_RDR) {
            sr_ &= ~kRdrf;
            return rdr_;
        }
        if (&r == &b.SPI_MR)
            return mr_;
        if (&r == &b.SPI_IMR)
            return imr_;
        for (int i = 0; i < 4; ++i)
            if (&r == &b.SPI_CSR[i])
                return csr_[i];
        return 0; // SPI_CR, SPI_TDR, SPI_IER, SPI_IDR are write-only
    }

    void regWrite(HostReg& r, std::uint32_t v) override
    {
        AT91S_SPI& b = host_SPI0;
        if (trace().enabled())
            trace().record("SPI0", nameOf(names_, r), v);
        if (!pmcPeripheralClockOn(AT91C_ID_SPI0))
            fault("SPI0 register written with its peripheral clock off (PMC_PCER bit 4)");
        if (&r == &b.SPI_CR)
            control(v);
        else if (&r == &b.SPI_MR)
            mr_ = v;
        else if (&r == &b.SPI_TDR)
            transmit(v);
        else if (&r == &b.SPI_IER)
            imr_ |= v;
        else if (&r == &b.SPI_IDR)
            imr_ &= ~v;
        else
            for (int i = 0; i < 4; ++i)
                if (&r == &b.SPI_CSR[i])
                    csr_[i] = v;
    }

    void attach(SpiDevice* d) { device_ = d; }
    const std::vector<std::string>& faults() const { return faults_; }
    std::uint64_t transfers() const { return transfers_; }
    std::uint32_t lastHz() const { return lastHz_; }

  private:
    void controllerReset()
    {
        enabled_ = false;
        mr_ = imr_ = 0;
        rdr_ = 0;
        sr_ = 0;
        for (std::uint32_t& c : csr_)
            c = 0;
        busyUntilNs_ = 0;
    }

    void control(std::uint32_t v)
    {
        if (v & kSwrst) {
            controllerReset(); // the reset leaves the controller disabled, whatever else is written
            return;
        }
        if (v & kSpidis)
            enabled_ = false; // disable wins over enable
        else if (v & kSpien)
            enabled_ = true;
    }

    std::uint32_t status() const
    {
        std::uint32_t v = sr_ | kPdcIdle;
        if (enabled_)
            v |= kTdre | kTxempty | kSpiens;
        // On the host a transfer completes at once; under a core that keeps chip time the byte
        // occupies the wire for its eight serial-clock periods.
        if (cpuExternal() && chipTimeNs() < busyUntilNs_)
            v &= ~(kTdre | kTxempty | kRdrf);
        return v;
    }

    void fault(const std::string& what)
    {
        if (std::find(faults_.begin(), faults_.end(), what) == faults_.end())
            faults_.push_back(what);
    }

    // Chip-select register that governs a transfer with this PCS code; -1 when none.
    int csrIndex(std::uint32_t pcs) const
    {
        if (mr_ & kPcsdec)
            return static_cast<int>(pcs >> 2); // each CSR serves four decoded peripherals
        for (int i = 0; i < 4; ++i)
            if (!((pcs >> i) & 1))
                return i;
        return -1;
    }

    // Chip select of the card during a transfer: PA12 as a plain output follows its latch; as
    // peripheral A it is NPCS0, low while the controller addresses it.
    bool cardSelected(bool npcs0Low) const
    {
        switch (pioaPinMode(kPinNpcs0)) {
        case PinMode::PioOutput:
            return !pioaOutputLatch(kPinNpcs0);
        case PinMode::PeripheralA:
            return npcs0Low;
        default:
            return false; // an input or another function: the card's pull-up keeps it high
        }
    }

    void transmit(std::uint32_t v)
    {
        if (!enabled_) {
            fault("SPI_TDR written while the controller is disabled");
            return;
        }
        if (!(mr_ & kMstr)) {
            fault("SPI_TDR written in slave mode: the controller drives no clock");
            return;
        }
        const std::uint32_t pcs = ((mr_ & kPs) ? v >> 16 : mr_ >> 16) & 0xF;
        const int idx = csrIndex(pcs);
        const std::uint32_t csr = idx >= 0 ? csr_[idx] : 0;
        const std::uint8_t mosi = static_cast<std::uint8_t>(v);
        std::uint8_t miso = 0xFF; // nothing drives MISO: the line idles high

        if (idx < 0)
            fault("transfer with no chip select (PCS 1111)");
        const std::uint32_t scbr = (csr >> 8) & 0xFF;
        const bool cpol = csr & 1, ncpha = (csr >> 1) & 1;
        if ((csr >> 4) & 0xF)
            fault("transfer of more than 8 bits (SPI_CSR BITS not 0)");
        if (cpol == ncpha)
            fault("SPI mode 1 or 2 programmed (SPI_CSR CPOL/NCPHA): the card samples on the wrong edge");

        if (scbr == 0) {
            fault("transfer with serial clock divisor 0 (SPI_CSR SCBR): no clock");
        } else if (mr_ & kLlb) {
            miso = mosi; // local loopback: the bus is not clocked
        } else {
            if (cpuExternal()) { // only a core that keeps chip time sees the byte on the wire
                const std::uint64_t wireCycles = 8ull * scbr;
                busyUntilNs_ =
                    chipTimeNs() + (wireCycles * 1'000'000'000ull + kMasterClockHz - 1) / kMasterClockHz;
            }
            const std::uint32_t hz = kMasterClockHz / scbr;
            lastHz_ = hz;
            const bool wired = pioaPinMode(kPinMiso) == PinMode::PeripheralA &&
                               pioaPinMode(kPinMosi) == PinMode::PeripheralA &&
                               pioaPinMode(kPinSpck) == PinMode::PeripheralA;
            if (wired && device_) {
                miso = device_->transfer(mosi, cardSelected((pcs & 1) == 0), hz);
                ++transfers_;
            }
        }
        if (sr_ & kRdrf)
            sr_ |= kOvres; // the previous byte was never read
        sr_ |= kRdrf;
        rdr_ = miso | ((mr_ & kPs) ? pcs << 16 : 0);
    }

    std::vector<RegName> names_;
    SpiDevice* device_ = nullptr;
    bool enabled_ = false;
    std::uint32_t mr_ = 0, imr_ = 0, rdr_ = 0, sr_ = 0;
    std::uint32_t csr_[4] = {};
    std::uint64_t busyUntilNs_ = 0; // chip time the byte on the wire is through
    std::vector<std::string> faults_;
    std::uint64_t transfers_ = 0;
    std::uint32_t lastHz_ = 0;
};

Spi0 g_spi0;

} // namespace

void spi0Attach(SpiDevice* device)
{
    g_spi0.attach(device);
}

const std::vector<std::string>& spi0Faults()
{
    return g_spi0.faults();
}

std::uint64_t spi0Transfers()
{
    return g_spi0.transfers();
}

std::uint32_t spi0LastClockHz()
{
    return g_spi0.lastHz();
}

} // namespace chip
