/*
 * Fills a FAT32 volume by writing FAT and directory entries straight into the image, with no file
 * data. makeFilledVolume creates a sparse image, has sfdisk and mkfs.fat lay it out, and opens it
 * as a RawVolume. fillVolume then gives each filler file one run of clusters and a root entry, and
 * sets FSInfo last, from a count of the finished FAT. RawVolume works in byte positions relative
 * to the volume; get and set add the volume's offset in the image. Sectors are taken as 512 bytes
 * throughout.
 */
#include "fat_fill.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "images.h"

namespace ts
{

namespace
{
// End-of-chain mark. A FAT32 entry uses 28 bits; the top four are reserved.
constexpr std::uint32_t kEoc = 0x0FFFFFFF;

void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
} // namespace

RawVolume::RawVolume(const std::filesystem::path& image, std::uint64_t offset)
    : fd_(::open(image.c_str(), O_RDWR | O_CLOEXEC)), offset_(offset)
{
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + image.string());
    boot_.resize(512);
    get(0, boot_.data(), 512);
    g_ = readGeometry(boot_);
}

RawVolume::~RawVolume()
{
    ::close(fd_);
}

void RawVolume::chain(std::uint32_t first, std::uint32_t count)
{
    std::vector<std::uint8_t> bytes(std::size_t(count) * 4);
    // Each entry names the next cluster and the last one ends the chain: chain(3, 3) puts 4, 5 and
    // the end mark into entries 3, 4 and 5. The run is built once and written in one piece per FAT
    // copy. Old entries are overwritten without a look at them.
    for (std::uint32_t i = 0; i < count; ++i)
        put32(bytes.data() + std::size_t(i) * 4, i + 1 == count ? kEoc : first + i + 1);
    for (std::uint32_t copy = 0; copy < g_.fats; ++copy)
        set(fatByte(copy, first), bytes.data(), bytes.size());
}

std::uint32_t RawVolume::freeClusters() const
{
    std::uint32_t n = 0;
    std::vector<std::uint8_t> piece(1 << 20);
    // Entries 0 and 1 stand for no cluster, so the count starts at 2 and includes maxCluster(). A
    // piece of 1 MiB holds 262144 entries, and the last piece is cut to what remains.
    for (std::uint64_t c = 2; c <= g_.maxCluster();) {
        const std::uint64_t take = std::min<std::uint64_t>(piece.size() / 4, g_.maxCluster() + 1 - c);
        get(fatByte(0, static_cast<std::uint32_t>(c)), piece.data(), take * 4);
        // Only the low 28 bits tell whether a cluster is free.
        for (std::uint64_t i = 0; i < take; ++i)
            n += (get32(piece.data() + i * 4) & 0x0FFFFFFF) == 0;
        c += take;
    }
    return n;
}

void RawVolume::addRootFile(const std::string& name83, std::uint32_t first, std::uint32_t size)
{
    std::vector<std::uint8_t> root(clusterBytes());
    get(clusterByte(g_.rootCluster), root.data(), root.size());
    for (std::size_t at = 0; at < root.size(); at += 32) {
        // A first byte of 0 marks a slot never used, 0xE5 a deleted one; both can be taken.
        if (root[at] != 0 && root[at] != 0xE5)
            continue;
        std::uint8_t e[32] = {};
        // The name is the raw directory form: at least 11 bytes, padded with spaces and without a
        // dot. The fields not set below, such as the times, stay zero.
        std::memcpy(e, name83.data(), 11);
        e[11] = 0x20; // archive
        // The cluster number is stored in two halves, the high one at bytes 20 and 21, the low one
        // at 26 and 27: cluster 0x00012345 gives 01 00 and 45 23.
        e[20] = static_cast<std::uint8_t>(first >> 16);
        e[21] = static_cast<std::uint8_t>(first >> 24);
        e[26] = static_cast<std::uint8_t>(first);
        e[27] = static_cast<std::uint8_t>(first >> 8);
        put32(e + 28, size);
        set(clusterByte(g_.rootCluster) + at, e, 32);
        return;
    }
    throw std::runtime_error("the root directory's first cluster is full");
}

std::uint32_t RawVolume::rootFileCluster(const std::string& name83) const
{
    std::vector<std::uint8_t> root(clusterBytes());
    get(clusterByte(g_.rootCluster), root.data(), root.size());
    // Compares the 11 raw name bytes in every slot, and does not stop at an unused one.
    for (std::size_t at = 0; at < root.size(); at += 32)
        if (std::memcmp(&root[at], name83.data(), 11) == 0)
            return std::uint32_t(root[at + 20] | root[at + 21] << 8) << 16 | root[at + 26] |
                   root[at + 27] << 8;
    return 0;
}

void RawVolume::setFsInfo(std::uint32_t freeCount, std::uint32_t nextFree)
{
    // The boot sector gives the FSInfo sector's number at 0x30. In that sector the free count lies
    // at 0x1E8 and the next free cluster right behind it, so one write of 8 bytes sets both.
    const std::uint32_t sector = boot_[0x30] | boot_[0x31] << 8;
    std::uint8_t v[8];
    put32(v, freeCount);
    put32(v + 4, nextFree);
    set(std::uint64_t(sector) * 512 + 0x1E8, v, 8);
}

std::uint64_t RawVolume::fatByte(std::uint32_t copy, std::uint32_t cluster) const
{
    // The FAT copies follow each other behind the reserved sectors. The sums are done in 64 bits
    // because byte positions on a large volume exceed 32.
    return (std::uint64_t(g_.reserved) + std::uint64_t(copy) * g_.fatSectors) * 512 +
           std::uint64_t(cluster) * 4;
}

std::uint64_t RawVolume::clusterByte(std::uint32_t c) const
{
    return std::uint64_t(g_.clusterSector(c)) * 512;
}

void RawVolume::get(std::uint64_t at, void* to, std::size_t n) const
{
    if (::pread(fd_, to, n, static_cast<off_t>(offset_ + at)) != static_cast<ssize_t>(n))
        throw std::runtime_error("short read of the image");
}

void RawVolume::set(std::uint64_t at, const void* from, std::size_t n)
{
    if (::pwrite(fd_, from, n, static_cast<off_t>(offset_ + at)) != static_cast<ssize_t>(n))
        throw std::runtime_error("short write to the image");
}

unsigned fillVolume(RawVolume& raw, std::uint64_t clusters)
{
    // The most whole clusters whose bytes fit the 32-bit size field: with clusters of 32 KiB,
    // 131071 of them, or 4294934528 bytes.
    const std::uint32_t perFile = 0xFFFFFFFFu / raw.clusterBytes();
    std::uint32_t next = 3;
    unsigned files = 0;
    while (clusters > 0) {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(perFile, clusters));
        // Exactly 11 name characters and the terminator, which holds for up to 9999 files.
        char name[12];
        std::snprintf(name, sizeof name, "FILL%04uBIN", ++files);
        raw.chain(next, n);
        raw.addRootFile(name, next, n * raw.clusterBytes());
        next += n;
        clusters -= n;
    }
    // Counted after the last chain is written, so that FSInfo agrees with the FAT.
    raw.setFsInfo(raw.freeClusters(), next);
    return files;
}

unsigned makeFilledVolume(const std::filesystem::path& image, std::uint64_t sectors, int spc, int fillPercent,
                          std::uint32_t partitionStart)
{
    std::filesystem::remove(image);
    {
        std::ofstream(image, std::ios::binary);
    }
    std::filesystem::resize_file(image, sectors * 512); // sparse
    std::string out;
    std::string where = shq(image.string());
    if (partitionStart != 0) {
        const std::uint64_t size = sectors - partitionStart;
        const std::string table = "label: dos\nunit: sectors\nstart=" + std::to_string(partitionStart) +
                                  ", size=" + std::to_string(size) + ", type=c\n";
        if (run("printf %s " + shq(table) + " | sfdisk --no-reread --no-tell-kernel -q " + where, &out) != 0)
            throw std::runtime_error("sfdisk failed on " + image.string() + ": " + out);
        where = "--offset=" + std::to_string(partitionStart) + " -h " + std::to_string(partitionStart) + " " +
                where + " " + std::to_string(size / 2); // the volume's size in KiB
    }
    if (run("mkfs.fat -F 32 -s " + std::to_string(spc) + " --invariant -i 1234ABCD -n TOVIBIG " + where,
            &out) != 0)
        throw std::runtime_error("mkfs.fat failed on " + image.string() + ": " + out);
    RawVolume raw(image, std::uint64_t(partitionStart) * 512);
    const std::uint64_t free = raw.g().clusters - 1; // the root directory has one
    // Of 1000 clusters 999 are free: 50 percent takes 499 and 100 percent takes 997.
    return fillVolume(raw, fillPercent >= 100 ? free - 2 : free * static_cast<unsigned>(fillPercent) / 100);
}

} // namespace ts
