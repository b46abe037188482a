// Seeded robustness test: the card's content is untrusted input and the card itself may fail.
//
// Small real volumes are made by mkfs.fat and filled by mtools (FAT12, FAT16 and FAT32, bare and
// inside an MBR partition, with a stretch of foreign bytes behind the volume). Each seed damages
// a copy in targeted ways (boot-sector fields, partition entry, FAT links: cycles, cross-links,
// links to 0, 1, the bad value or past the volume, random FAT bytes; directory entries: first
// clusters, sizes, attributes, names, random bytes; a volume full but for its last clusters)
// and may add a card fault (a sector that cannot be read, writes the card rejects, power lost
// after N writes). A fixed workload then runs through the public API: mount, list "/" and the
// directories found, read every file found, append, create in three directories, overwrite,
// remove, unmount. It must:
//   - finish (a watchdog ends the program on a hang; every loop of the workload is bounded),
//   - crash nowhere (run the sanitizer build to see memory faults),
//   - leave no cache slot borrowed or set aside after any public call, and no dirty slot
//     behind an unmount that reports success,
//   - write nothing outside the volume as the card describes it (the partition entry and the
//     boot sector's size), nothing into its reserved sectors and nothing into the FAT copies
//     after the first, and nothing at all when the mount fails.
// On undamaged volumes with card faults alone, the files the workload does not touch must still
// read back byte for byte with mtools, also after a second session on a card that lost power,
// and a write the card rejected must not pass unreported. Once a card that failed reads or
// refused writes works again (and the closes that failed are repeated), a second unmount must
// bring everything reported written onto it, and the volume must hold together: no chain that
// leaves the volume, meets a free cluster or shares one, no file longer than its chain.
//
// The fixed seeds run with the suite. More on demand:
//   TOVI_ROBUST_SEED=1000 TOVI_ROBUST_RUNS=500 ./robustness_test
// runs seeds 1000 to 1499 for every layout and both kinds of damage (TOVI_ROBUST_RUNS alone
// starts at seed 1) with a progress line every 50 seeds; TOVI_ROBUST_VERBOSE=1 prints a line for
// every case. A failure names the seed and the damage done.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <unistd.h>

#include "card.h"
#include "images.h"
#include "layout.h"
#include "mounted.h"
#include "tovi.h"

namespace
{

using Bytes = std::vector<std::uint8_t>;
const std::uint32_t kSector = 512;
const std::uint64_t kPaddingBytes = 64 * 1024; // foreign bytes behind the volume

// ---------------------------------------------------------------------------------------------
// Watchdog: a library call that never returns ends the program with the case that hung.
// ---------------------------------------------------------------------------------------------

char g_running[512];

void onHang(int)
{
    const char msg[] = "\nrobustness_test: a library call did not return; case:\n";
    (void)!write(2, msg, sizeof msg - 1);
    (void)!write(2, g_running, strnlen(g_running, sizeof g_running));
    (void)!write(2, "\n", 1);
    _exit(3);
}

class Watchdog
{
  public:
    Watchdog(const std::string& what, unsigned seconds)
    {
        std::snprintf(g_running, sizeof g_running, "%s", what.c_str());
        std::signal(SIGALRM, onHang);
        alarm(seconds);
    }
    ~Watchdog() { alarm(0); }
};

// ---------------------------------------------------------------------------------------------
// An independent reader of the volumes this test makes, to aim the damage and judge the result.
// ---------------------------------------------------------------------------------------------

std::uint32_t le16(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8);
}
std::uint32_t le32(const std::uint8_t* p)
{
    return le16(p) | (le16(p + 2) << 16);
}
void put(Bytes& img, std::uint64_t at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        img[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Geometry {
    std::uint32_t reserved = 0, fats = 0, fatSectors = 0, rootEntries = 0, spc = 0, sectors = 0,
                  rootCluster = 0;
    int bits = 16;

    std::uint32_t rootStart() const { return reserved + fats * fatSectors; }
    std::uint32_t rootSectors() const { return (rootEntries * 32 + kSector - 1) / kSector; }
    std::uint32_t dataStart() const { return rootStart() + rootSectors(); }
    std::uint32_t clusters() const { return (sectors - dataStart()) / spc; }
    std::uint32_t clusterBytes() const { return spc * kSector; }
    std::uint32_t eoc() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    std::uint32_t bad() const { return eoc() - 8; }
};

// The fields of a boot sector as they stand, whether they make sense or not.
Geometry geometryOf(const std::uint8_t* boot)
{
    Geometry g;
    g.spc = boot[0x0D];
    g.reserved = le16(boot + 0x0E);
    g.fats = boot[0x10];
    g.rootEntries = le16(boot + 0x11);
    g.sectors = le16(boot + 0x13) ? le16(boot + 0x13) : le32(boot + 0x20);
    g.fatSectors = le16(boot + 0x16) ? le16(boot + 0x16) : le32(boot + 0x24);
    g.rootCluster = le32(boot + 0x2C);
    return g;
}

// One directory entry of the undamaged volume.
struct Entry {
    std::uint64_t at = 0; // byte offset of the 32-byte entry in the image
    std::string path;     // "/SUB/S1.TXT"; empty for the dot entries
    bool dir = false;
    std::uint32_t first = 0;
    std::vector<std::uint32_t> chain;
};

struct Volume {
    Bytes image;
    std::uint64_t vol = 0; // byte offset of the boot sector
    Geometry g;
    std::vector<Entry> entries;
    std::vector<std::uint64_t> dirSectors; // byte offsets of directory sectors
    std::map<std::string, std::string> content;

    std::uint64_t sectorAt(std::uint32_t s) const { return vol + std::uint64_t(s) * kSector; }
    std::uint64_t fatEntryAt(std::uint32_t c) const
    {
        const std::uint64_t f = sectorAt(g.reserved);
        return g.bits == 12 ? f + c * 3 / 2 : f + std::uint64_t(c) * (g.bits / 8);
    }
    std::uint32_t fat(std::uint32_t c) const
    {
        const std::uint8_t* p = &image[fatEntryAt(c)];
        if (g.bits == 12)
            return c & 1 ? le16(p) >> 4 : le16(p) & 0xFFF;
        return g.bits == 16 ? le16(p) : le32(p) & 0x0FFFFFFF;
    }
    void setFat(Bytes& img, std::uint32_t c, std::uint32_t v) const
    {
        const std::uint64_t at = fatEntryAt(c);
        if (g.bits == 12) {
            std::uint32_t w = le16(&img[at]);
            w = c & 1 ? (w & 0x000F) | ((v & 0xFFF) << 4) : (w & 0xF000) | (v & 0xFFF);
            put(img, at, w, 2);
        } else {
            put(img, at, v, g.bits / 8);
        }
    }
    std::uint64_t clusterAt(std::uint32_t c) const { return sectorAt(g.dataStart() + (c - 2) * g.spc); }
    std::vector<std::uint32_t> chainOf(std::uint32_t c) const
    {
        std::vector<std::uint32_t> out;
        while (c >= 2 && c < g.clusters() + 2 && out.size() <= g.clusters()) {
            out.push_back(c);
            c = fat(c);
        }
        return out;
    }
    std::uint32_t firstFree() const
    {
        for (std::uint32_t c = 2; c < g.clusters() + 2; ++c)
            if (fat(c) == 0)
                return c;
        return 0;
    }

    // Collects the entries of a directory (first cluster below 2: the fixed root area) and of
    // the directories below it.
    void scan(std::uint32_t first, const std::string& prefix)
    {
        std::vector<std::uint64_t> sectors;
        if (first < 2) {
            for (std::uint32_t s = 0; s < g.rootSectors(); ++s)
                sectors.push_back(sectorAt(g.rootStart() + s));
        } else {
            for (std::uint32_t c : chainOf(first))
                for (std::uint32_t s = 0; s < g.spc; ++s)
                    sectors.push_back(clusterAt(c) + s * kSector);
        }
        for (std::uint64_t sec : sectors) {
            dirSectors.push_back(sec);
            for (int i = 0; i < 16; ++i) {
                const std::uint8_t* e = &image[sec + 32 * i];
                if (e[0] == 0 || e[0] == 0xE5 || (e[11] & 0x0F) == 0x0F || (e[11] & 0x08))
                    continue;
                Entry en;
                en.at = sec + 32 * i;
                en.dir = (e[11] & 0x10) != 0;
                en.first = le16(e + 20) << 16 | le16(e + 26);
                en.chain = chainOf(en.first);
                if (e[0] != '.') {
                    std::string base(reinterpret_cast<const char*>(e), 8),
                        ext(reinterpret_cast<const char*>(e + 8), 3);
                    base.erase(base.find_last_not_of(' ') + 1);
                    ext.erase(ext.find_last_not_of(' ') + 1);
                    en.path = prefix + "/" + base + (ext.empty() ? "" : "." + ext);
                }
                entries.push_back(en);
                if (en.dir && !en.path.empty())
                    scan(en.first, en.path);
            }
        }
    }
    const Entry* find(const std::string& path) const
    {
        for (const Entry& e : entries)
            if (e.path == path)
                return &e;
        return nullptr;
    }
};

// "" when the two byte strings are equal, else where they first differ (no dump of the bytes).
template <class A, class B> std::string differs(const A& a, const B& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<std::uint8_t>(a[i]) != static_cast<std::uint8_t>(b[i]))
            return "first difference at byte " + std::to_string(i);
    if (a.size() != b.size())
        return std::to_string(a.size()) + " bytes instead of " + std::to_string(b.size());
    return "";
}

// What fsck.fat would object to in a volume's structure, by this file's own reader: a chain that
// leaves the volume, meets a free or bad cluster, runs in a circle or shares a cluster with
// another chain, a file longer than its chain. "" when there is none. Lost clusters, a second
// FAT that differs and spare clusters at a chain's end are no damage here.
std::string structuralDamage(const Bytes& image, std::uint64_t vol, int bits)
{
    Volume v;
    v.image = image;
    v.vol = vol;
    v.g = geometryOf(&image[vol]);
    v.g.bits = bits;
    v.scan(bits == 32 ? v.g.rootCluster : 1, "");
    std::map<std::uint32_t, std::string> owner;
    auto walk = [&](std::uint32_t c, const std::string& who, std::size_t* length) -> std::string {
        for (*length = 0;; ++*length) {
            if (c < 2 || c > v.g.clusters() + 1)
                return who + ": a link to cluster " + std::to_string(c);
            if (!owner.emplace(c, who).second)
                return who + ": cluster " + std::to_string(c) + " also belongs to " + owner[c];
            const std::uint32_t next = v.fat(c);
            if (next > v.g.bad())
                break;
            if (next == 0 || next == v.g.bad())
                return who + ": cluster " + std::to_string(c) + " is linked to " + std::to_string(next);
            c = next;
        }
        ++*length;
        return "";
    };
    std::size_t n = 0;
    if (bits == 32) {
        const std::string d = walk(v.g.rootCluster, "/", &n);
        if (!d.empty())
            return d;
    }
    for (const Entry& e : v.entries) {
        if (e.path.empty())
            continue; // "." and ".."
        const std::uint32_t size = le32(&image[e.at + 28]);
        if (e.first == 0) {
            if (size != 0 || e.dir)
                return e.path + ": no cluster for " + std::to_string(size) + " bytes";
            continue;
        }
        const std::string d = walk(e.first, e.path, &n);
        if (!d.empty())
            return d;
        if (!e.dir && size > n * v.g.clusterBytes())
            return e.path + ": " + std::to_string(size) + " bytes in " + std::to_string(n) + " clusters";
    }
    return "";
}

std::string pattern(std::size_t n, std::uint32_t seed)
{
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(r());
    return s;
}

// ---------------------------------------------------------------------------------------------
// The layouts and their undamaged volumes
// ---------------------------------------------------------------------------------------------

using ts::Layout;

const Layout kLayouts[] = {
    {"Fat12", ts::Fat::F12, 2048, 1, false},  {"Fat12Partitioned", ts::Fat::F12, 2048, 2, true},
    {"Fat16", ts::Fat::F16, 8192, 1, false},  {"Fat16Partitioned", ts::Fat::F16, 4096, 1, true},
    {"Fat32", ts::Fat::F32, 34816, 1, false}, {"Fat32Partitioned", ts::Fat::F32, 34816, 1, true},
};

// Files the workload leaves alone; /A.TXT is appended to and /B.BIN removed.
const char* const kUntouched[] = {"/C.DAT",      "/EMPTY.TXT",  "/FRAG.BIN",       "/T1",     "/T3",
                                  "/F0.TXT",     "/F1.TXT",     "/F2.TXT",         "/F3.TXT", "/F4.TXT",
                                  "/SUB/S1.TXT", "/SUB/S2.BIN", "/SUB/DEEP/D1.TXT"};

// Makes and fills a volume with mtools: files around the sector and cluster sizes, an empty one,
// a fragmented one, nested directories and, on FAT32, a root directory of several clusters.
Volume makeVolume(const Layout& l)
{
    ts::TempDir tmp;
    ts::Volume tv;
    tv.image = tmp / "card.img";
    tv.offset = ts::makeImage(tv.image, l.params());

    Volume v;
    const std::uint32_t cs = l.sectorsPerCluster * kSector;
    auto add = [&](const std::string& path, std::size_t size) {
        std::string bytes = pattern(size, static_cast<std::uint32_t>(std::hash<std::string>{}(path)));
        tv.mputBytes("::" + path, bytes);
        v.content[path] = bytes;
    };
    add("/A.TXT", 1000);
    add("/B.BIN", 3 * cs + 100);
    add("/C.DAT", cs);
    add("/EMPTY.TXT", 0);
    add("/T1", cs);
    add("/T2", cs);
    add("/T3", cs);
    tv.mdel("::/T2");
    v.content.erase("/T2");
    add("/FRAG.BIN", 3 * cs + 7); // fills the hole of T2, then goes on behind T3
    for (int i = 0; i < 5; ++i)
        add("/F" + std::to_string(i) + ".TXT", 1 + 300 * i);
    tv.mmd("::/SUB");
    add("/SUB/S1.TXT", 700);
    add("/SUB/S2.BIN", 2 * cs + 1);
    tv.mmd("::/SUB/DEEP");
    add("/SUB/DEEP/D1.TXT", 50);

    v.vol = tv.offset;
    v.image = ts::readBytes(tv.image, 0, std::filesystem::file_size(tv.image));
    v.image.resize(v.image.size() + kPaddingBytes);
    for (std::size_t i = v.image.size() - kPaddingBytes; i < v.image.size(); ++i)
        v.image[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    v.g = geometryOf(&v.image[v.vol]);
    v.g.bits = static_cast<int>(l.fat);
    v.scan(v.g.bits == 32 ? v.g.rootCluster : 1, "");
    return v;
}

const Volume& volumeFor(const Layout& l)
{
    static std::map<std::string, Volume> made;
    auto it = made.find(l.name);
    if (it == made.end())
        it = made.emplace(l.name, makeVolume(l)).first;
    return it->second;
}

// ---------------------------------------------------------------------------------------------
// Damage
// ---------------------------------------------------------------------------------------------

class Damager
{
  public:
    Damager(const Volume& v, Bytes& img, std::mt19937& rng, std::string& story)
        : v_(v), img_(img), rng_(rng), story_(story)
    {
    }

    std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) // inclusive
    {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
    }

    // A value for a field that held `was`: the boundaries and the absurd more often than not.
    std::uint64_t value(std::uint64_t was, int width)
    {
        const std::uint64_t max = width >= 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
        switch (pick(0, 9)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return (was - 1) & max;
        case 3:
            return (was + 1) & max;
        case 4:
            return (was * 2) & max;
        case 5:
            return was / 2;
        case 6:
            return max;
        case 7:
            return was ^ (1ull << pick(0, 8 * width - 1));
        default:
            return (std::uint64_t(rng_()) << 32 | rng_()) & max;
        }
    }

    void bootField()
    {
        struct Field {
            unsigned at;
            int width;
            const char* name;
        };
        static const Field fields[] = {
            {0x0B, 2, "BytesPerSector"},   {0x0D, 1, "SectorsPerCluster"}, {0x0E, 2, "ReservedSectorCount"},
            {0x10, 1, "NumberOfFats"},     {0x11, 2, "RootEntryCount"},    {0x13, 2, "SectorCount16"},
            {0x16, 2, "FatSectorCount16"}, {0x20, 4, "SectorCount32"},     {0x24, 4, "FatSectorCount32"},
            {0x2C, 4, "RootCluster"},      {0x1FE, 2, "signature"},
        };
        const Field& f = fields[pick(0, std::size(fields) - 1)];
        const std::uint64_t at = v_.vol + f.at;
        std::uint64_t was = 0;
        for (int i = 0; i < f.width; ++i)
            was |= std::uint64_t(img_[at + i]) << (8 * i);
        const std::uint64_t now = value(was, f.width);
        put(img_, at, now, f.width);
        note(std::string("boot ") + f.name + " " + std::to_string(was) + " -> " + std::to_string(now));
    }

    void partitionEntry()
    {
        const std::uint64_t e = 446;
        switch (pick(0, 3)) {
        case 0: {
            static const std::uint8_t types[] = {0x00, 0x0C, 0x0E, 0x06, 0x0B, 0x83};
            img_[e + 4] = types[pick(0, std::size(types) - 1)];
            note("partition type -> " + std::to_string(img_[e + 4]));
            break;
        }
        case 1: {
            const std::uint64_t now = value(le32(&img_[e + 8]), 4);
            put(img_, e + 8, now, 4);
            note("partition start -> " + std::to_string(now));
            break;
        }
        case 2: {
            // Just past the FAT and root area, so that most clusters lie beyond the partition.
            const std::uint64_t now = v_.g.dataStart() + pick(0, 8);
            put(img_, e + 12, now, 4);
            note("partition size -> " + std::to_string(now));
            break;
        }
        default: {
            const std::uint64_t now = value(le32(&img_[e + 12]), 4);
            put(img_, e + 12, now, 4);
            note("partition size -> " + std::to_string(now));
            break;
        }
        }
    }

    // A cluster of some chain, or any cluster of the volume.
    std::uint32_t someCluster()
    {
        const Entry& e = someEntry();
        if (!e.chain.empty() && pick(0, 3) != 0)
            return e.chain[pick(0, static_cast<std::uint32_t>(e.chain.size()) - 1)];
        return pick(2, v_.g.clusters() + 1);
    }
    const Entry& someEntry()
    {
        return v_.entries[pick(0, static_cast<std::uint32_t>(v_.entries.size()) - 1)];
    }

    // A value for a link or a first cluster.
    std::uint32_t link(std::uint32_t from)
    {
        const Geometry& g = v_.g;
        const Entry& other = someEntry();
        switch (pick(0, 11)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return g.bad();
        case 3:
            return g.eoc();
        case 4:
            return from; // a cycle of one
        case 5: {        // back to an earlier cluster of the same chain
            for (const Entry& e : v_.entries)
                for (std::size_t i = 0; i < e.chain.size(); ++i)
                    if (e.chain[i] == from)
                        return e.chain[pick(0, static_cast<std::uint32_t>(i))];
            return from;
        }
        case 6:
            return other.first; // cross-linked into another chain
        case 7:
            return other.chain.empty() ? 2 : other.chain.back();
        case 8:
            return g.clusters() + 2; // the first number past the volume
        case 9:
            return g.clusters() + 1 + pick(1, 100000);
        case 10:
            return g.eoc() & rng_();
        default:
            return pick(2, g.clusters() + 1);
        }
    }

    void fatLink()
    {
        const std::uint32_t c = someCluster();
        const std::uint32_t now = link(c) & (v_.g.bits == 32 ? 0xFFFFFFFF : v_.g.eoc());
        v_.setFat(img_, c, now);
        note("FAT[" + std::to_string(c) + "] " + std::to_string(v_.fat(c)) + " -> " + std::to_string(now));
    }

    void fatBytes()
    {
        const std::uint64_t start = v_.sectorAt(v_.g.reserved);
        const std::uint64_t used = v_.fatEntryAt(v_.g.clusters() + 2) - start;
        const int n = static_cast<int>(pick(1, 8));
        for (int i = 0; i < n; ++i)
            img_[start + pick(0, static_cast<std::uint32_t>(used))] = static_cast<std::uint8_t>(rng_());
        note(std::to_string(n) + " random FAT bytes");
    }

    void dirEntry()
    {
        const Entry& e = someEntry();
        std::uint8_t* p = &img_[e.at];
        const std::string who = e.path.empty() ? "a dot entry" : e.path;
        switch (pick(0, 4)) {
        case 0: {
            const std::uint32_t now = link(e.first);
            put(img_, e.at + 20, now >> 16, 2);
            put(img_, e.at + 26, now & 0xFFFF, 2);
            note("first cluster of " + who + " -> " + std::to_string(now));
            break;
        }
        case 1: {
            static const std::uint32_t sizes[] = {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFE00, 0};
            const std::uint32_t now =
                pick(0, 1) ? sizes[pick(0, std::size(sizes) - 1)]
                           : le32(p + 28) + pick(1, 4) * v_.g.clusterBytes() + pick(0, kSector);
            put(img_, e.at + 28, now, 4);
            note("size of " + who + " -> " + std::to_string(now));
            break;
        }
        case 2: {
            static const std::uint8_t attrs[] = {0x10, 0x00, 0x0F, 0x08, 0x3F, 0xFF, 0x20};
            p[11] = pick(0, 1) ? attrs[pick(0, std::size(attrs) - 1)] : static_cast<std::uint8_t>(rng_());
            note("attribute of " + who + " -> " + std::to_string(p[11]));
            break;
        }
        case 3: {
            static const std::uint8_t firsts[] = {0x00, 0xE5, '.', '/', ' ', 0x05};
            p[0] = firsts[pick(0, std::size(firsts) - 1)];
            note("first name byte of " + who + " -> " + std::to_string(p[0]));
            break;
        }
        default:
            for (int i = 0; i < 11; ++i)
                if (pick(0, 2) == 0)
                    p[i] = static_cast<std::uint8_t>(rng_());
            note("name bytes of " + who);
            break;
        }
    }

    void dirBytes()
    {
        const std::uint64_t s = v_.dirSectors[pick(0, static_cast<std::uint32_t>(v_.dirSectors.size()) - 1)];
        const int n = static_cast<int>(pick(1, 24));
        for (int i = 0; i < n; ++i)
            img_[s + pick(0, kSector - 1)] = static_cast<std::uint8_t>(rng_());
        note(std::to_string(n) + " random bytes in a directory sector");
    }

    // Leaves only the volume's last cluster and a few others free (the others are taken as
    // chains of one), so that allocations run into the end of the volume and wrap around.
    void fillVolume()
    {
        const std::uint32_t last = v_.g.clusters() + 1;
        std::vector<std::uint32_t> keep = {last};
        for (std::uint32_t i = pick(0, 3); i > 0; --i)
            keep.push_back(last - pick(1, 16));
        if (pick(0, 1))
            keep.push_back(pick(2, last));
        for (std::uint32_t c = 2; c <= last; ++c)
            if (v_.fat(c) == 0 && std::find(keep.begin(), keep.end(), c) == keep.end())
                v_.setFat(img_, c, v_.g.eoc());
        std::string which;
        for (std::uint32_t c : keep)
            which += " " + std::to_string(c);
        note("volume full but for clusters" + which + " (where free)");
    }

    void any(bool partitioned)
    {
        if (pick(0, 9) == 0)
            return fillVolume();
        switch (pick(0, 9)) {
        case 0:
        case 1:
            bootField();
            break;
        case 2:
            if (partitioned) {
                partitionEntry();
                break;
            }
            [[fallthrough]];
        case 3:
        case 4:
            fatLink();
            break;
        case 5:
            fatBytes();
            break;
        case 6:
        case 7:
            dirEntry();
            break;
        default:
            dirBytes();
            break;
        }
    }

  private:
    void note(const std::string& s) { story_ += "; " + s; }

    const Volume& v_;
    Bytes& img_;
    std::mt19937& rng_;
    std::string& story_;
};

// A card fault, in force after the workload's public call number `from` (0: from the start)
// and until after call number `to`: a card can be flaky for a stretch and then work again.
struct CardFault {
    hostcard::Faults faults;
    int from = 0;
    int to = std::numeric_limits<int>::max();
};

// A card fault aimed at the sectors the workload needs, or anywhere.
void injectFault(const Volume& v, std::mt19937& rng, CardFault& fault, std::string& story)
{
    hostcard::Faults& f = fault.faults;
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    const Geometry& g = v.g;
    const Entry* a = v.find("/A.TXT");
    const Entry* sub = v.find("/SUB");
    const std::uint32_t volSector = static_cast<std::uint32_t>(v.vol / kSector);
    const std::uint32_t free = v.firstFree();
    const std::uint32_t targets[] = {
        volSector,
        volSector + g.reserved,
        volSector + g.reserved + pick(0, std::max(g.fatSectors, 1u) - 1),
        static_cast<std::uint32_t>(v.dirSectors.front() / kSector),
        static_cast<std::uint32_t>(v.clusterAt(sub->first) / kSector),
        static_cast<std::uint32_t>(v.clusterAt(a->chain.back()) / kSector),
        static_cast<std::uint32_t>(v.clusterAt(free) / kSector) + pick(0, 3 * g.spc),
        pick(0, static_cast<std::uint32_t>(v.image.size() / kSector) - 1),
    };
    const std::uint32_t sector = targets[pick(0, std::size(targets) - 1)];
    switch (pick(0, 4)) {
    case 0:
        f.readErrorToken = true;
        f.readErrorSector = sector;
        story += "; read error at card sector " + std::to_string(sector);
        break;
    case 1:
        f.rejectWrite = true;
        f.rejectWriteSector = sector;
        story += "; writes rejected at card sector " + std::to_string(sector);
        break;
    case 2:
        f.rejectWrite = true;
        story += "; every write rejected";
        break;
    case 3:
        f.readErrorToken = true;
        f.readErrorSector = sector;
        f.rejectWrite = true;
        f.rejectWriteSector = targets[pick(0, std::size(targets) - 1)];
        story += "; read error at card sector " + std::to_string(sector) + " and writes rejected at " +
                 std::to_string(*f.rejectWriteSector);
        break;
    default:
        f.powerLossAfterWrites = pick(0, 40);
        story += "; power lost after " + std::to_string(*f.powerLossAfterWrites) + " writes";
        return;
    }
    if (pick(0, 2) == 0) {
        fault.from = static_cast<int>(pick(1, 210)); // the workload makes some 210 calls
        fault.to = fault.from + static_cast<int>(pick(1, 100));
        story += " after call " + std::to_string(fault.from) + " until call " + std::to_string(fault.to);
    }
}

// ---------------------------------------------------------------------------------------------
// The workload
// ---------------------------------------------------------------------------------------------

const int kMaxListCalls = 65538;          // a cursor counts raw entries in 16 bits: at most 65536 entries
const std::uint64_t kReadCap = 64 * 1024; // a damaged size or cycle can make a file endless

// What a run of the workload reports.
struct Results {
    esint8 mountResult = -1;
    esint8 umountResult = 0;
    bool shortWrite = false;                  // some write call took fewer bytes than asked
    std::map<std::string, std::string> wrote; // files created or appended to: the bytes reported written
    std::vector<std::string> refused;         // files whose creation was refused
    bool closeFailed = false;                 // a close could not write the size: the handle was kept
    bool removedB = false;                    // rmfile of /B.BIN reported success
    esint8 secondC = -5;                      // mode 'w' on the existing /C.DAT
    std::string newRead;                      // /NEW.BIN as read back before the unmount
};

class Workload : public Results
{
  public:
    explicit Workload(ToviFileSystem& t) : t_(t) {}

    std::function<void(int)> afterCall; // told the number of each public call once it returned
    int calls() const { return calls_; }

    void run()
    {
        mountResult = tovi_init(&t_, nullptr);
        idle("tovi_init");
        // The card comes up whatever it holds: only the volume can be refused.
        EXPECT_TRUE(mountResult == 0 || mountResult == -2) << int(mountResult);
        if (mountResult != 0)
            return;
        fs_ = &t_.myFs;
        for (const ListDirEntry& e : list("/")) {
            const std::string p = "/" + nameOf(e);
            if (e.Attribute & 0x10) {
                int n = 0;
                for (const ListDirEntry& s : list(p)) {
                    if (++n > 4)
                        break;
                    const std::string q = p + "/" + nameOf(s);
                    if (s.Attribute & 0x10)
                        list(q);
                    else
                        read(q);
                }
            } else {
                read(p);
            }
        }

        File f{};
        if (open(f, "/A.TXT", 'a') == 0) {
            std::string& a = wrote["/A.TXT"];
            a += write(f, "Keltor hat's angehaengt\r\n");
            a += write(f, pattern(1200, 11));
            a += write(f, pattern(600, 12));
            close(f);
        }
        if (create(f, "/NEW.BIN", 'w')) {
            std::string& n = wrote["/NEW.BIN"];
            const std::uint32_t cs = fs_->volumeId.SectorsPerCluster * kSector;
            for (std::size_t len :
                 {std::size_t(100), std::size_t(924), std::size_t(3 * cs), std::size_t(513)}) {
                n += write(f, pattern(len, static_cast<std::uint32_t>(len)));
                peek("/FRAG.BIN"); // another file read between the writes
            }
            std::string head = pattern(50, 99);
            const euint32 over = file_fwrite(&f, 0, 50, bytes(head));
            idle("file_fwrite at 0");
            if (over == 50 && n.size() >= 50)
                n.replace(0, 50, head);
            EXPECT_LE(over, 50u);
            EXPECT_EQ(file_fwrite(&f, f.FileSize + 1, 5, bytes(head)), 0u) << "a write past the end";
            idle("file_fwrite past the end");
            close(f);
        }
        if (create(f, "/SUB/NEW2.TXT", 'w')) {
            wrote["/SUB/NEW2.TXT"] = write(f, pattern(2000, 21));
            close(f);
        }
        if (create(f, "/SUB/DEEP/N3.TXT", 'a')) {
            wrote["/SUB/DEEP/N3.TXT"] = write(f, "0123456789");
            close(f);
        }
        removedB = remove("/B.BIN") == 0;
        remove("/NOPE.TXT");
        remove("/SUB");
        secondC = open(f, "/C.DAT", 'w');
        if (secondC == 0)
            close(f);
        list("/");
        read("/NEW.BIN", &newRead);
        umountResult = fs_umount(fs_);
        idle("fs_umount");
        // An unmount that reports success has left nothing behind that the card still lacks.
        for (int s = 0; umountResult == 0 && s < IOMAN_NUMBUFFER; ++s)
            EXPECT_EQ(t_.myIOman.status[s] & (1 << IOMAN_ATTR_DIRTY), 0)
                << "slot " << s << " (card sector " << t_.myIOman.sector[s] << ") is still dirty";
    }

  private:
    static eint8* path(std::string& s) { return s.data(); }
    static euint8* bytes(std::string& s) { return reinterpret_cast<euint8*>(s.data()); }
    static std::string nameOf(const ListDirEntry& e)
    {
        std::string base(reinterpret_cast<const char*>(e.FileName), 8),
            ext(reinterpret_cast<const char*>(e.FileName + 8), 3);
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        return base + (ext.empty() ? "" : "." + ext);
    }

    // No slot may stay borrowed or set aside once a public call has returned.
    void idle(const std::string& after)
    {
        if (afterCall)
            afterCall(++calls_);
        const IOManager& io = t_.myIOman;
        for (int s = 0; s < IOMAN_NUMBUFFER; ++s) {
            if (io.usage[s] != 0 || io.itptr[s] != 0) {
                ADD_FAILURE() << "after " << after << ": slot " << s << " still has use count "
                              << int(io.usage[s]) << " and " << int(io.itptr[s]) << " states set aside";
                return;
            }
        }
    }

    std::vector<ListDirEntry> list(std::string dir)
    {
        std::vector<ListDirEntry> out;
        DirList dl{};
        const esint8 r = ls_openDir(&dl, fs_, path(dir));
        idle("ls_openDir " + dir);
        if (r != 0)
            return out;
        for (int i = 0; i < kMaxListCalls; ++i) {
            const esint8 n = ls_getNext(&dl);
            idle("ls_getNext " + dir);
            if (n != 0)
                return out;
            if (out.size() < 16)
                out.push_back(dl.currentEntry);
        }
        ADD_FAILURE() << "the listing of " << dir << " does not end";
        return out;
    }

    esint8 open(File& f, std::string p, char mode)
    {
        const esint8 r = file_fopen(&f, fs_, path(p), static_cast<eint8>(mode));
        idle(std::string("file_fopen ") + mode + " " + p);
        EXPECT_GE(r, -4);
        EXPECT_LE(r, 0);
        if (r == 0) {
            EXPECT_LE(f.FilePtr, f.FileSize) << p;
        }
        return r;
    }
    void close(File& f)
    {
        if (file_fclose(&f) != 0) {
            closeFailed = true;
            kept_.push_back(f);
        }
        idle("file_fclose");
    }
    // Writes and gives back the bytes the call reported as written.
    std::string write(File& f, std::string data)
    {
        const euint32 before = f.FileSize;
        const euint32 n = file_write(&f, static_cast<euint32>(data.size()), bytes(data));
        idle("file_write");
        EXPECT_LE(n, data.size());
        EXPECT_GE(f.FileSize, before);
        EXPECT_LE(f.FilePtr, f.FileSize);
        if (n < data.size())
            shortWrite = true;
        return data.substr(0, std::min<std::size_t>(n, data.size()));
    }
    esint16 remove(std::string p)
    {
        const esint16 r = rmfile(fs_, reinterpret_cast<euint8*>(p.data()));
        idle("rmfile " + p);
        EXPECT_TRUE(r == 0 || r == -1) << r;
        return r;
    }
    // Opens a file that does not exist yet; a refusal is noted.
    bool create(File& f, const std::string& p, char mode)
    {
        if (open(f, p, mode) == 0)
            return true;
        refused.push_back(p);
        return false;
    }

    // A few bytes from inside a sector of another file, through a handle of its own.
    void peek(std::string p)
    {
        File f{};
        if (open(f, p, 'r') != 0)
            return;
        Bytes buf(100);
        EXPECT_LE(file_fread(&f, 10, 100, buf.data()), 100u);
        idle("file_fread " + p);
        close(f);
    }

    void read(std::string p, std::string* into = nullptr)
    {
        File f{};
        if (open(f, p, 'r') != 0)
            return;
        const euint32 size = f.FileSize;
        static const euint32 chunks[] = {700, 512, 4096, 1, 1536};
        std::uint64_t total = 0;
        for (int i = 0; total < kReadCap; ++i) {
            Bytes buf(chunks[i % std::size(chunks)]); // exact size: an overrun is a sanitizer report
            const euint32 n = file_read(&f, static_cast<euint32>(buf.size()), buf.data());
            idle("file_read " + p);
            ASSERT_LE(n, buf.size());
            if (n == 0)
                break;
            if (into)
                into->append(reinterpret_cast<const char*>(buf.data()), n);
            total += n;
        }
        EXPECT_LE(total, size) << p;
        EXPECT_EQ(f.FilePtr, total) << p;
        for (euint32 at : {size / 2, size - std::min<euint32>(size, 3), size, 0xFFFFFFFFu}) {
            Bytes buf(1000);
            const euint32 n = file_fread(&f, at, 1000, buf.data());
            idle("file_fread " + p);
            EXPECT_LE(n, at < size ? std::min<euint32>(1000, size - at) : 0u) << p << " at " << at;
        }
        close(f);
    }

    ToviFileSystem& t_;
    FileSystem* fs_ = nullptr;
    int calls_ = 0;
    std::vector<File> kept_; // handles whose close failed

  public:
    // Closes again the handles whose close failed; on a card that works again each must succeed.
    void closeKept()
    {
        for (File& f : kept_) {
            EXPECT_EQ(file_fclose(&f), 0) << "a close failed again on a working card";
            idle("file_fclose again");
        }
        kept_.clear();
    }
};

// ---------------------------------------------------------------------------------------------
// Judging a run
// ---------------------------------------------------------------------------------------------

struct Range {
    std::uint64_t from, to; // sectors, to excluded
};

// The card sectors a correct library may write, by what the damaged card itself says: the first
// FAT, the root area and the data area of the volume of the partition it would choose, within
// both the partition entry and the boot sector's size. None when the volume does not mount.
// The sectors of the volume on the damaged card: of the partition it would choose (the whole
// card when none), no more than its boot sector claims. Empty when it lies beyond the card.
Range volumeExtent(const Bytes& img, std::uint64_t cardSectors)
{
    std::uint64_t start = 0, count = cardSectors;
    for (int x = 3; x >= 0; --x) {
        const std::uint8_t* e = &img[446 + 16 * x];
        const std::uint8_t t = e[4];
        if (t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0B || t == 0x5C || t == 0x5E) {
            start = le32(e + 8);
            count = le32(e + 12);
        }
    }
    if (start >= cardSectors)
        return {0, 0};
    return {start, start + std::min<std::uint64_t>(count, geometryOf(&img[start * kSector]).sectors)};
}

std::vector<Range> writable(const Bytes& img, std::uint64_t cardSectors, bool mounted)
{
    const Range v = volumeExtent(img, cardSectors);
    if (!mounted || v.to == 0)
        return {};
    const Geometry g = geometryOf(&img[v.from * kSector]);
    // Every FAT copy is written (the library mirrors the FAT), then the root and the data.
    std::vector<Range> out{{v.from + g.reserved, v.to}};
    // A valid FSInfo sector among the reserved ones keeps the free count that follows the FAT.
    const std::uint32_t fsInfo = le16(&img[v.from * kSector + 0x30]);
    if (fsInfo != 0 && fsInfo < g.reserved && v.from + fsInfo < v.to) {
        const std::uint8_t* s = &img[(v.from + fsInfo) * kSector];
        if (le32(s) == 0x41615252 && le32(s + 484) == 0x61417272 && le32(s + 508) == 0xAA550000)
            out.push_back({v.from + fsInfo, v.from + fsInfo + 1});
    }
    return out;
}

// The first sector outside the volume whose bytes on the card are no longer those of before.
std::string firstChangeOutside(const std::filesystem::path& file, const Bytes& before, Range volume)
{
    const std::uint64_t sectors = before.size() / kSector;
    const Range outside[] = {{0, std::min(volume.from, sectors)}, {std::min(volume.to, sectors), sectors}};
    for (const Range& r : outside) {
        if (r.from >= r.to)
            continue;
        const Bytes now = ts::readBytes(file, r.from * kSector, (r.to - r.from) * kSector);
        for (std::uint64_t s = r.from; s < r.to; ++s)
            if (std::memcmp(&now[(s - r.from) * kSector], &before[s * kSector], kSector) != 0)
                return "card sector " + std::to_string(s) + " outside the volume has changed";
    }
    return "";
}

// The first sector the card was asked to program outside the allowed ranges, or "".
std::string firstForeignWrite(const std::vector<std::uint32_t>& written, const std::vector<Range>& ok)
{
    for (std::uint32_t s : written) {
        bool allowed = false;
        for (const Range& r : ok)
            allowed = allowed || (s >= r.from && s < r.to);
        if (!allowed)
            return "card sector " + std::to_string(s) +
                   " was written outside the volume's FAT, root and data";
    }
    return "";
}

// The card image of a test: the undamaged volume once, then only the sectors a case changes.
class CardFile
{
  public:
    CardFile(const std::filesystem::path& file, const Bytes& pristine) : file_(file), pristine_(pristine)
    {
        std::ofstream card(file, std::ios::binary | std::ios::trunc);
        card.write(reinterpret_cast<const char*>(pristine.data()),
                   static_cast<std::streamsize>(pristine.size()));
    }
    // Lays the damaged image down: the sectors where it differs from the undamaged one.
    void damage(const Bytes& img)
    {
        for (std::uint64_t s = 0; s < img.size() / kSector; ++s)
            if (std::memcmp(&img[s * kSector], &pristine_[s * kSector], kSector) != 0)
                put(img, s);
    }
    // Brings the undamaged volume back after a case, by the sectors damaged or written.
    void restore(const std::vector<std::uint32_t>& written)
    {
        std::vector<std::uint64_t> back(changed_.begin(), changed_.end());
        back.insert(back.end(), written.begin(), written.end());
        changed_.clear();
        for (std::uint64_t s : back)
            if (s < pristine_.size() / kSector)
                put(pristine_, s);
        changed_.clear();
    }

  private:
    void put(const Bytes& from, std::uint64_t s)
    {
        ts::writeBytes(file_, s * kSector,
                       Bytes(from.begin() + s * kSector, from.begin() + (s + 1) * kSector));
        changed_.push_back(s);
    }

    std::filesystem::path file_;
    const Bytes& pristine_;
    std::vector<std::uint64_t> changed_;
};

enum class Kind { Clean, Damaged, CardFault };

struct Outcome {
    Results work;
    bool healed = false;                // the card's faults were lifted after the workload ...
    esint8 reflush = -1;                // ... and the volume unmounted again
    std::vector<std::uint32_t> written; // card sectors the library asked the card to program
    int calls = 0;                      // public calls the workload made
    std::string diagnostics;
};

// The sectors of the writes the card refused, as the card layer reports them.
std::vector<std::uint32_t> refusedWrites(const std::string& diagnostics)
{
    std::vector<std::uint32_t> out;
    const std::string key = "Write of sector ";
    for (std::size_t at = diagnostics.find(key); at != std::string::npos; at = diagnostics.find(key, at + 1))
        out.push_back(
            static_cast<std::uint32_t>(std::strtoul(diagnostics.c_str() + at + key.size(), nullptr, 10)));
    return out;
}

// Zeroed as the firmware's global aggregate is before its first mount; the workload mounts it.
std::unique_ptr<ToviFileSystem> unmountedTovi()
{
    auto tovi = std::make_unique<ToviFileSystem>();
    std::memset(tovi.get(), 0, sizeof *tovi);
    return tovi;
}

class Robustness : public ::testing::TestWithParam<Layout>
{
  protected:
    // Runs the workload on a copy of the layout's volume, damaged and faulted as the seed says,
    // and judges what every run must respect.
    void runCase(Kind kind, std::uint32_t seed, Outcome* out = nullptr)
    {
        const Volume& v = volumeFor(GetParam());
        std::mt19937 rng(seed);
        Bytes img = v.image;
        std::string story = std::string(GetParam().name) + " seed " + std::to_string(seed);
        CardFault fault;
        const hostcard::Faults& faults = fault.faults;
        if (kind == Kind::Damaged) {
            Damager d(v, img, rng, story);
            const int n = d.pick(0, 2) == 0 ? static_cast<int>(d.pick(2, 4)) : 1;
            for (int i = 0; i < n; ++i)
                d.any(GetParam().partitioned);
            if (d.pick(0, 4) == 0)
                injectFault(v, rng, fault, story);
        } else if (kind == Kind::CardFault) {
            injectFault(v, rng, fault, story);
        }
        SCOPED_TRACE(story);
        const std::filesystem::path file = tmp_ / "card.img";
        if (!card_)
            card_ = std::make_unique<CardFile>(file, v.image);
        Outcome local;
        Outcome& o = out ? *out : local;
        // Whatever the case's end, the next one starts from the undamaged volume.
        struct Restore {
            CardFile& card;
            const std::vector<std::uint32_t>& written;
            ~Restore() { card.restore(written); }
        } restore{*card_, o.written};
        card_->damage(img);

        std::uint64_t cardSectors = 0;
        {
            Watchdog dog(story, 60);
            ts::Diagnostics diag;
            ts::Board board(file);
            if (fault.from == 0)
                board.card().faults = faults;
            cardSectors = board.card().capacityBytes() / kSector;
            auto tovi = unmountedTovi();
            Workload w(*tovi);
            w.afterCall = [&](int n) {
                if (n == fault.from)
                    board.card().faults = faults;
                if (n == fault.to)
                    board.card().faults = hostcard::Faults{};
            };
            w.run();
            w.afterCall = nullptr;
            o.work = static_cast<const Results&>(w);
            o.calls = w.calls();
            // Once the card works again, what the cache still holds must reach it. A card that
            // lost power has lied about earlier writes, so nothing is owed after it.
            o.healed = kind != Kind::Damaged && !faults.powerLossAfterWrites && o.work.mountResult == 0;
            if (o.healed) {
                board.card().faults = hostcard::Faults{};
                w.closeKept();
                o.reflush = fs_umount(&tovi->myFs);
            }
            o.diagnostics = diag.text();
            o.written = board.card().counters.writeLog;
            if (std::getenv("TOVI_ROBUST_VERBOSE"))
                std::fprintf(stderr, "%s: mount %d, umount %d, %d calls, %llu sectors read, %zu written\n",
                             story.c_str(), o.work.mountResult, o.work.umountResult, o.calls,
                             static_cast<unsigned long long>(board.card().counters.sectorReads),
                             o.written.size());
        }
        if (faults.powerLossAfterWrites && o.work.mountResult == 0) {
            // The next command mounts the card as the power loss left it: some of the writes
            // made, the others not. It must cope with that state as with any other.
            Watchdog dog(story + "; second session", 60);
            ts::Diagnostics diag;
            ts::Board board(file);
            auto tovi = unmountedTovi();
            Workload w(*tovi);
            {
                SCOPED_TRACE("second session after the power loss");
                w.run();
            }
            const std::vector<std::uint32_t>& more = board.card().counters.writeLog;
            o.written.insert(o.written.end(), more.begin(), more.end());
            o.diagnostics += diag.text();
        }

        std::vector<std::uint32_t> attempted = o.written;
        const std::vector<std::uint32_t> refused = refusedWrites(o.diagnostics);
        attempted.insert(attempted.end(), refused.begin(), refused.end());
        EXPECT_EQ(firstForeignWrite(attempted, writable(img, cardSectors, o.work.mountResult == 0)), "");
        EXPECT_EQ(firstChangeOutside(file, img, volumeExtent(img, cardSectors)), "");

        if (kind == Kind::Damaged)
            return;
        ts::Volume tv{file, v.vol};
        for (const char* p : kUntouched)
            EXPECT_EQ(differs(tv.mtype(std::string("::") + p), v.content.at(p)), "") << p << " was damaged";
        // A write refused by a card that still refuses at the unmount must show: in a short
        // write, a failed close, or the unmount that could not finish. (Refused earlier, the
        // bytes wait in the cache and go at the unmount: the judges below see to that.)
        if (o.diagnostics.find("rejected") != std::string::npos && fault.to > o.calls) {
            EXPECT_TRUE(o.work.shortWrite || o.work.closeFailed || o.work.umountResult != 0)
                << "a rejected write went unreported";
        }
        if (!o.healed && kind != Kind::Clean)
            return;
        EXPECT_EQ(structuralDamage(ts::readBytes(file, 0, img.size()), v.vol, v.g.bits), "");
        if (!o.healed)
            return;
        // Every byte reported written is on the card, nothing refused is, a removal reported done
        // shows, and an existing name is never created twice.
        EXPECT_EQ(o.reflush, 0) << "what the cache held did not reach the healed card";
        for (const auto& [p, bytes] : o.work.wrote) {
            const std::string expected = p == "/A.TXT" ? v.content.at(p) + bytes : bytes;
            EXPECT_EQ(differs(tv.mtype("::" + p), expected), "") << p;
        }
        for (const std::string& p : o.work.refused)
            EXPECT_THROW(tv.mtype("::" + p), std::runtime_error)
                << p << " exists although its creation was refused";
        if (o.work.removedB)
            EXPECT_THROW(tv.mtype("::/B.BIN"), std::runtime_error) << "/B.BIN was reported removed";
        else
            EXPECT_EQ(differs(tv.mtype("::/B.BIN"), v.content.at("/B.BIN")), "");
        EXPECT_NE(o.work.secondC, 0) << "a second /C.DAT";
    }

    void runSeeds(Kind kind, std::uint32_t first, std::uint32_t count)
    {
        // The first seed that fails is enough to work on; its story tells how to run it again.
        // A long run on demand says how far it has come, every 50 seeds.
        const bool onDemand = std::getenv("TOVI_ROBUST_RUNS") != nullptr;
        for (std::uint32_t s = first; s < first + count && !HasFailure(); ++s) {
            runCase(kind, s);
            if (onDemand && ((s - first + 1) % 50 == 0 || s + 1 == first + count))
                std::fprintf(stderr, "%s: %u of %u seeds\n",
                             testing::UnitTest::GetInstance()->current_test_info()->name(), s - first + 1,
                             count);
        }
    }

    static std::uint32_t env(const char* name, std::uint32_t fallback)
    {
        const char* v = std::getenv(name);
        return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
    }

    ts::TempDir tmp_;
    std::unique_ptr<CardFile> card_;
};

// The workload itself is sound: on an undamaged card every step succeeds and mtools reads back
// exactly what was written, so the checks above judge a workload that really reaches the card.
TEST_P(Robustness, UndamagedCardTakesTheWholeWorkload)
{
    Outcome o;
    runCase(Kind::Clean, 0, &o);
    EXPECT_EQ(o.work.umountResult, 0);
    EXPECT_FALSE(o.work.shortWrite);
    EXPECT_FALSE(o.work.closeFailed);
    EXPECT_TRUE(o.work.refused.empty());
    EXPECT_EQ(o.work.wrote.size(), 4u);
    EXPECT_TRUE(o.work.removedB);
    EXPECT_EQ(o.work.secondC, -2);
    const std::string& n = o.work.wrote["/NEW.BIN"];
    EXPECT_GT(n.size(), 3u * volumeFor(GetParam()).g.clusterBytes());
    EXPECT_EQ(differs(o.work.newRead, n), "");
}

TEST_P(Robustness, DamagedVolumesNoHangNoStrayWrite)
{
    runSeeds(Kind::Damaged, env("TOVI_ROBUST_SEED", 1), env("TOVI_ROBUST_RUNS", 32));
}

TEST_P(Robustness, CardFaultsLeaveUntouchedFilesIntact)
{
    runSeeds(Kind::CardFault, env("TOVI_ROBUST_SEED", 1), env("TOVI_ROBUST_RUNS", 10));
}

// Focused cases on a small FAT16 card with one sector per cluster, mounted as the firmware
// mounts it.
class RobustnessFocused : public ts::MountedCardTest
{
  protected:
    void makeCard(bool partitioned)
    {
        ts::ImageParams params;
        params.fat = ts::Fat::F16;
        params.sizeKiB = 4096;
        params.sectorsPerCluster = 1;
        params.partitioned = partitioned;
        make(params);
    }

    // Shortens the partition entry so that the partition ends behind cluster 5; returns its new
    // size in sectors.
    std::uint32_t endPartitionBehindCluster5()
    {
        const Geometry g = geometryOf(ts::readBytes(vol.image, vol.offset, kSector).data());
        const std::uint32_t keep = g.dataStart() + 4;
        Bytes size(4);
        put(size, 0, keep, 4);
        ts::writeBytes(vol.image, 446 + 12, size);
        return keep;
    }

    esint8 openFile(File& f, std::string path, char mode)
    {
        return file_fopen(&f, m->fs(), path.data(), static_cast<eint8>(mode));
    }
};

// A partition entry shorter than the volume its boot sector describes: the sectors behind the
// partition may belong to the next one, so nothing is read from or written to them, whatever
// the volume says; what lies inside stays usable.
TEST_F(RobustnessFocused, AVolumeLargerThanItsPartitionStaysInsideIt)
{
    makeCard(true);
    const std::string in = pattern(700, 1); // clusters 2 and 3
    vol.mputBytes("::/IN.TXT", in);
    const std::uint32_t keep = endPartitionBehindCluster5();
    const std::uint64_t behind = vol.offset + std::uint64_t(keep) * kSector;
    const Bytes before = ts::readBytes(vol.image, behind, std::filesystem::file_size(vol.image) - behind);

    ASSERT_TRUE(mount().ok());
    File f{};
    ASSERT_EQ(openFile(f, "/IN.TXT", 'r'), 0);
    std::string back(in.size(), '\0');
    EXPECT_EQ(file_read(&f, 700, reinterpret_cast<euint8*>(back.data())), 700u);
    EXPECT_EQ(differs(back, in), "");
    file_fclose(&f);

    ASSERT_EQ(openFile(f, "/BIG.BIN", 'w'), 0);
    std::string big = pattern(8 * kSector, 2);
    // Clusters 4 and 5 lie inside the partition, cluster 6 does not.
    EXPECT_EQ(file_write(&f, static_cast<euint32>(big.size()), reinterpret_cast<euint8*>(big.data())),
              2 * kSector);
    file_fclose(&f);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(differs(ts::readBytes(vol.image, behind, before.size()), before), "")
        << "written behind the partition";
    EXPECT_EQ(differs(vol.mtype("::/BIG.BIN"), big.substr(0, 2 * kSector)), "");
}

// A whole sector that can never reach the card (here: behind a partition shorter than its
// volume) is refused at once, also when a free cache slot could hold it: parked there, it would
// be reported written, and no unmount would ever write it or report it lost.
TEST_F(RobustnessFocused, AWholeSectorPastTheCardIsNeverTakenAsWritten)
{
    makeCard(true);
    vol.mputBytes("::/IN.TXT", pattern(700, 1));   // clusters 2 and 3
    vol.mputBytes("::/GAP.BIN", pattern(1024, 2)); // clusters 4 and 5, free again below
    vol.mputBytes("::/FAR.TXT", pattern(1000, 3)); // clusters 6 and 7, behind the partition
    vol.mdel("::/GAP.BIN");
    endPartitionBehindCluster5();

    ASSERT_TRUE(mount().ok());
    File w{};
    ASSERT_EQ(openFile(w, "/BIG.BIN", 'w'), 0);
    std::string big = pattern(3 * kSector, 4);
    auto data = [&](std::size_t at) { return reinterpret_cast<euint8*>(big.data() + at); };
    ASSERT_EQ(file_write(&w, 2 * kSector, data(0)), 2 * kSector); // clusters 4 and 5; 8 taken as spare

    File r{};
    ASSERT_EQ(openFile(r, "/FAR.TXT", 'r'), 0);
    Bytes buf(100);
    EXPECT_EQ(file_fread(&r, 0, 100, buf.data()), 0u); // its sector cannot be had ...
    file_fclose(&r);
    ASSERT_LT(ioman_findFreeSpot(&m->tovi().myIOman), 6) << "... and the slot tried for it is free";

    EXPECT_EQ(file_write(&w, kSector, data(2 * kSector)), 0u) << "cluster 8 lies behind the partition";
    file_fclose(&w);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(differs(vol.mtype("::/BIG.BIN"), big.substr(0, 2 * kSector)), "");
}

// Closing a file whose directory sector cannot be had while the card refuses writes: the close
// says so and keeps the handle, and closing it again once the card works brings the size there;
// otherwise the bytes reported written would stay invisible without a word.
TEST_F(RobustnessFocused, ClosedFileSizeReachesTheCardOnceItWorks)
{
    makeCard(false);
    vol.mmd("::/D");
    const char* const names[] = {"/A.TXT",   "/D/B.TXT", "/D/C.TXT", "/D/E.TXT",
                                 "/D/F.TXT", "/D/G.TXT", "/D/H.TXT"};
    std::map<std::string, std::string> content;
    for (const char* n : names) {
        content[n] = pattern(100, static_cast<std::uint32_t>(content.size()));
        vol.mputBytes(std::string("::") + n, content[n]);
    }

    ASSERT_TRUE(mount().ok());
    m->card().faults.rejectWrite = true;
    // Each append dirties the last sector of its file inside the cache; the directory sectors
    // read on the way are clean and give way first.
    std::vector<File> files(std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const std::string p = names[i];
        if (openFile(files[i], p, 'a') != 0)
            break; // the cache is full of refused sectors: the directory cannot be read
        std::string more = "+" + std::to_string(i);
        const euint32 n =
            file_write(&files[i], static_cast<euint32>(more.size()), reinterpret_cast<euint8*>(more.data()));
        if (n == more.size())
            content[p] += more;
    }
    std::vector<File*> open;
    for (File& f : files)
        if (file_fclose(&f) != 0)
            open.push_back(&f);
    EXPECT_FALSE(open.empty()) << "every size reached its entry: the case did not arise";
    EXPECT_NE(m->unmount(), 0);
    m->card().faults = hostcard::Faults{};
    for (File* f : open) {
        EXPECT_EQ(file_fclose(f), 0);
        EXPECT_EQ(f->FileStatus, 0) << "closed for good";
    }
    EXPECT_EQ(m->unmount(), 0);
    for (const auto& [p, bytes] : content)
        EXPECT_EQ(differs(vol.mtype("::" + p), bytes), "") << p;
}

// Creating a file while the card refuses writes and the cache is full of sectors it cannot
// write back: an open that succeeds has recorded the file's cluster in the FAT as well as in its
// entry, so that no other file can be given the same cluster.
TEST_F(RobustnessFocused, ACreatedFileOwnsItsClusterInTheFat)
{
    makeCard(false);
    for (int i = 1; i <= 5; ++i)
        vol.mputBytes("::/F" + std::to_string(i), pattern(100, i));

    ASSERT_TRUE(mount().ok());
    m->card().faults.rejectWrite = true;
    std::vector<File> files(5);
    for (int i = 0; i < 5; ++i) {
        std::string p = "/F" + std::to_string(i + 1);
        ASSERT_EQ(openFile(files[i], p, 'a'), 0) << p;
        euint8 one = '+';
        ASSERT_EQ(file_write(&files[i], 1, &one), 1u); // its last sector is now dirty in the cache
    }
    File n{};
    const esint8 opened = openFile(n, "/NEW.TXT", 'w');
    m->card().faults = hostcard::Faults{};
    if (opened == 0)
        file_fclose(&n);
    for (File& f : files)
        file_fclose(&f);
    ASSERT_EQ(m->unmount(), 0);

    Volume v;
    v.image = wholeImage();
    v.g = geometryOf(&v.image[0]);
    v.scan(1, "");
    EXPECT_EQ(v.find("/NEW.TXT") != nullptr, opened == 0)
        << "an entry exists exactly when the open succeeded";
    EXPECT_EQ(structuralDamage(v.image, 0, 16), "");
}

INSTANTIATE_TEST_SUITE_P(, Robustness, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

} // namespace
