// What a PC sees of a card the library wrote: the FAT32 FSInfo sector's free count and hint,
// judged by minfo and fsck.fat -n; the dates and attributes of new files, judged by mdir and
// mattrib.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "files_judge.h"
#include "fsck_verdict.h"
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

// Clusters that files own beyond what their sizes need.
std::uint32_t spareClusters(const FatImage& img)
{
    std::uint32_t spare = 0;
    for (const FatImage::Entry& e : img.walk()) {
        const std::size_t needed = (std::size_t(e.size) + img.clusterBytes() - 1) / img.clusterBytes();
        const std::size_t owned = img.chain(e.first).size();
        if (!e.isDir() && owned > needed)
            spare += static_cast<std::uint32_t>(owned - needed);
    }
    return spare;
}

// fsck.fat -n's findings but the one other parts of the library still leave (spare clusters); a
// wrong free count is one. fsck.fat counts the spare clusters it cuts
// off as free, so its true count is then higher than the FAT's by exactly those.
std::string fsckFindings(const ts::Volume& vol)
{
    std::string out;
    const int status = vol.fsck(&out);
    const std::uint32_t spare = spareClusters(FatImage(vol.image, vol.offset));
    std::smatch m;
    static const std::regex summary(
        R"(Free cluster summary wrong \((\d+) vs\. really (\d+)\)\n  Auto-correcting\.\n)");
    if (spare != 0 && std::regex_search(out, m, summary) && std::stoul(m[2]) - std::stoul(m[1]) == spare)
        out = m.prefix().str() + m.suffix().str();
    ts::FsckAllowed allowed;
    allowed.spareCluster = true;
    return ts::fsckVerdict(status, out, allowed);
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
        EXPECT_EQ(fsckFindings(vol), "");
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
    EXPECT_EQ(fsckFindings(vol), "");
}

const ts::Layout kEveryWidth[] = {
    {"Fat12", ts::Fat::F12, 2048, 1, false},
    {"Fat16", ts::Fat::F16, 16 * 1024, 1, false},
    {"Fat32Partitioned", ts::Fat::F32, 34 * 1024, 1, true},
};
INSTANTIATE_TEST_SUITE_P(, NewEntries, ::testing::ValuesIn(kEveryWidth),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
