// The directory lister on directories made by mkfs.fat and mtools, and on directories patched
// by hand where the tools would not make what a card may hold.
#include <gtest/gtest.h>

#include <cstring>

#include "files_judge.h"

using files::FatImage;
using files::Mounted;

namespace
{

// One listed entry, copied out of the DirList because the next ls_getNext works on the same
// currentEntry. The name is kept as the raw 11 characters, padded with spaces and without a dot,
// so B.DAT reads "B       DAT".
struct Listed {
    std::string name83;
    std::uint8_t attr;
    std::uint32_t size;
    std::uint8_t byte11; // FileName[11], a copy of the attribute
};

// Lists a directory through the library; fails the test when the listing does not end.
std::vector<Listed> listDir(FileSystem* fs, const std::string& dir, DirList* out = nullptr,
                            size_t limit = 1000)
{
    DirList dl;
    std::memset(&dl, 0, sizeof dl);
    // ls_openDir takes a writable char pointer, so it gets a local copy of the path.
    std::string p = dir;
    std::vector<Listed> got;
    EXPECT_EQ(ls_openDir(&dl, fs, p.data()), 0) << dir;
    // Stops once limit + 1 entries are in, so a listing of exactly limit entries still passes and
    // only a longer one fails the check below.
    while (got.size() <= limit && ls_getNext(&dl) == 0)
        got.push_back({std::string(reinterpret_cast<char*>(dl.currentEntry.FileName), 11),
                       dl.currentEntry.Attribute, dl.currentEntry.FileSize, dl.currentEntry.FileName[11]});
    EXPECT_LE(got.size(), limit) << "the listing of " << dir << " did not end";
    // The copy is taken after the end was reached, so a caller can check the final counters or
    // call ls_getNext once more.
    if (out)
        *out = dl;
    return got;
}

class LsTest : public ts::MountedCardTest
{
  protected:
    // One sector a cluster means 16 entries of 32 bytes a cluster, so a short directory already
    // spans several. The tests change the image with mtools or patch() first and call mount()
    // afterwards.
    void make(ts::Fat fat, std::uint32_t kib, int rootEntries = 0)
    {
        ts::ImageParams params;
        params.fat = fat;
        params.sizeKiB = kib;
        params.sectorsPerCluster = 1;
        params.rootEntries = rootEntries;
        MountedCardTest::make(params);
    }
    FatImage image() const { return FatImage(vol.image, vol.offset); }
    // The position counts from the start of the image file, not from the start of the volume.
    void patch(std::uint64_t at, const std::vector<std::uint8_t>& bytes)
    {
        ts::writeBytes(vol.image, at, bytes);
    }
};

TEST_F(LsTest, RootWithLabelTwoFilesAndADeletedOne)
{
    make(ts::Fat::F16, 4096);
    vol.mputBytes("::/LOGSAM_7.TXT", files::pattern(1234, 1));
    vol.mputBytes("::/GONE.TXT", "x");
    vol.mputBytes("::/B.DAT", "");
    // Deleted only after B.DAT exists, so the deleted entry stays between two live ones instead of
    // being free for B.DAT to take.
    vol.mdel("::/GONE.TXT");
    mount();
    DirList dl;
    auto got = listDir(m->fs(), "/", &dl);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name83, "TOVITEST   ");
    EXPECT_EQ(got[0].attr & 0x08, 0x08);
    EXPECT_EQ(got[1].name83, "LOGSAM_7TXT");
    EXPECT_EQ(got[1].attr, 0x20);
    EXPECT_EQ(got[1].size, 1234u);
    EXPECT_EQ(got[2].name83, "B       DAT");
    EXPECT_EQ(got[2].size, 0u);
    // cEntry is the index of the last listed entry: it starts at 0xFFFF, the first entry wraps it
    // to 0, and three entries leave 2.
    EXPECT_EQ(dl.cEntry, 2);
    EXPECT_EQ(got[1].byte11, 0x20) << "byte 11 holds the attribute";
    EXPECT_EQ(ls_getNext(&dl), -1) << "again after the end";
    EXPECT_EQ(dl.cEntry, 2);
}

TEST_F(LsTest, OpenOnlyOnDirectories)
{
    make(ts::Fat::F16, 4096);
    vol.mputBytes("::/LOGSAM_7.TXT", "abc");
    vol.mmd("::/SUB");
    mount();
    struct Case {
        const char* path;
        int expected;
    };
    // Names match in either case, and the leading and the trailing slash are optional. A file, a
    // missing name and an empty path are all refused.
    for (const Case c : {Case{"/logSAM_7.txt", -1}, Case{"missing", -1}, Case{"", -1}, Case{"/SUB/x", -1},
                         Case{"/", 0}, Case{"SUB", 0}, Case{"/sub/", 0}}) {
        DirList dl;
        // The fill pattern shows which fields the call wrote: an untouched 16-bit counter reads
        // 0x5A5A.
        std::memset(&dl, 0x5A, sizeof dl);
        std::string p = c.path;
        EXPECT_EQ(ls_openDir(&dl, m->fs(), p.data()), c.expected) << c.path;
        EXPECT_EQ(dl.fs, m->fs());
        if (c.expected == 0) {
            EXPECT_EQ(dl.rEntry, 0);
            EXPECT_EQ(dl.cEntry, 0xFFFF);
        } else {
            EXPECT_EQ(dl.rEntry, 0x5A5A) << "a failed open sets only fs";
        }
    }
}

TEST_F(LsTest, SkipsNeverUsedDotAndLongNameEntries)
{
    make(ts::Fat::F16, 4096);
    vol.mmd("::/SUB");
    vol.mputBytes("::/SUB/ONE.TXT", "1");
    vol.mputBytes("::/SUB/MID.TXT", "22");
    vol.mputBytes("::/SUB/TWO.TXT", "333");
    // A long name: mtools writes long-name entries in front of the short one.
    {
        std::string out;
        ASSERT_EQ(ts::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + vol.mtoolsImage() + " /dev/null " +
                              ts::shq("::/SUB/A rather long name.text"),
                          &out),
                  0)
            << out;
    }
    FatImage img = image();
    FatImage::Entry sub, mid;
    ASSERT_TRUE(img.find("/SUB", &sub));
    ASSERT_TRUE(img.find("/SUB/MID.TXT", &mid));
    // MID becomes a never-used entry (all zero), and a file whose name begins with a dot is
    // made by hand from TWO's entry.
    patch(mid.byteOffset, std::vector<std::uint8_t>(32, 0));
    FatImage::Entry two;
    ASSERT_TRUE(img.find("/SUB/TWO.TXT", &two));
    // Keeps the attribute and size of a normal file, so only the leading dot can be the reason for
    // skipping it.
    std::vector<std::uint8_t> dotted = ts::readBytes(vol.image, two.byteOffset, 32);
    std::memcpy(dotted.data(), ".HIDDEN    ", 11);
    std::vector<std::uint64_t> offs;
    auto raw = img.dirBytes(sub.first, &offs);
    std::size_t freeAt = 0;
    for (std::size_t i = 0; i < raw.size(); i += 32)
        if (raw[i] == 0) {
            freeAt = i / 32;
            break;
        }
    // Zero also means that no free entry was found; it cannot be a real result, as "." holds entry
    // 0 of a subdirectory.
    ASSERT_GT(freeAt, 0u);
    patch(offs[freeAt + 1], dotted); // leaves a never-used entry before it, then TWO's copy

    mount();
    auto got = listDir(m->fs(), "/SUB");
    std::vector<std::string> names;
    for (const auto& g : got)
        names.push_back(g.name83);
    // mtools picks the short name itself, so it is looked up by its first letters rather than
    // written out here.
    std::string shortOfLong;
    for (const auto& e : image().list(sub.first))
        if (e.name83.rfind("AR", 0) == 0)
            shortOfLong = e.name83;
    ASSERT_FALSE(shortOfLong.empty());
    // TWO lies behind the zeroed MID entry, so a never-used entry is passed over and does not end
    // the listing.
    EXPECT_EQ(names, (std::vector<std::string>{"ONE     TXT", "TWO     TXT", shortOfLong}));
}

TEST_F(LsTest, FixedRootEndsAfterItsEntryCount)
{
    make(ts::Fat::F12, 1024, 32);
    for (int i = 0; i < 20; ++i)
        vol.mputBytes("::/F" + std::to_string(i), std::string(i, 'x'));
    mount();
    DirList dl;
    auto got = listDir(m->fs(), "/", &dl);
    EXPECT_EQ(got.size(), 21u); // the label and twenty files
    // rEntry counts raw entries, empty ones included: 21 are listed, but all 32 of the root area
    // are gone through.
    EXPECT_EQ(dl.rEntry, 32);
    EXPECT_EQ(got.back().name83, "F19        ");
    EXPECT_EQ(got.back().size, 19u);
}

TEST_F(LsTest, Fat32RootRunsToTheEndOfItsChain)
{
    make(ts::Fat::F32, 34 * 1024);
    for (int i = 0; i < 40; ++i) // 41 entries with the label: the root grows to three clusters
        vol.mputBytes("::/F" + std::to_string(i), std::to_string(i));
    FatImage img = image();
    const std::size_t clusters = img.chain(img.rootCluster()).size();
    ASSERT_EQ(clusters, 3u);
    mount();
    DirList dl;
    auto got = listDir(m->fs(), "/", &dl);
    EXPECT_EQ(got.size(), 41u);
    // 41 entries at 16 a cluster need three clusters, and the lister reads on to the last raw
    // entry, 48.
    EXPECT_EQ(dl.rEntry, 16 * clusters);
}

// A directory of more raw entries than the 16-bit counters can count: FAT allows 65,536, and
// a damaged volume may chain even more. The listing ends after 65,536 raw entries.
TEST_F(LsTest, AHugeDirectoryEndsCleanly)
{
    make(ts::Fat::F16, 8 * 1024);
    vol.mmd("::/BIG");
    FatImage img = image();
    FatImage::Entry big;
    ASSERT_TRUE(img.find("/BIG", &big));
    // 4,098 clusters hold 65,568 raw entries, 32 more than the lister may return.
    const std::uint32_t clusters = 65536 / 16 + 2; // longer than any directory may be
    // Chain the directory over free clusters big.first+1 ... and fill every entry with a file.
    ASSERT_EQ(img.type(), 16);
    // The table is read first and changed in place, so the entries of other clusters are written
    // back as they were. FAT16 uses two bytes a cluster, low byte first.
    std::vector<std::uint8_t> fat = ts::readBytes(vol.image, img.fatOffset(), 2 * (big.first + clusters + 1));
    for (std::uint32_t i = 0; i < clusters; ++i) {
        std::uint32_t c = big.first + i;
        std::uint32_t next = i + 1 < clusters ? c + 1 : 0xFFFF;
        // The first cluster already belongs to BIG; any other one in use would mean overwriting
        // something else.
        ASSERT_TRUE(i == 0 || img.fat(c) == 0) << "cluster " << c << " in use";
        fat[2 * c] = next & 0xFF;
        fat[2 * c + 1] = next >> 8;
    }
    patch(img.fatOffset(), fat);
    for (std::uint32_t i = 0; i < clusters; ++i) {
        std::vector<std::uint8_t> sector(512, 0);
        for (int k = 0; k < 16; ++k) {
            char name[12];
            // The name is the raw index in hex, so entry 15 of cluster 4,095 is 0000FFFF. This
            // also replaces "." and "..", which would otherwise be skipped and lower the count.
            std::snprintf(name, sizeof name, "%08X   ", i * 16 + k);
            std::memcpy(sector.data() + 32 * k, name, 11);
            sector[32 * k + 11] = 0x20;
        }
        patch(img.clusterOffset(big.first + i), sector);
    }
    mount();
    DirList dl;
    // The limit lies above the 65,568 entries in the chain, so running past 65,536 shows up as a
    // wrong count, and starting over from the beginning still stops.
    auto got = listDir(m->fs(), "/BIG", &dl, 70000);
    ASSERT_EQ(got.size(), 65536u);
    EXPECT_EQ(got.front().name83, "00000000   ");
    EXPECT_EQ(got.back().name83, "0000FFFF   ");
    EXPECT_EQ(ls_getNext(&dl), -1);
}

TEST(LsConversion, EntryToListEntry)
{
    DirList dl;
    std::memset(&dl, 0, sizeof dl);
    std::vector<euint8> sector(512, 0);
    std::memcpy(sector.data() + 64, "NAME    EXT", 11);
    sector[64 + 11] = 0x21;
    sector[64 + 28] = 0x78;
    // The size is stored low byte first: 78 56 34 12 gives 0x12345678.
    sector[64 + 29] = 0x56;
    sector[64 + 30] = 0x34;
    sector[64 + 31] = 0x12;
    ls_fileEntryToDirListEntry(&dl, sector.data(), 64);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dl.currentEntry.FileName), 11), "NAME    EXT");
    EXPECT_EQ(dl.currentEntry.FileName[11], 0x21);
    EXPECT_EQ(dl.currentEntry.Attribute, 0x21);
    EXPECT_EQ(dl.currentEntry.FileSize, 0x12345678u);
    ListDirEntry before = dl.currentEntry;
    // 65 is not a multiple of 32, 496 leaves only 16 bytes of the sector, and 512 is past its end.
    // Each must leave the current entry unchanged.
    for (euint16 bad : {euint16(65), euint16(496), euint16(512)}) {
        ls_fileEntryToDirListEntry(&dl, sector.data(), bad);
        EXPECT_EQ(std::memcmp(&dl.currentEntry, &before, sizeof before), 0) << bad;
    }

    struct Case {
        euint8 first, attr;
        int listable;
    };
    // Attribute 0x0F marks a long-name entry, also with higher bits set as in 0x3F. A label (0x08)
    // and a hidden system directory (0x16) are still listed.
    for (const Case c : {Case{'A', 0x20, 1}, Case{0x00, 0x20, 0}, Case{0xE5, 0x20, 0}, Case{'.', 0x10, 0},
                         Case{'A', 0x0F, 0}, Case{'A', 0x3F, 0}, Case{'A', 0x08, 1}, Case{'A', 0x16, 1}}) {
        ListDirEntry e{};
        e.FileName[0] = c.first;
        e.Attribute = c.attr;
        EXPECT_EQ(ls_isValidFileEntry(&e), c.listable) << int(c.first) << " " << int(c.attr);
    }
}

} // namespace
