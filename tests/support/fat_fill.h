// A FAT32 volume of an image as test code sees it (the geometry of its boot sector, FAT entries
// and root entries read and written in place), and filler files made through it: chains written
// straight into every FAT copy, their data left as holes of the image, so that a 99 % full 256 GiB
// volume costs its FAT only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fat_geometry.h"

namespace ts
{

class RawVolume
{
  public:
    // The volume whose boot sector lies `offset` bytes into the image.
    explicit RawVolume(const std::filesystem::path& image, std::uint64_t offset = 0);
    ~RawVolume();
    RawVolume(const RawVolume&) = delete;
    RawVolume& operator=(const RawVolume&) = delete;

    const FatGeometry& g() const { return g_; }
    std::uint32_t clusterBytes() const { return g_.spc * 512; }

    // Links `count` clusters from `first` on into one chain, in every FAT copy.
    void chain(std::uint32_t first, std::uint32_t count);
    // The free clusters of the first FAT.
    std::uint32_t freeClusters() const;
    // Puts an entry for a file into the first free slot of the root directory's first cluster.
    void addRootFile(const std::string& name83, std::uint32_t first, std::uint32_t size);
    // First cluster of a file of the root directory's first cluster; 0 when it is not there.
    std::uint32_t rootFileCluster(const std::string& name83) const;
    // The FSInfo sector's free count and next free cluster, as a tool that filled the volume
    // would leave them.
    void setFsInfo(std::uint32_t freeCount, std::uint32_t nextFree);

  private:
    std::uint64_t fatByte(std::uint32_t copy, std::uint32_t cluster) const;
    std::uint64_t clusterByte(std::uint32_t c) const;
    void get(std::uint64_t at, void* to, std::size_t n) const;
    void set(std::uint64_t at, const void* from, std::size_t n);

    int fd_;
    std::uint64_t offset_;
    std::vector<std::uint8_t> boot_;
    FatGeometry g_;
};

// Takes `clusters` clusters from cluster 3 on (behind the root's cluster 2, where mkfs.fat puts
// it) as filler files FILL0001.BIN, ... of up to 4 GiB less one cluster each, and sets FSInfo to
// match; returns the number of files.
unsigned fillVolume(RawVolume& raw, std::uint64_t clusters);

// A FAT32 volume made by mkfs.fat on a sparse image of this many sectors, cluster size and
// fill (percent of its free clusters; 100: all but two); returns the number of filler files.
// With a partition start, the image gets an MBR whose one partition (type 0x0C) runs from there
// to the image's end, and the volume fills that partition, as on a card as sold.
unsigned makeFilledVolume(const std::filesystem::path& image, std::uint64_t sectors, int spc, int fillPercent,
                          std::uint32_t partitionStart = 0);

} // namespace ts
