// Directories made and removed by the library (fs_mkdir, fs_rmdir) on FAT12, FAT16 and FAT32
// volumes made by mkfs.fat: judged by mtools (mdir, mcopy into the new directory), fsck.fat -n and
// the test's own reading of the entries; every refusal leaves the card byte for byte as it was.
#include <gtest/gtest.h>

#include "fat_volume.h"
#include "files_judge.h"
#include "layout.h"

#include <algorithm>
#include <functional>

using files::FatImage;

namespace
{

class Directories : public ts::MountedCardTest, public ::testing::WithParamInterface<ts::Layout>
{
  protected:
    void SetUp() override { make(GetParam().params()); }
    FatImage image() const { return FatImage(vol.image, vol.offset); }
    FileSystem* fs() { return m->fs(); }
    // The library's call on a freshly mounted card, the card unmounted after.
    template <class F> auto onCard(F f)
    {
        mount();
        const auto r = f(fs());
        unmount();
        return r;
    }
    esint8 mkdir(const std::string& path)
    {
        return onCard([&](FileSystem* v) { return fs_mkdir(v, path.c_str()); });
    }
    esint16 rmdir(const std::string& path)
    {
        return onCard([&](FileSystem* v) { return fs_rmdir(v, path.c_str()); });
    }
    // The 32 bytes of entry i in the first sector of cluster c.
    std::vector<std::uint8_t> dotEntry(std::uint32_t c, int i) const
    {
        return ts::readBytes(vol.image, image().clusterOffset(c) + 32 * i, 32);
    }
    static std::uint32_t clusterOf(const std::vector<std::uint8_t>& e)
    {
        return std::uint32_t(e[20] | e[21] << 8) << 16 | std::uint32_t(e[26] | e[27] << 8);
    }
    // Fills the directory `dir` (mtools path) with files until its clusters hold no free entry.
    void fillDirectory(const std::string& dir, std::uint32_t entries)
    {
        for (std::uint32_t i = 0; i < entries; ++i)
            vol.mputBytes(dir + "/F" + std::to_string(i) + ".TXT", "x");
    }
};

TEST_P(Directories, MadeInTheRootAndBelowAsFatWantsThem)
{
    ASSERT_EQ(mkdir("/logs"), 0);
    ASSERT_EQ(mkdir("logs/day1"), 0);
    FatImage img = image();
    FatImage::Entry logs, day1;
    ASSERT_TRUE(img.find("/LOGS", &logs));
    ASSERT_TRUE(img.find("/LOGS/DAY1", &day1));
    EXPECT_EQ(logs.attr, 0x10);
    EXPECT_EQ(logs.size, 0u);
    EXPECT_EQ(img.chain(logs.first).size(), 1u);
    EXPECT_TRUE(img.isEoc(img.fat(logs.first)));
    // "." names the directory itself, ".." its parent: 0 for the root, also on FAT32.
    const auto dot = dotEntry(logs.first, 0), dotDot = dotEntry(logs.first, 1);
    EXPECT_EQ(std::string(dot.begin(), dot.begin() + 11), ".          ");
    EXPECT_EQ(std::string(dotDot.begin(), dotDot.begin() + 11), "..         ");
    EXPECT_EQ(dot[11], 0x10);
    EXPECT_EQ(dotDot[11], 0x10);
    EXPECT_EQ(clusterOf(dot), logs.first);
    EXPECT_EQ(clusterOf(dotDot), 0u);
    EXPECT_EQ(clusterOf(dotEntry(day1.first, 0)), day1.first);
    EXPECT_EQ(clusterOf(dotEntry(day1.first, 1)), logs.first);
    // Every other entry of the new clusters reads as never used.
    const auto rest = ts::readBytes(vol.image, img.clusterOffset(day1.first) + 64, img.clusterBytes() - 64);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; }));

    // mtools lists them and copies into them; the library writes and reads there too.
    EXPECT_EQ(files::parseMdir(vol.mdir("::/")).at("LOGS"), -1);
    EXPECT_EQ(files::parseMdir(vol.mdir("::/LOGS")).at("DAY1"), -1);
    vol.mputBytes("::/LOGS/DAY1/PC.TXT", "from the PC");
    const std::string mine = files::pattern(1500, 5);
    onCard([&](FileSystem* v) {
        File f{};
        EXPECT_EQ(files::fopen(&f, v, "/logs/day1/board.txt", 'w'), 0);
        EXPECT_EQ(files::write(&f, mine), mine.size());
        return file_fclose(&f);
    });
    EXPECT_EQ(vol.mtype("::/LOGS/DAY1/BOARD.TXT"), mine);
    EXPECT_EQ(vol.mtype("::/LOGS/DAY1/PC.TXT"), "from the PC");
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// A parent whose clusters hold no free entry grows by one cleared cluster for the new entry; the
// directory then takes a second cluster.
TEST_P(Directories, AFullParentGrowsForTheNewDirectory)
{
    vol.mmd("::/P");
    const std::uint32_t cs = image().clusterBytes();
    fillDirectory("::/P", cs / 32 - 2); // with "." and "..", its one cluster is full
    FatImage::Entry p;
    ASSERT_TRUE(image().find("/P", &p));
    ASSERT_EQ(image().chain(p.first).size(), 1u);
    const std::uint32_t freeBefore = image().freeClusters();
    ASSERT_EQ(mkdir("/p/d"), 0);
    EXPECT_EQ(image().chain(p.first).size(), 2u);
    EXPECT_EQ(image().freeClusters(), freeBefore - 2);
    EXPECT_EQ(files::parseMdir(vol.mdir("::/P")).at("D"), -1);
    vol.mputBytes("::/P/D/IN.TXT", "in");
    EXPECT_EQ(vol.mtype("::/P/D/IN.TXT"), "in");
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// Refusals: each gives its result and leaves the card as it was.
TEST_P(Directories, RefusalsChangeNothing)
{
    vol.mmd("::/HAS");
    vol.mputBytes("::/HAS/F.TXT", "f");
    vol.mputBytes("::/FILE.TXT", "file");
    vol.mmd("::/EMPTY");
    const std::vector<std::uint8_t> before = wholeImage();
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
    };
    const Case cases[] = {
        {"mkdir of a name a directory has", [&] { return mkdir("/has"); }, -1},
        {"mkdir of a name a file has", [&] { return mkdir("/file.txt"); }, -1},
        {"mkdir of the root", [&] { return mkdir("/"); }, -1},
        {"mkdir under a missing directory", [&] { return mkdir("/none/new"); }, -2},
        {"mkdir under a file", [&] { return mkdir("/file.txt/new"); }, -2},
        {"mkdir of no name", [&] { return mkdir(""); }, -4},
        {"mkdir of a dot name", [&] { return mkdir("/has/.."); }, -1},
        {"rmdir of a directory that holds a file", [&] { return rmdir("/has"); }, -2},
        {"rmdir of the root", [&] { return rmdir("/"); }, -3},
        {"rmdir of a way back to the root", [&] { return rmdir("/empty/.."); }, -3},
        {"rmdir of a directory's own entry", [&] { return rmdir("/has/."); }, -3},
        {"rmdir of a file", [&] { return rmdir("/file.txt"); }, -1},
        {"rmdir of a missing name", [&] { return rmdir("/none"); }, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_TRUE(wholeImage() == before) << c.what << ": the card changed";
    }
}

// A full volume takes no directory; neither does one with a single free cluster whose parent
// must grow to take the entry.
TEST_P(Directories, AFullVolumeTakesNoDirectory)
{
    vol.mmd("::/P");
    const std::uint32_t cs = image().clusterBytes();
    fillDirectory("::/P", cs / 32 - 2);
    auto leave = [&](std::uint32_t left) {
        const std::uint32_t now = image().freeClusters();
        ASSERT_GE(now, left);
        vol.mputBytes("::/FILL" + std::to_string(left) + ".BIN",
                      std::string(std::size_t(now - left) * cs, 'F'));
        ASSERT_EQ(image().freeClusters(), left);
    };
    leave(1);
    std::vector<std::uint8_t> before = wholeImage();
    EXPECT_EQ(mkdir("/p/d"), -3) << "the parent needs a cluster of its own";
    EXPECT_TRUE(wholeImage() == before);
    ASSERT_EQ(mkdir("/d"), 0) << "the last cluster is enough in the root";
    EXPECT_EQ(image().freeClusters(), 0u);
    before = wholeImage();
    EXPECT_EQ(mkdir("/e"), -3);
    EXPECT_TRUE(wholeImage() == before);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// An empty directory goes, its entry marked deleted and its cluster free; one holding only
// deleted entries is empty.
TEST_P(Directories, AnEmptyDirectoryIsRemoved)
{
    vol.mmd("::/GONE");
    vol.mputBytes("::/GONE/OLD.TXT", "old");
    vol.mdel("::/GONE/OLD.TXT");
    FatImage::Entry e;
    ASSERT_TRUE(image().find("/GONE", &e));
    const std::uint32_t freeBefore = image().freeClusters();
    ASSERT_EQ(rmdir("/gone/"), 0);
    EXPECT_FALSE(image().find("/GONE", &e));
    EXPECT_EQ(image().fat(e.first), 0u);
    EXPECT_EQ(image().freeClusters(), freeBefore + 1);
    EXPECT_EQ(files::parseMdir(vol.mdir("::/")).count("GONE"), 0u);
    // Made again by the library, removed again.
    ASSERT_EQ(mkdir("gone"), 0);
    ASSERT_EQ(rmdir("gone"), 0);
    EXPECT_EQ(image().freeClusters(), freeBefore + 1);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

const ts::Layout kLayouts[] = {{"Fat12", ts::Fat::F12, 2048, 2, false},
                               {"Fat16", ts::Fat::F16, 8 * 1024, 1, false},
                               {"Fat16Partitioned", ts::Fat::F16, 16 * 1024, 4, true},
                               {"Fat32", ts::Fat::F32, 34 * 1024, 1, false}};

INSTANTIATE_TEST_SUITE_P(Layouts, Directories, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<ts::Layout>& i) {
                             return std::string(i.param.name);
                         });

// The fixed root area of FAT12/16 cannot grow: with every entry in use it takes no directory.
class FullRoot : public ts::MountedCardTest
{
};

TEST_F(FullRoot, TakesNoDirectoryAndChangesNothing)
{
    ts::ImageParams params = ts::Layout{"Fat16", ts::Fat::F16, 8 * 1024, 1, false}.params();
    params.rootEntries = 16;
    make(params);
    // Files until mtools finds no slot (the volume label takes one).
    bool full = false;
    for (int i = 0; i <= 16 && !full; ++i) {
        try {
            vol.mputBytes("::/F" + std::to_string(i) + ".TXT", "x");
        } catch (const std::exception&) {
            full = true;
        }
    }
    ASSERT_TRUE(full);
    const std::vector<std::uint8_t> before = wholeImage();
    mount();
    EXPECT_EQ(fs_mkdir(m->fs(), "/new"), -3);
    unmount();
    EXPECT_TRUE(wholeImage() == before);
}

} // namespace
