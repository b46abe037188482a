// The layout of a FAT volume as its boot sector describes it, read by test code alone: the
// independent view that the library's own recognition is judged against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ts
{

// Sector numbers count from the volume's boot sector.
struct FatGeometry {
    std::uint32_t bytesPerSector = 0;
    std::uint32_t reserved = 0, fats = 0, rootEntries = 0, fatSectors = 0, sectors = 0, spc = 0;
    std::uint32_t rootCluster = 0, clusters = 0;
    int bits = 0; // 12, 16 or 32: 32 without a 16-bit FAT size, else by the cluster count

    std::uint32_t rootSectors() const { return (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector; }
    std::uint32_t firstDataSector() const { return reserved + fats * fatSectors + rootSectors(); }
    std::uint32_t clusterSector(std::uint32_t c) const { return firstDataSector() + (c - 2) * spc; }
    std::uint32_t maxCluster() const { return clusters + 1; }
};

// The geometry in a boot sector (at least its first 512 bytes); throws when the sector is short
// or names no sector or cluster size.
FatGeometry readGeometry(const std::vector<std::uint8_t>& bootSector);

// The entry of cluster c, all its bits, in a FAT of the given width that starts at byte
// `fatStart` of `bytes`; throws when the entry lies outside them.
std::uint32_t fatEntry(const std::vector<std::uint8_t>& bytes, std::size_t fatStart, int bits,
                       std::uint32_t c);

} // namespace ts
