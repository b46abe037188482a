// What the FAT-layer and directory tests share: an image made by mkfs.fat and mounted through the
// card model, an independent reader and writer of the raw FAT in the image file, and which of
// fsck.fat's findings they allow.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "fat_geometry.h"
#include "fsck_verdict.h"
#include "images.h"
#include "mounted.h"
#include "tovi.h"

namespace fatv
{

using ts::Mounted;
using ts::noBorrowLeft;

// The boot-sector geometry of a volume inside an image, read by the test itself.
using Geometry = ts::FatGeometry;

// Raw access to the volume's sectors and FAT copies in the image file.
class RawVolume
{
  public:
    RawVolume(std::filesystem::path image, std::uint64_t offset)
        : g(ts::readGeometry(ts::readBytes(image, offset, 512))), image_(std::move(image)), offset_(offset)
    {
    }

    std::vector<std::uint8_t> sector(std::uint32_t s) const
    {
        return ts::readBytes(image_, offset_ + s * 512ull, 512);
    }
    std::vector<std::uint8_t> sectors(std::uint32_t s, std::uint32_t n) const
    {
        return ts::readBytes(image_, offset_ + s * 512ull, n * 512);
    }
    void putSector(std::uint32_t s, const std::vector<std::uint8_t>& bytes) const
    {
        ts::writeBytes(image_, offset_ + s * 512ull, bytes);
    }
    std::vector<std::uint8_t> cluster(std::uint32_t c) const { return sectors(g.clusterSector(c), g.spc); }

    // Entry of cluster c in FAT copy `copy`.
    std::uint32_t entry(std::uint32_t c, int copy = 0) const
    {
        std::uint64_t base = offset_ + (g.reserved + copy * g.fatSectors) * 512ull;
        if (g.bits == 12) {
            auto b = ts::readBytes(image_, base + c * 3 / 2, 2);
            std::uint32_t v = b[0] | b[1] << 8;
            return c & 1 ? v >> 4 : v & 0xFFF;
        }
        auto b = ts::readBytes(image_, base + c * (g.bits / 8), g.bits / 8);
        std::uint32_t v = 0;
        for (std::size_t i = b.size(); i-- > 0;)
            v = v << 8 | b[i];
        return v;
    }
    // Sets the entry of cluster c in every FAT copy, as a formatter would.
    void setEntry(std::uint32_t c, std::uint32_t v) const
    {
        for (std::uint32_t copy = 0; copy < g.fats; copy++) {
            std::uint64_t base = offset_ + (g.reserved + copy * g.fatSectors) * 512ull;
            if (g.bits == 12) {
                auto b = ts::readBytes(image_, base + c * 3 / 2, 2);
                std::uint32_t old = b[0] | b[1] << 8;
                std::uint32_t now = c & 1 ? (old & 0x000F) | (v & 0xFFF) << 4 : (old & 0xF000) | (v & 0xFFF);
                ts::writeBytes(image_, base + c * 3 / 2, {std::uint8_t(now), std::uint8_t(now >> 8)});
            } else {
                std::vector<std::uint8_t> b;
                for (int i = 0; i < g.bits / 8; i++)
                    b.push_back(std::uint8_t(v >> (8 * i)));
                ts::writeBytes(image_, base + c * (g.bits / 8), b);
            }
        }
    }
    // Writes a chain: each cluster linked to the next, the last one ended.
    void setChain(const std::vector<std::uint32_t>& chain) const
    {
        for (std::size_t i = 0; i < chain.size(); i++)
            setEntry(chain[i], i + 1 < chain.size() ? chain[i + 1] : eoc());
    }
    // The chain from first, followed in the first FAT (at most `limit` clusters).
    std::vector<std::uint32_t> chain(std::uint32_t first, std::size_t limit = 1u << 20) const
    {
        std::vector<std::uint32_t> out;
        for (std::uint32_t c = first; c >= 2 && c <= g.maxCluster() && out.size() < limit;
             c = entry(c) & 0x0FFFFFFF)
            out.push_back(c);
        return out;
    }
    std::uint32_t eoc() const { return g.bits == 12 ? 0xFFF : g.bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    bool isEoc(std::uint32_t v) const { return (v & 0x0FFFFFFF) >= (eoc() & 0xFFFFFFF8); }
    std::uint32_t freeClusters() const
    {
        auto fat = sectors(g.reserved, g.fatSectors);
        std::uint32_t n = 0;
        for (std::uint32_t c = 2; c <= g.maxCluster(); c++)
            n += decode(fat, c) == 0;
        return n;
    }
    // Entry of cluster c decoded from a copy of the FAT.
    std::uint32_t decode(const std::vector<std::uint8_t>& fat, std::uint32_t c) const
    {
        return ts::fatEntry(fat, 0, g.bits, c);
    }

    // The whole first FAT copy, and writing a FAT image into every copy.
    std::vector<std::uint8_t> fat(int copy = 0) const
    {
        return sectors(g.reserved + copy * g.fatSectors, g.fatSectors);
    }
    // What is wrong with the other FAT copies, which the library writes as mirrors of the first:
    // each of their sectors must hold either the first copy's bytes (written since) or what it
    // held before (`before`, the copies from the second on, as fat(1), fat(2) ... gave them).
    std::string mirrorFindings(const std::vector<std::vector<std::uint8_t>>& before) const
    {
        const auto first = fat();
        for (std::uint32_t copy = 1; copy < g.fats; copy++) {
            const auto now = fat(copy);
            for (std::uint32_t s = 0; s < g.fatSectors; s++) {
                auto at = [s](const std::vector<std::uint8_t>& v) { return v.begin() + 512 * s; };
                if (!std::equal(at(now), at(now) + 512, at(first)) &&
                    !std::equal(at(now), at(now) + 512, at(before.at(copy - 1))))
                    return "FAT copy " + std::to_string(copy + 1) + " sector " + std::to_string(s) +
                           " is neither the first copy's nor what it held";
            }
        }
        return "";
    }
    std::vector<std::vector<std::uint8_t>> otherFats() const
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (std::uint32_t copy = 1; copy < g.fats; copy++)
            out.push_back(fat(copy));
        return out;
    }
    void putFat(const std::vector<std::uint8_t>& fat) const
    {
        for (std::uint32_t copy = 0; copy < g.fats; copy++)
            putSector(g.reserved + copy * g.fatSectors, fat);
    }
    // Stores v as the entry of cluster c in a copy of the FAT.
    void encode(std::vector<std::uint8_t>& fat, std::uint32_t c, std::uint32_t v) const
    {
        if (g.bits == 12) {
            std::uint8_t& lo = fat[c * 3 / 2];
            std::uint8_t& hi = fat[c * 3 / 2 + 1];
            if (c & 1) {
                lo = std::uint8_t((lo & 0x0F) | (v << 4 & 0xF0));
                hi = std::uint8_t(v >> 4);
            } else {
                lo = std::uint8_t(v);
                hi = std::uint8_t((hi & 0xF0) | (v >> 8 & 0x0F));
            }
            return;
        }
        for (int i = 0; i < g.bits / 8; i++)
            fat[c * (g.bits / 8) + i] = std::uint8_t(v >> (8 * i));
    }

    // One raw directory entry and where it lives.
    struct DirEntry {
        std::uint32_t sector = 0;
        int index = 0;
        std::vector<std::uint8_t> bytes;
        std::string name() const { return std::string(bytes.begin(), bytes.begin() + 11); }
        std::uint32_t cluster() const
        {
            return std::uint32_t(bytes[20] | bytes[21] << 8) << 16 | bytes[26] | bytes[27] << 8;
        }
        std::uint8_t attr() const { return bytes[11]; }
    };
    // Every entry of a directory: 0 names the root.
    std::vector<DirEntry> dirEntries(std::uint32_t cluster) const
    {
        std::vector<std::uint32_t> secs;
        if (cluster == 0 && g.bits != 32) {
            for (std::uint32_t i = 0; i < g.rootSectors(); i++)
                secs.push_back(g.firstDataSector() - g.rootSectors() + i);
        } else {
            for (std::uint32_t c : chain(cluster == 0 ? g.rootCluster : cluster))
                for (std::uint32_t i = 0; i < g.spc; i++)
                    secs.push_back(g.clusterSector(c) + i);
        }
        std::vector<DirEntry> out;
        for (std::uint32_t s : secs) {
            auto b = sector(s);
            for (int i = 0; i < 16; i++)
                out.push_back({s, i, std::vector<std::uint8_t>(b.begin() + 32 * i, b.begin() + 32 * i + 32)});
        }
        return out;
    }
    // The entry of an 8.3 name in a directory (0: the root), or none.
    std::optional<DirEntry> find(std::uint32_t dir, const std::string& name) const
    {
        for (const DirEntry& e : dirEntries(dir))
            if (e.name() == name && (e.attr() & 0x0F) != 0x0F)
                return e;
        return std::nullopt;
    }

    Geometry g;

  private:
    std::filesystem::path image_;
    std::uint64_t offset_;
};

// fsck.fat -n's findings; empty when the volume is clean.
inline std::string unexpectedFindings(const ts::Volume& vol)
{
    ts::FsckAllowed allowed;
    return ts::fsckFindings(vol, allowed);
}

inline ts::ImageParams params(ts::Fat fat, std::uint32_t sizeKiB, int spc = 1, int rootEntries = 0)
{
    ts::ImageParams s;
    s.fat = fat;
    s.sizeKiB = sizeKiB;
    s.sectorsPerCluster = spc;
    s.rootEntries = rootEntries;
    return s;
}

// A test on one image at a time, mounted afresh whenever asked.
class VolumeTest : public ts::MountedCardTest
{
  protected:
    // Checks that nothing stays borrowed, writes the cache back and takes the card out.
    void unmount()
    {
        EXPECT_TRUE(noBorrowLeft(*m));
        MountedCardTest::unmount();
    }
    RawVolume raw() const { return RawVolume(vol.image, vol.offset); }
    FileSystem* fs() { return m->fs(); }
    std::uint64_t reads() { return m->counters().sectorReads; }
    std::string findings() { return unexpectedFindings(vol); }
};

// A mutable copy of a path or name for the library's char* parameters.
struct Str {
    explicit Str(std::string s) : text(std::move(s)) { text.push_back('\0'); }
    operator eint8*() { return text.data(); }
    std::string text;
};

// An 8.3 name as the 11 bytes that a directory entry stores.
inline std::string name83(const eint8* n)
{
    return std::string(n, n + 11);
}

// Deterministic file content.
inline std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

} // namespace fatv
