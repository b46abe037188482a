// Cycles of the ARM7TDMI for a run of straight-line code: the core's instruction timings by
// class, each memory cycle at the speed of the memory it goes to.
//
// The rules are the ARM7TDMI Technical Reference Manual's (ARM DDI 0210, chapter 7, "Instruction
// Cycle Timings", table "Instruction cycle counts"): every instruction costs sequential (S),
// non-sequential (N) and internal (I) cycles by its class, Thumb instructions as the ARM ones
// they stand for:
//
//   data processing         S          + I with a register-specified shift; + S + N writing pc
//   MUL, MLA                S + mI     MLA + I; MULL m + 1 I, MLAL m + 2 I
//   LDR (any width)         S + N + I  + S + N loading pc
//   STR (any width)         2N
//   LDM of n registers      nS + N + I + S + N loading pc
//   STM of n registers      (n - 1)S + 2N
//   SWP                     S + 2N + I
//   B, BL, BX               2S + N     (a branch not taken: S); Thumb BL: its prefix S, then this
//   SWI                     2S + N     (charged with the exception entry)
//
// Of those memory cycles, a load or store's data cycles go to the data's memory and the others
// fetch code. m, the multiplier's early termination, depends on the operand, which the code
// alone does not tell: it is taken as 2 (an operand below 65,536). Instructions whose condition
// fails are charged as executed (for data processing the cost is the same S).
#pragma once

#include <cstdint>

namespace sim
{

// Master-clock cycles of one memory access where a block's code lies.
struct FetchTiming {
    std::uint32_t sequential;    // a code fetch that follows the one before
    std::uint32_t nonSequential; // a code fetch at a branch target
    std::uint32_t literal;       // a load from the code's own memory (pc-relative: constants)
};

// The fetch timing of code in flash with `waitStates` (MC_FMR FWS) and in RAM (none). The flash
// controller's two 32-bit read buffers let sequential Thumb code read each flash word once for two
// instructions, the next word's read started during the second: a sequential Thumb fetch then costs
// half a flash read (at least a cycle); ARM fetches and jumps pay the whole read.
FetchTiming flashTiming(std::uint32_t waitStates, bool thumb);
FetchTiming ramTiming();

// Cycles of a translation block: `cycles` when its last instruction goes on to the next one (a
// branch not taken), and `taken` more when it branches (or loads pc) instead.
struct BlockCycles {
    std::uint32_t cycles;
    std::uint32_t taken;
};

// The block's instructions are at `code`, `bytes` long, in Thumb or ARM state. Data accesses
// other than pc-relative loads are charged as the RAM's (one cycle each): the block alone does
// not tell where they go.
BlockCycles blockCycles(const std::uint8_t* code, std::uint32_t bytes, bool thumb, const FetchTiming& timing);

// The cycles of the block's instructions after its k-th (from 0) instruction that may reach a
// peripheral register (a single load or store from a base other than pc or sp, without
// writeback); 0 when there are not that many. A peripheral access happens at its instruction,
// not at the end of the block: the emulator tells which access it is, not which instruction, so
// the k-th access of a block is taken to be the k-th such instruction.
std::uint32_t cyclesAfterAccess(const std::uint8_t* code, std::uint32_t bytes, bool thumb,
                                const FetchTiming& timing, std::uint32_t k);

} // namespace sim
