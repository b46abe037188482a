// The board simulator on small ARM programs of its own (sim/tests): memory map and remap,
// exception entries, board time of the timer and of SPI bytes, the watchdog, the stops, and
// the errors for images it cannot run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "images.h"
#include "simulator.h"
#include "wdt.h"

namespace
{

using sim::Reg;
using sim::StopKind;

// The directory comes from a macro the build defines, so the tests find the assembled programs
// from whatever directory they run in.
const std::filesystem::path kPrograms = TOVI_SIM_PROGRAMS;

std::filesystem::path program(const char* name)
{
    const auto p = kPrograms / (std::string(name) + ".elf");
    // Checked here so that a program that was not assembled names the missing tool. Otherwise the
    // simulator's constructor would refuse the path with its general message for a missing image.
    if (!std::filesystem::exists(p))
        throw std::runtime_error(p.string() +
                                 " is missing: the host build assembles it with arm-none-eabi-gcc "
                                 "(scripts/install-deps.sh target)");
    return p;
}

// The values reach the ARM program as bare numbers in R7 (kNone is 0, kSwi 1, kAbortStorm 16), so
// the order is a contract with its assembly source. A probe inserted in the middle renumbers those
// after it.
enum Probe {
    kNone,
    kSwi,
    kIrq,
    kUndef,
    kDataAbort,
    kThumbSwi,
    kSpi,
    kRestart,
    kWatchdog,
    kPmc,
    kDefaultIrq,
    kFetch,
    kFlashWrite,
    kUnmodelled,
    kStack,
    kThumbTop,
    kAbortStorm
};

// One millisecond in nanoseconds, the unit of runFor() and nowNs().
constexpr std::uint64_t kMs = 1'000'000;

// The probe program, powered on with a probe chosen.
class Probed
{
  public:
    // The board has executed nothing when R7 is set, so the program's first instruction already
    // finds the choice there. The start-up code must leave R7 alone until it has branched on it.
    explicit Probed(Probe p, sim::Options o = {}) : board(program("probe"), o) { board.setReg(Reg::R7, p); }
    // The symbol must exist in the probe's image: the lookup's result is dereferenced without a
    // check.
    std::uint32_t at(const char* symbol) const { return *board.symbol(symbol); }
    sim::Simulator board;
};

TEST(SimBoard, StartUpRemapsOnceAndAddressZeroShowsRam)
{
    Probed p(kNone);
    EXPECT_FALSE(p.board.ramAtZero());
    EXPECT_EQ(p.board.read32(0), p.board.read32(sim::kFlashBase)); // flash at 0 after reset
    const sim::Stop stop = p.board.runFor(10 * kMs);
    ASSERT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message;
    EXPECT_EQ(stop.pc, p.at("done"));
    EXPECT_TRUE(p.board.ramAtZero());
    EXPECT_EQ(p.board.read32(0), p.board.read32(sim::kRamBase));
    // Equal first words could also come from a copy. A write at the RAM base that shows up at 0x40
    // proves that both addresses reach the same memory.
    p.board.write32(sim::kRamBase + 0x40, 0x12345678);
    EXPECT_EQ(p.board.read32(0x40), 0x12345678u); // one RAM at two addresses
}

TEST(SimBoard, RestartThroughAddressZeroKeepsRamThere)
{
    Probed p(kRestart);
    ASSERT_EQ(p.board.runFor(10 * kMs).kind, StopKind::EndlessLoop);
    EXPECT_EQ(p.board.reg(Reg::R8), 2u); // two passes through reset
    EXPECT_TRUE(p.board.ramAtZero());
    // Start-up code runs twice here but may issue the remap only once: the command toggles, so a
    // second one would put flash back at 0 under the running program.
    int remaps = 0;
    for (const sim::RegisterWrite& w : p.board.registerWrites())
        remaps += sim::registerName(w.address) == "MC_RCR";
    EXPECT_EQ(remaps, 1);
}

TEST(SimBoard, RemapCommandTogglesTheMapping)
{
    Probed p(kNone);
    ASSERT_EQ(p.board.runFor(10 * kMs).kind, StopKind::EndlessLoop);
    ASSERT_TRUE(p.board.ramAtZero());
    p.board.powerOn(); // a hardware reset shows flash again
    EXPECT_FALSE(p.board.ramAtZero());
    EXPECT_EQ(p.board.read32(0), p.board.read32(sim::kFlashBase));
}

TEST(SimBoard, SoftwareInterruptFromArm)
{
    Probed p(kSwi);
    const sim::Stop stop = p.board.runFor(10 * kMs);
    ASSERT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message;
    EXPECT_EQ(stop.pc, p.at("done"));
    EXPECT_EQ(p.board.reg(Reg::R1), 0x123456u);       // found the number in the instruction
    // 0xD3 is 0x80 (IRQ masked) + 0x40 (FIQ masked) + 0x13 (Supervisor mode). Bit 0x20 is clear,
    // so the caller was in ARM state.
    EXPECT_EQ(p.board.reg(Reg::R0) & 0xFFu, 0xD3u);   // SPSR: the caller's Supervisor state
    EXPECT_EQ(p.board.reg(Reg::CPSR) & 0xFFu, 0xD3u); // reinstated on return
    ASSERT_FALSE(p.board.exceptions().empty());
    const sim::ExceptionEntry& e = p.board.exceptions().back();
    EXPECT_EQ(e.kind, sim::Exception::Swi);
    EXPECT_EQ(p.board.reg(Reg::R9), e.at + 4); // lr: the instruction after the swi
}

TEST(SimBoard, SoftwareInterruptFromThumbReturnsToThumb)
{
    Probed p(kThumbSwi);
    const sim::Stop stop = p.board.runFor(10 * kMs);
    ASSERT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message;
    EXPECT_EQ(stop.pc, p.at("done"));
    // A Thumb swi carries its number in the low 8 bits of a halfword, so the handler must look at
    // the SPSR's Thumb bit before it decides how to read the instruction.
    EXPECT_EQ(p.board.reg(Reg::R1), 0x42u);
    EXPECT_TRUE(p.board.reg(Reg::R4) & 0x20u); // the SPSR had the Thumb bit
    EXPECT_EQ(p.board.reg(Reg::R5), 0x77u);    // the Thumb code went on after the swi
    EXPECT_EQ(p.board.reg(Reg::R6), 0x66u);
}

TEST(SimBoard, TimerTicksAtBoardTime)
{
    Probed p(kIrq);
    const sim::Stop stop = p.board.runFor(50 * kMs);
    ASSERT_EQ(stop.kind, StopKind::TimeLimit) << stop.message;
    // 47,920 master-clock cycles a period: 50 ms hold 49 whole periods and a part.
    const std::uint32_t ticks = p.board.reg(Reg::R10);
    // 50 ms are 2,396,160 cycles and 50 periods take 2,396,000, which leaves 160 cycles. Whether
    // the fiftieth tick arrives depends on how long start-up takes before it starts the timer, so
    // both counts pass.
    EXPECT_GE(ticks, 49u);
    EXPECT_LE(ticks, 50u);
    ASSERT_FALSE(p.board.exceptions().empty());
    EXPECT_EQ(p.board.exceptions().back().kind, sim::Exception::Irq);
    // The mask 0x9F keeps the IRQ mask bit (0x80) and the five mode bits. The FIQ and Thumb bits
    // are left out of the comparison.
    EXPECT_EQ(p.board.reg(Reg::CPSR) & 0x9Fu, 0x13u); // back in Supervisor mode, IRQ unmasked
    // The cycles the core spent stand for the 50 ms.
    EXPECT_NEAR(double(p.board.cycles()) / 47'923'200, 0.050, 0.0005);
}

TEST(SimBoard, CyclesPerInstructionSetTheBoardTime)
{
    sim::Options o;
    // With the cycle model off, board time is instructions times 3/2. 20 ms are 958,464 cycles, so
    // about 638,976 instructions should have run.
    o.cycleModel = false;
    o.cpiNumerator = 3;
    o.cpiDenominator = 2;
    Probed p(kIrq, o);
    ASSERT_EQ(p.board.runFor(20 * kMs).kind, StopKind::TimeLimit);
    EXPECT_NEAR(double(p.board.instructions()) * 1.5 / 47'923'200, 0.020, 0.0005);
    EXPECT_GE(p.board.reg(Reg::R10), 19u);
}

TEST(SimBoard, SpiByteTakesEightSerialClocks)
{
    Probed p(kSpi);
    ASSERT_EQ(p.board.runFor(100 * kMs).kind, StopKind::EndlessLoop);
    // The PIT counts master clock / 16 in the low 20 bits of PITC_PIIR.
    const std::uint32_t before = p.board.reg(Reg::R12) & 0xFFFFF, slow = p.board.reg(Reg::R9) & 0xFFFFF,
                        fast = p.board.reg(Reg::R10) & 0xFFFFF;
    // Each count stands for 16 master-clock cycles. The subtractions are unsigned and need a
    // counter that does not wrap between readings; the full 20 bits last about 350 ms, well beyond
    // the 100 ms limit of the run.
    const double slowCycles = 16.0 * (slow - before), fastCycles = 16.0 * (fast - slow);
    // 100 bytes of 8 bits at 254 master-clock cycles a bit: 203,200 cycles, or 12,700 counts of
    // the PIT.
    const double wire = 100 * 8 * 254;
    EXPECT_GE(slowCycles, wire);
    EXPECT_LE(slowCycles, wire * 1.1); // the polling loop adds little to the wire's time
    // At 2 cycles a bit the wire needs only 1,600 cycles and the polling loop can outweigh it. The
    // upper bound is therefore loose, 10,160 cycles, and not the 10% allowed above.
    EXPECT_GE(fastCycles, 100 * 8 * 2);
    EXPECT_LT(fastCycles, wire / 20);
}

TEST(SimBoard, OscillatorAndPllReportReady)
{
    Probed p(kPmc);
    const sim::Stop stop = p.board.runFor(10 * kMs);
    ASSERT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message;
    // An endless loop alone proves little, since the exception handlers end in one too. The
    // address shows that the program got past its waits and reached its normal end.
    EXPECT_EQ(stop.pc, p.at("done"));
}

TEST(SimBoard, WatchdogModeTakesOneWriteAndRunsOut)
{
    Probed p(kWatchdog);
    const sim::Stop stop = p.board.runFor(200 * kMs);
    ASSERT_EQ(stop.kind, StopKind::Watchdog) << stop.message;
    // The low 12 bits hold 0x010, the 16 ticks behind the time checked below. The ignored write
    // shows that the program tried to change the mode a second time and the first value stayed.
    EXPECT_EQ(chip::wdtMode(), 0x2010u);
    EXPECT_EQ(chip::wdtIgnoredModeWrites(), 1u);
    // A tick is 128 / 32,768 Hz = 3.90625 ms, and 16 of them make 62.5 ms.
    EXPECT_NEAR(double(p.board.nowNs()) / kMs, 62.5, 0.1); // 16 ticks of slow clock / 128
    EXPECT_NE(stop.message.find("watchdog"), std::string::npos);
}

TEST(SimBoard, WatchdogLeftRunningAfterResetRunsOutAfterSixteenSeconds)
{
    // This probe suits a long run because it keeps taking timer interrupts and does not settle in
    // an endless loop, which would end the run early.
    Probed p(kIrq);
    ASSERT_EQ(p.board.runFor(15'900 * kMs).kind, StopKind::TimeLimit);
    // A second runFor() goes on from where the first stopped. The two calls bracket the expiry:
    // still running at 15.9 s, stopped before 16.1 s.
    const sim::Stop stop = p.board.runFor(200 * kMs);
    EXPECT_EQ(stop.kind, StopKind::Watchdog) << stop.message;
}

// Stops that end in a handler's endless loop, and what the report must name.
struct LoopCase {
    // Becomes the last part of the test's name, so GoogleTest allows only letters, digits and
    // underscores, and no two cases may share one.
    const char* name;
    Probe probe;
    const char* loop;                   // symbol of the loop the core ends in
    sim::Exception exception;           // the entry that led there
    std::vector<const char*> mentioned; // texts the report holds
};

class SimLoop : public testing::TestWithParam<LoopCase>
{
};

TEST_P(SimLoop, StopsAndReportsTheExceptionAndTheAddress)
{
    const LoopCase& c = GetParam();
    Probed p(c.probe);
    const sim::Stop stop = p.board.runFor(20 * kMs);
    ASSERT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message;
    // Flash and RAM start at multiples of 64 KB, so the low 16 bits are the offset in either. A
    // loop linked at 0x00100040 and executed at 0x00000040 compares equal.
    EXPECT_EQ(stop.pc & 0xFFFFu, p.at(c.loop) & 0xFFFFu) << stop.message; // seen at 0: same offset
    EXPECT_NE(stop.message.find(c.loop), std::string::npos) << stop.message;
    for (const char* text : c.mentioned)
        EXPECT_NE(stop.message.find(text), std::string::npos) << stop.message;
    ASSERT_FALSE(p.board.exceptions().empty());
    EXPECT_EQ(p.board.exceptions().back().kind, c.exception);
}

// With the prefix left empty the tests are called
// SimLoop.StopsAndReportsTheExceptionAndTheAddress/DataAbort and so on. A filter or a timeout set
// by name depends on this.
INSTANTIATE_TEST_SUITE_P(
    , SimLoop,
    testing::Values(
        LoopCase{"UndefinedInstruction",
                 kUndef,
                 "undef_loop",
                 sim::Exception::Undefined,
                 {"undefined instruction", "p_undef"}},
        LoopCase{"DataAbort",
                 kDataAbort,
                 "dabt_loop",
                 sim::Exception::DataAbort,
                 {"data abort", "read of 0x00900000", "p_dabt_load"}},
        LoopCase{
            "WriteToFlash", kFlashWrite, "dabt_loop", sim::Exception::DataAbort, {"write of 0x00100100"}},
        LoopCase{"PrefetchAbort",
                 kFetch,
                 "pabt_loop",
                 sim::Exception::PrefetchAbort,
                 {"prefetch abort", "0x00800000"}},
        LoopCase{
            "DefaultIrqHandler", kDefaultIrq, "default_irq", sim::Exception::Irq, {"IRQ", "AIC source 1"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SimBoard, UnmodelledPeripheralStopsWithItsAddress)
{
    Probed p(kUnmodelled);
    const sim::Stop stop = p.board.runFor(10 * kMs);
    // Unlike the data aborts above, this access does not enter the program's handler: the
    // simulator itself ends the run, so a gap in the model cannot pass for a firmware error.
    ASSERT_EQ(stop.kind, StopKind::Fault);
    EXPECT_NE(stop.message.find("0xFFFFF600"), std::string::npos) << stop.message;
    EXPECT_NE(stop.message.find("p_unmodelled"), std::string::npos) << stop.message;
}

// Runs that must end: tests/CMakeLists.txt gives them a short timeout.
TEST(SimBoard, FetchFromTheTopOfTheAddressSpaceInThumbStateAborts)
{
    Probed p(kThumbTop);
    const sim::Stop stop = p.board.runFor(10 * kMs);
    ASSERT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message;
    EXPECT_NE(stop.message.find("pabt_loop"), std::string::npos) << stop.message;
    ASSERT_FALSE(p.board.exceptions().empty());
    EXPECT_EQ(p.board.exceptions().back().kind, sim::Exception::PrefetchAbort);
    // The last halfword of the address space. The next Thumb instruction would be at 0xFFFFFFFE +
    // 2, which wraps to 0 in 32 bits, so address arithmetic around the fetch must cope with the
    // overflow.
    EXPECT_EQ(p.board.exceptions().back().faultAddress, 0xFFFFFFFEu);
}

TEST(SimBoard, AbortsThatRepeatBeforeTheirHandlerRunsStopWithTheException)
{
    Probed p(kAbortStorm);
    // The handler's own fetch aborts again, so no instruction of it completes. The limit of a
    // whole second is there to be missed: the stop must come from noticing the repetition, after
    // fewer than 100 entries, and not from time running out.
    const sim::Stop stop = p.board.runFor(1000 * kMs);
    ASSERT_EQ(stop.kind, StopKind::Fault) << stop.message;
    EXPECT_NE(stop.message.find("prefetch abort at 0x00800000"), std::string::npos) << stop.message;
    EXPECT_LT(p.board.exceptions().size(), 100u);
}

TEST(SimBoard, StackHighWaterOfPaintedRam)
{
    Probed p(kStack);
    ASSERT_EQ(p.board.runFor(10 * kMs).kind, StopKind::EndlessLoop);
    const sim::StackUse use = p.board.stackUse();
    // High water is the deepest use so far, read from paint that was overwritten, so it stays
    // after the stack is popped. The probe's use is known exactly: 3 words in IRQ mode and 50 in
    // Supervisor mode.
    EXPECT_EQ(use.irqBytes, 12u);
    EXPECT_EQ(use.supervisorBytes, 200u);
}

TEST(SimBoard, RegisterWritesAreTracedInOrder)
{
    Probed p(kPmc);
    ASSERT_EQ(p.board.runFor(10 * kMs).kind, StopKind::EndlessLoop);
    std::vector<std::pair<std::string, std::uint32_t>> pmc;
    // The trace also holds the writes of start-up code, such as MC_RCR, so only names that begin
    // with PMC_ are kept. Comparing whole vectors then checks order, values and the absence of
    // extra writes.
    for (const sim::RegisterWrite& w : p.board.registerWrites())
        if (sim::registerName(w.address).rfind("PMC_", 0) == 0)
            pmc.emplace_back(sim::registerName(w.address), w.value);
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"PMC_MOR", 0x601}, {"PMC_PLLR", 0x00480A0E}, {"PMC_MCKR", 7}};
    EXPECT_EQ(pmc, expected);
}

// --- Images the simulator cannot run -------------------------------------------------------

void expectRefused(const std::filesystem::path& file, const std::string& says)
{
    try {
        sim::Simulator board(file);
        ADD_FAILURE() << file << " was accepted";
    } catch (const sim::Error& e) {
        EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
}

// A file that cannot be opened gives an empty vector, and the callers index the result unchecked.
// They are covered because program() throws first when the file is missing.
std::vector<char> bytesOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& file, const std::vector<char>& bytes)
{
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the caller hands it to the simulator.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SimImage, MissingFile)
{
    ts::TempDir dir;
    expectRefused(dir / "none.elf", "no such firmware image");
}

TEST(SimImage, Directory)
{
    ts::TempDir dir;
    expectRefused(dir.path(), "is a directory");
}

TEST(SimImage, NotAnElfFile)
{
    ts::TempDir dir;
    writeFile(dir / "text.elf", {'h', 'e', 'l', 'l', 'o'});
    expectRefused(dir / "text.elf", "not an ELF executable");
}

TEST(SimImage, ElfForAnotherMachine)
{
    ts::TempDir dir;
    std::vector<char> elf = bytesOf(program("probe"));
    // The field is 16 bits, little-endian, so both bytes are set. The rest stays a valid probe
    // image, which leaves the machine as the only ground for refusal.
    elf[18] = 3; // e_machine: Intel 80386
    elf[19] = 0;
    writeFile(dir / "x86.elf", elf);
    expectRefused(dir / "x86.elf", "for another machine");
}

TEST(SimImage, SixtyFourBitElf)
{
    ts::TempDir dir;
    std::vector<char> elf = bytesOf(program("probe"));
    elf[4] = 2; // ELFCLASS64
    writeFile(dir / "wide.elf", elf);
    expectRefused(dir / "wide.elf", "not a 32-bit little-endian ELF");
}

TEST(SimImage, CutShort)
{
    ts::TempDir dir;
    std::vector<char> elf = bytesOf(program("probe"));
    // 200 bytes keep the 52-byte ELF header whole, so the file still passes as a 32-bit ARM image
    // and is refused for its missing contents.
    elf.resize(200); // the headers promise far more
    writeFile(dir / "short.elf", elf);
    expectRefused(dir / "short.elf", "cut short");
}

TEST(SimImage, RunsPastTheEndOfFlash)
{
    expectRefused(program("past_flash"), "runs past the end of flash");
}

TEST(SimImage, OneSimulatorAtATime)
{
    // Must stay in scope while the second is constructed: the refusal depends on a simulator being
    // alive, not on one having existed before.
    sim::Simulator first(program("probe"));
    EXPECT_THROW(sim::Simulator second(program("probe")), sim::Error);
}

} // namespace
