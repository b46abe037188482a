#include "fat_geometry.h"

#include <stdexcept>

namespace ts
{

FatGeometry readGeometry(const std::vector<std::uint8_t>& b)
{
    if (b.size() < 512)
        throw std::runtime_error("boot sector shorter than 512 bytes");
    auto u16 = [&](std::size_t o) { return std::uint32_t(b[o] | b[o + 1] << 8); };
    auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
    FatGeometry g;
    g.bytesPerSector = u16(11);
    g.spc = b[13];
    if (g.bytesPerSector == 0 || g.spc == 0)
        throw std::runtime_error("boot sector names no sector or cluster size");
    g.reserved = u16(14);
    g.fats = b[16];
    g.rootEntries = u16(17);
    g.sectors = u16(19) ? u16(19) : u32(32);
    g.fatSectors = u16(22) ? u16(22) : u32(36);
    g.clusters = (g.sectors - g.firstDataSector()) / g.spc;
    // As fsck.fat and Linux read it: no 16-bit FAT size is FAT32 (mkfs.fat -F 32 makes such
    // volumes with few clusters on small cards), otherwise the cluster count decides.
    g.bits = u16(22) == 0 ? 32 : g.clusters < 4085 ? 12 : g.clusters < 65525 ? 16 : 32;
    g.rootCluster = g.bits == 32 ? u32(44) : 0;
    return g;
}

std::uint32_t fatEntry(const std::vector<std::uint8_t>& bytes, std::size_t fatStart, int bits,
                       std::uint32_t c)
{
    if (bits == 12) {
        const std::size_t at = fatStart + c * 3ull / 2;
        // Two entries share three bytes: cluster 3 reads bytes 4 and 5 and takes the upper 12
        // bits, cluster 2 the lower 12 of bytes 3 and 4.
        const std::uint32_t v = bytes.at(at) | bytes.at(at + 1) << 8;
        return c & 1 ? v >> 4 : v & 0xFFF;
    }
    const std::size_t width = bits / 8;
    std::uint32_t v = 0;
    for (std::size_t i = width; i-- > 0;)
        v = v << 8 | bytes.at(fatStart + c * width + i);
    return v;
}

} // namespace ts
