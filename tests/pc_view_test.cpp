// What a PC sees of a card the library wrote: the FAT32 FSInfo sector's free count and hint,
// judged by minfo and fsck.fat -n; the long names of removed files, judged by mdir and
// fsck.fat; the dates and attributes of new files, judged by mdir and mattrib; small FAT32
// volumes as mkfs.fat makes them, judged by fsck.fat.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "files_judge.h"
#include "images.h"
#include "layout.h"
#include "mounted.h"

namespace
{

using files::FatImage;
using Bytes = std::vector<std::uint8_t>;

const std::uint32_t kUnknown = 0xFFFFFFFF;

std::uint32_t le16(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8;
}

std::uint32_t le32(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class PcView : public ts::MountedCardTest
{
  protected:
    FatImage image() const { return FatImage(vol.image, vol.offset); }
    // Sector s of the volume, as on the card.
    Bytes sector(std::uint32_t s) const
    {
        return ts::readBytes(vol.image, vol.offset + std::uint64_t(s) * 512, 512);
    }
    void putSector(std::uint32_t s, const Bytes& b) const
    {
        ts::writeBytes(vol.image, vol.offset + std::uint64_t(s) * 512, b);
    }
    std::uint32_t fsInfoSector() const { return le16(sector(0), 0x30); }
    std::uint32_t hint() const { return le32(sector(fsInfoSector()), 492); }
    std::uint32_t count() const { return le32(sector(fsInfoSector()), 488); }

    void writeFile(const std::string& name, const std::string& bytes, char mode = 'w')
    {
        File f{};
        ASSERT_EQ(files::fopen(&f, m->fs(), name, mode), 0) << name;
        ASSERT_EQ(files::write(&f, bytes), bytes.size()) << name;
        ASSERT_EQ(file_fclose(&f), 0) << name;
    }
    // The last cluster of a root file's chain.
    std::uint32_t lastClusterOf(const std::string& path) const
    {
        FatImage img = image();
        FatImage::Entry e;
        EXPECT_TRUE(img.find(path, &e)) << path;
        const std::vector<std::uint32_t> chain = img.chain(e.first);
        return chain.empty() ? 0 : chain.back();
    }
};

// ---------------------------------------------------------------------------------------------
// FSInfo

class FsInfoFollows : public PcView, public ::testing::WithParamInterface<ts::Layout>
{
};

// After every unmount minfo shows the true free count, fsck.fat finds no wrong summary, and the
// hint names the cluster last taken (or, after a removal, one before the clusters given back);
// the FSInfo sector costs one write an unmount that changed the FAT and none otherwise.
TEST_P(FsInfoFollows, CountAndHintFollowTheFat)
{
    make(GetParam().params());
    vol.mputBytes("::/MTOOLS.BIN", files::pattern(5000, 9));
    const std::uint32_t at = fsInfoSector();
    ASSERT_GE(at, 1u);
    const std::uint32_t cs = image().clusterBytes();

    struct Step {
        const char* what;
        std::function<void()> work;
        std::string hintFile; // the hint names this file's last cluster; empty: see below
    };
    const Step steps[] = {
        {"create A.TXT of three clusters and a byte",
         [&] { writeFile("A.TXT", files::pattern(3 * cs + 1, 1)); }, "/A.TXT"},
        {"create B.TXT of one byte", [&] { writeFile("B.TXT", "b"); }, "/B.TXT"},
        {"append two clusters to A.TXT", [&] { writeFile("A.TXT", files::pattern(2 * cs, 2), 'a'); },
         "/A.TXT"},
        {"remove MTOOLS.BIN", [&] { ASSERT_EQ(files::remove(m->fs(), "MTOOLS.BIN"), 0); }, ""},
        {"create C.TXT of 20 clusters", [&] { writeFile("C.TXT", files::pattern(20 * cs, 3)); }, "/C.TXT"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        FatImage before = image();
        FatImage::Entry removed;
        const bool removal = before.find("/MTOOLS.BIN", &removed) && s.hintFile.empty();
        mount();
        m->counters() = {};
        s.work();
        ASSERT_EQ(m->unmount(), 0);
        std::uint32_t fsInfoWrites = 0;
        for (std::uint32_t w : m->counters().writeLog)
            fsInfoWrites += w == m->abs(at);
        EXPECT_EQ(fsInfoWrites, 1u);
        m.reset();

        EXPECT_EQ(vol.fsInfoFreeClusters(), image().freeClusters());
        EXPECT_EQ(files::fsckFindings(vol), ""); // a wrong free count among them
        if (!s.hintFile.empty()) {
            EXPECT_EQ(hint(), lastClusterOf(s.hintFile));
        }
        if (removal) {
            EXPECT_LT(hint(), removed.first) << "a search behind the hint passes the clusters given back";
        }
    }

    // Nothing changed: nothing written.
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "C.TXT", 'r'), 0);
    EXPECT_EQ(files::readAll(&f, 512).size(), 20 * cs);
    ASSERT_EQ(file_fclose(&f), 0);
    m->counters() = {};
    ASSERT_EQ(m->unmount(), 0);
    EXPECT_EQ(m->counters().sectorWrites, 0u);
}

const ts::Layout kFat32Layouts[] = {
    {"Fat32", ts::Fat::F32, 34 * 1024, 1, false},
    {"Fat32Partitioned", ts::Fat::F32, 140 * 1024, 4, true},
};
INSTANTIATE_TEST_SUITE_P(, FsInfoFollows, ::testing::ValuesIn(kFat32Layouts),
                         [](const auto& i) { return std::string(i.param.name); });

// The FSInfo sector is left byte for byte as it was when it is not valid or not there; an
// unknown free count stays unknown while the hint follows; a count the volume cannot have is
// no count.
struct FsInfoCase {
    const char* name;
    std::function<void(Bytes& boot, Bytes& info)> damage;
    bool kept;               // the library keeps the sector's fields
    std::uint32_t wantCount; // kept: the count after the work (kUnknown), else unused
};

void PrintTo(const FsInfoCase& c, std::ostream* os)
{
    *os << c.name;
}

class FsInfoCases : public PcView, public ::testing::WithParamInterface<FsInfoCase>
{
};

TEST_P(FsInfoCases, OnlyAValidSectorIsKept)
{
    const FsInfoCase& c = GetParam();
    ts::ImageParams p;
    p.fat = ts::Fat::F32;
    p.sizeKiB = 34 * 1024;
    p.sectorsPerCluster = 1;
    make(p);
    const std::uint32_t at = fsInfoSector();
    Bytes boot = sector(0), info = sector(at);
    c.damage(boot, info);
    putSector(0, boot);
    putSector(at, info);
    const std::uint32_t reserved = image().reservedSectors();
    std::vector<Bytes> reservedBefore;
    for (std::uint32_t s = 0; s < reserved; ++s)
        reservedBefore.push_back(sector(s));

    mount();
    writeFile("A.TXT", files::pattern(3000, 1));
    unmount();

    for (std::uint32_t s = 0; s < reserved; ++s) {
        if (c.kept && s == at)
            continue;
        EXPECT_EQ(sector(s), reservedBefore[s]) << "reserved sector " << s << " changed";
    }
    if (c.kept) {
        EXPECT_EQ(count(), c.wantCount);
        EXPECT_EQ(hint(), lastClusterOf("/A.TXT"));
        // The rest of the sector stays as it was.
        Bytes now = sector(at);
        put32(now, 488, le32(info, 488));
        put32(now, 492, le32(info, 492));
        EXPECT_EQ(now, info);
    }
}

const FsInfoCase kFsInfoCases[] = {
    {"LeadSignatureWrong", [](Bytes&, Bytes& i) { i[0] ^= 1; }, false, 0},
    {"StructureSignatureWrong", [](Bytes&, Bytes& i) { i[484] ^= 1; }, false, 0},
    {"TrailSignatureWrong", [](Bytes&, Bytes& i) { i[510] = 0; }, false, 0},
    {"NoSectorNamed", [](Bytes& b, Bytes&) { b[0x30] = b[0x31] = 0; }, false, 0},
    {"NoneMarked", [](Bytes& b, Bytes&) { b[0x30] = b[0x31] = 0xFF; }, false, 0},
    {"NamedPastTheReservedSectors", [](Bytes& b, Bytes&) { b[0x30] = b[0x0E], b[0x31] = b[0x0F]; }, false, 0},
    {"CountUnknown", [](Bytes&, Bytes& i) { put32(i, 488, kUnknown); }, true, kUnknown},
    {"CountAboveTheVolume", [](Bytes&, Bytes& i) { put32(i, 488, 0x10000000); }, true, kUnknown},
};
INSTANTIATE_TEST_SUITE_P(, FsInfoCases, ::testing::ValuesIn(kFsInfoCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A refused FSInfo write fails the unmount, and the next one writes it.
TEST_F(PcView, RefusedFsInfoWriteFailsTheUnmountUntilItIsWritten)
{
    ts::ImageParams p;
    p.fat = ts::Fat::F32;
    p.sizeKiB = 34 * 1024;
    p.sectorsPerCluster = 1;
    make(p);
    mount();
    writeFile("A.TXT", files::pattern(3000, 1));
    ASSERT_EQ(part_flushWriteFirst(&m->tovi().myPart), 0); // the FAT goes first anyway
    m->card().faults.rejectWrite = true;
    EXPECT_EQ(m->unmount(), -1);
    m->card().faults.rejectWrite = false;
    m->counters() = {};
    ASSERT_EQ(m->unmount(), 0);
    EXPECT_EQ(m->counters().writeLog.front(), m->abs(fsInfoSector()));
    m.reset();
    EXPECT_EQ(vol.fsInfoFreeClusters(), image().freeClusters());
}

// ---------------------------------------------------------------------------------------------
// Dates and attributes of new entries

class NewEntries : public PcView, public ::testing::WithParamInterface<ts::Layout>
{
};

// A PC lists a file the library created, by 'w' or by 'a' on a missing name, as made on
// 1980-01-01 at midnight (not 1980-00-00) with the archive bit set, as its own new files.
TEST_P(NewEntries, CarryAValidDateAndTheArchiveBit)
{
    make(GetParam().params());
    mount();
    writeFile("W.TXT", "made by 'w'\n");
    writeFile("A.TXT", "made by 'a'\n", 'a');
    unmount();
    const std::string listing = vol.mdir();
    for (const char* name : {"W.TXT", "A.TXT"}) {
        SCOPED_TRACE(name);
        const std::string base(name, std::string(name).find('.'));
        const std::regex line("\n" + base + R"( +TXT +12 1980-01-01 +0:00 *\n)");
        EXPECT_TRUE(std::regex_search(listing, line)) << listing;
        std::string attrib;
        ASSERT_EQ(ts::run("MTOOLS_SKIP_CHECK=1 mattrib -i " + vol.mtoolsImage() + " ::/" + name, &attrib), 0);
        EXPECT_EQ(attrib.substr(0, attrib.find("::")), "  A          ") << attrib;
    }
    EXPECT_EQ(files::fsckFindings(vol), "");
}

const ts::Layout kEveryWidth[] = {
    {"Fat12", ts::Fat::F12, 2048, 1, false},
    {"Fat16", ts::Fat::F16, 16 * 1024, 1, false},
    {"Fat32Partitioned", ts::Fat::F32, 34 * 1024, 1, true},
};
INSTANTIATE_TEST_SUITE_P(, NewEntries, ::testing::ValuesIn(kEveryWidth),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Long names on removal

// Where the long name of the file removed lies, and what else it meets.
struct LongNameCase {
    const char* name;
    ts::Layout layout;
    const char* dir;   // "" for the root, else a subdirectory made first
    int startInSector; // index (0 to 15) in its sector of the first entry of the long name
    bool foreignFront; // the piece stored first carries another checksum (an orphan)
};

void PrintTo(const LongNameCase& c, std::ostream* os)
{
    *os << c.name;
}

class LongNames : public PcView, public ::testing::WithParamInterface<LongNameCase>
{
};

// rmfile marks the whole long name deleted with the short entry, in its sector and the one
// before (across a root area's sectors, a cluster's sectors, a cluster chain's clusters): mdir
// no longer shows it, fsck.fat finds no orphaned piece, the long-named file in front keeps its
// name, and the next file made in the freed entry shows under its own name. A piece in front
// that carries another checksum is not the file's and stays.
TEST_P(LongNames, RemovalTakesTheLongNameAlong)
{
    const LongNameCase& c = GetParam();
    make(c.layout.params());
    const std::string dir = std::string("::/") + c.dir + (c.dir[0] ? "/" : "");
    if (c.dir[0])
        vol.mmd(std::string("::/") + c.dir);
    auto firstCluster = [&]() -> std::uint32_t {
        if (!c.dir[0])
            return image().type() == 32 ? image().rootCluster() : 0;
        FatImage::Entry e;
        EXPECT_TRUE(image().find(std::string("/") + c.dir, &e));
        return e.first;
    };
    auto freeIndex = [&]() {
        std::vector<std::uint64_t> at;
        const Bytes raw = image().dirBytes(firstCluster(), &at);
        std::size_t i = 0;
        while (i * 32 < raw.size() && raw[i * 32] != 0)
            ++i;
        return i;
    };
    // Short-named files up to where the neighbour (two pieces and its entry) and then the target
    // (three pieces and its entry) start at the index asked for.
    const std::size_t pads = (std::size_t(c.startInSector) + 32 - 3 - freeIndex() % 16) % 16;
    for (std::size_t i = 0; i < pads; ++i)
        vol.mputBytes(dir + "PAD" + std::to_string(i) + ".TXT", "pad");
    const std::string neighbour = "Neighbour.text";                  // 14 characters: 2 pieces
    const std::string target = "The quick brown fox jumps over.txt"; // 34 characters: 3 pieces
    vol.mputLongName(dir + neighbour, "n");
    const std::size_t start = freeIndex();
    ASSERT_EQ(start % 16, std::size_t(c.startInSector));
    vol.mputLongName(dir + target, files::pattern(3000, 5));

    std::vector<std::uint64_t> at;
    Bytes raw = image().dirBytes(firstCluster(), &at);
    ASSERT_EQ(raw[(start + 3) * 32 + 11] & 0x0F, 0x00) << "three pieces, then the short entry";
    ASSERT_EQ(raw[start * 32], 0x43);
    ASSERT_NE(vol.mdirLongNames(dir).find(target), std::string::npos);
    if (c.foreignFront) {
        Bytes front = ts::readBytes(vol.image, at[start], 32);
        front[13] ^= 0x5A;
        ts::writeBytes(vol.image, at[start], front);
    }
    const std::string shortName =
        FatImage::display(std::string(reinterpret_cast<const char*>(&raw[(start + 3) * 32]), 11));

    mount();
    ASSERT_EQ(files::remove(m->fs(), std::string(c.dir) + (c.dir[0] ? "/" : "") + shortName), 0);
    unmount();

    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint8_t now = ts::readBytes(vol.image, at[start + i], 1)[0];
        if (i == 0 && c.foreignFront) {
            EXPECT_EQ(now, 0x43) << "the orphan piece in front is not the file's";
        } else {
            EXPECT_EQ(now, 0xE5) << "entry " << i << " of the long name and its short entry";
        }
    }
    const std::string listing = vol.mdirLongNames(dir);
    EXPECT_EQ(listing.find("The quick"), std::string::npos) << listing;
    EXPECT_NE(listing.find(neighbour), std::string::npos) << listing;
    if (!c.foreignFront) {
        EXPECT_EQ(files::fsckFindings(vol), "");
    }

    mount();
    writeFile(std::string(c.dir) + (c.dir[0] ? "/" : "") + "NEW.TXT", "new");
    unmount();
    const std::string after = vol.mdirLongNames(dir);
    EXPECT_EQ(after.find("The quick"), std::string::npos) << after;
    EXPECT_TRUE(std::regex_search(after, std::regex(R"(\nNEW +TXT +3 1980-01-01 +0:00 *\n)"))) << after;
    if (!c.foreignFront) {
        EXPECT_EQ(files::fsckFindings(vol), "");
    }
}

const LongNameCase kLongNameCases[] = {
    {"InOneRootSector", {"Fat16", ts::Fat::F16, 16 * 1024, 1, false}, "", 4, false},
    {"AcrossRootAreaSectors", {"Fat16", ts::Fat::F16, 16 * 1024, 1, false}, "", 14, false},
    {"AcrossSectorsOfACluster", {"Fat16Cluster4", ts::Fat::F16, 32 * 1024, 4, false}, "SUB", 14, false},
    {"AcrossClustersOfTheRoot", {"Fat32", ts::Fat::F32, 34 * 1024, 1, true}, "", 13, false},
    {"AcrossClustersOfADirectory", {"Fat12", ts::Fat::F12, 2048, 1, false}, "SUB", 15, false},
    {"OrphanInFrontStays", {"Fat16", ts::Fat::F16, 16 * 1024, 1, false}, "", 14, true},
};
INSTANTIATE_TEST_SUITE_P(, LongNames, ::testing::ValuesIn(kLongNameCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Small FAT32 volumes

class SmallFat32 : public PcView, public ::testing::WithParamInterface<ts::Layout>
{
};

// mkfs.fat -F 32 on a card below about 32 MiB makes a FAT32 volume with fewer than 65,525
// clusters (fewer than 4,085 even). The library takes it for FAT32, as fsck.fat and Linux do, and
// what it writes there reads back and passes fsck.fat -n with the FSInfo count right. (mtools
// reads such a volume as FAT16 and cannot judge it.)
TEST_P(SmallFat32, IsFat32AndTakesFiles)
{
    make(GetParam().params());
    const FatImage before = image();
    ASSERT_EQ(before.type(), 32);
    ASSERT_LT(before.clusterCount(), 65525u);
    mount();
    EXPECT_EQ(m->fs()->type, FAT32);
    EXPECT_EQ(m->fs()->DataClusterCount, before.clusterCount());
    EXPECT_EQ(m->fs()->FirstClusterCurrentDir, before.rootCluster());
    const std::uint32_t cs = before.clusterBytes();
    const std::string a = files::pattern(3 * cs + 7, 1), c = files::pattern(cs + 1, 3);
    writeFile("A.TXT", a);
    writeFile("B.TXT", files::pattern(40 * cs, 2));
    writeFile("A.TXT", "more", 'a');
    ASSERT_EQ(files::remove(m->fs(), "B.TXT"), 0);
    writeFile("C.TXT", c);
    unmount();

    const FatImage after = image();
    EXPECT_EQ(files::chainFindings(after), "");
    EXPECT_EQ(count(), after.freeClusters());
    ts::FsckAllowed allowed;
    allowed.fewFat32Clusters = true; // mkfs.fat's warning on such a volume, not the library's
    EXPECT_EQ(ts::fsckFindings(vol, allowed), "");
    mount();
    for (const auto& [name, want] :
         {std::pair<std::string, std::string>{"A.TXT", a + "more"}, {"C.TXT", c}}) {
        File f{};
        ASSERT_EQ(files::fopen(&f, m->fs(), name, 'r'), 0) << name;
        EXPECT_TRUE(files::sameBytes(files::readAll(&f, 512), want)) << name;
        ASSERT_EQ(file_fclose(&f), 0);
    }
    unmount();
}

const ts::Layout kSmallFat32[] = {
    {"Of20MiB", ts::Fat::F32, 20 * 1024, 1, false},
    {"Of2MiB", ts::Fat::F32, 2 * 1024, 1, false}, // 3,953 clusters: FAT12 by the count alone
    {"Of8MiBPartitioned", ts::Fat::F32, 8 * 1024, 1, true},
};
INSTANTIATE_TEST_SUITE_P(, SmallFat32, ::testing::ValuesIn(kSmallFat32),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
