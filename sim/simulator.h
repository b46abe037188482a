// The AT91SAM7X256 board in software, running the firmware's own machine code: an ARM core
// (Unicorn's ARM926, which runs the ARMv4T code of the ARM7TDMI) with the flash and the RAM of
// the chip, and the project's chip and card models behind the peripheral addresses.
//
// What the simulator adds to the core:
// - memory: 256 KiB flash at 0x100000, 64 KiB RAM at 0x200000, address 0 showing flash after a
//   reset and RAM after the remap command (MC_RCR toggles it, as on the chip);
// - exceptions: the core's entries for the software interrupt, the IRQ (whenever the AIC asserts
//   nIRQ and the I bit is clear), undefined instructions and aborts: SPSR, LR, mode, I and F
//   bits, Thumb bit cleared, then the vector fetched from 0x04..0x1C through the mapping in force;
// - time: every executed instruction costs the master-clock cycles of the ARM7TDMI's cycle
//   counts (cycles.h), its fetches at the speed of the memory the code runs from (the flash's
//   wait states as MC_FMR sets them, RAM with none), worked out once per translation block; or,
//   in the flat model, a fixed number of cycles per instruction. Every exception entry costs
//   3 cycles. At the nominal 47,923,200 Hz the models run on that time, so that the timer, an
//   SPI byte (8 serial-clock periods) and a console character are board time;
// - stops: a branch to itself (the endless loops of the default handlers, the abort handlers and
//   exit), an access to an address with nothing behind it, the watchdog running out, exceptions
//   that follow each other before a handler runs.
//
// The chip models are the process's one chip: one Simulator may exist at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chip.h"
#include "cpu.h"
#include "cycles.h"
#include "elf_image.h"

struct uc_struct;

namespace chip
{
class SerialTerminal;
}

namespace sim
{

enum class Exception { Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };
const char* exceptionName(Exception e); // "data abort", ...

// One exception the simulator entered on the core's behalf.
struct ExceptionEntry {
    Exception kind;
    std::uint32_t at;           // the interrupted or offending instruction
    std::uint32_t faultAddress; // aborts: the address accessed (prefetch: = at)
    std::uint64_t timeNs;       // board time of the entry
    std::string access;         // data abort: "read", "write"; else empty
};

enum class StopKind {
    TimeLimit,       // the board time asked for has passed
    OutputMatched,   // the console showed the text waited for
    WaitingForInput, // the firmware waits for a key and none is left to type
    InputEnded,      // a connected terminal's input ended (Ctrl-C, end of a pipe)
    EndlessLoop,     // a branch to itself: the system has stopped for good
    Watchdog,        // the watchdog underflowed: the board would reset
    Fault,           // an access with nothing behind it, or a fault of a model
};
const char* stopKindName(StopKind k);

struct Stop {
    StopKind kind;
    std::string message; // what happened, with addresses and symbols
    std::uint32_t pc;    // where the core stands
};

// A write of the firmware to a peripheral register.
struct RegisterWrite {
    std::uint32_t address;
    std::uint32_t value;
    std::uint32_t pc;     // the storing instruction
    std::uint64_t timeNs; // board time
};

// Register name as the register header has it ("AIC_SVR[3]", "PMC_MOR"), or the address in hex.
std::string registerName(std::uint32_t address);

enum class Reg { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, CPSR, SPSR };

struct Options {
    bool cycleModel = true;         // the ARM7TDMI's cycle counts; false: the flat model below
    std::uint32_t cpiNumerator = 3; // flat model: master-clock cycles per instruction, as a fraction
    std::uint32_t cpiDenominator = 1;
    bool traceWrites = true; // keep the peripheral register writes (registerWrites)
};

// Bytes of a stack that were used since the RAM was painted.
struct StackUse {
    std::uint32_t irqBytes;        // of the 96 bytes below Top_Stack
    std::uint32_t supervisorBytes; // below Top_Stack - 96
    std::uint32_t heapEnd;         // the C library's break (the floor of the measurement)
};

class Simulator final : private chip::ExternalCore
{
  public:
    static constexpr std::uint32_t kPaint = 0xDEADBEEF; // RAM content before power-on

    // Loads the firmware (throws Error for a missing or unsuitable file), paints the RAM with
    // kPaint and powers the board on.
    explicit Simulator(const std::filesystem::path& elf, Options options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // --- The board around the chip -------------------------------------------------------
    void insertCard(chip::SpiDevice* card); // nullptr: the slot is empty
    // Console: by default a built-in terminal (type, output); a connected one replaces it.
    void connect(chip::SerialTerminal* terminal);
    void type(std::string_view keys); // handed to the firmware one by one as it asks for them
    // Sent down the line at its speed from now on, whether or not the firmware reads them (as a
    // paste arrives: what comes while the firmware is busy overruns the port).
    void paste(std::string_view keys);
    const std::string& output() const { return output_; }
    void clearOutput() { output_.clear(); }

    // Fills the whole RAM with one word (what it holds before the next power-on).
    void paintRam(std::uint32_t word);
    // Power-on reset: the models, flash at address 0, the core in Supervisor mode with IRQ and
    // FIQ masked at address 0, board time 0. RAM keeps what it holds.
    void powerOn();

    // --- Running ---------------------------------------------------------------------------
    Stop runFor(std::uint64_t boardNs);
    Stop runForMs(std::uint64_t boardMs) { return runFor(boardMs * 1'000'000); }
    // Until the console has shown `text` (after what it showed before the call) or the time.
    Stop runUntilOutput(std::string_view text, std::uint64_t limitNs);
    // Until the firmware waits for a key with nothing left to type, or the time.
    Stop runUntilWaiting(std::uint64_t limitNs);

    // --- Looking at it ---------------------------------------------------------------------
    std::uint32_t reg(Reg r) const;
    void setReg(Reg r, std::uint32_t value);
    std::uint32_t read32(std::uint32_t address) const; // through the mapping in force
    std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t length) const;
    void write32(std::uint32_t address, std::uint32_t value);
    bool ramAtZero() const { return ramAtZero_; }

    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t nowNs() const override; // board time since power-on
    std::uint64_t cycles() const;         // master-clock cycles since power-on (board time)
    bool cycleModel() const { return opt_.cycleModel; }

    const std::vector<RegisterWrite>& registerWrites() const { return writes_; }
    bool registerWritesOverflowed() const { return writesOverflowed_; }
    const std::vector<ExceptionEntry>& exceptions() const { return exceptions_; }
    bool exceptionsOverflowed() const { return exceptionsOverflowed_; }

    // Counts, from this call on, the instructions run inside each function of the image (indexed
    // as ElfImage::functions()); those outside every function (code without a sized symbol)
    // count apart.
    void startProfile();
    const std::vector<std::uint64_t>& profile() const { return profile_; }
    std::uint64_t profileOutside() const { return profileOutside_; }
    // The master-clock cycles of those instructions, by function and outside every function.
    std::vector<std::uint64_t> profileCycles() const;
    std::uint64_t profileCyclesOutside() const;

    const ElfImage& image() const { return image_; }
    std::optional<std::uint32_t> symbol(const std::string& name) const { return image_.symbol(name); }
    std::string describe(std::uint32_t address) const; // "0x00200048 (AT91F_Default_IRQ_handler)"

    // Stack use since the RAM was painted: Top_Stack and the heap's end from the image's
    // symbols (Top_Stack, heap_ptr or end).
    StackUse stackUse() const;
    // Bytes in use of the range [low, high) growing down from high: from the lowest word that
    // no longer holds the paint.
    std::uint32_t highWater(std::uint32_t low, std::uint32_t high) const;

  private:
    class Console;
    struct Hooks;
    friend struct Hooks;

    struct Limits {
        std::uint64_t untilNs;
        bool stopWhenWaiting = false;
        std::optional<std::string> match;
    };
    Stop run(const Limits& limits);

    void mapZero(bool ram);
    void requestStop(StopKind kind, std::string message);
    void onBlock(std::uint32_t address, std::uint32_t size);
    void countProfile(std::uint32_t address, std::uint32_t instructions, std::uint64_t time);
    void checkEvents();
    bool takeIrq(std::uint32_t next);
    void enterException(Exception kind, std::uint32_t lr, std::uint32_t at, std::uint32_t faultAddress,
                        std::string access = {});
    unsigned instructionBytes(std::uint32_t address);
    std::uint64_t timeAtNs(std::uint64_t ns) const;
    std::uint32_t blockTime(std::uint32_t address, std::uint32_t size, unsigned bytes);
    const std::uint8_t* codeAt(std::uint32_t address, std::uint32_t size, bool* flash,
                               std::uint32_t* offset) const;
    FetchTiming timingOf(bool flash, bool thumb) const;
    std::uint64_t restOfBlock();
    struct AccessTime;
    std::string loopMessage(std::uint32_t address) const;
    std::uint32_t faultingInstruction(std::uint32_t from, std::uint32_t fault) const;

    // Peripheral access from the core.
    std::uint64_t mmioRead(std::uint32_t address, unsigned size);
    void mmioWrite(std::uint32_t address, unsigned size, std::uint32_t value);

    // Console traffic from the built-in terminal.
    void consoleOutput(char c);
    void consoleWaiting();

    Options opt_;
    ElfImage image_;
    uc_struct* uc_ = nullptr;
    std::vector<std::uint8_t> flash_, ram_;
    bool ramAtZero_ = false;
    bool zeroMapped_ = false;
    std::unique_ptr<Console> console_;

    std::uint64_t instructions_ = 0;
    std::uint64_t time_ = 0;             // the instructions' cycles, in 1/cpiDenominator cycles
    std::uint64_t entryCycles_ = 0;      // master-clock cycles of the exception entries
    std::uint64_t blocksSinceEntry_ = 0; // translation blocks run since the last exception entry
    std::uint64_t nextCheck_ = 0;        // time_ of the next timed event
    // The cycle model's view of the block that ran last: what its branch adds when the next
    // block is not the one after it, and its function for the profile.
    std::uint32_t takenCycles_ = 0;
    std::uint32_t fallThrough_ = 0;
    std::uint32_t blockStart_ = 0, blockBytes_ = 4; // the running block's start and instruction size
    std::uint64_t accessBack_ = 0;      // during a peripheral access: the time of its block after it
    std::uint32_t accessesInBlock_ = 0; // peripheral accesses of the running block so far
    std::int64_t lastFunction_ = -1;
    struct BlockCost {
        std::uint32_t first = 0; // the block's first instruction word (RAM may change)
        std::uint32_t cycles = 0;
        std::uint16_t size = 0;
        std::uint8_t taken = 0;
        std::uint8_t key = 0; // 0 none; else 1 + flash wait states * 2 + Thumb
    };
    std::vector<BlockCost> flashCost_, ramCost_; // by halfword address of the block's start
    bool irqDirty_ = true;                       // a peripheral was touched: ask the AIC again
    bool irqLine_ = false;                       // nIRQ as last seen
    std::uint32_t lastBlock_ = 0xFFFFFFFF;
    std::vector<std::uint8_t> flashState_, ramState_; // instruction size by address
    bool profiling_ = false;
    std::vector<std::uint64_t> profile_, profileTime_;
    std::uint64_t profileOutside_ = 0, profileTimeOutside_ = 0;
    std::unordered_map<std::uint32_t, std::int64_t> blockFunction_; // block address -> function, -1 none

    const Limits* limits_ = nullptr;
    std::optional<Stop> stop_;
    // A stop asked for inside a register write, taken at the next block: stopped inside the
    // access, the core would run the storing instruction again on resuming.
    std::optional<Stop> stopAtBlock_;
    std::string output_;
    std::size_t matchFrom_ = 0;
    std::uint32_t paint_ = kPaint;

    struct Access {
        std::uint32_t address;
        std::uint32_t pc; // the accessing instruction
    };
    std::optional<Access> badAccess_;

    std::vector<RegisterWrite> writes_;
    bool writesOverflowed_ = false;
    std::vector<ExceptionEntry> exceptions_;
    bool exceptionsOverflowed_ = false;
};

} // namespace sim
