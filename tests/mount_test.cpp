// The mount: card bring-up, partition choice and FAT volume recognition, end to end through the
// SD card model, on volumes made by mkfs.fat (geometry judged by fsck.fat) and on crafted boot
// sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "card.h"
#include "extract.h"
#include "images.h"
#include "tovi.h"

namespace
{

using Bytes = std::vector<std::uint8_t>;

ts::ImageParams params(ts::Fat fat, std::uint32_t kib, bool partitioned = false, std::uint32_t start = 63,
                       std::uint8_t type = 0x06)
{
    ts::ImageParams s;
    s.fat = fat;
    s.sizeKiB = kib;
    s.partitioned = partitioned;
    s.partitionStart = start;
    s.partitionType = type;
    return s;
}

void put16(Bytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// What fsck.fat -v reports of a volume's layout.
struct Layout {
    int bits = 0;
    std::uint32_t rootSector = 0;  // fixed root area (FAT12/16)
    std::uint32_t rootCluster = 0; // FAT32
    std::uint32_t dataSector = 0;
    std::uint32_t clusters = 0;
};

std::uint32_t grab(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        throw std::runtime_error("fsck.fat said no '" + pattern + "':\n" + text);
    return static_cast<std::uint32_t>(std::stoul(m[1]));
}

Layout fsckLayout(const std::filesystem::path& image, std::uint64_t offset)
{
    ts::TempDir tmp;
    const auto copy = tmp / "vol.img";
    std::string out;
    if (ts::run("dd if=" + ts::shq(image.string()) + " of=" + ts::shq(copy.string()) +
                " bs=512 skip=" + std::to_string(offset / 512) + " status=none") != 0 ||
        ts::run("fsck.fat -n -v " + ts::shq(copy.string()), &out) != 0)
        throw std::runtime_error("fsck.fat failed:\n" + out);
    Layout l;
    l.bits = static_cast<int>(grab(out, R"((\d+) bit entries)"));
    if (l.bits == 32)
        l.rootCluster = grab(out, R"(Root directory start at cluster (\d+))");
    else
        l.rootSector = grab(out, R"(Root directory starts at byte \d+ \(sector (\d+)\))");
    l.dataSector = grab(out, R"(Data area starts at byte \d+ \(sector (\d+)\))");
    l.clusters = grab(out, R"((\d+) data clusters)");
    return l;
}

// A card in the slot and one aggregate to mount it into.
class Mount : public ::testing::Test
{
  protected:
    void insert(const std::filesystem::path& img)
    {
        board.reset();
        board = std::make_unique<ts::Board>(img);
    }
    void TearDown() override
    {
        if (board && board->hasCard()) {
            for (const auto& f : board->card().protocolFaults())
                ADD_FAILURE() << f;
        }
    }
    hostcard::SdCard& sd() { return board->card(); }
    hostcard::Counters& counters() { return board->card().counters; }

    // Finds an 8.3 name in the first sector of the root directory; returns the entry's offset.
    int findInRoot(const char name[12])
    {
        euint8* dirSector = part_getSect(&t->myPart, t->myFs.FirstSectorRootDir, IOMAN_MODE_READ);
        if (!dirSector)
            return -1;
        int at = -1;
        for (int e = 0; e < 16 && at < 0; e++)
            if (std::memcmp(dirSector + 32 * e, name, 11) == 0)
                at = 32 * e;
        part_relSect(&t->myPart, dirSector);
        return at;
    }

    ts::TempDir dir;
    std::filesystem::path image = dir / "card.img";
    std::unique_ptr<ts::Board> board;
    std::unique_ptr<ToviFileSystem> t = std::make_unique<ToviFileSystem>();
    ts::Diagnostics diagnostics;
};

// ---------------------------------------------------------------------------------------------
// Real volumes

struct RealCase {
    const char* name;
    ts::ImageParams params;
    int type;
};

void PrintTo(const RealCase& c, std::ostream* os)
{
    *os << c.name;
}

class RealVolume : public Mount, public ::testing::WithParamInterface<RealCase>
{
};

// The mount finds what mkfs.fat laid out (as fsck.fat reads it), costs at most the two reads of
// the table and the boot sector (and on FAT32 the one of its FSInfo sector, whose free count is
// the one minfo reads), and finds a file that mtools put there.
TEST_P(RealVolume, MountsWithTheLayoutTheToolsSee)
{
    const RealCase& c = GetParam();
    const std::uint64_t offset = ts::makeImage(image, c.params);
    ts::Volume vol{image, offset};
    std::string content;
    for (int i = 0; content.size() < 3000; i++)
        content += "line " + std::to_string(i) + " of the test file\n";
    vol.mputBytes("::/HELLO.TXT", content);
    const Layout expect = fsckLayout(image, offset);

    insert(image);
    ASSERT_EQ(tovi_init(t.get(), nullptr), 0) << diagnostics.text();
    const FileSystem& fs = t->myFs;
    EXPECT_EQ(fs.type, c.type);
    EXPECT_EQ(expect.bits, c.type == 1 ? 12 : c.type == 2 ? 16 : 32);
    EXPECT_EQ(fs.DataClusterCount, expect.clusters);
    EXPECT_EQ(fs_clusterToSector(&t->myFs, 2), expect.dataSector);
    if (c.type == 3) {
        EXPECT_EQ(fs.volumeId.RootCluster, expect.rootCluster);
        EXPECT_EQ(fs.FirstClusterCurrentDir, expect.rootCluster);
        EXPECT_EQ(fs.FirstSectorRootDir, fs_clusterToSector(&t->myFs, expect.rootCluster));
    } else {
        EXPECT_EQ(fs.volumeId.RootCluster, 0u);
        EXPECT_EQ(fs.FirstClusterCurrentDir, 1u);
        EXPECT_EQ(fs.FirstSectorRootDir, expect.rootSector);
    }
    EXPECT_EQ(t->myPart.activePartition, 0);
    const PartitionField& entry = t->myDisc.partitions[0];
    std::vector<std::uint32_t> reads{0};
    const std::uint32_t start = c.params.partitioned ? c.params.partitionStart : 0;
    if (c.params.partitioned) {
        EXPECT_EQ(entry.LBA_begin, c.params.partitionStart);
        reads.push_back(start);
    } else {
        EXPECT_EQ(entry.type, 0x0B);
        EXPECT_EQ(entry.LBA_begin, 0u);
        EXPECT_EQ(entry.numSectors, static_cast<euint32>(t->myCard.sectorCount));
    }
    if (c.type == 3) {
        const std::uint32_t fsInfo = ex_getb16(ts::readBytes(image, offset, 512).data(), 0x30);
        reads.push_back(start + fsInfo);
        EXPECT_EQ(fs.FsInfoSector, fsInfo);
        EXPECT_EQ(fs.FreeClusterCount, vol.fsInfoFreeClusters());
    } else {
        EXPECT_EQ(fs.FsInfoSector, 0u);
    }
    EXPECT_EQ(counters().readLog, reads);
    for (int s = 0; s < 6; s++)
        EXPECT_EQ(t->myIOman.reference[s], 0); // the one-off reads count no reference

    // The file's first sector, through the root directory and the cluster mapping.
    const int at = findInRoot("HELLO   TXT");
    ASSERT_GE(at, 0);
    euint8* dirSector = part_getSect(&t->myPart, fs.FirstSectorRootDir, IOMAN_MODE_READ);
    const euint32 cluster = ex_getb16(dirSector, at + 26) | euint32(ex_getb16(dirSector, at + 20)) << 16;
    part_relSect(&t->myPart, dirSector);
    std::vector<euint8> data(512);
    ASSERT_EQ(part_directSectorRead(&t->myPart, fs_clusterToSector(&t->myFs, cluster), data.data()), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), content.substr(0, 512));

    counters() = {};
    EXPECT_EQ(fs_umount(&t->myFs), 0);
    EXPECT_EQ(counters().sectorWrites, 0u);
}

const RealCase kReal[] = {
    {"Fat12Floppy", params(ts::Fat::F12, 1440), 1},
    {"Fat12InPartition", params(ts::Fat::F12, 4096, true, 63), 1},
    {"Fat16", params(ts::Fat::F16, 16 * 1024), 2},
    {"Fat16InPartition", params(ts::Fat::F16, 16 * 1024, true, 2048, 0x06), 2},
    {"Fat32", params(ts::Fat::F32, 34 * 1024), 3},
    {"Fat32InPartition", params(ts::Fat::F32, 34 * 1024, true, 63, 0x0B), 3},
    // Partitioned as PC tools do: FAT32 and FAT16 with LBA addressing.
    {"Fat32InLbaPartition", params(ts::Fat::F32, 34 * 1024, true, 2048, 0x0C), 3},
    {"Fat16InLbaPartition", params(ts::Fat::F16, 16 * 1024, true, 2048, 0x0E), 2},
};
INSTANTIATE_TEST_SUITE_P(, RealVolume, ::testing::ValuesIn(kReal),
                         [](const auto& p) { return std::string(p.param.name); });

// The volume's dirty sectors reach the card at unmount, once, where mtools finds them.
TEST_F(Mount, UnmountWritesTheVolumeBackOnce)
{
    const std::uint64_t offset = ts::makeImage(image, params(ts::Fat::F16, 16 * 1024, true, 63));
    ts::Volume vol{image, offset};
    vol.mputBytes("::/HELLO.TXT", "hello\n");
    insert(image);
    ASSERT_EQ(tovi_init(t.get(), nullptr), 0);
    const int at = findInRoot("HELLO   TXT");
    ASSERT_GE(at, 0);
    euint8* dirSector = part_getSect(&t->myPart, t->myFs.FirstSectorRootDir, IOMAN_MODE_WRITE);
    std::memcpy(dirSector + at, "RENAMED TXT", 11);
    part_relSect(&t->myPart, dirSector);

    counters() = {};
    sd().faults.rejectWrite = true;
    EXPECT_EQ(fs_umount(&t->myFs), -1);
    sd().faults.rejectWrite = false;
    EXPECT_EQ(fs_umount(&t->myFs), 0);
    EXPECT_EQ(counters().writeLog, std::vector<std::uint32_t>{63 + t->myFs.FirstSectorRootDir});
    EXPECT_EQ(fs_umount(&t->myFs), 0);
    EXPECT_EQ(counters().sectorWrites, 1u);
    EXPECT_NE(vol.mdir().find("RENAMED  TXT"), std::string::npos) << vol.mdir();
    EXPECT_EQ(vol.fsck(), 0);
}

TEST_F(Mount, MountingTwiceInARowReadsTheCardAfresh)
{
    ts::makeImage(image, params(ts::Fat::F12, 1440));
    insert(image);
    ASSERT_EQ(tovi_init(t.get(), nullptr), 0);
    euint8* boot = part_getSect(&t->myPart, 0, IOMAN_MODE_WRITE);
    boot[0x0D] = 3; // a change that is never written back
    part_relSect(&t->myPart, boot);
    counters() = {};
    ASSERT_EQ(tovi_init(t.get(), nullptr), 0);
    EXPECT_EQ(t->myFs.volumeId.SectorsPerCluster, 1);
    EXPECT_EQ(counters().readLog, std::vector<std::uint32_t>{0});
    EXPECT_EQ(counters().sectorWrites, 0u);
}

TEST_F(Mount, NoCardIsMinusOne)
{
    board = std::make_unique<ts::Board>();
    EXPECT_EQ(tovi_init(t.get(), nullptr), -1);
}

// ---------------------------------------------------------------------------------------------
// Partition tables with several entries, on a FAT16 volume that mkfs.fat placed at sector 63.

TEST_F(Mount, TheLowestFatEntryIsMounted)
{
    struct Row {
        const char* what;
        std::uint8_t types[4];
        int volumeEntry; // the entry that points at the real volume, -1 for none
        int active;
        int result;
    };
    const Row rows[] = {
        {"non-FAT, non-FAT, FAT", {0x83, 0x07, 0x06, 0x00}, 2, 2, 0},
        {"FAT in entries 1 and 3", {0x00, 0x0B, 0x00, 0x06}, 1, 1, 0},
        {"lowest FAT entry holds no volume", {0x00, 0x06, 0x00, 0x0B}, 3, 1, -2},
        {"FAT32 LBA code on a FAT16 volume", {0x00, 0x0C, 0x0E, 0x00}, 1, 1, 0},
        {"only non-FAT types", {0x83, 0x07, 0x00, 0x00}, 0, 0, -2},
    };
    const std::uint64_t offset = ts::makeImage(image, params(ts::Fat::F16, 16 * 1024, true, 63));
    const Bytes mbr = ts::readBytes(image, 0, 512);
    for (const Row& r : rows) {
        Bytes table = mbr;
        for (int x = 0; x < 4; x++) {
            const std::size_t e = 446 + 16 * x;
            std::memset(&table[e], 0, 16);
            table[e + 4] = r.types[x];
            put32(table, e + 8, x == r.volumeEntry ? 63 : 20000 + 100 * x);
            put32(table, e + 12, x == r.volumeEntry ? 32768 - 63 : 50);
        }
        ts::writeBytes(image, 0, table);
        insert(image);
        EXPECT_EQ(tovi_init(t.get(), nullptr), r.result) << r.what;
        EXPECT_EQ(t->myPart.activePartition, r.active) << r.what;
        if (r.result == 0) {
            EXPECT_EQ(t->myFs.type, 2) << r.what;
        }
    }
    // With no FAT entry the whole card was taken as the volume: sector 0 is a table, not a
    // boot sector.
    EXPECT_EQ(t->myDisc.partitions[0].type, 0x0B);
    EXPECT_EQ(t->myDisc.partitions[0].LBA_begin, 0u);
    EXPECT_EQ(offset, 63u * 512);
}

// ---------------------------------------------------------------------------------------------
// Crafted boot sectors on a bare 2 MiB card (4,096 sectors), or on a larger one that holds the
// volume.

struct Bpb {
    std::uint32_t bps = 512, spc = 1, reserved = 1, fats = 2, rootEntries = 512;
    std::uint32_t sectors16 = 0, fat16 = 16, sectors32 = 0, fat32 = 0, rootCluster = 0;
    bool signature = true;

    Bytes sector() const
    {
        Bytes b(512, 0);
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        put16(b, 0x0B, bps);
        b[0x0D] = static_cast<std::uint8_t>(spc);
        put16(b, 0x0E, reserved);
        b[0x10] = static_cast<std::uint8_t>(fats);
        put16(b, 0x11, rootEntries);
        put16(b, 0x13, sectors16);
        put16(b, 0x16, fat16);
        put32(b, 0x20, sectors32);
        put32(b, 0x24, fat32);
        put32(b, 0x2C, rootCluster);
        if (signature) {
            b[510] = 0x55;
            b[511] = 0xAA;
        }
        return b;
    }
};

constexpr std::uint32_t kCraftedSectors = 4096;

class Crafted : public Mount
{
  protected:
    // Mounts a bare card whose sector 0 is the given boot sector, or, with a partition size,
    // a card whose table has one FAT entry of that size at sector 1, where the boot sector is.
    // The card has cardSectors sectors (the file past its first sectors left sparse).
    esint8 mountWith(const Bpb& bpb, std::uint32_t partitionSize = 0,
                     std::uint64_t cardSectors = kCraftedSectors)
    {
        Bytes card(512ull * 2, 0);
        const Bytes boot = bpb.sector();
        std::copy(boot.begin(), boot.end(), card.begin() + (partitionSize ? 512 : 0));
        if (partitionSize) {
            card[446 + 4] = 0x06;
            put32(card, 446 + 8, 1);
            put32(card, 446 + 12, partitionSize);
            card[510] = 0x55;
            card[511] = 0xAA;
        }
        std::ofstream(image, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(card.data()), std::streamsize(card.size()));
        std::filesystem::resize_file(image, 512 * cardSectors);
        insert(image);
        std::memset(&t->myFs, 0xA5, sizeof t->myFs);
        return tovi_init(t.get(), nullptr);
    }
};

// The smallest card of a power of two sectors (which a card's size registers can say exactly),
// at least the crafted one, that holds the volume.
std::uint64_t cardFor(const Bpb& b)
{
    std::uint64_t sectors = kCraftedSectors;
    while (sectors < (b.sectors16 ? b.sectors16 : b.sectors32))
        sectors *= 2;
    return sectors;
}

Bpb fat32Like(std::uint32_t clusters)
{
    Bpb b;
    b.reserved = 32;
    b.rootEntries = 0;
    b.fat16 = 0;
    b.fat32 = 512;
    b.rootCluster = 2;
    b.sectors32 = 32 + 2 * 512 + clusters;
    return b;
}

// The FAT width comes from the number of data clusters, as do the fields kept, unless the boot
// sector's fields make it FAT32 (no 16-bit FAT size, no root area, a root cluster in the volume):
// then it is FAT32 whatever its cluster count.
TEST_F(Crafted, FatWidthFollowsTheClusterCount)
{
    struct Row {
        const char* what;
        Bpb bpb;
        std::uint32_t clusters;
        int type;
    };
    Bpb f12 = {}, f16lo = {}, f16hi = {}, f16big = {};
    f12.sectors16 = 4084 + 1 + 32 + 32;
    f12.fat32 = 0x11111111; // on FAT12/16 these bytes belong to other fields
    f12.rootCluster = 0x22222222;
    f16lo.sectors16 = 4085 + 1 + 32 + 32;
    f16lo.sectors32 = 999999; // ignored while the 16-bit count is set
    f16lo.rootCluster = 0x33333333;
    f16hi.fat16 = 256;
    f16hi.sectors32 = 65524 + 1 + 512 + 32;
    f16big.spc = 64;
    f16big.fat16 = 256;
    f16big.sectors32 = 65524u * 64 + 1 + 512 + 32 + 63; // a partial last cluster is not counted
    // A 32-bit FAT size beside a root area is no FAT32 volume: its cluster count decides.
    Bpb rootArea32 = fat32Like(5000);
    rootArea32.rootEntries = 512;
    rootArea32.sectors32 += 32;
    const Row rows[] = {
        {"4084 clusters", f12, 4084, 1},
        {"4085 clusters", f16lo, 4085, 2},
        {"65524 clusters", f16hi, 65524, 2},
        {"65524 clusters of 64 sectors", f16big, 65524, 2},
        {"65525 clusters", fat32Like(65525), 65525, 3},
        {"FAT32 fields, 65524 clusters", fat32Like(65524), 65524, 3},
        {"FAT32 fields, 4085 clusters", fat32Like(4085), 4085, 3},
        {"FAT32 fields, 4084 clusters", fat32Like(4084), 4084, 3},
        {"FAT32 fields, 1 cluster", fat32Like(1), 1, 3},
        {"32-bit FAT size and a root area, 5000 clusters", rootArea32, 5000, 2},
    };
    Bpb f32 = fat32Like(65525);
    f32.rootCluster = 5;
    for (const Row& r : rows) {
        ASSERT_EQ(mountWith(r.bpb, 0, cardFor(r.bpb)), 0) << r.what;
        const FileSystem& fs = t->myFs;
        EXPECT_EQ(fs.DataClusterCount, r.clusters) << r.what;
        EXPECT_EQ(fs.type, r.type) << r.what;
        EXPECT_EQ(fs.volumeId.RootCluster, r.type == 3 ? r.bpb.rootCluster : 0u) << r.what;
        EXPECT_EQ(fs.FirstClusterCurrentDir, r.type == 3 ? r.bpb.rootCluster : 1u) << r.what;
        if (r.bpb.fat16 != 0) {
            EXPECT_EQ(fs.volumeId.FatSectorCount32, 0u) << r.what;
        }
        if (r.bpb.sectors16 != 0) {
            EXPECT_EQ(fs.volumeId.SectorCount32, 0u) << r.what;
        }
    }
    ASSERT_EQ(mountWith(f32, 0, cardFor(f32)), 0);
    EXPECT_EQ(t->myFs.FirstSectorRootDir, 32u + 2 * 512 + 3);
    EXPECT_EQ(t->myFs.FirstSectorRootDir, fs_clusterToSector(&t->myFs, 5));
    EXPECT_EQ(fs_getFirstClusterRootDir(&t->myFs), 5u);
}

TEST_F(Crafted, RootAreaAndClusterMapping)
{
    struct Row {
        const char* what;
        Bpb bpb;
        std::uint32_t rootSector, cluster2, cluster9;
        std::uint32_t clusters;
    };
    Bpb classic = {}, odd = {};
    classic.fat16 = 200;
    classic.sectors16 = 433 + 4085;
    odd.rootEntries = 200; // 6,400 bytes: 13 sectors, the last one partly used
    odd.spc = 2;
    odd.sectors16 = 1 + 32 + 13 + 2 * 4100 + 1;
    const Row rows[] = {
        {"FAT16, 2 x 200 FAT sectors, 512 entries", classic, 401, 433, 440, 4085},
        {"200 root entries", odd, 33, 46, 60, 4100},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(mountWith(r.bpb, 0, cardFor(r.bpb)), 0) << r.what;
        EXPECT_EQ(t->myFs.type, 2) << r.what;
        EXPECT_EQ(t->myFs.FirstSectorRootDir, r.rootSector) << r.what;
        EXPECT_EQ(fs_clusterToSector(&t->myFs, 2), r.cluster2) << r.what;
        EXPECT_EQ(fs_clusterToSector(&t->myFs, 9), r.cluster9) << r.what;
        EXPECT_EQ(t->myFs.DataClusterCount, r.clusters) << r.what;
        EXPECT_EQ(t->myFs.SectorCount, r.bpb.sectors16) << r.what;
        EXPECT_EQ(t->myFs.FatSectorCount, r.bpb.fat16) << r.what;
    }
}

// Each sanity rule on its own refuses the volume; the volume record then holds the partition
// and the boot-sector fields and nothing else.
TEST_F(Crafted, EachSanityRuleRefusesTheVolume)
{
    struct Row {
        const char* what;
        Bpb bpb;
        std::uint32_t partitionSize = 0; // 0: bare card of 4,096 sectors
    };
    Bpb base = {};
    base.sectors16 = 4090;
    auto with = [&](auto change) {
        Bpb b = base;
        change(b);
        return b;
    };
    auto fat32With = [](auto change) {
        Bpb b = fat32Like(70000);
        change(b);
        return b;
    };
    const Row rows[] = {
        {"1024 bytes a sector", with([](Bpb& b) { b.bps = 1024; })},
        {"0 bytes a sector", with([](Bpb& b) { b.bps = 0; })},
        {"128 sectors a cluster", with([](Bpb& b) { b.spc = 128; })},
        {"3 sectors a cluster", with([](Bpb& b) { b.spc = 3; })},
        {"0 sectors a cluster", with([](Bpb& b) { b.spc = 0; })},
        {"no reserved sector", with([](Bpb& b) { b.reserved = 0; })},
        {"16-bit FAT larger than the partition", with([](Bpb& b) { b.fat16 = kCraftedSectors + 1; })},
        {"32-bit FAT larger than the partition", with([](Bpb& b) {
             b = fat32Like(70000);
             b.fat32 = kCraftedSectors + 1;
         })},
        {"no room for a data area", with([](Bpb& b) { b.sectors16 = 1 + 32 + 32 - 1; })},
        // A FAT placed at the reserved sectors would lie over the root area and the data.
        {"no FAT copy", with([](Bpb& b) { b.fats = 0; })},
        {"FAT of no sectors", with([](Bpb& b) { b.fat16 = 0; })},
        {"FAT32 FAT of no sectors", fat32With([](Bpb& b) { b.fat32 = 0; })},
        {"FAT32 root cluster 0", fat32With([](Bpb& b) { b.rootCluster = 0; })},
        {"FAT32 root cluster 1", fat32With([](Bpb& b) { b.rootCluster = 1; })},
        {"FAT32 root cluster past the last cluster", fat32With([](Bpb& b) { b.rootCluster = 70002; })},
        {"FAT32 with a fixed root area", fat32With([](Bpb& b) { b.rootEntries = 512; })},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(mountWith(r.bpb, r.partitionSize), -2) << r.what;
        EXPECT_EQ(t->myFs.part, &t->myPart) << r.what;
        EXPECT_EQ(t->myFs.volumeId.BytesPerSector, r.bpb.bps) << r.what;
        EXPECT_EQ(t->myFs.volumeId.SectorsPerCluster, r.bpb.spc) << r.what;
        EXPECT_EQ(t->myFs.DataClusterCount, 0xA5A5A5A5u) << r.what;
        EXPECT_EQ(t->myFs.type, 0xA5) << r.what;
    }
    EXPECT_EQ(mountWith(with([](Bpb& b) { b.sectors16 = 1 + 32 + 32; })), 0); // empty, not wrapped
    EXPECT_EQ(t->myFs.DataClusterCount, 0u);
    EXPECT_EQ(mountWith(with([](Bpb& b) { b.fat16 = kCraftedSectors; })), -2); // no data area left
    EXPECT_EQ(mountWith(with([](Bpb& b) { b.spc = 64; })), 0);
    const Bpb lastRoot = fat32With([](Bpb& b) { b.rootCluster = 70001; }); // the last cluster
    EXPECT_EQ(mountWith(lastRoot, 0, cardFor(lastRoot)), 0);
    EXPECT_EQ(t->myFs.FirstSectorRootDir, fs_clusterToSector(&t->myFs, 70001));

    // 255 copies of 17,825,792 sectors pass 2^32 and would wrap to 250,609,664 sectors, which
    // the partition's 4,294,967,294 and the volume's 4,294,967,295 sectors seem to hold, on a
    // card that large.
    Bpb wraps = fat32Like(70000);
    wraps.fats = 255;
    wraps.fat32 = 0x01100000;
    wraps.sectors32 = 0xFFFFFFFFu;
    mountWith(wraps, 0xFFFFFFFEu);
    t->myCard.sectorCount = 0xFFFFFFFFu;
    std::memset(&t->myFs, 0xA5, sizeof t->myFs);
    EXPECT_EQ(fs_initFs(&t->myFs, &t->myPart), -2);
    EXPECT_EQ(t->myFs.part, &t->myPart);
    EXPECT_EQ(t->myFs.volumeId.NumberOfFats, 255);
    EXPECT_EQ(t->myFs.DataClusterCount, 0xA5A5A5A5u) << "refused by the sanity rules";
}

// A partition or a volume that ends past the card's last sector is refused with both sizes
// named; one that ends on it mounts.
TEST_F(Crafted, VolumeOrPartitionPastTheCardIsRefused)
{
    struct Row {
        const char* what;
        std::uint32_t volumeSectors, partitionSize; // partition 0: a bare card
        esint8 result;
        const char* message;
    };
    const Row rows[] = {
        {"bare volume one sector larger than the card", kCraftedSectors + 1, 0, -2,
         "FAT volume of 4097 sectors at sector 0 ends past the card's 4096 sectors\r\n"},
        {"bare volume of the card's size", kCraftedSectors, 0, 0, ""},
        {"partition ending past the card", kCraftedSectors - 1, kCraftedSectors, -2,
         "Partition of 4096 sectors at sector 1 ends past the card's 4096 sectors\r\n"},
        {"volume larger than the card in a partition that fits", kCraftedSectors, kCraftedSectors - 1, -2,
         "FAT volume of 4096 sectors at sector 1 ends past the card's 4096 sectors\r\n"},
        {"partition ending on the card's last sector", kCraftedSectors - 1, kCraftedSectors - 1, 0, ""},
    };
    for (const Row& r : rows) {
        Bpb b;
        b.sectors16 = r.volumeSectors;
        diagnostics.take();
        EXPECT_EQ(mountWith(b, r.partitionSize), r.result) << r.what;
        const std::string said = diagnostics.take(); // the card's lines, then the mount's
        const std::string cardSize = "(4096 Sectors)\r\n";
        ASSERT_NE(said.find(cardSize), std::string::npos) << said;
        EXPECT_EQ(said.substr(said.find(cardSize) + cardSize.size()), r.message) << r.what;
    }
}

// No signature: the volume layer says -1 and touches nothing; the mount turns it into -2.
TEST_F(Crafted, MissingSignature)
{
    Bpb b;
    b.sectors16 = 4150;
    b.signature = false;
    EXPECT_EQ(mountWith(b), -2);
    FileSystem fresh;
    std::memset(&fresh, 0x5A, sizeof fresh);
    EXPECT_EQ(fs_initFs(&fresh, &t->myPart), -1);
    FileSystem untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(std::memcmp(&fresh, &untouched, sizeof fresh), 0);
    EXPECT_EQ(fs_isValidFat(&t->myPart), 0);
    EXPECT_EQ(t->myDisc.partitions[0].numSectors, kCraftedSectors);
}

// The boot sector cannot be read: the mount fails cleanly with -2.
TEST_F(Mount, UnreadableBootSectorIsMinusTwo)
{
    struct Row {
        const char* what;
        bool partitioned;
        std::uint32_t bad;
    };
    const Row rows[] = {{"bare volume", false, 0}, {"in a partition", true, 63}};
    for (const Row& r : rows) {
        ts::makeImage(image, params(ts::Fat::F16, 16 * 1024, r.partitioned, 63));
        insert(image);
        sd().faults.readErrorToken = true;
        sd().faults.readErrorSector = r.bad;
        std::memset(&t->myFs, 0xA5, sizeof t->myFs);
        EXPECT_EQ(tovi_init(t.get(), nullptr), -2) << r.what;
        EXPECT_EQ(t->myFs.type, 0xA5) << r.what;
        EXPECT_EQ(fs_isValidFat(&t->myPart), 0) << r.what;
        sd().faults.readErrorToken = false;
        EXPECT_EQ(tovi_init(t.get(), nullptr), 0) << r.what;
    }
}

} // namespace
