// The debug unit model.
#include "dbgu.h"

#include <algorithm>
#include <cstdio>

#include "AT91SAM7X256.h"
#include "chip.h"
#include "cpu.h"
#include "pioa.h"
#include "tovi_config.h"

namespace chip
{
namespace
{

// DBGU_CR
constexpr std::uint32_t kRstRx = 1u << 2, kRstTx = 1u << 3, kRxEn = 1u << 4, kRxDis = 1u << 5,
                        kTxEn = 1u << 6, kTxDis = 1u << 7, kRstSta = 1u << 8;
// DBGU_CSR
constexpr std::uint32_t kRxRdy = 1u << 0, kTxRdy = 1u << 1, kEndRx = 1u << 3, kEndTx = 1u << 4,
                        kOvre = 1u << 5, kFrame = 1u << 6, kTxEmpty = 1u << 9, kTxBufE = 1u << 11,
                        kRxBuff = 1u << 12;
// DBGU_PTCR / DBGU_PTSR
constexpr std::uint32_t kRxTEn = 1u << 0, kRxTDis = 1u << 1, kTxTEn = 1u << 8, kTxTDis = 1u << 9;
// DBGU_MR
constexpr std::uint32_t kParShift = 9, kParMask = 7, kParNone = 4, kChModeShift = 14, kChModeMask = 3;
// PIOA lines of the DBGU's receive and transmit data.
constexpr unsigned kDrxd = 27, kDtxd = 28;

constexpr std::uint32_t kChipId = 0x275B0940;              // AT91SAM7X256
constexpr std::uint32_t kTerminalBaud = TOVI_CONSOLE_BAUD; // set as the firmware's console is
// The reads must find no character and no transmission under way, with no other DBGU register
// touched between them. The ninth such read is the first to report waiting.
constexpr int kWaitingAfter = 8; // status reads in a row that mean "waiting for a key"

class Dbgu final : public Peripheral, public HostRegDevice
{
  public:
    void reset() override
    {
        AT91S_DBGU& d = host_DBGU;
        for (HostReg* r : {&d.DBGU_CR,   &d.DBGU_MR,   &d.DBGU_IER,  &d.DBGU_IDR,  &d.DBGU_IMR,  &d.DBGU_CSR,
                           &d.DBGU_RHR,  &d.DBGU_THR,  &d.DBGU_BRGR, &d.DBGU_CIDR, &d.DBGU_EXID, &d.DBGU_FNTR,
                           &d.DBGU_RPR,  &d.DBGU_RCR,  &d.DBGU_TPR,  &d.DBGU_TCR,  &d.DBGU_RNPR, &d.DBGU_RNCR,
                           &d.DBGU_TNPR, &d.DBGU_TNCR, &d.DBGU_PTCR, &d.DBGU_PTSR}) {
            r->dev = this;
            r->latch = 0;
        }
        rxOn = txOn = false;
        overrun = framing = false;
        held.reset();
        onLine.reset();
        lineFreeNs = nextAskNs = 0;
        lineIdle = true;
        lastRx = 0;
        imr = 0;
        ptsr = 0;
        idleReads = 0;
        shifterFreeNs = 0;
        faults.clear();
    }

    // Each distinct text is kept once, so a loop repeating one mistake doesn't grow the list.
    // Texts with different numbers in them count as different.
    void fault(const std::string& why)
    {
        if (std::find(faults.begin(), faults.end(), why) == faults.end())
            faults.push_back(why);
    }

    std::uint32_t status() const
    {
        const AT91S_DBGU& d = host_DBGU;
        std::uint32_t s = 0;
        if (rxOn && held)
            s |= kRxRdy;
        if (txOn) {
            const std::uint64_t now = txNow();
            if (txReady(now))
                s |= kTxRdy;
            if (shifterFreeNs <= now)
                s |= kTxEmpty;
        }
        if (overrun)
            s |= kOvre;
        if (framing)
            s |= kFrame;
        if (d.DBGU_RCR.latch == 0)
            s |= kEndRx;
        if (d.DBGU_TCR.latch == 0)
            s |= kEndTx;
        if (d.DBGU_TCR.latch == 0 && d.DBGU_TNCR.latch == 0)
            s |= kTxBufE;
        if (d.DBGU_RCR.latch == 0 && d.DBGU_RNCR.latch == 0)
            s |= kRxBuff;
        return s;
    }

    // Under a core that keeps chip time a character takes its ten bit times on the line: the
    // holding register frees once the shifter has taken it, the transmitter is empty once the
    // shifter is through. Without one, characters leave at once.
    std::uint64_t txNow() const { return cpuExternal() ? chipTimeNs() : shifterFreeNs; }

    // At most one character time left means only the shifter is occupied. With two characters
    // written at time 0 and a character time of C, the holding register frees at C and the shifter
    // at 2C.
    bool txReady(std::uint64_t now) const { return shifterFreeNs <= now + characterNs(); }

    // Time of one character of ten bits at the programmed divisor (1 ns when it is off).
    std::uint64_t characterNs() const
    {
        const std::uint64_t cd = host_DBGU.DBGU_BRGR.latch & 0xFFFF;
        // Divisor 26 gives 4160 clocks, or 86,805 ns after truncation. The widest divisor, 65535,
        // keeps the product near 1.05e16, well within 64 bits.
        return cd ? 10 * 16 * cd * 1'000'000'000ull / kMasterClockHz : 1;
    }

    // Why a character would not arrive at the terminal as sent, or empty.
    std::string lineProblem() const
    {
        // Checks run in order and only the first problem is told. The zero divisor must come
        // first, as the baud rate divides by it.
        const AT91S_DBGU& d = host_DBGU;
        const std::uint32_t cd = d.DBGU_BRGR.latch & 0xFFFF;
        char why[96];
        if (cd == 0)
            return "baud-rate generator off (DBGU_BRGR = 0)";
        const double baud = double(kMasterClockHz) / (16.0 * cd);
        // Two percent either way is accepted. For a terminal at 115200, divisor 26 matches
        // exactly, while 27 gives about 110,933 and is refused.
        if (baud < kTerminalBaud * 0.98 || baud > kTerminalBaud * 1.02) {
            std::snprintf(why, sizeof why, "line at %.0f baud, terminal at %u (DBGU_BRGR = %u)", baud,
                          kTerminalBaud, cd);
            return why;
        }
        const std::uint32_t mr = d.DBGU_MR.latch;
        // The field must hold 4, so the mode register's reset value of 0 is refused, while 0x800
        // passes both this check and the channel mode check.
        if (((mr >> kParShift) & kParMask) != kParNone) {
            std::snprintf(why, sizeof why, "parity on, terminal wants none (DBGU_MR = 0x%X)", mr);
            return why;
        }
        if (((mr >> kChModeShift) & kChModeMask) != 0) {
            std::snprintf(why, sizeof why, "channel not in normal mode (DBGU_MR = 0x%X)", mr);
            return why;
        }
        // DRXD and DTXD are the peripheral A functions of PA27 and PA28.
        for (unsigned pin : {kDrxd, kDtxd})
            if (pioaPinMode(pin) != PinMode::PeripheralA)
                return "PA27/PA28 not given to the DBGU (peripheral A)";
        return {};
    }

    // The receiver as the line has fed it up to now. A character takes ten bit times on the line
    // and lands in DBGU_RHR when its stop bit is through; one that lands while the last is
    // unread replaces it and sets OVRE. While the receiver is on, the terminal is asked for its
    // next character whenever the line is free, whether or not the firmware reads; a terminal
    // that keeps its keys until the firmware waits for one (`waiting`) delivers only then.
    // `waiting` may block the terminal briefly, and makes one whose input has ended throw
    // TerminalClosed.
    void receive(bool waiting)
    {
        const std::uint64_t now = chipTimeNs();
        for (;;) {
            if (onLine) {
                if (onLineDoneNs > now)
                    return;
                land(*onLine);
                onLine.reset();
                lineFreeNs = onLineDoneNs;
            }
            if (!terminal || !rxOn || (!waiting && now < nextAskNs))
                return;
            const std::optional<std::uint8_t> c = terminal->toChip(waiting);
            if (!c) {
                // Nothing typed: not asked again before a character could have crossed the line.
                lineIdle = true;
                nextAskNs = now + characterNs();
                return;
            }
            // A character typed while the line was idle starts now; one that was waiting
            // behind the last follows it at once, as a paste does.
            onLine = c;
            onLineDoneNs = (lineIdle ? now : lineFreeNs) + characterNs();
            lineIdle = false;
            waiting = false;
        }
    }

    void land(std::uint8_t c)
    {
        if (!rxOn)
            return; // a receiver that is off hears nothing
        const std::string problem = lineProblem();
        if (!problem.empty()) {
            fault("character received: " + problem);
            framing = true; // the stop bit is not where this port looks for it
        }
        if (held)
            overrun = true;
        held = c;
    }

    std::uint32_t regRead(const HostReg& r) override
    {
        cpuPoll();
        const AT91S_DBGU& d = host_DBGU;
        if (&r == &d.DBGU_CSR) {
            // Polling while a character is still being sent is waiting for the transmitter,
            // not for a key; with a character on the line, for that character.
            const bool sending = txOn && !txReady(txNow());
            const bool waiting = rxOn && !held && !onLine && !sending && idleReads >= kWaitingAfter;
            receive(waiting);
            if (held)
                idleReads = 0;
            else if (!sending && !onLine)
                ++idleReads;
            return status();
        }
        receive(false);
        idleReads = 0;
        if (&r == &d.DBGU_RHR) {
            if (held) {
                lastRx = *held;
                held.reset();
            }
            return lastRx;
        }
        if (&r == &d.DBGU_IMR)
            return imr;
        if (&r == &d.DBGU_CIDR)
            return kChipId;
        if (&r == &d.DBGU_PTSR)
            return ptsr;
        if (&r == &d.DBGU_THR || &r == &d.DBGU_CR || &r == &d.DBGU_IER || &r == &d.DBGU_IDR ||
            &r == &d.DBGU_PTCR)
            return 0; // write-only
        return r.latch;
    }

    void regWrite(HostReg& r, std::uint32_t value) override
    {
        cpuPoll();
        receive(false);
        idleReads = 0;
        AT91S_DBGU& d = host_DBGU;
        if (&r == &d.DBGU_THR)
            transmit(static_cast<std::uint8_t>(value & 0xFF));
        else if (&r == &d.DBGU_CR)
            control(value);
        else if (&r == &d.DBGU_IER)
            imr |= value;
        else if (&r == &d.DBGU_IDR)
            imr &= ~value;
        else if (&r == &d.DBGU_PTCR) {
            if (value & kRxTEn)
                ptsr |= kRxTEn;
            if (value & kRxTDis)
                ptsr &= ~kRxTEn;
            if (value & kTxTEn)
                ptsr |= kTxTEn;
            if (value & kTxTDis)
                ptsr &= ~kTxTEn;
            if ((ptsr & kTxTEn) && d.DBGU_TCR.latch != 0)
                fault("DMA transmission started (not modelled)");
        } else if (&r == &d.DBGU_CSR || &r == &d.DBGU_RHR || &r == &d.DBGU_IMR || &r == &d.DBGU_CIDR ||
                   &r == &d.DBGU_EXID || &r == &d.DBGU_PTSR) {
            // read-only
        } else
            r.latch = value;
    }

    void control(std::uint32_t v)
    {
        if (v & kRstRx) {
            rxOn = false;
            held.reset();
            overrun = framing = false;
        }
        if (v & kRstTx)
            txOn = false;
        if ((v & kRxEn) && !(v & kRxDis))
            rxOn = true;
        if (v & kRxDis)
            rxOn = false;
        if ((v & kTxEn) && !(v & kTxDis))
            txOn = true;
        if (v & kTxDis)
            txOn = false;
        if (v & kRstSta)
            overrun = framing = false;
    }

    void transmit(std::uint8_t c)
    {
        // The character is lost and takes no time on the line.
        if (!txOn) {
            fault("character written to DBGU_THR while the transmitter is off");
            return;
        }
        if (cpuExternal()) {
            const std::uint64_t now = chipTimeNs();
            // The opposite of txReady(): more than one character time outstanding means one is in
            // the shifter and another is waiting behind it. The fault doesn't drop the character,
            // which still queues.
            if (shifterFreeNs > now + characterNs())
                fault("character written to DBGU_THR while the holding register was full");
            // Starts when the shifter frees, or now if it is idle. This comes before the line
            // check, so a character the terminal can't read still takes its time.
            shifterFreeNs = (shifterFreeNs > now ? shifterFreeNs : now) + characterNs();
        }
        const std::string problem = lineProblem();
        if (!problem.empty()) {
            fault(problem);
            return;
        }
        // With no terminal connected the character goes nowhere, and no fault is recorded.
        if (terminal)
            terminal->fromChip(c);
    }

    SerialTerminal* terminal = nullptr;
    bool rxOn = false, txOn = false, overrun = false, framing = false;
    std::optional<std::uint8_t> held;   // in DBGU_RHR, unread (RXRDY)
    std::optional<std::uint8_t> onLine; // on its way from the terminal
    std::uint64_t onLineDoneNs = 0;     // chip time its stop bit is through
    std::uint64_t lineFreeNs = 0;       // chip time the last character's stop bit was through
    bool lineIdle = true;               // the terminal had nothing when last asked
    std::uint64_t nextAskNs = 0;        // and is not asked again before this
    std::uint8_t lastRx = 0;
    std::uint32_t imr = 0, ptsr = 0;
    int idleReads = 0;
    std::uint64_t shifterFreeNs = 0; // chip time the character in the shifter is through
    std::vector<std::string> faults;
};

Dbgu& dbgu()
{
    static Dbgu port;
    return port;
}

// Built before main so that powerOn() finds the model and resets it.
[[maybe_unused]] Dbgu& registered = dbgu();

} // namespace

void dbguConnect(SerialTerminal* terminal)
{
    dbgu().terminal = terminal;
}

// Refers to the live list, which grows as faults occur and is emptied by the next reset; copy it
// to keep it.
const std::vector<std::string>& dbguFaults()
{
    return dbgu().faults;
}

// Shared with the timer on AIC source 1. It neither polls the core nor asks the terminal, which
// matters because it runs inside interrupt sampling, itself started by register accesses.
bool dbguLine()
{
    const Dbgu& d = dbgu();
    return (d.status() & d.imr) != 0;
}

// Keys are handed over only once the firmware has settled into waiting, so the script keeps pace
// with the program without any timing. Keys are never skipped: a call that isn't waiting leaves
// the position alone.
std::optional<std::uint8_t> ScriptedTerminal::toChip(bool waiting)
{
    if (!waiting)
        return std::nullopt;
    // Running out is reported only when another key is wanted, so output after the last key still
    // gets through. Throwing ends a wait that would otherwise go on for good.
    if (next_ == keys_.size())
        throw TerminalClosed();
    return static_cast<std::uint8_t>(keys_[next_++]);
}

std::optional<std::uint8_t> PastingTerminal::toChip(bool waiting)
{
    while (paste_ < pastes_.size()) {
        const Paste& p = pastes_[paste_];
        if (!cued_) {
            const std::size_t at = output.find(p.cue, cueFrom_);
            if (at == std::string::npos)
                break;
            cued_ = true;
            cueFrom_ = at + p.cue.size();
        }
        if (key_ < p.keys.size())
            return static_cast<std::uint8_t>(p.keys[key_++]);
        ++paste_;
        key_ = 0;
        cued_ = false;
    }
    // Waiting with nothing to send: the pastes are through, or a cue the firmware will not show.
    if (waiting)
        throw TerminalClosed();
    return std::nullopt;
}

} // namespace chip
