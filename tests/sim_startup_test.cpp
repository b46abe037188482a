// The start-up, the exception entries and the interrupt control of the board's images, run on
// the simulated board: the firmware image itself, and the start-up probe (the same start-up and
// board support under a test main, driven through the console; firmware/probe).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "probe/probe_results.h"
#include "simulator.h"

namespace
{

using sim::StopKind;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint32_t kIrqMask = 0x80;
constexpr std::uint32_t kModeMask = 0x1F;
constexpr std::uint32_t kSupervisor = 0x13;

const std::filesystem::path kFirmware = TOVI_IMAGE_ELF;
const std::filesystem::path kProbe =
    std::filesystem::path(TOVI_IMAGE_ELF).parent_path() / "startup_probe.elf";

// The image, or a failure that names it.
std::filesystem::path image(const std::filesystem::path& elf)
{
    if (!std::filesystem::is_regular_file(elf))
        throw std::runtime_error("the board image " + elf.string() +
                                 " is missing: build it with `make firmware` (the target preset)");
    return elf;
}

// The value of a symbol of the image, or a failure that names it.
std::uint32_t symbol(const sim::Simulator& board, const char* name)
{
    const auto value = board.symbol(name);
    if (!value)
        throw std::runtime_error(std::string("the image has no symbol ") + name);
    return *value;
}

// The probe on a fresh board, run until it is ready for a command.
class ProbeBoard
{
  public:
    explicit ProbeBoard(std::uint32_t paint = sim::Simulator::kPaint) : board(image(kProbe))
    {
        if (paint != sim::Simulator::kPaint) {
            board.paintRam(paint);
            board.powerOn();
        }
        ready();
    }

    void ready()
    {
        const sim::Stop stop = board.runUntilOutput("probe ready\n", 100 * kMs);
        if (stop.kind != StopKind::OutputMatched)
            throw std::runtime_error("the probe did not start: " + stop.message + "\n" + board.output());
    }

    // Types a command and runs until its answer line.
    void command(const char* keys, const char* answer)
    {
        board.type(keys);
        const sim::Stop stop = board.runUntilOutput(answer, 1000 * kMs);
        ASSERT_EQ(stop.kind, StopKind::OutputMatched) << stop.message << "\n" << board.output();
    }

    std::uint32_t result(int index) const
    {
        return board.read32(symbol(board, "probe_results") + 4u * index);
    }

    sim::Simulator board;
};

// Writes of the firmware to one register, in order.
std::vector<std::uint32_t> writesTo(const sim::Simulator& board, const std::string& name)
{
    std::vector<std::uint32_t> values;
    for (const sim::RegisterWrite& w : board.registerWrites())
        if (sim::registerName(w.address) == name)
            values.push_back(w.value);
    return values;
}

// ---- What the start-up leaves in RAM --------------------------------------------------------

struct Paint {
    const char* name;
    std::uint32_t word; // what RAM held before power-on
};

const Paint kPaints[] = {
    {"Zeros", 0x00000000u}, {"Ones", 0xFFFFFFFFu}, {"DeadBeef", 0xDEADBEEFu}, {"Alternating", 0x55AA55AAu}};

class StartupData : public testing::TestWithParam<Paint>
{
};

TEST_P(StartupData, ZeroAndInitialisedDataHoldTheirValuesWhateverRamHeld)
{
    {
        ProbeBoard probe(GetParam().word);
        EXPECT_EQ(probe.result(PROBE_BSS_NONZERO_WORDS), 0u);
        EXPECT_EQ(probe.result(PROBE_DATA_MISMATCHES), 0u);
        EXPECT_EQ(probe.result(PROBE_NAMED_DATA_OK), 1u);
    }

    // The firmware itself shows the test file's name, an initialised variable, in its menu.
    sim::Simulator board(image(kFirmware));
    board.paintRam(GetParam().word);
    board.powerOn();
    const sim::Stop stop = board.runUntilOutput("Select > ", 200 * kMs);
    ASSERT_EQ(stop.kind, StopKind::OutputMatched) << stop.message << "\n" << board.output();
    EXPECT_NE(board.output().find("** Test Menu ** (testfile: logSAM_7.txt)\r\n"), std::string::npos)
        << board.output();
}

INSTANTIATE_TEST_SUITE_P(Paints, StartupData, testing::ValuesIn(kPaints),
                         [](const testing::TestParamInfo<Paint>& i) { return std::string(i.param.name); });

// ---- Restart through address 0 ----------------------------------------------------------------

TEST(SimStartup, RestartThroughAddressZeroKeepsRamThereAndStartsClean)
{
    ProbeBoard probe;
    ASSERT_TRUE(probe.board.ramAtZero());
    probe.board.clearOutput();
    probe.board.type("r"); // the timer runs and ticks are being served when it jumps
    const sim::Stop stop = probe.board.runUntilOutput("probe ready\n", 200 * kMs);
    ASSERT_EQ(stop.kind, StopKind::OutputMatched) << stop.message << "\n" << probe.board.output();

    EXPECT_EQ(writesTo(probe.board, "MC_RCR"), std::vector<std::uint32_t>{1u}) << "the remap was given again";
    EXPECT_TRUE(probe.board.ramAtZero());
    EXPECT_EQ(probe.board.read32(0), probe.board.read32(0x200000)); // address 0 shows RAM
    EXPECT_EQ(writesTo(probe.board, "MC_FMR").size(), 2u);          // the whole start-up ran twice
    // RAM as after a reset, though the first run changed all three before it jumped.
    EXPECT_EQ(probe.result(PROBE_BOOTS_MARK), 0u);
    EXPECT_EQ(probe.result(PROBE_BSS_NONZERO_WORDS), 0u);
    EXPECT_EQ(probe.result(PROBE_DATA_MISMATCHES), 0u);
    EXPECT_EQ(probe.result(PROBE_NAMED_DATA_OK), 1u);
}

// ---- Sources without a handler ----------------------------------------------------------------

class DefaultHandler : public testing::TestWithParam<int>
{
};

TEST_P(DefaultHandler, AnEnabledSourceWithoutHandlerStopsThereWhenItFires)
{
    const int source = GetParam();
    ProbeBoard probe;
    char keys[8];
    std::snprintf(keys, sizeof keys, "a%02d", source);
    probe.board.type(keys);
    const sim::Stop stop = probe.board.runFor(50 * kMs);
    ASSERT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message << "\n" << probe.board.output();
    EXPECT_EQ(stop.pc, symbol(probe.board, "AT91F_Default_IRQ_handler")) << stop.message;
    EXPECT_NE(stop.message.find("(AIC source " + std::to_string(source) + ")"), std::string::npos)
        << stop.message;
}

INSTANTIATE_TEST_SUITE_P(Sources, DefaultHandler, testing::Values(1, 2, 6, 17, 30),
                         [](const testing::TestParamInfo<int>& i) {
                             return "Source" + std::to_string(i.param);
                         });

// ---- LowLevelInit and bring-up, from the register trace -------------------------------------

TEST(SimStartup, ClockSetUpAndBringUpWriteTheirRegistersInOrder)
{
    sim::Simulator board(image(kFirmware));
    const sim::Stop stop = board.runUntilOutput("Select > ", 200 * kMs);
    ASSERT_EQ(stop.kind, StopKind::OutputMatched) << stop.message;
    const std::uint32_t fiq = symbol(board, "AT91F_Default_FIQ_handler");
    const std::uint32_t irq = symbol(board, "AT91F_Default_IRQ_handler");
    const std::uint32_t spurious = symbol(board, "AT91F_Spurious_handler");
    const std::uint32_t tick = symbol(board, "_Z11systime_isrv"); // Thumb code: bit 0 set

    std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"MC_RCR", 1},      {"MC_FMR", 0x00320100},   {"WDTC_WDMR", 0x8000},
        {"PMC_MOR", 0x601}, {"PMC_PLLR", 0x00480A0E}, {"PMC_MCKR", 0x7},
        {"AIC_SVR[0]", fiq}};
    for (int s = 1; s <= 30; s++)
        expected.push_back({"AIC_SVR[" + std::to_string(s) + "]", irq});
    expected.push_back({"AIC_SPU", spurious});
    // main's bring-up before the console: clocks of PIOA and USART0, user reset, the time base.
    for (const auto& w : std::vector<std::pair<std::string, std::uint32_t>>{{"PMC_PCER", 0x44},
                                                                            {"RSTC_RMR", 0xA5000001},
                                                                            {"PITC_PIMR", 0x03000BB2},
                                                                            {"AIC_SMR[1]", 0x27},
                                                                            {"AIC_SVR[1]", tick},
                                                                            {"AIC_IECR", 0x2}})
        expected.push_back(w);

    const auto& writes = board.registerWrites();
    ASSERT_GE(writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(sim::registerName(writes[i].address), expected[i].first) << "write " << i;
        EXPECT_EQ(writes[i].value, expected[i].second) << "write " << i << " to " << expected[i].first;
    }
    // Source 31 keeps the vector it had after reset.
    EXPECT_TRUE(writesTo(board, "AIC_SVR[31]").empty());
    EXPECT_EQ(board.read32(0xFFFFF0FC), 0u);
}

// ---- Interrupt control from ARM and Thumb callers -------------------------------------------

struct Services {
    const char* name;
    int first; // index of the first result word
    bool swis; // issued as software interrupts (else as calls of IntDisable, IntEnable, ...)
};

const Services kServices[] = {{"CallsFromArm", PROBE_CALL_ARM, false},
                              {"CallsFromThumb", PROBE_CALL_THUMB, false},
                              {"SwisFromArm", PROBE_SWI_ARM, true},
                              {"SwisFromThumb", PROBE_SWI_THUMB, true}};

// One step of the sequence: the word the operation returns (kNoResult when none) and whether
// IRQ is masked after it.
constexpr std::uint32_t kNoResult = 0xFFFFFFFF;
struct Step {
    const char* op;
    std::uint32_t result;
    bool masked;
};

class InterruptControl : public testing::TestWithParam<Services>
{
};

TEST_P(InterruptControl, ServicesReturnTheStateBeforeAndKeepTheCallersRegisters)
{
    const Services& s = GetParam();
    ProbeBoard probe;
    probe.command("s", "s done\n");
    // Main starts with IRQ masked.
    std::vector<Step> steps = {{"disable", kIrqMask, true},
                               {"enable", kIrqMask, false},
                               {"disable", 0, true},
                               {"restore(unmasked)", kNoResult, false},
                               {"restore(masked)", kNoResult, true}};
    if (s.swis) {
        steps.push_back({"unknown service 7", 0, true}); // changes nothing, returns 0
        steps.push_back({"unknown service", 0, true});
    }
    int at = s.first;
    for (const Step& step : steps) {
        if (step.result != kNoResult) {
            EXPECT_EQ(probe.result(at++), step.result) << step.op;
        }
        const std::uint32_t cpsr = probe.result(at++);
        EXPECT_EQ((cpsr & kIrqMask) != 0, step.masked) << step.op << ": CPSR " << std::hex << cpsr;
        EXPECT_EQ(cpsr & kModeMask, kSupervisor) << step.op;
    }
    // Callee-saved registers of the callers; for the software interrupts r1-r12, sp and the flags.
    EXPECT_EQ(probe.result(at), 0u) << "registers found changed";
}

INSTANTIATE_TEST_SUITE_P(Callers, InterruptControl, testing::ValuesIn(kServices),
                         [](const testing::TestParamInfo<Services>& i) { return std::string(i.param.name); });

// ---- The heap's break -------------------------------------------------------------------------

TEST(SimStartup, HeapBreakGrowsFromTheEndOfTheDataAndStopsShortOfTheStack)
{
    ProbeBoard probe;
    probe.command("h", "h done\n");
    const std::uint32_t end = symbol(probe.board, "end");
    const std::uint32_t local = probe.result(PROBE_SBRK_LOCAL);
    EXPECT_EQ(end, symbol(probe.board, "_bss_end"));
    EXPECT_EQ(probe.result(PROBE_SBRK_FIRST), end);
    EXPECT_EQ(probe.result(PROBE_SBRK_SECOND), end + 16);
    EXPECT_EQ(probe.result(PROBE_SBRK_INTO_STACK), 0xFFFFFFFFu) << "growth into the stack was granted";
    EXPECT_EQ(probe.result(PROBE_SBRK_ERRNO), 12u); // ENOMEM
    EXPECT_EQ(probe.result(PROBE_SBRK_NEAR_STACK), end + 32);
    EXPECT_EQ(probe.result(PROBE_SBRK_AFTER), local - 1024);
    EXPECT_LT(local, symbol(probe.board, "Top_Stack") - 96); // on the Supervisor stack
}

// ---- Ticks nesting ----------------------------------------------------------------------------

TEST(SimStartup, TicksNestingInAHandlerCorruptNeitherItNorTheCodeItInterrupted)
{
    ProbeBoard probe;
    probe.command("n", "n done\n");
    // Busy loops that check r3-r12 and lr while ticks come: in main, and in a handler of lower
    // priority that ends only once ticks preempted it (each loop waits for three).
    EXPECT_EQ(probe.result(PROBE_TORTURE_MAIN_ARM), 0u) << "register changed in main's ARM loop";
    EXPECT_EQ(probe.result(PROBE_TORTURE_MAIN_THUMB), 0u) << "register changed in main's Thumb loop";
    EXPECT_EQ(probe.result(PROBE_TORTURE_HANDLER_ARM), 0u) << "register changed in the handler's ARM loop";
    EXPECT_EQ(probe.result(PROBE_TORTURE_HANDLER_THUMB), 0u)
        << "register changed in the handler's Thumb loop";
    EXPECT_EQ(probe.result(PROBE_HANDLER_RUNS), 1u);
    EXPECT_GE(probe.result(PROBE_HANDLER_TICK_LAST) - probe.result(PROBE_HANDLER_TICK_FIRST), 6u);
    // Two levels on the IRQ stack, three words each: the handler's and a tick's on top of it.
    EXPECT_EQ(probe.board.stackUse().irqBytes, 24u);
}

} // namespace
