// The ARM7TDMI's instruction cycle counts (see cycles.h for the table they follow).
#include "cycles.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sim
{
namespace
{

constexpr std::uint32_t kMultiplyCycles = 2; // m: the multiplier's internal cycles, assumed

// One instruction's memory and internal cycles, and what a branch (or a load of pc) adds when
// it is taken: the pipeline's refill, a non-sequential fetch at the target and a sequential one.
struct Cost {
    std::uint32_t fetches = 1; // sequential code fetches, the instruction's own among them
    std::uint32_t data = 0;    // data accesses
    std::uint32_t literal = 0; // data accesses to the code's memory
    std::uint32_t internal = 0;
    bool branches = false; // may write pc: + S + N when it does
};

Cost load(std::uint32_t registers, bool pc, bool literal)
{
    Cost c;
    (literal ? c.literal : c.data) = registers;
    c.internal = 1;
    c.branches = pc;
    return c;
}

Cost store(std::uint32_t registers)
{
    Cost c;
    c.data = registers;
    return c;
}

Cost branch()
{
    Cost c;
    c.branches = true;
    return c;
}

Cost armCost(std::uint32_t insn)
{
    const std::uint32_t rn = (insn >> 16) & 0xF, rd = (insn >> 12) & 0xF;
    const bool loads = (insn >> 20) & 1;
    if ((insn & 0x0FFFFFF0) == 0x012FFF10) // BX
        return branch();
    if ((insn & 0x0E000000) == 0x0A000000) // B, BL
        return branch();
    if ((insn & 0x0F000000) == 0x0F000000) // SWI: the exception entry's cycles
        return Cost{0, 0, 0, 0, false};
    if ((insn & 0x0FC000F0) == 0x00000090) { // MUL, MLA
        Cost c;
        c.internal = kMultiplyCycles + ((insn >> 21) & 1);
        return c;
    }
    if ((insn & 0x0F8000F0) == 0x00800090) { // UMULL, UMLAL, SMULL, SMLAL
        Cost c;
        c.internal = kMultiplyCycles + 1 + ((insn >> 21) & 1);
        return c;
    }
    if ((insn & 0x0FB00FF0) == 0x01000090) { // SWP, SWPB
        Cost c;
        c.data = 2;
        c.internal = 1;
        return c;
    }
    if ((insn & 0x0E000090) == 0x00000090 && (insn & 0x60)) // LDRH, STRH, LDRSB, LDRSH
        return loads ? load(1, rd == 15, rn == 15) : store(1);
    if ((insn & 0x0C000000) == 0x00000000) { // data processing, MRS, MSR
        Cost c;
        if (!(insn & 0x02000000) && (insn & 0x10))
            c.internal = 1; // shift by a register
        const std::uint32_t opcode = (insn >> 21) & 0xF;
        c.branches = rd == 15 && !(opcode >= 8 && opcode <= 11); // TST, TEQ, CMP, CMN write nothing
        return c;
    }
    if ((insn & 0x0C000000) == 0x04000000) // LDR, STR, LDRB, STRB
        return loads ? load(1, rd == 15, rn == 15) : store(1);
    if ((insn & 0x0E000000) == 0x08000000) { // LDM, STM
        const std::uint32_t n = std::max(std::popcount(insn & 0xFFFF), 1);
        return loads ? load(n, (insn >> 15) & 1, false) : store(n);
    }
    return Cost{}; // coprocessor and undefined instructions: the board has none to run
}

Cost thumbCost(std::uint32_t h)
{
    const bool loads = (h >> 11) & 1;
    if ((h & 0xF800) == 0xF000) // BL prefix
        return Cost{};
    if ((h & 0xF800) == 0xF800) // BL suffix: the branch
        return branch();
    if ((h & 0xFF00) == 0xDF00) // SWI
        return Cost{0, 0, 0, 0, false};
    if ((h & 0xF000) == 0xD000 && (h & 0x0F00) != 0x0E00) // conditional branch
        return branch();
    if ((h & 0xF800) == 0xE000) // B
        return branch();
    if ((h & 0xFF00) == 0x4700) // BX
        return branch();
    if ((h & 0xFC00) == 0x4400) { // ADD, CMP, MOV with high registers
        Cost c;
        const std::uint32_t rd = (h & 7) | ((h >> 4) & 8);
        c.branches = rd == 15 && ((h >> 8) & 3) != 1;
        return c;
    }
    if ((h & 0xFC00) == 0x4000) { // ALU operations
        Cost c;
        const std::uint32_t op = (h >> 6) & 0xF;
        if (op == 0xD)
            c.internal = kMultiplyCycles;
        else if (op == 2 || op == 3 || op == 4 || op == 7)
            c.internal = 1; // LSL, LSR, ASR, ROR by a register
        return c;
    }
    if ((h & 0xF800) == 0x4800) // LDR pc-relative: a constant beside the code
        return load(1, false, true);
    if ((h & 0xF000) == 0x5000) // loads and stores, register offset: STR, STRH, STRB store
        return ((h >> 9) & 7) >= 3 ? load(1, false, false) : store(1);
    if ((h & 0xE000) == 0x6000 || (h & 0xF000) == 0x8000 || (h & 0xF000) == 0x9000)
        return loads ? load(1, false, false) : store(1); // immediate offset, halfword, sp-relative
    if ((h & 0xF600) == 0xB400) {                        // PUSH (lr), POP (pc)
        const bool extra = (h >> 8) & 1;
        const std::uint32_t n = std::popcount(h & 0xFFu) + (extra ? 1 : 0);
        return loads ? load(std::max(n, 1u), extra, false) : store(std::max(n, 1u));
    }
    if ((h & 0xF000) == 0xC000) // LDMIA, STMIA
        return loads ? load(std::max(std::popcount(h & 0xFFu), 1), false, false)
                     : store(std::max(std::popcount(h & 0xFFu), 1));
    return Cost{}; // shifts, adds and moves by immediates, address arithmetic
}

// Whether the instruction may reach a peripheral register: a single load or store from a base
// register that is neither pc nor sp, without writeback (a walk through a buffer, a stack or a
// constant pool never reaches one).
bool peripheralAccess(std::uint32_t insn, bool thumb)
{
    if (thumb)
        return (insn & 0xF000) == 0x5000 || (insn & 0xE000) == 0x6000 || (insn & 0xF000) == 0x8000;
    const std::uint32_t rn = (insn >> 16) & 0xF;
    const bool pre = (insn >> 24) & 1, writeback = (insn >> 21) & 1;
    const bool single =
        (insn & 0x0C000000) == 0x04000000 ||
        ((insn & 0x0E000090) == 0x00000090 && (insn & 0x60) && (insn & 0x0FB00FF0) != 0x01000090);
    return single && pre && !writeback && rn != 15 && rn != 13;
}

} // namespace

FetchTiming flashTiming(std::uint32_t waitStates, bool thumb)
{
    const std::uint32_t read = 1 + waitStates;
    return {thumb ? std::max<std::uint32_t>(1, (read + 1) / 2) : read, read, read};
}

FetchTiming ramTiming()
{
    return {1, 1, 1};
}

BlockCycles blockCycles(const std::uint8_t* code, std::uint32_t bytes, bool thumb, const FetchTiming& timing)
{
    const std::uint32_t size = thumb ? 2 : 4;
    BlockCycles b{0, 0};
    for (std::uint32_t at = 0; at + size <= bytes; at += size) {
        std::uint32_t insn = 0;
        std::memcpy(&insn, code + at, size); // the host is little-endian, like the board
        const Cost c = thumb ? thumbCost(insn) : armCost(insn);
        b.cycles += c.fetches * timing.sequential + c.data + c.literal * timing.literal + c.internal;
        // Only the last instruction's branch ends the block; one before it fell through.
        b.taken = c.branches ? timing.sequential + timing.nonSequential : 0;
    }
    return b;
}

std::uint32_t cyclesAfterAccess(const std::uint8_t* code, std::uint32_t bytes, bool thumb,
                                const FetchTiming& timing, std::uint32_t k)
{
    const std::uint32_t size = thumb ? 2 : 4;
    for (std::uint32_t at = 0; at + size <= bytes; at += size) {
        std::uint32_t insn = 0;
        std::memcpy(&insn, code + at, size);
        if (peripheralAccess(insn, thumb) && k-- == 0)
            return blockCycles(code + at + size, bytes - at - size, thumb, timing).cycles;
    }
    return 0;
}

} // namespace sim
