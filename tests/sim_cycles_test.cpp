// The simulator's cycle model against loops counted by hand (sim/tests/cycles.S): the ARM7TDMI's
// cycles per instruction class, code fetches at the flash's wait states (MC_FMR) or from RAM.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "simulator.h"

namespace
{

using sim::Reg;
using sim::StopKind;

struct Loop {
    const char* name;
    std::uint32_t choice;     // r7 of the program
    std::uint32_t waitStates; // MC_FMR FWS
    std::uint32_t cycles;     // a pass, counted by hand
};

// A pass: 9 instructions; seq fetches 10 (the 9 and the refill's second), non-seq 1 (the branch
// target), data 8, one constant from the code's memory, internal 6.
// ARM in flash: every fetch and the constant a whole flash read of 1 + FWS cycles:
//   11 (1 + FWS) + (1 + FWS) + 8 + 6.
// Thumb in flash: a sequential fetch half a read (at least 1), the target and the constant a whole:
//   10 max(1, (2 + FWS) / 2) + 2 (1 + FWS) + 8 + 6.
// ARM in RAM: every access one cycle, 12 + 8 + 6.
const Loop kLoops[] = {
    {"ArmFlash0", 0, 0, 26},   {"ArmFlash1", 0, 1, 38},   {"ArmFlash3", 0, 3, 62}, {"ThumbFlash0", 1, 0, 26},
    {"ThumbFlash1", 1, 1, 28}, {"ThumbFlash3", 1, 3, 42}, {"ArmRam1", 2, 1, 26},
};

class CycleModel : public ::testing::TestWithParam<Loop>
{
};

// Board cycles of a run of the loop with this many passes, to its end.
std::uint64_t run(const Loop& l, std::uint32_t passes)
{
    sim::Simulator board(std::filesystem::path(TOVI_SIM_PROGRAMS) / "cycles.elf");
    board.setReg(Reg::R7, l.choice);
    board.setReg(Reg::R6, l.waitStates << 8);
    board.setReg(Reg::R5, passes);
    const sim::Stop stop = board.runForMs(100);
    EXPECT_EQ(stop.kind, StopKind::EndlessLoop) << stop.message;
    EXPECT_EQ(board.reg(Reg::R5), 0u);
    return board.cycles();
}

TEST_P(CycleModel, APassCostsTheHandCountedCycles)
{
    const Loop& l = GetParam();
    // The set-up and the last pass (its branch not taken) are the same in both runs.
    const std::uint64_t few = run(l, 100), many = run(l, 300);
    EXPECT_EQ(many - few, 200u * l.cycles);
}

TEST(FlatModel, ChargesCyclesPerInstruction)
{
    sim::Options o;
    o.cycleModel = false;
    sim::Simulator board(std::filesystem::path(TOVI_SIM_PROGRAMS) / "cycles.elf", o);
    board.setReg(Reg::R5, 100);
    ASSERT_EQ(board.runForMs(100).kind, StopKind::EndlessLoop);
    EXPECT_EQ(board.cycles(), 3 * board.instructions());
}

INSTANTIATE_TEST_SUITE_P(, CycleModel, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<Loop>& i) { return std::string(i.param.name); });

} // namespace
