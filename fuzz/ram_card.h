// A card in memory for the fuzz targets: the library's block device (if_initInterface,
// if_readBuf, if_writeBuf) over a read-only base image plus the sectors changed since, with
// bounds checks that stop the run. A read or write past the card's end, and a write outside the
// volume's FATs, root area and data area, abort with a message; the areas come from the
// card's own decoding of its partition table and boot sector, made when the card is brought up
// (every FAT copy is writable, as the library mirrors its FAT, but for a FAT32 volume that names
// one active FAT)
// (the library's decoding is the thing under test, so it is not used).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace fuzz
{

using Sector = std::array<std::uint8_t, 512>;

// A run of sectors [first, end).
struct Span {
    std::uint64_t first = 0, end = 0;
    bool holds(std::uint64_t s) const { return s >= first && s < end; }
};

// Where a write may land: card sectors, from the card's own reading of its contents.
struct Areas {
    bool volume = false; // a FAT volume was recognised; without one no write is legal
    std::string why;     // what the decoding found when there is no volume
    int fatBits = 0;     // 12, 16 or 32
    std::uint64_t volumeStart = 0;
    std::uint32_t clusters = 0;
    Span fat, root, data; // fat: the FAT copy the library reads
    Span fats;            // the FAT copies it writes: all of them, or the active one only
    Span fsInfo;          // a valid FAT32 FSInfo sector, whose free count follows the FAT

    bool writable(std::uint64_t s) const
    {
        return volume && (fats.holds(s) || root.holds(s) || data.holds(s) || fsInfo.holds(s));
    }
    std::string describe() const;
};

// Decodes the partition table and boot sector of a card the way FAT defines them; without the
// table (useTable false), the volume is the whole card.
template <class ReadSector>
Areas decodeAreas(std::uint64_t cardSectors, ReadSector read, bool useTable = true);

class RamCard
{
  public:
    // The card is the base image, unchanged; base stays owned by the caller.
    void insert(const std::uint8_t* base, std::uint64_t bytes);
    void remove() { present_ = false; }
    bool present() const { return present_; }
    std::uint64_t sectors() const { return sectors_; }

    // Bytes of the card, changed behind the library's back (a damaged card).
    void patch(std::uint64_t byteOffset, const std::uint8_t* bytes, std::size_t count);
    const std::uint8_t* sector(std::uint64_t s) const;

    // The card refuses the next n reads or writes (n 0: it works again).
    void failReads(unsigned n) { failReads_ = n; }
    void failWrites(unsigned n) { failWrites_ = n; }

    // The block device.
    int bringUp(std::uint32_t* sectorCount);
    int read(std::uint64_t s, std::uint8_t* buf);
    int write(std::uint64_t s, const std::uint8_t* buf);

    const Areas& areas() const { return areas_; }
    std::uint64_t reads() const { return reads_; }
    std::uint64_t writes() const { return writes_; }

  private:
    [[noreturn]] void stop(const char* what, std::uint64_t s) const;

    const std::uint8_t* base_ = nullptr;
    std::uint64_t sectors_ = 0;
    bool present_ = false;
    std::unordered_map<std::uint64_t, Sector> changed_;
    Areas areas_;
    unsigned failReads_ = 0, failWrites_ = 0;
    std::uint64_t reads_ = 0, writes_ = 0;
    bool tableRead_ = false; // the first read since bring-up, the partition table's, was made
};

// The one card behind the library's block device.
RamCard& card();

// ---------------------------------------------------------------------------------------------

namespace detail
{
inline std::uint32_t le16(const std::uint8_t* p)
{
    return p[0] | p[1] << 8;
}
inline std::uint32_t le32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
} // namespace detail

template <class ReadSector> Areas decodeAreas(std::uint64_t cardSectors, ReadSector read, bool useTable)
{
    using detail::le16;
    using detail::le32;
    Areas a;
    if (cardSectors == 0) {
        a.why = "empty card";
        return a;
    }
    // The lowest-numbered partition entry of a FAT type holds the volume; without one the
    // volume is the whole card.
    const std::uint8_t* mbr = read(0);
    std::uint64_t start = 0, length = cardSectors;
    for (int e = 0; useTable && e < 4; e++) {
        const std::uint8_t* pe = mbr + 446 + 16 * e;
        switch (pe[4]) {
        case 0x01:
        case 0x04:
        case 0x06:
        case 0x0B:
        case 0x0C:
        case 0x0E:
        case 0x5C:
        case 0x5E:
            start = le32(pe + 8);
            length = le32(pe + 12);
            e = 4;
            break;
        default:
            break;
        }
    }
    if (start >= cardSectors) {
        a.why = "partition starts past the card";
        return a;
    }
    const std::uint64_t volEnd = std::min(cardSectors, start + length);
    const std::uint8_t* b = read(start);
    if (b[510] != 0x55 || b[511] != 0xAA) {
        a.why = "no boot signature";
        return a;
    }
    const std::uint32_t bps = le16(b + 11), spc = b[13], reserved = le16(b + 14), fats = b[16];
    const std::uint32_t rootEntries = le16(b + 17);
    const std::uint64_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
    const std::uint64_t fatSize = le16(b + 22) ? le16(b + 22) : le32(b + 36);
    const std::uint32_t rootCluster = le32(b + 44);
    a.why = bps != 512                           ? "sector size not 512"
            : spc == 0 || (spc & (spc - 1)) != 0 ? "sectors per cluster not a power of two"
            : reserved == 0                      ? "no reserved sector"
            : fats == 0                          ? "no FAT"
            : fatSize == 0                       ? "FAT of no sectors"
                                                 : "";
    if (!a.why.empty())
        return a;
    const std::uint64_t rootSectors = (rootEntries * 32ull + 511) / 512;
    const std::uint64_t firstData = reserved + fats * fatSize + rootSectors;
    if (firstData > total) {
        a.why = "no room for a data area";
        return a;
    }
    const std::uint64_t clusters = (total - firstData) / spc;
    // FAT32 by its own fields whatever the cluster count, as the library reads it.
    const bool fat32Fields =
        le16(b + 22) == 0 && rootEntries == 0 && rootCluster >= 2 && rootCluster <= clusters + 1;
    a.fatBits = fat32Fields ? 32 : clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    if (a.fatBits == 32 && rootEntries != 0) {
        a.why = "FAT32 with a fixed root area";
        return a;
    }
    if (a.fatBits == 32 && (rootCluster < 2 || rootCluster > clusters + 1)) {
        a.why = "FAT32 root cluster outside the volume";
        return a;
    }
    a.volume = true;
    a.volumeStart = start;
    a.clusters = static_cast<std::uint32_t>(clusters > 0xFFFFFFFF ? 0xFFFFFFFF : clusters);
    auto span = [&](std::uint64_t first, std::uint64_t count) {
        Span s{start + first, start + first + count};
        s.end = std::min(s.end, volEnd);
        s.first = std::min(s.first, s.end);
        return s;
    };
    // A FAT32 volume may turn mirroring off (ExtFlags bit 7) and name its one active FAT.
    const std::uint32_t extFlags = a.fatBits == 32 ? le16(b + 40) : 0;
    const std::uint32_t active = (extFlags & 0x80) != 0 ? extFlags & 0x0F : 0;
    if (active >= fats) {
        a.volume = false;
        a.why = "active FAT beyond the FATs";
        return a;
    }
    a.fat = span(reserved + active * fatSize, fatSize);
    a.fats = (extFlags & 0x80) != 0 ? a.fat : span(reserved, fats * fatSize);
    if (a.fatBits != 32)
        a.root = span(reserved + fats * fatSize, rootSectors);
    a.data = span(firstData, clusters * spc);
    const std::uint32_t fsInfo = le16(b + 48);
    if (a.fatBits == 32 && fsInfo != 0 && fsInfo < reserved && start + fsInfo < volEnd) {
        const std::uint8_t* f = read(start + fsInfo);
        if (le32(f) == 0x41615252 && le32(f + 484) == 0x61417272 && le32(f + 508) == 0xAA550000)
            a.fsInfo = span(fsInfo, 1);
    }
    return a;
}

} // namespace fuzz
