// FAT entries, the cluster-chain cursor, allocation, freeing and clearing, on volumes made by
// mkfs.fat and mtools and mounted through the SD card model. What the library leaves on the card
// is judged by fsck.fat, mtools and an independent reading of the raw FAT.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fat_volume.h"

using namespace fatv;
using ts::Fat;

namespace
{

class FatTest : public VolumeTest
{
  protected:
    // First cluster of a file written by mtools, found through the library.
    std::uint32_t firstClusterOf(const char* path, FileLocation* where = nullptr)
    {
        FileLocation loc{};
        Str p(path);
        EXPECT_EQ(fs_findFile(fs(), p, &loc, nullptr), 1) << path;
        FileRecord rec{};
        dir_getFileStructure(fs(), &rec, &loc);
        if (where)
            *where = loc;
        return std::uint32_t(rec.FirstClusterHigh) << 16 | rec.FirstClusterLow;
    }
};

// ---------------------------------------------------------------------------------------------
// FAT entries

TEST(FatEntryRules, EndOfChainThresholdsAndMarkers)
{
    struct Case {
        euint8 type;
        euint32 value;
        int eoc;
    };
    const Case cases[] = {
        {FAT12, 0xFF6, 0},      {FAT12, 0xFF7, 0},      {FAT12, 0xFF8, 1},      {FAT12, 0xFFF, 1},
        {FAT16, 0xFFF7, 0},     {FAT16, 0xFFF8, 1},     {FAT16, 0xFFFF, 1},     {FAT16, 0x0FF8, 0},
        {FAT32, 0x0FFFFFF7, 0}, {FAT32, 0x0FFFFFF8, 1}, {FAT32, 0xF0000005, 0}, {FAT32, 0x3FFFFFF8, 1},
        {FAT32, 0x1FFFFFF7, 0}, {FAT32, 0x0000FFFF, 0},
    };
    for (const Case& c : cases) {
        FileSystem fs{};
        fs.type = c.type;
        EXPECT_EQ(fat_isEocMarker(&fs, c.value), c.eoc)
            << "type " << int(c.type) << " value " << std::hex << c.value;
    }
    const euint32 markers[] = {0xFFF, 0xFFFF, 0x0FFFFFFF};
    for (euint8 t = FAT12; t <= FAT32; t++) {
        FileSystem fs{};
        fs.type = t;
        EXPECT_EQ(fat_giveEocMarker(&fs), markers[t - 1]);
        EXPECT_EQ(fat_isEocMarker(&fs, fat_giveEocMarker(&fs)), 1);
    }
    // No FAT width: every value ends a chain, a free entry too, and the marker given is 0.
    for (euint8 t : {euint8(0), euint8(4)}) {
        FileSystem fs{};
        fs.type = t;
        EXPECT_EQ(fat_isEocMarker(&fs, 0), 1) << "type " << int(t);
        EXPECT_EQ(fat_isEocMarker(&fs, 5), 1) << "type " << int(t);
        EXPECT_EQ(fat_giveEocMarker(&fs), 0u) << "type " << int(t);
    }
}

TEST(FatEntryRules, SectorOfAnEntry)
{
    struct Case {
        euint8 type;
        euint32 cluster;
        euint32 sector; // with 4 reserved sectors and a FAT of 2 sectors; 0 beyond it
    };
    const Case cases[] = {
        {FAT12, 2, 4},   {FAT12, 341, 4}, {FAT12, 342, 5},        {FAT12, 682, 5}, {FAT12, 683, 0},
        {FAT16, 255, 4}, {FAT16, 256, 5}, {FAT16, 511, 5},        {FAT16, 512, 0}, {FAT32, 127, 4},
        {FAT32, 128, 5}, {FAT32, 256, 0}, {FAT32, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        FileSystem fs{};
        fs.type = c.type;
        fs.volumeId.ReservedSectorCount = 4;
        fs.FatSectorCount = 2;
        EXPECT_EQ(fat_getSectorAddressFatEntry(&fs, c.cluster), c.sector)
            << "type " << int(c.type) << " cluster " << c.cluster;
    }
}

TEST_F(FatTest, Fat12EntriesKeepTheirNeighboursNibbleAndCrossSectors)
{
    make(params(Fat::F12, 2048));
    const RawVolume r = raw();
    ASSERT_EQ(r.g.bits, 12);
    const std::uint32_t f = r.g.reserved;
    std::vector<std::uint8_t> s0(512), s1(512);
    for (int i = 0; i < 512; i++) {
        s0[i] = std::uint8_t(i * 7 + 3);
        s1[i] = std::uint8_t(i * 13 + 5);
    }
    r.putSector(f, s0);
    r.putSector(f + 1, s1);
    const auto otherCopies = r.otherFats();

    mount();
    const struct {
        euint32 cluster, value;
    } reads[] = {
        {2, s0[3] + 256u * (s0[4] & 0x0F)},
        {3, (s0[4] >> 4) + 16u * s0[5]},
        {341, (s0[511] >> 4) + 16u * s1[0]},
        {342, s1[1] + 256u * (s1[2] & 0x0F)},
    };
    for (const auto& rd : reads)
        EXPECT_EQ(fat_getNextClusterAddress(fs(), rd.cluster, nullptr), rd.value) << "cluster " << rd.cluster;

    fat_setNextClusterAddress(fs(), 2, 0x1456); // bits above 11 are dropped
    fat_setNextClusterAddress(fs(), 3, 0xFFF);
    fat_setNextClusterAddress(fs(), 341, 0xABC);
    fat_setNextClusterAddress(fs(), 342, 0x123);
    EXPECT_EQ(fat_getNextClusterAddress(fs(), 2, nullptr), 0x456u);
    EXPECT_EQ(fat_getNextClusterAddress(fs(), 3, nullptr), 0xFFFu);
    EXPECT_EQ(fat_getNextClusterAddress(fs(), 341, nullptr), 0xABCu);
    EXPECT_EQ(fat_getNextClusterAddress(fs(), 342, nullptr), 0x123u);
    unmount();

    std::vector<std::uint8_t> e0 = s0, e1 = s1;
    e0[3] = 0x56;
    e0[4] = 0xF4; // high nibble: cluster 3; low nibble: cluster 2
    e0[5] = 0xFF;
    e0[511] = std::uint8_t((s0[511] & 0x0F) | 0xC0);
    e1[0] = 0xAB;
    e1[1] = 0x23;
    e1[2] = std::uint8_t((s1[2] & 0xF0) | 0x01);
    EXPECT_EQ(r.sector(f), e0);
    EXPECT_EQ(r.sector(f + 1), e1);
    EXPECT_EQ(r.mirrorFindings(otherCopies), "");
    EXPECT_EQ(r.sectors(f + r.g.fatSectors, 2), r.sectors(f, 2)) << "both written sectors are mirrored";
}

TEST_F(FatTest, Fat32EntriesKeepTheirReservedBitsAndChainsIgnoreThem)
{
    make(params(Fat::F32, 34 * 1024));
    const RawVolume r = raw();
    ASSERT_EQ(r.g.bits, 32);
    r.setEntry(100, 0xF0000005);
    r.setEntry(101, 0xFFFFFFF8);
    r.setEntry(200, 0xF0000000 | 201); // a link with reserved bits set
    r.setEntry(201, 0x0FFFFFFF);
    mount();
    EXPECT_EQ(fat_getNextClusterAddress(fs(), 100, nullptr), 0xF0000005u);
    EXPECT_EQ(fat_isEocMarker(fs(), 0xF0000005), 0);
    EXPECT_EQ(fat_getNextClusterAddress(fs(), 101, nullptr), 0xFFFFFFF8u);
    EXPECT_EQ(fat_isEocMarker(fs(), 0xFFFFFFF8), 1);
    EXPECT_EQ(fat_getSectorAddressFatEntry(fs(), 128), r.g.reserved + 1);
    EXPECT_EQ(fat_countClustersInChain(fs(), 200), 2u);
    unmount();
}

// Every FAT sector written reaches each copy. A FAT32 volume whose ExtFlags turn mirroring off
// (bit 7) has only its active FAT (bits 0-3) read and written; one naming a FAT it lacks is
// refused.
TEST_F(FatTest, WritesReachEveryFatCopyUnlessTheVolumeNamesOneActive)
{
    for (const euint16 flags : {0x00, 0x81, 0x01, 0x82}) {
        SCOPED_TRACE(flags);
        make(params(Fat::F32, 34 * 1024));
        const RawVolume r = raw();
        ASSERT_EQ(r.g.fats, 2u);
        auto boot = r.sector(0);
        boot[0x28] = std::uint8_t(flags);
        boot[0x29] = std::uint8_t(flags >> 8);
        r.putSector(0, boot);
        // The two copies tell apart which one is read: cluster 1000, whose FAT sector nothing
        // below writes, is a chain end in one only.
        auto fat1 = r.fat(0), fat2 = r.fat(1);
        r.encode(fat1, 1000, 0x0FFFFFFF);
        r.encode(fat2, 1000, 0);
        r.putSector(r.g.reserved, fat1);
        r.putSector(r.g.reserved + r.g.fatSectors, fat2);
        const bool onlySecond = flags == 0x81;
        if (flags == 0x82) {
            ts::Mounted refused(vol.image);
            EXPECT_FALSE(refused.ok()) << "the active FAT 2 of two FATs numbered from 0";
            continue;
        }
        mount();
        EXPECT_EQ(fat_getNextClusterAddress(fs(), 1000, nullptr), onlySecond ? 0u : 0x0FFFFFFFu);
        File f{};
        ASSERT_EQ(file_fopen(&f, fs(), Str("new.txt"), 'w'), 0);
        euint8 bytes[600] = {};
        EXPECT_EQ(file_write(&f, sizeof bytes, bytes), sizeof bytes);
        EXPECT_EQ(file_fclose(&f), 0);
        unmount();
        if (onlySecond) {
            EXPECT_EQ(r.fat(0), fat1) << "the inactive FAT is left alone";
            EXPECT_NE(r.fat(1), fat2);
        } else {
            EXPECT_NE(r.fat(0), fat1);
            auto mirrored = r.fat(0);
            r.encode(mirrored, 1000, 0); // the one entry the copies differed in from the start
            EXPECT_EQ(r.fat(1), mirrored) << "every sector written reaches both copies";
        }
    }
}

TEST_F(FatTest, WritingPastTheFatIsReportedOnceAndChangesNothing)
{
    make(params(Fat::F16, 4096));
    const auto before = wholeImage();
    mount();
    ts::Diagnostics diag;
    const euint32 beyond = raw().g.fatSectors * 256; // first entry whose sector index is FatSectorCount
    fat_setNextClusterAddress(fs(), beyond, 5);
    EXPECT_EQ(diag.take(), "HARDERROR:::fat_getNextClusterAddress READ PAST FAT BOUNDARY\r\n");
    EXPECT_EQ(fat_getNextClusterAddress(fs(), beyond, nullptr), 0u);
    EXPECT_EQ(diag.take(), "");
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

// A boot sector that claims a FAT of one sector for a volume of some 2000 clusters: the clusters
// that sector cannot describe must be neither read, nor found free, nor allocated, and nothing
// outside the FAT (the boot sector first of all) may be written.
TEST_F(FatTest, ClustersTheFatCannotDescribeAreNeitherFreeNorAllocatable)
{
    make(params(Fat::F12, 1024));
    {
        auto boot = raw().sector(0);
        boot[22] = 1;
        boot[23] = 0;
        raw().putSector(0, boot);
    }
    const RawVolume r = raw();
    ASSERT_EQ(r.g.fatSectors, 1u);
    ASSERT_GT(r.g.clusters, 1000u);
    // Clusters 2..340 in use; cluster 341 straddles into the sector after the FAT and would read
    // as free (high nibble of byte 511 and byte 0 of the next sector are 0).
    std::vector<std::uint8_t> fat(512, 0xFF);
    fat[0] = 0xF8;
    fat[511] = 0x0F;
    r.putSector(r.g.reserved, fat);
    auto next = r.sector(r.g.reserved + 1);
    next[0] = 0;
    r.putSector(r.g.reserved + 1, next);
    const auto before = wholeImage();

    mount();
    ts::Diagnostics diag;
    EXPECT_EQ(fs_getNextFreeCluster(fs(), 2), 0u);
    EXPECT_EQ(fat_getNextClusterAddress(fs(), 341, nullptr), 0u);
    ClusterChain c;
    fs_initClusterChain(fs(), &c, 340);
    EXPECT_EQ(fat_allocClusterChain(fs(), &c, 1), 1);
    EXPECT_EQ(fs_getLastCluster(fs(), &c), 340u);
    fat_setNextClusterAddress(fs(), 341, 5);
    fat_setNextClusterAddress(fs(), 500, 5);
    EXPECT_EQ(diag.take(), "HARDERROR:::fat_getNextClusterAddress READ PAST FAT BOUNDARY\r\n"
                           "HARDERROR:::fat_getNextClusterAddress READ PAST FAT BOUNDARY\r\n");
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

// ---------------------------------------------------------------------------------------------
// The cursor

TEST_F(FatTest, CursorStepsThroughRunsWithoutReadingTheFat)
{
    make(params(Fat::F16, 4096));
    const RawVolume r = raw();
    ASSERT_EQ(r.g.bits, 16);
    r.setChain({5, 6, 7});
    r.setChain({20, 24});
    std::vector<std::uint32_t> boundary;
    for (std::uint32_t c = 250; c <= 262; c++)
        boundary.push_back(c);
    r.setChain(boundary);
    mount();

    ClusterChain c;
    fs_initClusterChain(fs(), &c, 5);
    auto r0 = reads();
    auto b0 = m->borrows();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
    EXPECT_EQ(c.DiscCluster, 6u);
    EXPECT_EQ(c.Linear, 1);
    EXPECT_EQ(reads() - r0, 1u);
    EXPECT_EQ(m->borrows() - b0, 1u);
    b0 = m->borrows();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 2), 0);
    EXPECT_EQ(c.DiscCluster, 7u);
    EXPECT_EQ(m->borrows(), b0) << "a known run is crossed without the FAT";
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 3), -1);
    EXPECT_EQ(c.LastCluster, 7u);
    EXPECT_EQ(c.DiscCluster, 7u);
    EXPECT_EQ(c.LogicCluster, 2);
    EXPECT_EQ(fat_countClustersInChain(fs(), 5), 3u);
    // Backwards restarts from the first cluster.
    b0 = m->borrows();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
    EXPECT_EQ(c.DiscCluster, 6u);
    EXPECT_EQ(m->borrows() - b0, 1u);

    fs_initClusterChain(fs(), &c, 20);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
    EXPECT_EQ(c.DiscCluster, 24u);
    EXPECT_EQ(c.Linear, 0);

    // A run stops at the FAT sector boundary (entry 256 opens the second sector).
    fs_initClusterChain(fs(), &c, 250);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
    EXPECT_EQ(c.Linear, 4);
    b0 = m->borrows();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 5), 0);
    EXPECT_EQ(c.DiscCluster, 255u);
    EXPECT_EQ(m->borrows(), b0);
    // The step to 256 still reads 255's entry in the first sector; the one after reads the second.
    r0 = reads();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 6), 0);
    EXPECT_EQ(c.DiscCluster, 256u);
    EXPECT_EQ(c.Linear, 0);
    EXPECT_EQ(reads(), r0);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 7), 0);
    EXPECT_EQ(c.DiscCluster, 257u);
    EXPECT_EQ(reads() - r0, 1u);
    EXPECT_EQ(c.Linear, 5);
    b0 = m->borrows();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 12), 0);
    EXPECT_EQ(c.DiscCluster, 262u);
    EXPECT_EQ(m->borrows(), b0);
    EXPECT_EQ(fs_getLastCluster(fs(), &c), 262u);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 4), 0);
    EXPECT_EQ(c.DiscCluster, 254u);

    ClusterChain none;
    fs_initClusterChain(fs(), &none, 0);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &none, 0), -1);
    EXPECT_EQ(fs_getLastCluster(fs(), &none), 0u);
    EXPECT_EQ(fat_countClustersInChain(fs(), 0), 0u);
    EXPECT_EQ(fat_countClustersInChain(fs(), 1), 0u);
    unmount();
}

// A step measures the run behind it in the FAT sector it holds, in every width: up to the last
// entry of that sector (for FAT12 the one whose first byte is the sector's last, read with the
// next sector's first byte), past FAT32 links with reserved top bits set, never past the volume's
// last cluster even when its damaged entry links on, and not at all when the link goes back to
// an earlier sector.
TEST_F(FatTest, RunsAreMeasuredInTheHeldFatSectorInEveryWidth)
{
    struct Case {
        const char* name;
        Fat fat;
        std::uint32_t sizeKiB;
        std::uint32_t first;     // a consecutive chain first .. first + 15, whose first step
        std::uint32_t sectorEnd; // measures a run up to this cluster, the first FAT sector's last
    };
    const Case cases[] = {
        {"FAT12", Fat::F12, 2048, 335, 341},
        {"FAT16", Fat::F16, 4096, 250, 255},
        {"FAT32", Fat::F32, 34 * 1024, 120, 127},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        make(params(k.fat, k.sizeKiB));
        const RawVolume r = raw();
        std::vector<std::uint32_t> run;
        for (std::uint32_t c = k.first; c < k.first + 16; c++)
            run.push_back(c);
        r.setChain(run);
        if (r.g.bits == 32)
            r.setEntry(k.first + 2, 0xF0000000 | (k.first + 3)); // reserved bits: still the next
        // The volume's last clusters in one run whose last entry names a cluster past the volume.
        const std::uint32_t max = r.g.maxCluster();
        auto sectorOf = [&](std::uint32_t c) {
            return (r.g.bits == 12 ? c * 3 / 2 : c * r.g.bits / 8) / 512;
        };
        ASSERT_EQ(sectorOf(max - 3), sectorOf(max));
        r.setChain({max - 3, max - 2, max - 1, max});
        r.setEntry(max, max + 1);
        // A link back from a later FAT sector.
        r.setChain({1000, 10, 11, 12});
        ASSERT_LT(sectorOf(10), sectorOf(1000));
        mount();

        ClusterChain c;
        fs_initClusterChain(fs(), &c, k.first);
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
        EXPECT_EQ(c.Linear, k.sectorEnd - (k.first + 1));
        auto b0 = m->borrows();
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, k.sectorEnd - k.first), 0);
        EXPECT_EQ(c.DiscCluster, k.sectorEnd);
        EXPECT_EQ(m->borrows(), b0) << "the run is crossed without the FAT";
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, k.sectorEnd - k.first + 1), 0);
        EXPECT_EQ(c.DiscCluster, k.sectorEnd + 1);
        EXPECT_EQ(c.Linear, 0) << "the next entry lies in the next FAT sector";
        EXPECT_EQ(fat_countClustersInChain(fs(), k.first), 16u);

        fs_initClusterChain(fs(), &c, max - 3);
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
        EXPECT_EQ(c.Linear, 2) << "the run stops at the volume's last cluster";
        b0 = m->borrows();
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, 3), 0);
        EXPECT_EQ(c.DiscCluster, max);
        EXPECT_EQ(m->borrows(), b0);
        EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 4), -1);
        EXPECT_EQ(c.LastCluster, 0u) << "a link past the volume is damage, not an end";

        fs_initClusterChain(fs(), &c, 1000);
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
        EXPECT_EQ(c.DiscCluster, 10u);
        EXPECT_EQ(c.Linear, 0) << "10's entry is not in the sector of 1000's";
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, 2), 0);
        EXPECT_EQ(c.Linear, 1);
        EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 4), -1);
        EXPECT_EQ(c.LastCluster, 12u);
        unmount();
    }
}

// A contiguous file of many clusters: walking it reads each FAT sector once from the card, and
// mapping forward inside a run needs no FAT at all.
TEST_F(FatTest, WalkingAContiguousChainReadsEachFatSectorOnce)
{
    make(params(Fat::F16, 4096));
    vol.mputBytes("::/BIG.BIN", pattern(1000 * 512, 1));
    const RawVolume r = raw();
    mount();
    const std::uint32_t first = firstClusterOf("/big.bin");
    const auto expected = r.chain(first);
    ASSERT_EQ(expected.size(), 1000u);
    ASSERT_EQ(expected.back(), first + 999) << "mtools wrote the file in one run";

    std::set<std::uint32_t> fatSectors;
    for (std::uint32_t c : expected)
        fatSectors.insert(m->abs(r.g.reserved + c / 256));
    const std::size_t logStart = m->counters().readLog.size();
    EXPECT_EQ(fat_countClustersInChain(fs(), first), 1000u);
    std::vector<std::uint32_t> log(m->counters().readLog.begin() + logStart, m->counters().readLog.end());
    EXPECT_EQ(log, std::vector<std::uint32_t>(fatSectors.begin(), fatSectors.end()));

    ClusterChain c;
    fs_initClusterChain(fs(), &c, first);
    ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
    const auto b0 = m->borrows();
    const auto r0 = reads();
    ASSERT_GT(c.Linear, 200);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 200), 0);
    EXPECT_EQ(c.DiscCluster, expected[200]);
    EXPECT_EQ(m->borrows(), b0);
    EXPECT_EQ(reads(), r0);
    EXPECT_EQ(fs_getLastCluster(fs(), &c), expected.back());
    unmount();
}

// Fragmented files written and deleted by mtools: the cursor follows the large file's chain as the
// FAT has it, through every jump.
TEST_F(FatTest, CursorFollowsAFragmentedChain)
{
    make(params(Fat::F16, 4096));
    for (int i = 0; i < 8; i++)
        vol.mputBytes("::/F" + std::to_string(i) + ".BIN", pattern(3 * 512 + 100, i));
    for (int i = 0; i < 8; i += 2)
        vol.mdel("::/F" + std::to_string(i) + ".BIN");
    vol.mputBytes("::/LARGE.BIN", pattern(40 * 512, 99));
    const RawVolume r = raw();
    mount();
    const std::uint32_t first = firstClusterOf("large.bin");
    const auto expected = r.chain(first);
    ASSERT_EQ(expected.size(), 40u);
    ASSERT_NE(expected.back(), first + 39) << "the file is not fragmented";
    EXPECT_EQ(fat_countClustersInChain(fs(), first), 40u);
    ClusterChain c;
    fs_initClusterChain(fs(), &c, first);
    for (std::uint32_t pos = 0; pos < expected.size(); pos++) {
        ASSERT_EQ(fat_LogicToDiscCluster(fs(), &c, pos), 0) << pos;
        EXPECT_EQ(c.DiscCluster, expected[pos]) << pos;
    }
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 40), -1);
    EXPECT_EQ(c.LastCluster, expected.back());
    unmount();
}

// ---------------------------------------------------------------------------------------------
// Allocation

constexpr std::uint32_t kMax = 0xFFFFFFFF; // stands for the volume's last cluster

struct AllocCase {
    const char* what;
    std::vector<std::uint32_t> chain;               // the cursor's chain before
    std::vector<std::vector<std::uint32_t>> others; // other chains in use
    bool onlyListedFree;                            // every other cluster in use
    std::vector<std::uint32_t> freeClusters;        // free when onlyListedFree
    euint32 n;
    int result;
    std::vector<std::uint32_t> after; // the cursor's chain after
    euint32 countBefore, countAfter;  // ClusterCount
};

TEST_F(FatTest, AllocationCases)
{
    const AllocCase cases[] = {
        {"first fit skips a used cluster", {8, 9, 10}, {{12}}, false, {}, 2, 0, {8, 9, 10, 11, 13}, 3, 5},
        {"wraps to cluster 2 behind the last cluster", {kMax}, {}, false, {}, 2, 0, {kMax, 2, 3}, 0, 0},
        {"full volume", {5}, {}, true, {}, 1, 1, {5}, 1, 1},
        {"three asked, two free behind the end", {5}, {}, true, {7, 9}, 3, 1, {5, 7, 9}, 1, 3},
        {"three asked, two free around the wrap", {5}, {}, true, {3, 9}, 3, 1, {5, 9, 3}, 1, 3},
        {"two asked, two free", {5}, {}, true, {3, 9}, 2, 0, {5, 9, 3}, 0, 0},
        {"no chain", {}, {}, false, {}, 4, 4, {}, 0, 0},
    };
    for (const AllocCase& k : cases) {
        SCOPED_TRACE(k.what);
        make(params(Fat::F16, 4096));
        const RawVolume r = raw();
        auto real = [&](std::uint32_t c) { return c == kMax ? r.g.maxCluster() : c; };
        auto realAll = [&](std::vector<std::uint32_t> v) {
            for (auto& c : v)
                c = real(c);
            return v;
        };
        std::vector<std::uint8_t> fat = r.fat();
        if (k.onlyListedFree)
            for (std::uint32_t c = 2; c <= r.g.maxCluster(); c++)
                r.encode(fat, c,
                         std::find(k.freeClusters.begin(), k.freeClusters.end(), c) == k.freeClusters.end()
                             ? r.eoc()
                             : 0);
        std::vector<std::vector<std::uint32_t>> chains = k.others;
        chains.push_back(realAll(k.chain));
        for (const auto& ch : chains)
            for (std::size_t i = 0; i < ch.size(); i++)
                r.encode(fat, ch[i], i + 1 < ch.size() ? ch[i + 1] : r.eoc());
        r.putFat(fat);

        mount();
        ClusterChain c;
        fs_initClusterChain(fs(), &c, k.chain.empty() ? 0 : real(k.chain[0]));
        c.ClusterCount = k.countBefore;
        EXPECT_EQ(fat_allocClusterChain(fs(), &c, k.n), k.result);
        EXPECT_EQ(c.ClusterCount, k.countAfter);
        if (!k.after.empty()) {
            EXPECT_EQ(c.LastCluster, real(k.after.back()));
        }
        const auto after = realAll(k.after);
        // The cursor that grew the chain maps every position of it, new clusters included.
        for (std::size_t p = 0; p < after.size(); p++) {
            EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, static_cast<euint32>(p)), 0) << p;
            EXPECT_EQ(c.DiscCluster, after[p]) << p;
        }
        EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, static_cast<euint32>(after.size())), -1);
        unmount();

        if (!after.empty()) {
            EXPECT_EQ(r.chain(after[0]), after);
            EXPECT_TRUE(r.isEoc(r.entry(after.back())));
        }
        // Nothing but the new links changed, in every copy.
        std::vector<std::uint8_t> expectedFat = fat;
        for (std::size_t i = 0; i < after.size(); i++)
            r.encode(expectedFat, after[i], i + 1 < after.size() ? after[i + 1] : r.eoc());
        EXPECT_EQ(r.fat(), expectedFat);
        EXPECT_EQ(r.fat(1), expectedFat);
    }
}

// The allocation tells the cursor of the clusters it appended as consecutive numbers behind the
// old end: stepping into them reads no link. A cluster behind a gap is found through the FAT.
TEST_F(FatTest, AllocationTellsTheCursorOfTheRunItAppends)
{
    make(params(Fat::F16, 4096));
    const RawVolume r = raw();
    r.setChain({5});
    r.setChain({24});
    r.setChain({26});
    mount();

    ClusterChain c;
    fs_initClusterChain(fs(), &c, 5);
    ASSERT_EQ(fat_allocClusterChain(fs(), &c, 3), 0);
    auto b0 = m->borrows();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 3), 0);
    EXPECT_EQ(c.DiscCluster, 8u);
    EXPECT_EQ(m->borrows(), b0) << "6, 7 and 8 follow 5";
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 4), -1);

    // 24 grows by 25 and 27 (26 is used): only 25 follows on without the FAT.
    fs_initClusterChain(fs(), &c, 24);
    ASSERT_EQ(fat_allocClusterChain(fs(), &c, 2), 0);
    b0 = m->borrows();
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), 0);
    EXPECT_EQ(c.DiscCluster, 25u);
    EXPECT_EQ(m->borrows(), b0);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 2), 0);
    EXPECT_EQ(c.DiscCluster, 27u);
    EXPECT_EQ(m->borrows() - b0, 1u) << "27 is found through 25's link";
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 3), -1);
    unmount();
}

// Allocating more clusters than are free on a volume filled by mtools: the two free ones are
// appended and the chain ends in a marker; fsck.fat and mtools accept the grown file.
TEST_F(FatTest, AllocatingMoreThanFreeAppendsWhatThereIsAndEndsTheChain)
{
    make(params(Fat::F12, 1024));
    vol.mputBytes("::/A.TXT", "a");
    const std::uint32_t bytesPerCluster = raw().g.spc * 512;
    vol.mputBytes("::/FILL.BIN", std::string((raw().freeClusters() - 2) * bytesPerCluster, 'F'));
    ASSERT_EQ(raw().freeClusters(), 2u);

    mount();
    FileLocation loc{};
    const std::uint32_t first = firstClusterOf("a.txt", &loc);
    ClusterChain c;
    fs_initClusterChain(fs(), &c, first);
    EXPECT_EQ(fat_allocClusterChain(fs(), &c, 3), 1);
    const std::uint32_t last = c.LastCluster;
    EXPECT_EQ(fat_countClustersInChain(fs(), first), 3u);
    EXPECT_EQ(fs_getNextFreeCluster(fs(), fs_giveFreeClusterHint(fs())), 0u);
    dir_setFileSize(fs(), &loc, 3 * bytesPerCluster);
    unmount();

    const RawVolume r = raw();
    const auto chain = r.chain(first);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain.back(), last);
    EXPECT_TRUE(r.isEoc(r.entry(last)));
    EXPECT_EQ(r.freeClusters(), 0u);
    EXPECT_EQ(findings(), "");
    EXPECT_EQ(vol.mtype("::/A.TXT").size(), 3u * bytesPerCluster);
}

// Growing a file across FAT12 entries that straddle the first FAT sector boundary, then walking it.
TEST_F(FatTest, Fat12ChainGrowsAndWalksThroughStraddlingEntries)
{
    make(params(Fat::F12, 2048));
    vol.mputBytes("::/S.BIN", pattern(339 * 512, 3));
    const RawVolume r = raw();
    mount();
    FileLocation loc{};
    const std::uint32_t first = firstClusterOf("s.bin", &loc);
    ASSERT_EQ(r.chain(first).back(), 340u) << "the file ends right before the straddling entry";
    ClusterChain c;
    fs_initClusterChain(fs(), &c, first);
    EXPECT_EQ(fs_getLastCluster(fs(), &c), 340u);
    const auto b0 = m->borrows();
    EXPECT_EQ(fat_allocClusterChain(fs(), &c, 3), 0);
    // One borrow per candidate, one for its end marker and one for the link to it; reading,
    // marking and linking the straddling cluster 341 borrow the second sector once more each.
    EXPECT_EQ(m->borrows() - b0, 3u * 3 + 3);
    dir_setFileSize(fs(), &loc, 342 * 512);
    unmount();

    std::vector<std::uint32_t> expected;
    for (std::uint32_t k = 0; k < 342; k++)
        expected.push_back(first + k);
    EXPECT_EQ(r.chain(first), expected);
    EXPECT_EQ(findings(), "");

    mount();
    const std::size_t logStart = m->counters().readLog.size();
    EXPECT_EQ(fat_countClustersInChain(fs(), first), 342u);
    std::vector<std::uint32_t> log(m->counters().readLog.begin() + logStart, m->counters().readLog.end());
    EXPECT_EQ(log, (std::vector<std::uint32_t>{m->abs(r.g.reserved), m->abs(r.g.reserved + 1)}));
    unmount();
}

// On a volume with clusters from 0xF00 up, a link from the straddling end 682 to 0xF00 keeps the
// marker's nibble in the second sector and is whole once the first is written: that sector may
// reach the card only after the new cluster's marker, even when it is written back on its own.
TEST_F(FatTest, AStraddlingLinkWholeInItsFirstSectorFollowsTheMarker)
{
    make(params(Fat::F12, 2048));
    vol.mputBytes("::/S.BIN", pattern(681 * 512, 3));
    vol.mputBytes("::/T.BIN", pattern((0xF00 - 683) * 512, 4));
    const RawVolume r = raw();
    ASSERT_GE(r.g.maxCluster(), 0xF00u);
    ASSERT_EQ(r.chain(2).back(), 682u);
    mount();
    ClusterChain c;
    fs_initClusterChain(fs(), &c, 2);
    ASSERT_EQ(fat_allocClusterChain(fs(), &c, 1), 0);
    ASSERT_EQ(fs_getLastCluster(fs(), &c), 0xF00u);
    ASSERT_EQ(part_flushPart(fs()->part, r.g.reserved + 1, r.g.reserved + 1), 0);
    EXPECT_EQ(r.entry(682), 0xF00u);
    EXPECT_EQ(r.entry(0xF00), r.eoc()) << "the link reached the card before the marker it names";
    unmount();
}

// C.BIN runs through 341, whose entry straddles the first two FAT sectors, and is cut back there:
// the end marker over the link wants the second sector on the card first. B.BIN has just grown
// from 400 into cluster 2, so its link, in the second sector, waits for the first. Written back
// alone, the first sector must not leave 341 reading as the marker's nibble over the link's high
// bits (0x15F, a cluster C does not own).
TEST_F(FatTest, ACutAcrossTwoFatSectorsKeepsItsOrderAgainstAnotherChains)
{
    make(params(Fat::F12, 1024));
    vol.mputBytes("::/H.BIN", pattern(8 * 512, 1));
    vol.mputBytes("::/C.BIN", pattern(333 * 512, 2));
    vol.mputBytes("::/B.BIN", pattern(58 * 512, 3));
    vol.mputBytes("::/FILL.BIN", pattern((raw().g.clusters - 399) * 512, 4));
    vol.mdel("::/H.BIN");
    const RawVolume r = raw();
    ASSERT_EQ(r.entry(341), 342u);
    ASSERT_EQ(r.chain(343).back(), 400u);
    mount();
    ClusterChain b, c;
    fs_initClusterChain(fs(), &b, 343);
    ASSERT_EQ(fat_allocClusterChain(fs(), &b, 1), 0);
    ASSERT_EQ(fs_getLastCluster(fs(), &b), 2u);
    fs_initClusterChain(fs(), &c, 10);
    ASSERT_EQ(fat_cutClusterChain(fs(), &c, 332), 0);
    ASSERT_EQ(fs_getLastCluster(fs(), &c), 341u);
    ASSERT_EQ(part_flushPart(fs()->part, r.g.reserved, r.g.reserved), 0);
    const std::uint32_t onCard = r.entry(341);
    EXPECT_TRUE(onCard == 342u || onCard > r.g.maxCluster()) << "341 reads " << onCard;
    unmount();
    EXPECT_EQ(r.entry(341), r.eoc());
}

// Behind a free run, each new cluster costs one borrow for the candidate, one for its end marker
// and one for the link to it: no FAT sector is read from the card again.
TEST_F(FatTest, AllocationBehindAFreeRunBorrowsOncePerStep)
{
    make(params(Fat::F16, 4096));
    vol.mputBytes("::/ONE.TXT", "1");
    mount();
    FileLocation loc{};
    const std::uint32_t first = firstClusterOf("one.txt", &loc);
    ClusterChain c;
    fs_initClusterChain(fs(), &c, first);
    ASSERT_EQ(fs_getLastCluster(fs(), &c), first);
    const auto b0 = m->borrows();
    const auto r0 = reads();
    EXPECT_EQ(fat_allocClusterChain(fs(), &c, 50), 0);
    EXPECT_EQ(m->borrows() - b0, 3u * 50);
    EXPECT_EQ(reads(), r0);
    EXPECT_EQ(c.LastCluster, first + 50);
    dir_setFileSize(fs(), &loc, 51 * 512);
    const std::uint32_t fatSector = m->abs(raw().g.reserved + first / 256);
    EXPECT_TRUE(noBorrowLeft(*m));
    ASSERT_EQ(m->unmount(), 0);
    const auto& log = m->counters().writeLog;
    EXPECT_EQ(std::count(log.begin(), log.end(), fatSector), 1) << "the FAT sector is written back once";
    m.reset();

    const RawVolume r = raw();
    EXPECT_EQ(r.chain(first).size(), 51u);
    EXPECT_EQ(findings(), "");
    EXPECT_EQ(vol.mtype("::/ONE.TXT").size(), 51u * 512);
}

// ---------------------------------------------------------------------------------------------
// Freeing, free search, clearing

TEST_F(FatTest, FreeingAChainReleasesExactlyItsClusters)
{
    make(params(Fat::F16, 4096));
    vol.mputBytes("::/A.BIN", pattern(3 * 512, 1));
    vol.mputBytes("::/B.BIN", pattern(2 * 512, 2));
    vol.mputBytes("::/C.BIN", pattern(5 * 512, 3));
    vol.mdel("::/B.BIN");
    vol.mputBytes("::/D.BIN", pattern(4 * 512, 4)); // fills B's hole and goes on behind C
    const RawVolume r = raw();
    const auto fatBefore = r.fat();
    const std::uint32_t freeBefore = r.freeClusters();

    mount();
    FileLocation loc{};
    const std::uint32_t first = firstClusterOf("d.bin", &loc);
    const auto chain = r.chain(first);
    ASSERT_EQ(chain.size(), 4u);
    ClusterChain c{};
    c.FirstCluster = first; // as a removal sets it up: not positioned
    EXPECT_EQ(fat_unlinkClusterChain(fs(), &c), 0);
    FileRecord rec{};
    dir_getFileStructure(fs(), &rec, &loc);
    rec.FileName[0] = 0xE5;
    EXPECT_EQ(dir_updateDirectoryEntry(fs(), &rec, &loc), 0);

    ClusterChain none;
    fs_initClusterChain(fs(), &none, 0);
    EXPECT_EQ(fat_unlinkClusterChain(fs(), &none), 0);
    unmount();

    auto expected = fatBefore;
    for (std::uint32_t cl : chain)
        r.encode(expected, cl, 0);
    EXPECT_EQ(r.fat(), expected);
    EXPECT_EQ(r.freeClusters(), freeBefore + 4);
    EXPECT_EQ(findings(), "");
    EXPECT_EQ(vol.mdir().find("D        BIN"), std::string::npos);
    EXPECT_EQ(vol.mtype("::/C.BIN"), pattern(5 * 512, 3));
}

TEST_F(FatTest, FreeClusterSearch)
{
    make(params(Fat::F16, 4096));
    const RawVolume r = raw();
    auto fat = r.fat();
    for (std::uint32_t c = 2; c < r.g.maxCluster(); c++)
        r.encode(fat, c, r.eoc());
    r.putFat(fat);
    mount();
    EXPECT_EQ(fs_getNextFreeCluster(fs(), 2), r.g.maxCluster()) << "the last cluster is the only free one";
    EXPECT_EQ(fs_getNextFreeCluster(fs(), 0), r.g.maxCluster());
    fat_setNextClusterAddress(fs(), r.g.maxCluster(), fat_giveEocMarker(fs()));
    EXPECT_EQ(fs_getNextFreeCluster(fs(), 2), 0u);
    unmount();
}

TEST_F(FatTest, ClearingAClusterZeroesAllItsSectorsThroughTheCache)
{
    make(params(Fat::F16, 16 * 1024, 4));
    vol.mputBytes("::/DATA.BIN", pattern(2048, 5));
    mount();
    const std::uint32_t cl = firstClusterOf("data.bin");
    const std::uint32_t s = fs_clusterToSector(fs(), cl);
    const auto w0 = m->counters().sectorWrites;
    EXPECT_EQ(fs_clearCluster(fs(), cl), 0);
    EXPECT_EQ(m->counters().sectorWrites, w0) << "the zeros wait in the cache";
    EXPECT_EQ(fs_clearCluster(fs(), 0), -1);
    EXPECT_EQ(fs_clearCluster(fs(), 1), -1);
    EXPECT_EQ(fs_clearCluster(fs(), fs()->DataClusterCount + 2), -1);
    const std::size_t logStart = m->counters().writeLog.size();
    EXPECT_TRUE(noBorrowLeft(*m));
    ASSERT_EQ(m->unmount(), 0);
    std::vector<std::uint32_t> log(m->counters().writeLog.begin() + logStart, m->counters().writeLog.end());
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::uint32_t>{m->abs(s), m->abs(s + 1), m->abs(s + 2), m->abs(s + 3)}));
    m.reset();
    EXPECT_EQ(raw().cluster(cl), std::vector<std::uint8_t>(2048, 0));
}

// ---------------------------------------------------------------------------------------------
// Damaged FAT and failing card

struct DamageCase {
    const char* what;
    std::uint32_t endOf6; // entry of cluster 6 in the chain 5 -> 6 -> ...
    bool cycle;           // 5 -> 6 -> 7 -> 5 instead
    bool sixStaysBad;     // freeing leaves cluster 6 marked bad
};

TEST_F(FatTest, DamagedChainsEndWithAnErrorAndAreNeverGrown)
{
    const DamageCase cases[] = {
        {"cycle", 0, true, false},
        {"link to a free cluster", 0, false, false},
        {"link to 1", 1, false, false},
        {"link to a bad cluster", 0xFFF7, false, true},
        {"link past the volume", kMax, false, false},
    };
    for (const DamageCase& k : cases) {
        SCOPED_TRACE(k.what);
        make(params(Fat::F16, 4096));
        const RawVolume r = raw();
        r.setEntry(5, 6);
        if (k.cycle) {
            r.setEntry(6, 7);
            r.setEntry(7, 5);
        } else {
            r.setEntry(6, k.endOf6 == kMax ? r.g.maxCluster() + 1 : k.endOf6);
        }
        const auto fatBefore = r.fat();

        mount();
        const euint32 clusters = fs()->DataClusterCount;
        const euint32 reached = k.cycle ? clusters : 2;
        EXPECT_EQ(fat_countClustersInChain(fs(), 5), reached);
        ClusterChain c;
        fs_initClusterChain(fs(), &c, 5);
        EXPECT_EQ(fs_getLastCluster(fs(), &c), 0u);
        fs_initClusterChain(fs(), &c, 5);
        EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, reached), -1);
        EXPECT_EQ(c.LastCluster, 0u) << "a damaged chain has no last cluster";
        EXPECT_EQ(static_cast<euint32>(c.LogicCluster), reached - 1);
        fs_initClusterChain(fs(), &c, 5);
        EXPECT_EQ(fat_allocClusterChain(fs(), &c, 1), 1);
        unmount();
        EXPECT_EQ(r.fat(), fatBefore) << "a damaged chain is never grown";

        mount();
        ClusterChain u{};
        u.FirstCluster = 5;
        EXPECT_EQ(fat_unlinkClusterChain(fs(), &u), -1);
        unmount();
        EXPECT_EQ(r.entry(5), 0u);
        EXPECT_EQ(r.entry(6), k.sixStaysBad ? 0xFFF7u : 0u);
        if (k.cycle) {
            EXPECT_EQ(r.entry(7), 0u);
        }
    }
}

TEST_F(FatTest, UnreadableFatSectorsFailEveryOperationAndLeaveNoBorrow)
{
    make(params(Fat::F16, 4096));
    vol.mputBytes("::/A.BIN", pattern(3 * 512, 1));
    const auto before = wholeImage();
    const RawVolume r = raw();

    mount();
    const std::uint32_t first = firstClusterOf("a.bin");
    ASSERT_EQ(r.chain(first).size(), 3u);
    m->card().faults.readErrorToken = true;
    m->card().faults.readErrorSector = m->abs(r.g.reserved);
    ClusterChain c;
    fs_initClusterChain(fs(), &c, first);
    EXPECT_EQ(fat_LogicToDiscCluster(fs(), &c, 1), -1);
    EXPECT_EQ(c.LastCluster, 0u);
    EXPECT_TRUE(noBorrowLeft(*m));
    EXPECT_EQ(fs_getLastCluster(fs(), &c), 0u);
    EXPECT_EQ(fat_countClustersInChain(fs(), first), 1u);
    EXPECT_EQ(fat_allocClusterChain(fs(), &c, 1), 1);
    EXPECT_NE(fat_getNextClusterAddress(fs(), 10, nullptr), 0u) << "an unreadable entry must not look free";
    EXPECT_EQ(fs_getNextFreeCluster(fs(), 2), 0u);
    fat_setNextClusterAddress(fs(), 10, 11);
    ClusterChain u{};
    u.FirstCluster = first;
    EXPECT_EQ(fat_unlinkClusterChain(fs(), &u), -1);
    EXPECT_TRUE(noBorrowLeft(*m));

    m->card().faults.readErrorSector = m->abs(fs_clusterToSector(fs(), first));
    EXPECT_EQ(fs_clearCluster(fs(), first), -1);
    EXPECT_TRUE(noBorrowLeft(*m));
    m->card().faults.readErrorToken = false;
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

// A FAT12 entry whose second byte lies in a sector that cannot be read ends the walk.
TEST_F(FatTest, UnreadableSecondHalfOfAStraddlingEntryEndsTheWalk)
{
    make(params(Fat::F12, 2048));
    const RawVolume r = raw();
    r.setChain({340, 341, 342});
    const auto before = wholeImage();
    mount();
    m->card().faults.readErrorToken = true;
    m->card().faults.readErrorSector = m->abs(r.g.reserved + 1);
    EXPECT_EQ(fat_countClustersInChain(fs(), 340), 2u);
    ClusterChain c;
    fs_initClusterChain(fs(), &c, 340);
    EXPECT_EQ(fat_allocClusterChain(fs(), &c, 1), 1);
    fat_setNextClusterAddress(fs(), 341, 0);
    EXPECT_TRUE(noBorrowLeft(*m));
    m->card().faults.readErrorToken = false;
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

} // namespace
