// What the file tests share: helpers over the library's file calls, an independent reader of the
// FAT structures of an image (for what fsck.fat cannot tell, such as how many clusters a file
// owns beyond its size), and which of fsck.fat's findings they allow.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "card.h"
#include "fat_geometry.h"
#include "fsck_verdict.h"
#include "images.h"
#include "mounted.h"
#include "tovi.h"

namespace files
{

using ts::Mounted;

inline eint8* path(std::string& s)
{
    return s.data();
}

// Opens through a temporary copy of the path, so callers can pass literals.
inline esint8 fopen(File* f, FileSystem* fs, const std::string& name, char mode)
{
    std::string p = name;
    return file_fopen(f, fs, p.data(), static_cast<eint8>(mode));
}

inline esint16 remove(FileSystem* fs, const std::string& name)
{
    std::string p = name;
    return rmfile(fs, reinterpret_cast<euint8*>(p.data()));
}

inline euint32 write(File* f, const std::string& bytes)
{
    std::string copy = bytes;
    return file_write(f, static_cast<euint32>(copy.size()), reinterpret_cast<euint8*>(copy.data()));
}

// Reads the whole file through the handle in chunks of the given size.
inline std::string readAll(File* f, euint32 chunk)
{
    std::string out;
    std::vector<euint8> buf(chunk);
    for (;;) {
        euint32 n = file_read(f, chunk, buf.data());
        if (n == 0)
            break;
        out.append(reinterpret_cast<char*>(buf.data()), n);
    }
    return out;
}

// Byte-exact equality, told by the first differing position rather than a dump of both.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, want " << want.size() << "; first difference at byte " << i;
}

// Deterministic content, different for every file and position.
inline std::string pattern(std::size_t size, std::uint32_t seed)
{
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// The FAT structures of a volume, read straight from the image by this test code alone.
class FatImage
{
  public:
    struct Entry {
        std::string path;   // "/DIR/NAME.EXT", as mtools writes it
        std::string name83; // the 11 bytes as stored
        std::uint8_t attr = 0;
        std::uint32_t first = 0;
        std::uint32_t size = 0;
        std::uint64_t byteOffset = 0; // of the entry inside the image
        bool isDir() const { return (attr & 0x10) != 0; }
    };

    FatImage(const std::filesystem::path& image, std::uint64_t offset) : offset_(offset)
    {
        bytes_ = ts::readBytes(image, offset, std::filesystem::file_size(image) - offset);
        if (bytes_.size() < 512 || bytes_[510] != 0x55 || bytes_[511] != 0xAA)
            throw std::runtime_error("no boot sector");
        g_ = ts::readGeometry(bytes_);
    }

    int type() const { return g_.bits; }
    std::uint32_t clusterBytes() const { return g_.bytesPerSector * g_.spc; }
    std::uint32_t clusterCount() const { return g_.clusters; }
    std::uint32_t sectorsPerCluster() const { return g_.spc; }
    std::uint32_t rootEntries() const { return g_.rootEntries; }
    std::uint32_t rootCluster() const { return g_.rootCluster; }
    // Image byte offset of the first sector of a data cluster.
    std::uint64_t clusterOffset(std::uint32_t c) const
    {
        return offset_ +
               (std::uint64_t(g_.firstDataSector()) + std::uint64_t(c - 2) * g_.spc) * g_.bytesPerSector;
    }
    std::uint32_t clusterSector(std::uint32_t c) const { return g_.clusterSector(c); }
    std::uint32_t reservedSectors() const { return g_.reserved; }
    std::uint32_t fatSectors() const { return g_.fatSectors; }
    std::uint32_t numberOfFats() const { return g_.fats; }
    std::uint32_t firstDataSector() const { return g_.firstDataSector(); }
    // Image byte offset of the first FAT.
    std::uint64_t fatOffset() const { return offset_ + std::uint64_t(g_.reserved) * g_.bytesPerSector; }

    // Entry n of the first FAT (copy = 1 for the second).
    std::uint32_t fat(std::uint32_t n, int copy = 0) const
    {
        const std::size_t base = std::size_t(g_.reserved + copy * g_.fatSectors) * g_.bytesPerSector;
        const std::uint32_t v = ts::fatEntry(bytes_, base, g_.bits, n);
        return g_.bits == 32 ? v & 0x0FFFFFFF : v;
    }
    bool isEoc(std::uint32_t v) const
    {
        return v >= (g_.bits == 12 ? 0xFF8u : g_.bits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
    }
    std::uint32_t freeClusters() const
    {
        std::uint32_t n = 0;
        for (std::uint32_t c = 2; c < g_.clusters + 2; ++c)
            n += fat(c) == 0;
        return n;
    }

    // The clusters of the chain from first; `broken` tells a chain that does not end in a
    // marker (a free, reserved or out-of-range link, or a loop).
    std::vector<std::uint32_t> chain(std::uint32_t first, bool* broken = nullptr) const
    {
        std::vector<std::uint32_t> out;
        bool bad = false;
        std::uint32_t c = first;
        if (first >= 2) {
            for (;;) {
                if (c < 2 || c >= g_.clusters + 2 || out.size() > g_.clusters) {
                    bad = true;
                    break;
                }
                out.push_back(c);
                std::uint32_t next = fat(c);
                if (isEoc(next))
                    break;
                c = next;
            }
        }
        if (broken)
            *broken = bad;
        return out;
    }

    // A file's bytes as its size and chain give them, read by this code alone: where the chain
    // ends early (a torn entry, which mtools refuses to read past), only what it reaches.
    std::string content(const Entry& e) const
    {
        std::string out;
        for (std::uint32_t c : chain(e.first)) {
            if (out.size() >= e.size)
                break;
            const std::size_t at = clusterOffset(c) - offset_;
            const std::size_t n = std::min<std::size_t>(clusterBytes(), e.size - out.size());
            if (at + n > bytes_.size())
                break;
            out.append(reinterpret_cast<const char*>(bytes_.data()) + at, n);
        }
        return out;
    }

    // Raw bytes of a directory: the fixed root area (cluster below 2 on FAT12/16) or a chain.
    std::vector<std::uint8_t> dirBytes(std::uint32_t first,
                                       std::vector<std::uint64_t>* offsets = nullptr) const
    {
        std::vector<std::uint8_t> out;
        auto take = [&](std::uint64_t imageOffset, std::size_t n) {
            for (std::size_t i = 0; i < n; i += 32)
                if (offsets)
                    offsets->push_back(imageOffset + i);
            const std::size_t at = imageOffset - offset_;
            out.insert(out.end(), bytes_.begin() + at, bytes_.begin() + at + n);
        };
        if (first < 2 && g_.bits != 32) {
            take(offset_ + std::uint64_t(g_.reserved + g_.fats * g_.fatSectors) * g_.bytesPerSector,
                 g_.rootEntries * 32);
            return out;
        }
        for (std::uint32_t c : chain(first < 2 ? g_.rootCluster : first))
            take(clusterOffset(c), clusterBytes());
        return out;
    }

    // Every listable entry of a directory (no free, deleted, dot, long-name or label entries).
    std::vector<Entry> list(std::uint32_t first, const std::string& prefix = "") const
    {
        std::vector<std::uint64_t> offs;
        std::vector<std::uint8_t> raw = dirBytes(first, &offs);
        std::vector<Entry> out;
        for (std::size_t i = 0; i + 32 <= raw.size(); i += 32) {
            const std::uint8_t* e = raw.data() + i;
            if (e[0] == 0 || e[0] == 0xE5 || e[0] == '.' || (e[11] & 0x0F) == 0x0F || (e[11] & 0x08))
                continue;
            Entry en;
            en.name83.assign(reinterpret_cast<const char*>(e), 11);
            en.attr = e[11];
            en.first = std::uint32_t(e[20] | e[21] << 8) << 16 | std::uint32_t(e[26] | e[27] << 8);
            en.size = std::uint32_t(e[28]) | std::uint32_t(e[29]) << 8 | std::uint32_t(e[30]) << 16 |
                      std::uint32_t(e[31]) << 24;
            en.byteOffset = offs[i / 32];
            en.path = prefix + "/" + display(en.name83);
            out.push_back(en);
        }
        return out;
    }

    // Every file and directory of the volume, depth first.
    std::vector<Entry> walk() const
    {
        std::vector<Entry> out;
        walkInto(g_.bits == 32 ? g_.rootCluster : 1, "", out, 0);
        return out;
    }

    // The entry with the given path ("/DIR/FILE.TXT"), if any.
    bool find(const std::string& p, Entry* found) const
    {
        for (const Entry& e : walk())
            if (e.path == p) {
                *found = e;
                return true;
            }
        return false;
    }

    // "NAME.EXT" of an 8.3 name.
    static std::string display(const std::string& n83)
    {
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == ' ')
                s.pop_back();
            return s;
        };
        std::string base = trim(n83.substr(0, 8)), ext = trim(n83.substr(8, 3));
        return ext.empty() ? base : base + "." + ext;
    }

  private:
    void walkInto(std::uint32_t dir, const std::string& prefix, std::vector<Entry>& out, int depth) const
    {
        if (depth > 16)
            return;
        for (const Entry& e : list(dir, prefix)) {
            out.push_back(e);
            if (e.isDir())
                walkInto(e.first, e.path, out, depth + 1);
        }
    }

    std::uint64_t offset_;
    std::vector<std::uint8_t> bytes_;
    ts::FatGeometry g_;
};

// What is wrong with the chains of the volume: a chain that does not end in a marker, a file
// that owns more or fewer clusters than its size needs (an empty file none), a cluster owned
// twice, or a cluster in use that nobody owns. Empty when all is well.
inline std::string chainFindings(const FatImage& img)
{
    std::ostringstream why;
    std::map<std::uint32_t, std::string> owner;
    const std::uint32_t cs = img.clusterBytes();
    auto claim = [&](const std::vector<std::uint32_t>& clusters, const std::string& who) {
        for (std::uint32_t c : clusters)
            if (!owner.emplace(c, who).second)
                why << who << " shares cluster " << c << " with " << owner[c] << "\n";
    };
    if (img.type() == 32) {
        bool broken = false;
        claim(img.chain(img.rootCluster(), &broken), "root");
        if (broken)
            why << "root chain is broken\n";
    }
    for (const auto& e : img.walk()) {
        bool broken = false;
        auto ch = img.chain(e.first, &broken);
        claim(ch, e.path);
        if (broken)
            why << e.path << ": chain is broken\n";
        if (e.isDir())
            continue;
        const std::size_t needed = (std::size_t(e.size) + cs - 1) / cs;
        if (ch.size() < needed)
            why << e.path << ": " << e.size << " bytes in " << ch.size() << " clusters\n";
        if (ch.size() > needed)
            why << e.path << ": " << e.size << " bytes own " << ch.size() << " clusters (a spare)\n";
    }
    for (std::uint32_t c = 2; c < img.clusterCount() + 2; ++c)
        if (img.fat(c) != 0 && !owner.count(c) &&
            img.fat(c) != (img.type() == 12   ? 0xFF7u
                           : img.type() == 16 ? 0xFFF7u
                                              : 0x0FFFFFF7u))
            why << "cluster " << c << " is in use but owned by no entry\n";
    return why.str();
}

// fsck.fat -n on the volume; empty when it finds nothing to report. Otherwise its findings.
inline std::string fsckFindings(const ts::Volume& vol)
{
    return ts::fsckFindings(vol, ts::FsckAllowed{});
}

// Both judges at once, for an image the library has written and unmounted.
inline std::string volumeFindings(const ts::Volume& vol)
{
    FatImage img(vol.image, vol.offset);
    return chainFindings(img) + fsckFindings(vol);
}

// Names and sizes in an mdir listing of one directory: "NAME.EXT" -> size (-1 for a directory).
inline std::map<std::string, long long> parseMdir(const std::string& listing)
{
    std::map<std::string, long long> out;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        // mtools' own complaints ("Bad FAT entry ...") are no entries; fsck.fat judges the FAT.
        if (l.size() < 13 || l[0] == ' ' || l.rfind("Directory for", 0) == 0 || l.rfind("Bad FAT", 0) == 0)
            continue;
        std::string n83 = l.substr(0, 8) + l.substr(9, 3);
        std::string name = FatImage::display(n83);
        if (name == "." || name == "..")
            continue;
        std::istringstream rest(l.substr(12));
        std::string tok;
        rest >> tok;
        out[name] = tok == "<DIR>" ? -1 : std::stoll(tok);
    }
    return out;
}

} // namespace files
