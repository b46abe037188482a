// The peripheral blocks behind the simulator's I/O addresses: where each sits and the model's
// registers (the register header's blocks) that stand behind its words.
#pragma once

#include <cstdint>
#include <string>

struct HostReg;

namespace sim
{

struct PeripheralBlock {
    const char* name;    // "AIC", "DBGU", ...
    std::uint32_t base;  // chip address
    HostReg* regs;       // the model's block, word by word
    std::uint32_t words; // words of the block's register record
};

// The modelled block holding an address, or null.
const PeripheralBlock* blockAt(std::uint32_t address);

// The I/O windows to map (base, size), in bytes; every modelled block lies in one.
struct IoWindow {
    std::uint32_t base, size;
};
inline constexpr IoWindow kIoWindows[] = {{0xFFFE0000, 0x4000}, {0xFFFFF000, 0x1000}};

} // namespace sim
