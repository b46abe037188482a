// Directory entries, directory search, path lookup and directory growth, on volumes made by
// mkfs.fat and filled by mtools, mounted through the SD card model. An independent reading of
// the raw directories is the oracle; fsck.fat and mtools judge what the library writes.
#include <gtest/gtest.h>

#include <cstdio>

#include "fat_volume.h"

using namespace fatv;
using ts::Fat;

namespace
{

// ---------------------------------------------------------------------------------------------
// One sector

// A directory sector built entry by entry.
struct Sector {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(512, 0);
    // The entry's bytes not named here keep what they held, so a second put on the same index
    // replaces only name, attribute and cluster. The name must supply at least 11 bytes, and i
    // must lie in 0 to 15, since 16 entries of 32 bytes fill the sector.
    void put(int i, const std::string& name, std::uint8_t attr, std::uint32_t cluster = 0)
    {
        std::memcpy(&bytes[32 * i], name.data(), 11);
        bytes[32 * i + 11] = attr;
        // The cluster number is stored in two little-endian halves: 0x12345 puts 0x01 in byte 20
        // and 0x00 in byte 21, then 0x45 in byte 26 and 0x23 in byte 27.
        bytes[32 * i + 20] = std::uint8_t(cluster >> 16);
        bytes[32 * i + 21] = std::uint8_t(cluster >> 24);
        bytes[32 * i + 26] = std::uint8_t(cluster);
        bytes[32 * i + 27] = std::uint8_t(cluster >> 8);
    }
    euint8* data() { return bytes.data(); }
};

TEST(DirSector, SearchSkipsLongNameEntriesAndReportsEmptyFilesAsOne)
{
    Sector s;
    s.put(0, "GHOST   TXT", 0x0F, 7);       // a long-name piece with the very bytes of the name
    s.put(1, "\xE5HOST   TXT", 0x00, 8);    // deleted
    s.put(2, "EMPTY   TXT", 0x20, 0);       // empty file: no cluster
    s.put(3, "GHOST   TXT", 0x21, 0x12345); // the real one, high cluster bits set
    s.put(4, "SUB        ", 0x10, 9);
    struct Case {
        const char* name;
        euint32 result;
        int index;
        int attr;
    };
    // For GHOST the search must pass the long-name piece in slot 0 and the deleted entry in slot 1
    // to reach slot 3. EMPTY has cluster 0 but answers 1, which keeps 0 free to mean "not found";
    // 1 cannot be confused with real data, as data clusters are numbered from 2. An index of -1
    // turns off the checks of the location.
    const Case cases[] = {
        {"GHOST   TXT", 0x12345, 3, 0x21},
        {"EMPTY   TXT", 1, 2, 0x20},
        {"SUB        ", 9, 4, 0x10},
        {"MISSING TXT", 0, -1, -1},
    };
    for (const Case& c : cases) {
        // The marker values are set afresh for every name, so an offset, an attribute or a sector
        // left from the round before cannot satisfy a check.
        FileLocation loc{0xDEAD, 99, 99};
        std::string name(c.name, 11);
        EXPECT_EQ(dir_findFileinBuf(s.data(), name.data(), &loc), c.result) << c.name;
        // The same search through the general function, without a location to fill in, must return
        // the same number.
        EXPECT_EQ(dir_findinBuf(s.data(), name.data(), nullptr, DIRFIND_FILE), c.result) << c.name;
        if (c.index >= 0) {
            EXPECT_EQ(loc.Offset, c.index) << c.name;
            EXPECT_EQ(loc.attrib, c.attr) << c.name;
        }
        EXPECT_EQ(loc.Sector, 0xDEADu) << "a sector search leaves the sector to its caller";
    }
    std::string any(11, ' ');
    EXPECT_EQ(dir_findinBuf(s.data(), any.data(), nullptr, 7), 0u) << "unknown search mode";
}

TEST(DirSector, FreeEntrySearchTakesTheFirstDeletedOrNeverUsedEntry)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::uint8_t>> entries; // first name bytes, attribute
        euint32 result;
        int index;
    };
    const std::string used = "USED    TXT", gone = "\xE5SED    TXT";
    // The literal is split after \xE5 because B is a hexadecimal digit and would be read as part
    // of the escape. The explicit length of 11 keeps the zero bytes, at which a plain C string
    // would end.
    const std::string lfnGone("\xE5"
                              "B\0C\0D\0E\0F\0",
                              11),
        never(11, '\0');
    // In the first case slot 0 is in use and slot 1 starts with 0xE5 but carries attribute 0x0F,
    // so the deleted short entry in slot 2 wins over the blank one in slot 3. In the last case two
    // deleted long-name pieces are passed over in favour of the blank slot 2.
    const Case cases[] = {
        {"deleted before never used", {{used, 0}, {lfnGone, 0x0F}, {gone, 0}, {never, 0}}, 1, 2},
        {"never used", {{used, 0}, {used, 0x10}, {never, 0}}, 1, 2},
        {"deleted long-name pieces are not reused", {{lfnGone, 0x0F}, {lfnGone, 0x3F}, {never, 0}}, 1, 2},
    };
    for (const Case& c : cases) {
        Sector s;
        // All 16 slots start as used, so the entries listed by the case are the only ones that can
        // be free. In a zeroed sector the slots behind them would also count as never used.
        for (int i = 0; i < 16; i++)
            s.put(i, used, 0x20);
        for (std::size_t i = 0; i < c.entries.size(); i++)
            s.put(int(i), c.entries[i].first, c.entries[i].second);
        FileLocation loc{0, 99, 77};
        EXPECT_EQ(dir_findFreeEntryinBuf(s.data(), &loc), c.result) << c.what;
        EXPECT_EQ(loc.Offset, c.index) << c.what;
        // The free-entry search reports a position only; the attribute given by the caller must
        // come back unchanged.
        EXPECT_EQ(loc.attrib, 77) << c.what;
    }
    Sector full;
    for (int i = 0; i < 16; i++)
        full.put(i, used, 0x20);
    // A sector with no free slot answers 0, and the location may be null here.
    EXPECT_EQ(dir_findFreeEntryinBuf(full.data(), nullptr), 0u);
}

TEST(DirRecord, DefaultEntryAndFirstClusterInMemory)
{
    FileRecord rec;
    // The record is filled with a non-zero pattern first, so a field that dir_createDefaultEntry
    // forgets to set shows up in the comparison below.
    std::memset(&rec, 0xA5, sizeof rec);
    Str name("NEW     TXT");
    dir_createDefaultEntry(nullptr, &rec, name);
    std::vector<std::uint8_t> bytes(32, 0);
    std::memcpy(bytes.data(), "NEW     TXT", 11);
    bytes[11] = 0x20; // archive
    // 1980-01-01 (day 1, month 1 << 5, year 0 << 9) created (16), accessed (18), written (24);
    // both times (14, 22) midnight.
    for (int at : {16, 18, 24})
        bytes[at] = 0x21;
    // The record is compared as 32 raw bytes, which also checks that the layout of FileRecord in
    // memory is that of an entry on disk.
    EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&rec),
                                        reinterpret_cast<std::uint8_t*>(&rec) + 32),
              bytes)
        << "name, archive, one valid date, no cluster, no size";
    // The number is split at 16 bits: 0x00ABCDEF gives 0x00AB for the high field and 0xCDEF for
    // the low one.
    fs_setFirstClusterInDirEntry(&rec, 0x00ABCDEF);
    EXPECT_EQ(rec.FirstClusterHigh, 0x00AB);
    EXPECT_EQ(rec.FirstClusterLow, 0xCDEF);
}

// ---------------------------------------------------------------------------------------------
// Path lookup on real volumes

class PathLookup : public VolumeTest, public ::testing::WithParamInterface<Fat>
{
};

TEST_P(PathLookup, ResultTable)
{
    const Fat fat = GetParam();
    make(params(fat, fat == Fat::F32 ? 34 * 1024 : fat == Fat::F16 ? 4096 : 2048));
    ts::Volume& v = vol;
    v.mputBytes("::/LOGSAM_7.TXT", "log\n");
    v.mputBytes("::/EMPTY.TXT", "");
    v.mmd("::/DIR");
    v.mputBytes("::/DIR/FILE.TXT", "file");
    v.mmd("::/DIR/SUB");
    v.mputBytes("::/DIR/SUB/DEEP.DAT", "deep");
    v.mmd("::/A");
    v.mmd("::/A/B");
    v.mmd("::/A/B/C");
    v.mmd("::/A/B/C/D");
    v.mputBytes("::/A/B/C/D/E.TXT", "e");

    const RawVolume r = raw();
    // Follows the names from the root, which is 0 for the raw reader, and returns the first
    // cluster of the last directory. A missing name is reported with EXPECT, because ASSERT
    // returns without a value and cannot be used in a lambda that returns one.
    const auto dirOf = [&](std::initializer_list<const char*> names) {
        std::uint32_t c = 0;
        for (const char* n : names) {
            auto e = r.find(c, n);
            EXPECT_TRUE(e.has_value()) << n;
            c = e ? e->cluster() : 0;
        }
        return c;
    };
    // The library reports the root as its first cluster on FAT32 and as 1 on FAT12/16, where the
    // root has no cluster. That differs from the 0 used for the root in entryDir and in the raw
    // reader.
    const std::uint32_t root = fat == Fat::F32 ? r.g.rootCluster : 1;
    const std::uint32_t dir = dirOf({"DIR        "});
    const std::uint32_t sub = dirOf({"DIR        ", "SUB        "});
    const std::uint32_t d = dirOf({"A          ", "B          ", "C          ", "D          "});

    struct Case {
        const char* path;
        // 0 is nothing found, 1 a file and 2 a directory.
        int result;
        // The directory in which the last name was looked up or, when the path ends in a
        // directory, that directory itself. It is 0 when the path breaks off earlier:
        // /dir/missing.txt still gives DIR, but /nodir/file.txt gives 0.
        std::uint32_t lastDir;
        std::uint32_t entryDir; // where the entry found lives (0 = root), when found
        const char* entry;      // its 8.3 name; nullptr: loc is not meaningful
        bool locUntouched;      // the path names no entry at all
    };
    // For /dir/sub/.. the entry found is the ".." stored inside SUB, while lastDir is the
    // directory it leads to, DIR. For /dir/.. lastDir must be the root in the library's own
    // numbering, although such an entry stores cluster 0 for the root. In "dir file.txt" the space
    // separates two names just as a slash does.
    const Case cases[] = {
        {"/", 2, root, 0, nullptr, true},
        {"", 0, root, 0, nullptr, true},
        {"//dir", 0, root, 0, nullptr, true},
        {"logSAM_7.txt", 1, root, 0, "LOGSAM_7TXT", false},
        {"/logSAM_7.txt", 1, root, 0, "LOGSAM_7TXT", false},
        {"/empty.txt", 1, root, 0, "EMPTY   TXT", false},
        {"/dir", 2, dir, 0, "DIR        ", false},
        {"/dir/", 2, dir, 0, "DIR        ", false},
        {"/dir/file.txt", 1, dir, dir, "FILE    TXT", false},
        {"dir file.txt", 1, dir, dir, "FILE    TXT", false},
        {"/dir/missing.txt", 0, dir, 0, nullptr, false},
        {"/missing.txt", 0, root, 0, nullptr, false},
        {"/nodir/file.txt", 0, 0, 0, nullptr, false},
        {"/logSAM_7.txt/x", 0, 0, 0, nullptr, false},
        {"/dir/sub/deep.dat", 1, sub, sub, "DEEP    DAT", false},
        {"/dir/sub/..", 2, dir, sub, "..         ", false},
        {"/dir/..", 2, root, dir, "..         ", false},
        {"/dir/../logSAM_7.txt", 1, root, 0, "LOGSAM_7TXT", false},
        {"/dir/sub/../../dir/./file.txt", 1, dir, dir, "FILE    TXT", false},
        {"/a/b/c/d/e.txt", 1, d, d, "E       TXT", false},
        {"/a/b/x/d/e.txt", 0, 0, 0, nullptr, false},
    };
    const auto before = wholeImage();
    mount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FileLocation loc{0xDEAD, 99, 99};
        euint32 lastDir = 0xDEAD;
        Str p(c.path);
        EXPECT_EQ(fs_findFile(fs(), p, &loc, &lastDir), c.result);
        EXPECT_EQ(lastDir, c.lastDir);
        if (c.locUntouched) {
            EXPECT_EQ(loc.Sector, 0xDEADu);
            EXPECT_EQ(loc.Offset, 99);
        }
        if (!c.entry)
            continue;
        // The expected position comes from the raw directory, not from the library, so a wrong
        // sector or index cannot confirm itself.
        auto e = r.find(c.entryDir, std::string(c.entry, 11));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(loc.Sector, e->sector);
        EXPECT_EQ(loc.Offset, e->index);
        EXPECT_EQ(loc.attrib, e->attr());
        // Without lastDir the same answer.
        EXPECT_EQ(fs_findFile(fs(), p, &loc, nullptr), c.result);
    }
    // No room is found where the path cannot lead: a missing directory, or a file on the way.
    for (const char* path : {"/nodir/new.txt", "/logSAM_7.txt/new.txt", "/dir/file.txt", "/"}) {
        FileLocation loc{};
        Str p(path);
        EXPECT_EQ(fs_findFreeFile(fs(), p, &loc, 0), 0) << path;
    }
    // Only FAT12/16 have a fixed root area; the FAT32 root is a cluster chain.
    Str logName("LOGSAM_7TXT");
    EXPECT_EQ(dir_findinRootArea(fs(), logName, nullptr, DIRFIND_FILE) != 0, fat != Fat::F32);
    // The image is compared only after the unmount, so that anything written while unmounting is
    // covered too.
    unmount();
    EXPECT_EQ(wholeImage(), before) << "lookups write nothing";
}

INSTANTIATE_TEST_SUITE_P(, PathLookup, ::testing::Values(Fat::F12, Fat::F16, Fat::F32),
                         [](const ::testing::TestParamInfo<Fat>& p) {
                             // The name is built from the enumerator's number, which keeps the
                             // three cases distinct, as gtest requires.
                             return "FAT" + std::to_string(static_cast<int>(p.param));
                         });

// ---------------------------------------------------------------------------------------------
// Room for new entries

class DirTest : public VolumeTest
{
  protected:
    // Creates an empty file's entry where the library found room for it.
    void createAt(FileLocation* loc, const char* name83)
    {
        // The entry is prepared in memory and then written at loc, so loc must come from a
        // successful fs_findFreeFile; nothing here checks that the slot is free.
        FileRecord rec;
        Str n(name83);
        dir_createDefaultEntry(fs(), &rec, n);
        dir_createDirectoryEntry(fs(), &rec, loc);
    }
    static std::string fileName(int i)
    {
        // Three digits keep the names at a fixed length within 8.3, as in F046.TXT for 46.
        char b[24];
        std::snprintf(b, sizeof b, "F%03d.TXT", i);
        return b;
    }
};

TEST_F(DirTest, AFullFixedRootAreaRefusesANewEntryAndChangesNothing)
{
    for (Fat fat : {Fat::F12, Fat::F16}) {
        SCOPED_TRACE(static_cast<int>(fat));
        // A root of 16 entries is exactly one sector, 16 * 32 = 512 bytes.
        make(params(fat, fat == Fat::F16 ? 4096 : 1024, 1, 16));
        // The volume label takes one of the 16 entries.
        for (int i = 0; i < 15; i++)
            vol.mputBytes("::/" + fileName(i), "x");
        EXPECT_THROW(vol.mputBytes("::/ONEMORE.TXT", "x"), std::exception) << "mtools agrees it is full";
        // Taken after the refused copy, so whatever mtools did in that attempt is part of the
        // reference and only the library's writes would show.
        const auto before = wholeImage();
        mount();
        FileLocation loc{};
        Str p("/new.txt");
        EXPECT_EQ(fs_findFreeFile(fs(), p, &loc, 0), 0);
        // f014 is the last file that fitted; finding it shows that the full area is searched to
        // its end.
        Str q("/f014.txt");
        EXPECT_EQ(fs_findFile(fs(), q, &loc, nullptr), 1);
        unmount();
        EXPECT_EQ(wholeImage(), before);
    }
}

// A root area of 20 entries keeps its last, partial sector out of every search.
TEST_F(DirTest, PartialLastRootSectorIsNeitherSearchedNorReused)
{
    make(params(Fat::F16, 4096, 1, 32));
    // With the volume label these 15 files fill the first sector's 16 entries, which pushes
    // LATE.TXT into the second.
    for (int i = 0; i < 15; i++)
        vol.mputBytes("::/" + fileName(i), "x");
    vol.mputBytes("::/LATE.TXT", "x"); // entry 16: the second root sector
    auto boot = raw().sector(0);
    // Bytes 17 and 18 of the boot sector hold the number of root entries, low byte first. 20
    // entries take 640 bytes, one whole sector and a quarter of the next.
    boot[17] = 20; // 20 entries still take two sectors, so the data area stays where it is
    boot[18] = 0;
    raw().putSector(0, boot);
    const auto before = wholeImage();
    mount();
    FileLocation loc{};
    Str late("late.txt");
    // Entry 16 lies below the limit of 20 but in the partial sector, so the search, which covers
    // whole sectors only, does not reach it. For the same reason the free entries behind it are
    // not offered to new.txt.
    EXPECT_EQ(fs_findFile(fs(), late, &loc, nullptr), 0);
    Str p("/new.txt");
    EXPECT_EQ(fs_findFreeFile(fs(), p, &loc, 0), 0);
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

TEST_F(DirTest, Fat32RootSpanningSeveralClustersIsSearchedAndGrown)
{
    make(params(Fat::F32, 34 * 1024));
    // The label and 47 files fill the root's three one-sector clusters exactly.
    for (int i = 0; i < 47; i++)
        vol.mputBytes("::/" + fileName(i), "x");
    // Sectors of 16 entries and clusters of one sector give 48 / 16 = 3 clusters; the ASSERT below
    // stops the test if mtools laid the root out differently.
    const RawVolume r = raw();
    const auto rootChain = r.chain(r.g.rootCluster);
    ASSERT_EQ(rootChain.size(), 3u);

    mount();
    FileLocation loc{};
    Str last("/f046.txt");
    ASSERT_EQ(fs_findFile(fs(), last, &loc, nullptr), 1);
    // f046 is entry 47 counted from 0, and 47 = 2 * 16 + 15, hence the third cluster and offset
    // 15.
    EXPECT_EQ(loc.Sector, r.g.clusterSector(rootChain[2]));
    EXPECT_EQ(loc.Offset, 15);
    Str p("/new.txt");
    // No slot is free in the three clusters, so success means that the chain was extended, and the
    // new entry is the first of the added cluster.
    ASSERT_EQ(fs_findFreeFile(fs(), p, &loc, 0), 1);
    EXPECT_EQ(loc.Offset, 0);
    createAt(&loc, "NEW     TXT");
    unmount();

    // The number of the new cluster is known only from the chain read back here, so the sector
    // returned by fs_findFreeFile is checked after the unmount.
    const auto grown = r.chain(r.g.rootCluster);
    ASSERT_EQ(grown.size(), 4u);
    EXPECT_EQ(loc.Sector, r.g.clusterSector(grown[3]));
    EXPECT_EQ(findings(), "");
    EXPECT_NE(vol.mdir().find("NEW      TXT"), std::string::npos);
}

TEST_F(DirTest, AFullSubdirectoryGainsOneClearedCluster)
{
    make(params(Fat::F16, 16 * 1024, 4)); // 64 entries a cluster
    ts::Volume& v = vol;
    v.mmd("::/SUB");
    v.mputBytes("::/JUNK.BIN", pattern(2048, 7)); // the cluster behind SUB, soon free but not blank
    // The files are empty and take no clusters, so JUNK.BIN stays directly behind SUB.
    for (int i = 0; i < 62; i++)                  // with "." and "..", SUB's cluster is full
        v.mputBytes("::/SUB/" + fileName(i), "");
    // Deleting frees the cluster in the FAT but leaves its 2048 bytes in place. The ASSERTs below
    // confirm both, since the test would prove nothing if the next cluster were already blank.
    v.mdel("::/JUNK.BIN");
    const RawVolume r = raw();
    const std::uint32_t sub = r.find(0, "SUB        ")->cluster();
    ASSERT_EQ(r.chain(sub).size(), 1u);
    ASSERT_EQ(r.entry(sub + 1), 0u);
    const std::string junk = pattern(2048, 7);
    ASSERT_EQ(r.cluster(sub + 1), std::vector<std::uint8_t>(junk.begin(), junk.end()));

    mount();
    FileLocation loc{};
    Str p("/sub/new.txt");
    ASSERT_EQ(fs_findFreeFile(fs(), p, &loc, 0), 1);
    EXPECT_EQ(loc.Sector, r.g.clusterSector(sub + 1));
    EXPECT_EQ(loc.Offset, 0);
    createAt(&loc, "NEW     TXT");
    unmount();

    EXPECT_EQ(r.chain(sub), (std::vector<std::uint32_t>{sub, sub + 1}));
    auto grown = r.cluster(sub + 1);
    EXPECT_EQ(std::string(grown.begin(), grown.begin() + 11), "NEW     TXT");
    // All bytes after the first entry must be zero. Left uncleared, the old file content would be
    // read as directory entries, because a directory ends at the first entry whose name starts
    // with a zero byte.
    EXPECT_EQ(std::vector<std::uint8_t>(grown.begin() + 32, grown.end()),
              std::vector<std::uint8_t>(2048 - 32, 0));
    EXPECT_EQ(findings(), "");
    EXPECT_NE(v.mdir("::/SUB").find("NEW      TXT"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Single entries

TEST_F(DirTest, EntryPatchesChangeOnlyTheirOwnBytes)
{
    make(params(Fat::F16, 4096));
    vol.mputBytes("::/A.TXT", "aaaa");
    vol.mputBytes("::/B.TXT", "bbbbbbbb");
    const RawVolume r = raw();
    const auto e = *r.find(0, "B       TXT");
    const auto before = r.sector(e.sector);

    mount();
    FileLocation loc{};
    Str p("b.txt");
    ASSERT_EQ(fs_findFile(fs(), p, &loc, nullptr), 1);
    FileRecord rec{};
    dir_getFileStructure(fs(), &rec, &loc);
    EXPECT_EQ(std::memcmp(&rec, &before[32 * e.index], 32), 0);
    // Neither value suits this small volume; they are chosen so that each byte differs and a
    // swapped or misplaced one is noticed. The consistency check therefore waits until the entry
    // has been restored.
    dir_setFileSize(fs(), &loc, 0x11223344);
    dir_setFirstCluster(fs(), &loc, 0x55667788);
    unmount();

    auto expected = before;
    const std::uint8_t patch[] = {0x44, 0x33, 0x22, 0x11};
    std::memcpy(&expected[32 * e.index + 28], patch, 4);
    // 0x55667788 is stored as the high half 0x5566 in bytes 20 and 21 and the low half 0x7788 in
    // bytes 26 and 27, low byte first in each.
    expected[32 * e.index + 20] = 0x66;
    expected[32 * e.index + 21] = 0x55;
    expected[32 * e.index + 26] = 0x88;
    expected[32 * e.index + 27] = 0x77;
    // The whole sector is compared, so a change to the neighbouring A.TXT would be caught as well.
    EXPECT_EQ(r.sector(e.sector), expected);

    // Writing the record back restores the entry byte for byte.
    mount();
    // loc was filled in during the earlier mount and still holds, because it names a sector and an
    // index and the entry has not moved.
    EXPECT_EQ(dir_updateDirectoryEntry(fs(), &rec, &loc), 0);
    unmount();
    EXPECT_EQ(r.sector(e.sector), before);
    EXPECT_EQ(findings(), "");
}

// ---------------------------------------------------------------------------------------------
// Damage and card faults

TEST_F(DirTest, ACyclicDirectoryChainEndsTheSearchAndIsNotGrown)
{
    make(params(Fat::F16, 4096));
    vol.mmd("::/SUB");
    vol.mputBytes("::/SUB/IN.TXT", "in");
    const RawVolume r = raw();
    const std::uint32_t sub = r.find(0, "SUB        ")->cluster();
    r.setEntry(sub, sub); // the directory's only cluster links to itself
    // The reference includes the planted loop, so the final comparison demands that the library
    // neither repairs nor extends the chain.
    const auto before = wholeImage();

    mount();
    FileLocation loc{};
    euint32 lastDir = 0xDEAD;
    Str in("/sub/in.txt");
    EXPECT_EQ(fs_findFile(fs(), in, &loc, &lastDir), 1) << "what lies before the damage is found";
    // This name is not there, so the search runs past the only cluster and follows the link back
    // to it; it must end with 0 instead of circling.
    Str missing("/sub/missing.txt");
    EXPECT_EQ(fs_findFile(fs(), missing, &loc, &lastDir), 0);
    EXPECT_EQ(lastDir, 0u) << "no place for a new entry in a damaged directory";
    EXPECT_EQ(fs_findFreeFile(fs(), missing, &loc, 0), 0);
    EXPECT_EQ(dir_addCluster(fs(), sub), -1);
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

TEST_F(DirTest, AnUnreadableDirectorySectorFailsLookupsAndCreatesNothing)
{
    make(params(Fat::F16, 4096));
    vol.mputBytes("::/A.TXT", "a");
    const RawVolume r = raw();
    const auto e = *r.find(0, "A       TXT");
    const auto before = wholeImage();

    mount();
    // The fault is switched on after mounting, so the mount itself reads normally. The card counts
    // sectors from its own start, hence the conversion of the volume's sector with abs.
    m->card().faults.readErrorToken = true;
    m->card().faults.readErrorSector = m->abs(e.sector);
    FileLocation loc{};
    euint32 lastDir = 0xDEAD;
    Str p("/new.txt");
    EXPECT_EQ(fs_findFile(fs(), p, &loc, &lastDir), 0);
    EXPECT_EQ(lastDir, 0u) << "the name may be in the sector that could not be read";
    EXPECT_EQ(fs_findFreeFile(fs(), p, &loc, 0), 0);
    // The location is built by hand from the raw directory, because a lookup through the library
    // cannot succeed while the sector is unreadable.
    FileLocation at{e.sector, static_cast<euint8>(e.index), 0};
    FileRecord rec;
    std::memset(&rec, 0xA5, sizeof rec);
    dir_getFileStructure(fs(), &rec, &at);
    EXPECT_EQ(rec.FileSize, 0u) << "no stale bytes from an unreadable entry";
    EXPECT_EQ(dir_updateDirectoryEntry(fs(), &rec, &at), -1);
    // No result is checked here; the comparison of the whole image at the end shows that the size
    // was not written anywhere.
    dir_setFileSize(fs(), &at, 5);
    EXPECT_TRUE(noBorrowLeft(*m));
    // The fault is lifted before unmounting, so the unmount runs on a card that reads normally.
    m->card().faults.readErrorToken = false;
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

} // namespace
