// The board simulator: the core on Unicorn, memory, exception entries, board time and stops.
#include "simulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "AT91SAM7X256.h"
#include "aic.h"
#include "cycles.h"
#include "dbgu.h"
#include "mc.h"
#include "pit.h"
#include "registers.h"
#include "wdt.h"

namespace sim
{
namespace
{

constexpr std::uint32_t kModeMask = 0x1F, kThumb = 1u << 5, kFiqMask = 1u << 6, kIrqMask = 1u << 7;
constexpr std::uint32_t kModeFiq = 0x11, kModeIrq = 0x12, kModeSvc = 0x13, kModeAbt = 0x17, kModeUnd = 0x1B;
constexpr std::uint32_t kArmBranchToSelf = 0xEAFFFFFE; // b .
constexpr std::uint16_t kThumbBranchToSelf = 0xE7FE;   // b .
constexpr std::uint32_t kZeroWindow = kFlashSize;      // bytes of the address-0 mapping of flash
constexpr std::size_t kWriteCapacity = 1u << 20;       // register writes kept
constexpr std::size_t kExceptionCapacity = 1u << 16;   // exception entries kept
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint64_t kMaxCheckCycles = 3u << 16; // ask the models at least this often
constexpr std::uint64_t kEntryCycles = 3;           // an exception entry of the ARM7TDMI: a branch, 2S + 1N
constexpr int kIdlePasses = 4;                      // emulator runs in a row that may run nothing
constexpr int kStormEntries = 16;                   // exceptions in a row before a handler ran

Simulator* g_active = nullptr;

int ucReg(Reg r)
{
    switch (r) {
    case Reg::SP:
        return UC_ARM_REG_SP;
    case Reg::LR:
        return UC_ARM_REG_LR;
    case Reg::PC:
        return UC_ARM_REG_PC;
    case Reg::CPSR:
        return UC_ARM_REG_CPSR;
    case Reg::SPSR:
        return UC_ARM_REG_SPSR;
    default:
        return UC_ARM_REG_R0 + static_cast<int>(r);
    }
}

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw Error(std::string("CPU emulator: ") + what + ": " + uc_strerror(err));
}

} // namespace

const char* exceptionName(Exception e)
{
    switch (e) {
    case Exception::Undefined:
        return "undefined instruction";
    case Exception::Swi:
        return "software interrupt";
    case Exception::PrefetchAbort:
        return "prefetch abort";
    case Exception::DataAbort:
        return "data abort";
    case Exception::Irq:
        return "IRQ";
    case Exception::Fiq:
        return "FIQ";
    }
    return "?";
}

const char* stopKindName(StopKind k)
{
    switch (k) {
    case StopKind::TimeLimit:
        return "time limit";
    case StopKind::OutputMatched:
        return "output matched";
    case StopKind::WaitingForInput:
        return "waiting for input";
    case StopKind::InputEnded:
        return "input ended";
    case StopKind::EndlessLoop:
        return "endless loop";
    case StopKind::Watchdog:
        return "watchdog";
    case StopKind::Fault:
        return "fault";
    }
    return "?";
}

// The built-in terminal: keys pasted, sent at the line's speed as soon as the line is free, and
// keys typed ahead, handed over while the firmware waits for one.
class Simulator::Console final : public chip::SerialTerminal
{
  public:
    explicit Console(Simulator& sim) : sim_(sim) {}
    void fromChip(std::uint8_t c) override { sim_.consoleOutput(static_cast<char>(c)); }
    std::optional<std::uint8_t> toChip(bool waiting) override
    {
        if (!pasted.empty()) {
            const std::uint8_t c = pasted.front();
            pasted.pop_front();
            return c;
        }
        if (!waiting)
            return std::nullopt;
        if (keys.empty()) {
            sim_.consoleWaiting();
            return std::nullopt;
        }
        const std::uint8_t c = keys.front();
        keys.pop_front();
        return c;
    }
    std::deque<std::uint8_t> keys;
    std::deque<std::uint8_t> pasted;

  private:
    Simulator& sim_;
};

namespace
{
// The callbacks' view of each I/O window; one simulator exists at a time.
struct IoWindowUser {
    Simulator* sim;
    std::uint32_t base;
};
IoWindowUser g_windows[std::size(kIoWindows)];
} // namespace

// Unicorn's callbacks, forwarding to the simulator. Nothing may be thrown through the emulator.
struct Simulator::Hooks {
    static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user)
    {
        static_cast<Simulator*>(user)->onBlock(static_cast<std::uint32_t>(address), size);
    }

    static void intr(uc_engine* uc, std::uint32_t number, void* user)
    {
        Simulator& s = *static_cast<Simulator*>(user);
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        if (number == 2) { // the swi instruction; pc is past it, the return address
            const unsigned size = s.instructionBytes(pc);
            s.enterException(Exception::Swi, pc, pc - size, 0);
            return;
        }
        s.requestStop(StopKind::Fault, "the core raised exception " + std::to_string(number) + " at " +
                                           s.describe(pc) + ", which the board does not have (a bkpt?)");
    }

    static bool badAccess(uc_engine* uc, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user)
    {
        std::uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        static_cast<Simulator*>(user)->badAccess_ = {static_cast<std::uint32_t>(address), pc};
        return false;
    }

    static std::uint64_t read(uc_engine*, std::uint64_t offset, unsigned size, void* user)
    {
        auto* w = static_cast<IoWindowUser*>(user);
        return w->sim->mmioRead(w->base + static_cast<std::uint32_t>(offset), size);
    }

    static void write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user)
    {
        auto* w = static_cast<IoWindowUser*>(user);
        w->sim->mmioWrite(w->base + static_cast<std::uint32_t>(offset), size,
                          static_cast<std::uint32_t>(value));
    }
};

Simulator::Simulator(const std::filesystem::path& elf, Options options)
    : opt_(options), image_(ElfImage::load(elf)), console_(std::make_unique<Console>(*this))
{
    if (opt_.cpiNumerator == 0 || opt_.cpiDenominator == 0)
        throw Error("cycles per instruction must be above 0");
    if (g_active)
        throw Error("one board simulator at a time: the chip models are the process's one chip");
    flash_ = image_.flash();
    ram_.assign(kRamSize, 0);
    flashState_.assign(kFlashSize / 2, 0);
    ramState_.assign(kRamSize / 2, 0);
    if (opt_.cycleModel) {
        flashCost_.assign(kFlashSize / 2, {});
        ramCost_.assign(kRamSize / 2, {});
    }

    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
    struct Close {
        uc_engine*& uc;
        bool armed = true;
        ~Close()
        {
            if (armed) {
                uc_close(uc);
                uc = nullptr;
            }
        }
    } close{uc_};
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "select the ARM926 core");
    // No address ends a run: any `until` of uc_emu_start is an address the core can reach (a
    // Thumb pc of 0xFFFFFFFE), and a run started there would end at once, running nothing.
    check(uc_ctl_exits_enable(uc_), "run without an end address");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()), "map RAM");
    for (std::size_t i = 0; i < std::size(kIoWindows); ++i) {
        g_windows[i] = {this, kIoWindows[i].base};
        check(uc_mmio_map(uc_, kIoWindows[i].base, kIoWindows[i].size, Hooks::read, &g_windows[i],
                          Hooks::write, &g_windows[i]),
              "map the peripherals");
    }
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(Hooks::block), this, 1, 0),
          "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(Hooks::intr), this, 1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(Hooks::badAccess), this, 1, 0),
          "memory hook");
    close.armed = false;

    g_active = this;
    chip::cpuAttachExternal(this);
    chip::mcOnRemap([this](bool ram) { mapZero(ram); });
    chip::dbguConnect(console_.get()); // the card stays as it is in the slot
    paintRam(kPaint);
    powerOn();
}

Simulator::~Simulator()
{
    chip::dbguConnect(nullptr);
    chip::mcOnRemap(nullptr);
    chip::cpuAttachExternal(nullptr); // the models keep their state for a look afterwards
    uc_close(uc_);
    g_active = nullptr;
}

void Simulator::insertCard(chip::SpiDevice* card)
{
    chip::spi0Attach(card);
}

void Simulator::connect(chip::SerialTerminal* terminal)
{
    chip::dbguConnect(terminal ? terminal : console_.get());
}

void Simulator::type(std::string_view keys)
{
    console_->keys.insert(console_->keys.end(), keys.begin(), keys.end());
}

void Simulator::paste(std::string_view keys)
{
    console_->pasted.insert(console_->pasted.end(), keys.begin(), keys.end());
}

void Simulator::paintRam(std::uint32_t word)
{
    paint_ = word;
    for (std::size_t i = 0; i < ram_.size(); i += 4)
        std::memcpy(&ram_[i], &word, 4); // the host is little-endian, like the board
    uc_ctl_remove_cache(uc_, 0, 0xFFFFFFFFull);
}

void Simulator::powerOn()
{
    instructions_ = 0;
    time_ = 0;
    takenCycles_ = 0;
    lastFunction_ = -1;
    entryCycles_ = 0;
    blocksSinceEntry_ = 0;
    nextCheck_ = 0;
    irqDirty_ = true;
    irqLine_ = false;
    lastBlock_ = 0xFFFFFFFF;
    stop_.reset();
    exceptions_.clear();
    exceptionsOverflowed_ = false;
    badAccess_.reset();
    std::fill(flashState_.begin(), flashState_.end(), 0);
    std::fill(ramState_.begin(), ramState_.end(), 0);
    chip::powerOn(); // the memory controller's reset maps flash at address 0 (mapZero)
    writes_.clear();
    writesOverflowed_ = false;
    output_.clear();
    matchFrom_ = 0;
    console_->keys.clear();
    console_->pasted.clear();

    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        const std::uint32_t zero = 0;
        uc_reg_write(uc_, r, &zero);
    }
    setReg(Reg::CPSR, kModeSvc | kIrqMask | kFiqMask);
    setReg(Reg::SP, 0);
    setReg(Reg::LR, 0);
    setReg(Reg::PC, 0);
}

void Simulator::mapZero(bool ram)
{
    if (zeroMapped_ && ram == ramAtZero_)
        return;
    if (zeroMapped_)
        uc_mem_unmap(uc_, 0, ramAtZero_ ? kRamSize : kZeroWindow);
    zeroMapped_ = true;
    if (ram)
        uc_mem_map_ptr(uc_, 0, kRamSize, UC_PROT_ALL, ram_.data());
    else
        uc_mem_map_ptr(uc_, 0, kZeroWindow, UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    uc_ctl_remove_cache(uc_, 0, kZeroWindow);
    ramAtZero_ = ram;
}

// --- Board time --------------------------------------------------------------------------

// Board time: the instructions' cycles (by the cycle model or at the cycles per instruction), and
// the exception entries.
std::uint64_t Simulator::nowNs() const
{
    using u128 = unsigned __int128;
    const u128 units = u128(time_ - accessBack_) + u128(entryCycles_) * opt_.cpiDenominator;
    return static_cast<std::uint64_t>(units * kNsPerSecond /
                                      (u128(opt_.cpiDenominator) * chip::kMasterClockHz));
}

std::uint64_t Simulator::cycles() const
{
    return time_ / opt_.cpiDenominator + entryCycles_;
}

// The value of time_ at which the board time reaches ns (with the entries so far).
std::uint64_t Simulator::timeAtNs(std::uint64_t ns) const
{
    using u128 = unsigned __int128;
    const u128 units =
        (u128(ns) * chip::kMasterClockHz * opt_.cpiDenominator + kNsPerSecond - 1) / kNsPerSecond;
    const u128 entries = u128(entryCycles_) * opt_.cpiDenominator;
    return units <= entries ? 0 : static_cast<std::uint64_t>(units - entries);
}

// The cycles of the block at address, by the cycle model, worked out the first time it runs
// (again when the flash's wait states or the RAM's code changed); the taken branch's cycles are
// kept for the next block to settle.
// The bytes of code at address (in flash or RAM at their own addresses, or at address 0 through
// the mapping in force), size bytes of them; null when not all of them are there. *flash tells
// which memory, *offset where in it.
const std::uint8_t* Simulator::codeAt(std::uint32_t address, std::uint32_t size, bool* flash,
                                      std::uint32_t* offset) const
{
    *flash = true;
    if (address - kFlashBase < kFlashSize) {
        *offset = address - kFlashBase;
    } else if (address - kRamBase < kRamSize) {
        *offset = address - kRamBase;
        *flash = false;
    } else if (address < (ramAtZero_ ? kRamSize : kZeroWindow)) {
        *offset = address;
        *flash = !ramAtZero_;
    } else {
        return nullptr;
    }
    const std::vector<std::uint8_t>& memory = *flash ? flash_ : ram_;
    return size <= memory.size() - *offset ? &memory[*offset] : nullptr;
}

FetchTiming Simulator::timingOf(bool flash, bool thumb) const
{
    return flash ? flashTiming((chip::mcFlashMode() >> 8) & 3, thumb) : ramTiming(); // MC_FMR FWS
}

std::uint32_t Simulator::blockTime(std::uint32_t address, std::uint32_t size, unsigned bytes)
{
    bool flash = false;
    std::uint32_t offset = 0;
    const std::uint8_t* const code = codeAt(address, size, &flash, &offset);
    if (!code)
        return size / bytes; // nothing behind it: the fetch aborts
    BlockCost& entry = (flash ? flashCost_ : ramCost_)[offset / 2];
    const bool thumb = bytes == 2;
    const std::uint32_t waitStates = (chip::mcFlashMode() >> 8) & 3;
    const std::uint8_t key = static_cast<std::uint8_t>(1 + (flash ? waitStates * 2 : 0) + (thumb ? 1 : 0));
    std::uint32_t first = 0;
    std::memcpy(&first, code, std::min<std::uint32_t>(size, 4));
    if (entry.key != key || entry.size != size || entry.first != first) {
        const BlockCycles b = blockCycles(code, size, thumb, timingOf(flash, thumb));
        entry = {first, b.cycles, static_cast<std::uint16_t>(size), static_cast<std::uint8_t>(b.taken), key};
    }
    takenCycles_ = entry.taken;
    return entry.cycles;
}

// The cycle model's time of the instructions of the running block after the one of the peripheral
// access under way (cyclesAfterAccess tells which): an access happens when its instruction runs,
// not at the end of its block, whose time is counted already. The flat model keeps to the end.
std::uint64_t Simulator::restOfBlock()
{
    const std::uint32_t k = accessesInBlock_++;
    const std::uint32_t size = fallThrough_ - blockStart_;
    bool flash = false;
    std::uint32_t offset = 0;
    const std::uint8_t* const code = opt_.cycleModel ? codeAt(blockStart_, size, &flash, &offset) : nullptr;
    if (!code)
        return 0;
    const bool thumb = blockBytes_ == 2;
    return std::uint64_t(cyclesAfterAccess(code, size, thumb, timingOf(flash, thumb), k)) *
           opt_.cpiDenominator;
}

// Instruction size at an address: 4 in ARM state, 2 in Thumb state. The state of an address
// is learnt the first time a block starts there and kept until the memory there changes.
unsigned Simulator::instructionBytes(std::uint32_t address)
{
    std::uint8_t* slot = nullptr;
    if (address - kFlashBase < kFlashSize)
        slot = &flashState_[(address - kFlashBase) / 2];
    else if (address - kRamBase < kRamSize)
        slot = &ramState_[(address - kRamBase) / 2];
    else if (ramAtZero_ && address < kRamSize)
        slot = &ramState_[address / 2]; // address 0 shows the RAM: the same bytes, the same state
    else if (!ramAtZero_ && address < kZeroWindow)
        slot = &flashState_[address / 2];
    if (slot && *slot)
        return *slot;
    const unsigned size = (reg(Reg::CPSR) & kThumb) ? 2 : 4;
    if (slot)
        *slot = static_cast<std::uint8_t>(size);
    return size;
}

// --- The core's side ---------------------------------------------------------------------

void Simulator::onBlock(std::uint32_t address, std::uint32_t size)
{
    if (stopAtBlock_ && !stop_) {
        stop_ = std::move(stopAtBlock_);
        stopAtBlock_.reset();
    }
    if (stop_) {
        // The emulator can lose a stop asked for from a hook: a polling loop of the SPI port's
        // status ran on for good with one pending. Asking again at every block makes it stick.
        uc_emu_stop(uc_);
        return;
    }
    // The block before branched here (rather than going on to the next instruction): its
    // pipeline refill.
    if (takenCycles_ && address != fallThrough_) {
        time_ += std::uint64_t(takenCycles_) * opt_.cpiDenominator;
        if (profiling_)
            (lastFunction_ < 0 ? profileTimeOutside_ : profileTime_[std::size_t(lastFunction_)]) +=
                std::uint64_t(takenCycles_) * opt_.cpiDenominator;
    }
    takenCycles_ = 0;
    if (irqDirty_ || time_ >= nextCheck_)
        checkEvents();
    if (irqLine_ && takeIrq(address))
        return; // the block does not run: the core goes to the IRQ vector
    const unsigned bytes = instructionBytes(address);
    const std::uint32_t count = std::max<std::uint32_t>(size / bytes, 1);
    instructions_ += count;
    const std::uint64_t spent = opt_.cycleModel
                                    ? std::uint64_t(blockTime(address, size, bytes)) * opt_.cpiDenominator
                                    : std::uint64_t(count) * opt_.cpiNumerator;
    time_ += spent;
    blockStart_ = address;
    blockBytes_ = bytes;
    accessesInBlock_ = 0;
    fallThrough_ = address + size;
    if (profiling_)
        countProfile(address, count, spent);
    ++blocksSinceEntry_;
    if (address == lastBlock_ && size <= 4) {
        bool toSelf = false;
        if (bytes == 4) {
            std::uint32_t insn = 0;
            toSelf = uc_mem_read(uc_, address, &insn, 4) == UC_ERR_OK && insn == kArmBranchToSelf;
        } else {
            std::uint16_t insn = 0;
            toSelf = uc_mem_read(uc_, address, &insn, 2) == UC_ERR_OK && insn == kThumbBranchToSelf;
        }
        if (toSelf)
            requestStop(StopKind::EndlessLoop, loopMessage(address));
    }
    lastBlock_ = address;
}

void Simulator::startProfile()
{
    profiling_ = true;
    profile_.assign(image_.functions().size(), 0);
    profileTime_.assign(image_.functions().size(), 0);
    profileOutside_ = profileTimeOutside_ = 0;
}

std::vector<std::uint64_t> Simulator::profileCycles() const
{
    std::vector<std::uint64_t> out(profileTime_.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = profileTime_[i] / opt_.cpiDenominator;
    return out;
}

std::uint64_t Simulator::profileCyclesOutside() const
{
    return profileTimeOutside_ / opt_.cpiDenominator;
}

// A translation block ends at a branch, so it lies inside one function: the first instruction
// decides.
void Simulator::countProfile(std::uint32_t address, std::uint32_t count, std::uint64_t time)
{
    auto [it, added] = blockFunction_.try_emplace(address, -1);
    if (added) {
        const auto f = image_.functionAt(address);
        it->second = f ? static_cast<std::int64_t>(*f) : -1;
    }
    lastFunction_ = it->second;
    if (it->second < 0) {
        profileOutside_ += count;
        profileTimeOutside_ += time;
    } else {
        profile_[static_cast<std::size_t>(it->second)] += count;
        profileTime_[static_cast<std::size_t>(it->second)] += time;
    }
}

// What the models do at this board time: the AIC's nIRQ, the watchdog, the end of the run.
void Simulator::checkEvents()
{
    irqDirty_ = false;
    irqLine_ = chip::aicIrqAsserted();
    const std::uint64_t now = nowNs();
    std::uint64_t next = time_ + kMaxCheckCycles * opt_.cpiDenominator;
    if (limits_) {
        if (now >= limits_->untilNs) {
            requestStop(StopKind::TimeLimit, "the board time asked for has passed");
            return;
        }
        next = std::min(next, timeAtNs(limits_->untilNs));
    }
    if (const auto underflow = chip::wdtUnderflowNs()) {
        if (now >= *underflow) {
            char why[160];
            std::snprintf(why, sizeof why,
                          "the watchdog underflowed at %.3f ms of board time (WDTC_WDMR = 0x%08X): the board "
                          "would reset",
                          double(*underflow) / 1e6, chip::wdtMode());
            requestStop(StopKind::Watchdog, why);
            return;
        }
        next = std::min(next, timeAtNs(*underflow));
    }
    if (const auto tick = chip::pitNextPeriodEnd(now))
        next = std::min(next, timeAtNs(*tick));
    nextCheck_ = std::max(next, time_ + 1);
}

bool Simulator::takeIrq(std::uint32_t next)
{
    if (reg(Reg::CPSR) & kIrqMask)
        return false;
    enterException(Exception::Irq, next + 4, next, 0);
    return true;
}

// The core's exception entry: the banked link register and saved status of the new mode, the
// mode, IRQ masked (and FIQ for a FIQ), ARM state, then the vector through address 0.
void Simulator::enterException(Exception kind, std::uint32_t lr, std::uint32_t at, std::uint32_t faultAddress,
                               std::string access)
{
    static constexpr struct {
        std::uint32_t mode, vector;
    } kEntry[] = {{kModeUnd, 0x04}, {kModeSvc, 0x08}, {kModeAbt, 0x0C},
                  {kModeAbt, 0x10}, {kModeIrq, 0x18}, {kModeFiq, 0x1C}};
    const auto& e = kEntry[static_cast<int>(kind)];
    const std::uint32_t cpsr = reg(Reg::CPSR);
    std::uint32_t entered = (cpsr & ~(kModeMask | kThumb)) | e.mode | kIrqMask;
    if (kind == Exception::Fiq)
        entered |= kFiqMask;
    setReg(Reg::CPSR, entered);
    setReg(Reg::SPSR, cpsr);
    setReg(Reg::LR, lr);
    setReg(Reg::PC, e.vector);
    entryCycles_ += kEntryCycles;
    takenCycles_ = 0; // the entry is the refill
    blocksSinceEntry_ = 0;
    irqDirty_ = true; // the models' next events again, with the entry's cycles
    if (exceptions_.size() < kExceptionCapacity)
        exceptions_.push_back({kind, at, faultAddress, nowNs(), std::move(access)});
    else
        exceptionsOverflowed_ = true;
}

// --- Peripherals -------------------------------------------------------------------------

// Whether an access to this block may change what the AIC asserts or when a timer runs out.
static bool touchesInterrupts(const PeripheralBlock* b)
{
    return !b || b->base == 0xFFFFF000 || b->base == 0xFFFFF200 || b->base == 0xFFFFFD30 ||
           b->base == 0xFFFFFD40;
}

// While a peripheral access runs, board time stands at its instruction.
struct Simulator::AccessTime {
    Simulator& sim;
    explicit AccessTime(Simulator& s) : sim(s) { sim.accessBack_ = sim.restOfBlock(); }
    ~AccessTime() { sim.accessBack_ = 0; }
};

std::uint64_t Simulator::mmioRead(std::uint32_t address, unsigned size)
{
    const AccessTime at(*this);
    const PeripheralBlock* b = blockAt(address);
    if (touchesInterrupts(b))
        irqDirty_ = true;
    if (!b || size != 4 || (address & 3)) {
        requestStop(StopKind::Fault,
                    (b ? std::to_string(size) + "-byte read of " + registerName(address & ~3u)
                       : "read of " + hex(address) + ", where no modelled peripheral is") +
                        ", by the instruction at " + describe(reg(Reg::PC)));
        return 0;
    }
    try {
        return static_cast<std::uint32_t>(b->regs[(address - b->base) / 4]);
    } catch (const chip::TerminalClosed&) {
        requestStop(StopKind::InputEnded, "the terminal's input ended");
    } catch (const std::exception& ex) {
        requestStop(StopKind::Fault, "reading " + registerName(address) + ": " + ex.what());
    }
    return 0;
}

void Simulator::mmioWrite(std::uint32_t address, unsigned size, std::uint32_t value)
{
    const AccessTime at(*this);
    const PeripheralBlock* b = blockAt(address);
    if (touchesInterrupts(b)) {
        irqDirty_ = true;
        nextCheck_ = 0; // a timer may have been reprogrammed
    }
    if (!b || size != 4 || (address & 3)) {
        requestStop(
            StopKind::Fault,
            (b ? std::to_string(size) + "-byte write of " + registerName(address & ~3u)
               : "write of " + hex(value) + " to " + hex(address) + ", where no modelled peripheral is") +
                ", by the instruction at " + describe(reg(Reg::PC)));
        return;
    }
    // The pc is read from the core only when a write is recorded: most writes need nothing of it.
    if (opt_.traceWrites) {
        if (writes_.size() < kWriteCapacity)
            writes_.push_back({address, value, reg(Reg::PC), nowNs()});
        else
            writesOverflowed_ = true;
    }
    try {
        b->regs[(address - b->base) / 4] = value;
    } catch (const chip::TerminalClosed&) {
        requestStop(StopKind::InputEnded, "the terminal's input ended");
    } catch (const std::exception& ex) {
        requestStop(StopKind::Fault, "writing " + registerName(address) + ": " + ex.what());
    }
}

void Simulator::consoleOutput(char c)
{
    output_.push_back(c);
    if (limits_ && limits_->match && output_.size() >= matchFrom_ + limits_->match->size() &&
        output_.compare(output_.size() - limits_->match->size(), limits_->match->size(), *limits_->match) ==
            0 &&
        !stopAtBlock_)
        stopAtBlock_ = Stop{StopKind::OutputMatched, "the console showed \"" + *limits_->match + "\"", 0};
}

void Simulator::consoleWaiting()
{
    if (limits_ && limits_->stopWhenWaiting)
        requestStop(StopKind::WaitingForInput, "the firmware waits for a key");
}

void Simulator::requestStop(StopKind kind, std::string message)
{
    if (stop_)
        return;
    stop_ = Stop{kind, std::move(message), 0};
    uc_emu_stop(uc_);
}

// --- Running -----------------------------------------------------------------------------

Stop Simulator::runFor(std::uint64_t boardNs)
{
    return run({nowNs() + boardNs, false, std::nullopt});
}

Stop Simulator::runUntilOutput(std::string_view text, std::uint64_t limitNs)
{
    matchFrom_ = output_.size();
    if (text.empty())
        return Stop{StopKind::OutputMatched, "nothing to wait for", reg(Reg::PC)};
    return run({nowNs() + limitNs, false, std::string(text)});
}

Stop Simulator::runUntilWaiting(std::uint64_t limitNs)
{
    return run({nowNs() + limitNs, true, std::nullopt});
}

Stop Simulator::run(const Limits& limits)
{
    limits_ = &limits;
    struct Done {
        const Limits*& l;
        ~Done() { l = nullptr; }
    } done{limits_};
    stop_.reset();
    stopAtBlock_.reset();
    nextCheck_ = 0;
    lastBlock_ = 0xFFFFFFFF;
    int idle = 0;  // passes in a row that ran no block and entered no exception
    int storm = 0; // exceptions in a row, each before a whole block ran after the one before
    std::size_t stormFrom = 0;
    for (;;) {
        // Every pass runs instructions or enters an exception, so the board time grows; the
        // limit is checked here too, for passes whose blocks never reach the check.
        if (nowNs() >= limits.untilNs)
            return Stop{StopKind::TimeLimit, "the board time asked for has passed", reg(Reg::PC)};
        const std::uint32_t pc = reg(Reg::PC);
        const std::uint32_t begin = pc | ((reg(Reg::CPSR) & kThumb) ? 1u : 0u);
        badAccess_.reset();
        const std::uint64_t instructionsBefore = instructions_, entriesBefore = entryCycles_;
        takenCycles_ = 0; // a run starts with no branch into it
        const uc_err err = uc_emu_start(uc_, begin, 0, 0, 0);
        if (stop_) {
            stop_->pc = reg(Reg::PC);
            return *stop_;
        }
        const std::uint32_t at = reg(Reg::PC);
        const bool thumb = (reg(Reg::CPSR) & kThumb) != 0;
        // Blocks that ran to their end since the last exception entry: a data abort or an
        // undefined instruction ends the block it is in, a prefetch abort comes after one.
        std::uint64_t whole = blocksSinceEntry_;
        switch (err) {
        case UC_ERR_OK:
            if (instructions_ != instructionsBefore || entryCycles_ != entriesBefore)
                idle = 0;
            else if (++idle >= kIdlePasses)
                return Stop{StopKind::Fault,
                            "the CPU emulator runs nothing at " + describe(at) + " (" + std::to_string(idle) +
                                " passes in a row)",
                            at};
            continue;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_WRITE_PROT: {
            const bool write = err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_WRITE_PROT;
            const std::uint32_t addr = badAccess_ ? badAccess_->address : 0;
            const std::uint32_t by = faultingInstruction(badAccess_ ? badAccess_->pc : at, addr);
            whole = whole ? whole - 1 : 0;
            enterException(Exception::DataAbort, by + 8, by, addr, write ? "write" : "read");
            break;
        }
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT: {
            const std::uint32_t addr = badAccess_ ? badAccess_->address : at;
            enterException(Exception::PrefetchAbort, addr + 4, addr, addr);
            break;
        }
        case UC_ERR_INSN_INVALID:
            whole = whole ? whole - 1 : 0;
            enterException(Exception::Undefined, at + (thumb ? 2 : 4), at, 0);
            break;
        default:
            return Stop{StopKind::Fault,
                        std::string("the CPU emulator stopped at ") + describe(at) + ": " + uc_strerror(err),
                        at};
        }
        idle = 0;
        // An exception that comes back before its handler ran more than the vector (one block)
        // would repeat for ever.
        if (whole > 1)
            storm = 0;
        if (storm++ == 0)
            stormFrom = exceptions_.size() - 1;
        if (storm > kStormEntries) {
            const ExceptionEntry& last = exceptions_.back();
            if (at < 0x20)
                return Stop{StopKind::Fault,
                            "the exception vectors at address 0 cannot be run (" +
                                std::string(exceptionName(last.kind)) + " at " + describe(at) + ")",
                            at};
            const ExceptionEntry& first = exceptions_[stormFrom];
            std::string m =
                std::string("the core enters one exception after the other before a handler runs: ") +
                exceptionName(last.kind) + " at " + describe(last.at);
            if (last.kind == Exception::DataAbort)
                m += " (" + last.access + " of " + hex(last.faultAddress) + ")";
            m += ", " + std::to_string(storm) + " in a row since the " + exceptionName(first.kind) + " at " +
                 describe(first.at);
            return Stop{StopKind::Fault, m, at};
        }
    }
}

// The emulator reports a faulting access with the pc of its translation block. The registers
// are those at the faulting instruction: the instruction is the first of the block, from that
// pc on, whose addressing with those registers reaches the fault address (ARM state; in Thumb
// state the block's start stands for it).
std::uint32_t Simulator::faultingInstruction(std::uint32_t from, std::uint32_t fault) const
{
    if (reg(Reg::CPSR) & kThumb)
        return from;
    auto r = [&](std::uint32_t n, std::uint32_t pc) { return n == 15 ? pc + 8 : reg(static_cast<Reg>(n)); };
    for (std::uint32_t pc = from; pc < from + 64; pc += 4) {
        std::uint32_t insn = 0;
        if (uc_mem_read(uc_, pc, &insn, 4) != UC_ERR_OK)
            break;
        const std::uint32_t rn = r((insn >> 16) & 0xF, pc);
        const bool up = insn & (1u << 23), pre = insn & (1u << 24);
        std::uint32_t lo = 0, hi = 0;            // the bytes the instruction reaches
        if ((insn & 0x0C000000) == 0x04000000) { // LDR/STR word or byte
            std::uint32_t off = insn & 0xFFF;
            if (insn & (1u << 25)) // register offset, shifted left
                off = r(insn & 0xF, pc) << ((insn >> 7) & 0x1F);
            lo = pre ? (up ? rn + off : rn - off) : rn;
            hi = lo + 4;
        } else if ((insn & 0x0E000090) == 0x00000090 && (insn & 0x60)) { // halfword, signed byte
            const std::uint32_t off =
                (insn & (1u << 22)) ? ((insn >> 4) & 0xF0) | (insn & 0xF) : r(insn & 0xF, pc);
            lo = pre ? (up ? rn + off : rn - off) : rn;
            hi = lo + 2;
        } else if ((insn & 0x0E000000) == 0x08000000) { // LDM/STM
            const std::uint32_t n = 4u * static_cast<std::uint32_t>(__builtin_popcount(insn & 0xFFFF));
            lo = up ? rn : rn - n;
            hi = lo + n + 4;
        } else
            continue;
        if (fault - lo < hi - lo)
            return pc;
    }
    return from;
}

std::string Simulator::loopMessage(std::uint32_t address) const
{
    std::string m = "stopped in an endless loop at " + describe(address);
    if (exceptions_.empty())
        return m;
    const ExceptionEntry& e = exceptions_.back();
    m += ", reached by ";
    switch (e.kind) {
    case Exception::DataAbort:
        m += "a data abort: " + e.access + " of " + hex(e.faultAddress) + " by the instruction at " +
             describe(e.at);
        break;
    case Exception::PrefetchAbort:
        m += "a prefetch abort: instruction fetch from " + describe(e.faultAddress);
        break;
    case Exception::Undefined:
        m += "an undefined instruction at " + describe(e.at);
        break;
    case Exception::Irq: {
        const std::uint32_t source = host_AIC.AIC_ISR.dev ? static_cast<std::uint32_t>(host_AIC.AIC_ISR) : 0;
        m += "the IRQ that interrupted " + describe(e.at) + " (AIC source " + std::to_string(source) + ")";
        break;
    }
    default:
        m += std::string("the last exception, ") + exceptionName(e.kind) + " at " + describe(e.at);
        break;
    }
    return m;
}

// --- Looking at it -----------------------------------------------------------------------

std::uint32_t Simulator::reg(Reg r) const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, ucReg(r), &v);
    return v;
}

void Simulator::setReg(Reg r, std::uint32_t value)
{
    uc_reg_write(uc_, ucReg(r), &value);
}

std::uint32_t Simulator::read32(std::uint32_t address) const
{
    std::uint32_t v = 0;
    if (uc_mem_read(uc_, address, &v, 4) != UC_ERR_OK)
        throw Error("read of " + hex(address) + ": nothing there");
    return v;
}

std::vector<std::uint8_t> Simulator::read(std::uint32_t address, std::uint32_t length) const
{
    std::vector<std::uint8_t> out(length);
    if (length && uc_mem_read(uc_, address, out.data(), length) != UC_ERR_OK)
        throw Error("read of " + std::to_string(length) + " bytes at " + hex(address) + ": nothing there");
    return out;
}

void Simulator::write32(std::uint32_t address, std::uint32_t value)
{
    if (uc_mem_write(uc_, address, &value, 4) != UC_ERR_OK)
        throw Error("write of " + hex(address) + ": no memory there that takes writes");
    uc_ctl_remove_cache(uc_, address, address + 4ull);
    // The RAM's own addresses, or its alias at 0 after the remap: both show the same word.
    const std::uint32_t ramOffset = ramAtZero_ && address < kRamSize ? address : address - kRamBase;
    if (ramOffset < kRamSize) {
        ramState_[ramOffset / 2] = ramState_[ramOffset / 2 + 1] = 0;
        uc_ctl_remove_cache(uc_, ramOffset, ramOffset + 4ull);
        uc_ctl_remove_cache(uc_, kRamBase + ramOffset, kRamBase + ramOffset + 4ull);
    }
}

std::string Simulator::describe(std::uint32_t address) const
{
    std::string name = image_.nameAt(address);
    if (name.empty() && ramAtZero_ && address < kRamSize)
        name = image_.nameAt(address + kRamBase); // RAM code seen at address 0
    return name.empty() ? hex(address) : hex(address) + " (" + name + ")";
}

std::uint32_t Simulator::highWater(std::uint32_t low, std::uint32_t high) const
{
    if (low < kRamBase || high > kRamBase + kRamSize || low > high)
        throw Error("stack range " + hex(low) + " to " + hex(high) + " is not in RAM");
    low = (low + 3) & ~3u;
    for (std::uint32_t a = low; a + 4 <= high; a += 4) {
        std::uint32_t w;
        std::memcpy(&w, &ram_[a - kRamBase], 4);
        if (w != paint_)
            return high - a;
    }
    return 0;
}

StackUse Simulator::stackUse() const
{
    const auto top = image_.symbol("Top_Stack");
    if (!top)
        throw Error("the image has no symbol Top_Stack");
    constexpr std::uint32_t kIrqStack = 96;
    std::uint32_t heapEnd = 0;
    for (const char* name : {"_ZL8heap_ptr", "heap_ptr"})
        if (const auto p = image_.symbol(name); p && *p - kRamBase < kRamSize) {
            std::memcpy(&heapEnd, &ram_[*p - kRamBase], 4);
            break;
        }
    if (heapEnd == 0 || heapEnd == paint_) {
        const auto end = image_.symbol("end");
        heapEnd = end ? *end : kRamBase;
    }
    return {highWater(*top - kIrqStack, *top), highWater(heapEnd, *top - kIrqStack), heapEnd};
}

} // namespace sim
