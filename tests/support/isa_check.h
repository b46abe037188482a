// Instruction-set check of an ARM7TDMI image: reads the disassembly that arm-none-eabi-objdump
// prints and finds what this ARMv4T core cannot run, or runs differently from a later core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ts
{

struct IsaFinding {
    uint32_t address;
    std::string where;  // function and offset, as objdump names the place
    std::string line;   // the instruction as disassembled
    std::string reason; // why the ARM7TDMI cannot run it as meant
};

struct IsaOptions {
    bool allowBreakpoints = false; // bkpt is kept only in a debug build
};

// Checks a whole `objdump -d` listing: ARMv5 and later instructions (blx, clz, ldrd/strd, pld,
// saturating and DSP arithmetic, bkpt, ARMv6 and Thumb-2 ones), and loads or moves to pc that
// would have to change between ARM and Thumb state, which ARMv4T does only through bx.
std::vector<IsaFinding> isaCheckListing(const std::string& listing, const IsaOptions& options = {});

// Runs objdump -d on an ELF file and returns its listing; throws std::runtime_error naming the
// file or the command when that fails.
std::string isaDisassemble(const std::string& objdump, const std::filesystem::path& elf);

// The findings as lines for a failure message.
std::string isaReport(const std::vector<IsaFinding>& findings, size_t limit = 20);

} // namespace ts
