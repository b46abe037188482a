// File open, close, read, write and removal through the whole stack (card model, cache, FAT
// layer) on images made by mkfs.fat and mtools; results judged by mtools, fsck.fat and our own
// reading of the FAT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fat_volume.h"
#include "files_judge.h"

using files::FatImage;
using files::Mounted;

namespace
{

class FileTest : public ts::MountedCardTest
{
  protected:
    void makeFat16(int spc = 1)
    {
        ts::ImageParams params;
        params.fat = ts::Fat::F16;
        params.sizeKiB = spc * 4 * 1024; // enough clusters for FAT16 at any cluster size
        params.sectorsPerCluster = spc;
        make(params);
    }
    FatImage image() const { return FatImage(vol.image, vol.offset); }
    // Leaves exactly `left` free clusters, taken by one file of mtools.
    void fillLeaving(std::uint32_t left, const std::string& name = "::/FILL.BIN")
    {
        FatImage img = image();
        std::uint32_t freeNow = img.freeClusters();
        ASSERT_GE(freeNow, left);
        vol.mputBytes(name, std::string(std::size_t(freeNow - left) * img.clusterBytes(), 'F'));
        ASSERT_EQ(image().freeClusters(), left);
    }
    // LOG.TXT of one full cluster, whose end links into the second cluster of OTHER.TXT (three
    // clusters), as a torn FAT entry may.
    struct CrossLinked {
        std::string other;
        FatImage::Entry log, oth;
        std::vector<std::uint32_t> otherChain;
    };
    CrossLinked crossLinkLog()
    {
        makeFat16(1);
        vol.mputBytes("::/LOG.TXT", std::string(512, 'L'));
        CrossLinked x;
        x.other = files::pattern(3 * 512, 6);
        vol.mputBytes("::/OTHER.TXT", x.other);
        const FatImage img = image();
        EXPECT_TRUE(img.find("/LOG.TXT", &x.log));
        EXPECT_TRUE(img.find("/OTHER.TXT", &x.oth));
        x.otherChain = img.chain(x.oth.first);
        fatv::RawVolume(vol.image, vol.offset).setEntry(x.log.first, x.otherChain.at(1));
        return x;
    }
};

TEST_F(FileTest, FailedOpensChangeNeitherHandleNorCard)
{
    makeFat16();
    vol.mputBytes("::/BM2.TXT", files::pattern(100, 1));
    vol.mputBytes("::/FILE.TXT", "0123456789");
    vol.mmd("::/DIR");
    const std::vector<std::uint8_t> before = wholeImage();

    struct Case {
        const char* path;
        char mode;
        int expected;
    };
    const Case cases[] = {
        {"bm2.txt", 'w', -2},
        {"/bm2.txt", 'w', -2},
        {"/", 'w', -2},
        {"DIR", 'w', -2},
        {"DIR", 'r', -1},
        {"missing.txt", 'r', -1},
        {"", 'r', -1},
        {"nodir/new.txt", 'w', -4},
        {"nodir/new.txt", 'a', -4},
        {"file.txt/x", 'w', -4},
        {"file.txt/x", 'a', -4},
        {"bm2.txt", 'R', -4},
        {"bm2.txt", 'x', -4},
        {"new.txt", 'W', -4},
        {"new.txt", '\0', -4},
        {"DIR", 'a', -3},
        {"/", 'a', -3},
        {"", 'w', -3},
    };
    mount();
    for (const Case& c : cases) {
        File f;
        std::memset(&f, 0xA5, sizeof f);
        File copy = f;
        EXPECT_EQ(files::fopen(&f, m->fs(), c.path, c.mode), c.expected) << c.path << " mode " << c.mode;
        EXPECT_EQ(std::memcmp(&f, &copy, sizeof f), 0)
            << "handle changed by " << c.path << " mode " << c.mode;
    }
    unmount();
    EXPECT_EQ(wholeImage(), before) << "a failed open wrote to the card";

    // After removal the same 'w' open succeeds.
    mount();
    EXPECT_EQ(files::remove(m->fs(), "bm2.txt"), 0);
    File f{};
    EXPECT_EQ(files::fopen(&f, m->fs(), "bm2.txt", 'w'), 0);
    EXPECT_EQ(file_fclose(&f), 0);
    unmount();
    EXPECT_EQ(files::parseMdir(vol.mdir()).at("BM2.TXT"), 0);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// A created file owns one cluster while it is open; left empty, it gives the cluster back at
// close and its entry names none, as FAT has it for an empty file.
TEST_F(FileTest, AppendCreatesAMissingFileThatGivesItsClusterBackWhenLeftEmpty)
{
    makeFat16();
    const std::uint32_t freeBefore = image().freeClusters();
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "logSAM_7.txt", 'a'), 0);
    EXPECT_EQ(f.FileSize, 0u);
    EXPECT_EQ(f.FilePtr, 0u);
    EXPECT_EQ(f.FileStatus, 0x03);
    const std::uint32_t cluster = f.Cache.FirstCluster;
    ASSERT_GE(cluster, 2u);
    ASSERT_EQ(fs_flushFs(m->fs()), 0);
    EXPECT_TRUE(image().isEoc(image().fat(cluster))) << "owned while open";
    EXPECT_EQ(file_fclose(&f), 0);
    unmount();

    FatImage img = image();
    FatImage::Entry e;
    ASSERT_TRUE(img.find("/LOGSAM_7.TXT", &e));
    EXPECT_EQ(e.name83, "LOGSAM_7TXT");
    EXPECT_EQ(e.attr, 0x20) << "archive";
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.first, 0u);
    EXPECT_EQ(img.fat(cluster), 0u);
    EXPECT_EQ(img.freeClusters(), freeBefore);
    auto raw = ts::readBytes(vol.image, e.byteOffset, 32);
    for (int i = 12; i < 32; ++i) {
        // Created, accessed and written on 1980-01-01, at midnight; no cluster, no size.
        const int want = i == 16 || i == 18 || i == 24 ? 0x21 : 0;
        EXPECT_EQ(raw[i], want) << "entry byte " << i;
    }
    EXPECT_EQ(files::parseMdir(vol.mdir()).at("LOGSAM_7.TXT"), 0);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_F(FileTest, AppendGivesAnEmptyFileItsFirstCluster)
{
    makeFat16();
    vol.mputBytes("::/EMPTY.TXT", "");
    FatImage::Entry e;
    ASSERT_TRUE(image().find("/EMPTY.TXT", &e));
    ASSERT_EQ(e.first, 0u);
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "empty.txt", 'a'), 0);
    EXPECT_GE(f.Cache.FirstCluster, 2u);
    EXPECT_EQ(f.FilePtr, 0u);
    EXPECT_EQ(files::write(&f, "now"), 3u);
    file_fclose(&f);
    unmount();
    ASSERT_TRUE(image().find("/EMPTY.TXT", &e));
    EXPECT_GE(e.first, 2u);
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/EMPTY.TXT"), "now"));
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_F(FileTest, AFullFixedRootTakesNoNewFile)
{
    ts::ImageParams params;
    params.fat = ts::Fat::F12;
    params.sizeKiB = 1024;
    params.rootEntries = 16;
    make(params);
    for (int i = 0; i < 15; ++i) // with the volume label, all sixteen entries are in use
        vol.mputBytes("::/E" + std::to_string(i), "");
    const std::vector<std::uint8_t> before = wholeImage();
    mount();
    File f{};
    EXPECT_EQ(files::fopen(&f, m->fs(), "new.txt", 'w'), -3);
    EXPECT_EQ(files::fopen(&f, m->fs(), "new.txt", 'a'), -3);
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

TEST_F(FileTest, AppendToAnExistingFileAndCloseWritesOnlyTheSize)
{
    makeFat16();
    const std::string orig = files::pattern(1000, 7);
    vol.mputBytes("::/LOGSAM_7.TXT", orig);
    FatImage::Entry e;
    ASSERT_TRUE(image().find("/LOGSAM_7.TXT", &e));
    const auto entryBefore = ts::readBytes(vol.image, e.byteOffset, 32);

    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "logSAM_7.txt", 'a'), 0);
    EXPECT_EQ(f.FilePtr, 1000u);
    const std::string line = "Keltor hat's angehaengt\r\n";
    ASSERT_EQ(line.size(), 25u);
    EXPECT_EQ(files::write(&f, line), 25u);
    EXPECT_EQ(f.FilePtr, 1025u);
    EXPECT_EQ(f.FileSize, 1025u);
    ASSERT_EQ(fs_flushFs(m->fs()), 0);
    EXPECT_EQ(ts::readBytes(vol.image, e.byteOffset, 32), entryBefore)
        << "size reached the disc before close";
    EXPECT_EQ(file_fclose(&f), 0);
    unmount();

    auto entryAfter = ts::readBytes(vol.image, e.byteOffset, 32);
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(entryAfter[i], entryBefore[i]) << "entry byte " << i << " changed";
    EXPECT_EQ(entryAfter[28] | entryAfter[29] << 8 | entryAfter[30] << 16 | entryAfter[31] << 24, 1025);
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/LOGSAM_7.TXT"), orig + line));
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_F(FileTest, ReadsOfA700ByteFile)
{
    makeFat16();
    const std::string data = files::pattern(700, 3);
    vol.mputBytes("::/F700.BIN", data);
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "f700.bin", 'r'), 0);
    EXPECT_EQ(f.FileStatus, 0x01);
    std::vector<euint8> buf(1024, 0);
    EXPECT_EQ(file_read(&f, 512, buf.data()), 512u);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), 512), 0);
    EXPECT_EQ(file_read(&f, 512, buf.data()), 188u);
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + 512, 188), 0);
    EXPECT_EQ(file_read(&f, 512, buf.data()), 0u);
    EXPECT_EQ(f.FilePtr, 700u);
    EXPECT_EQ(file_fread(&f, 700, 10, buf.data()), 0u);
    EXPECT_EQ(file_fread(&f, 600, 512, buf.data()), 100u);
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + 600, 100), 0);
    EXPECT_EQ(file_fread(&f, 100, 1024, buf.data()), 600u);
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + 100, 600), 0);
    const std::uint64_t writesBefore = m->card().counters.sectorWrites;
    EXPECT_EQ(file_fclose(&f), 0);
    EXPECT_EQ(file_fclose(&f), 0) << "closing a closed handle";
    ASSERT_EQ(m->unmount(), 0);
    EXPECT_EQ(m->card().counters.sectorWrites, writesBefore) << "a reading handle wrote at close";
}

TEST_F(FileTest, OneSectorClustersGrowByTheShortfallPlusOne)
{
    makeFat16(1);
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "grow.bin", 'w'), 0);
    const std::string data = files::pattern(513, 9);
    ASSERT_EQ(files::write(&f, data.substr(0, 512)), 512u);
    ASSERT_EQ(fs_flushFs(m->fs()), 0);
    EXPECT_EQ(image().chain(f.Cache.FirstCluster).size(), 1u);
    ASSERT_EQ(files::write(&f, data.substr(512)), 1u);
    ASSERT_EQ(fs_flushFs(m->fs()), 0);
    const std::uint32_t first = f.Cache.FirstCluster;
    EXPECT_EQ(image().chain(first).size(), 3u);
    EXPECT_EQ(file_fclose(&f), 0);
    unmount();
    EXPECT_EQ(image().chain(first).size(), 2u) << "the close gives the spare back";
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/GROW.BIN"), data));
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_F(FileTest, RefusedTransfersChangeNothing)
{
    makeFat16();
    const std::string data = files::pattern(100, 5);
    vol.mputBytes("::/H.BIN", data);
    mount();
    std::vector<euint8> buf(600, 0x33);

    File r{};
    ASSERT_EQ(files::fopen(&r, m->fs(), "h.bin", 'r'), 0);
    EXPECT_EQ(file_write(&r, 10, buf.data()), 0u) << "write on a reading handle";
    EXPECT_EQ(file_fwrite(&r, 0, 10, buf.data()), 0u);
    file_fclose(&r);
    EXPECT_EQ(file_read(&r, 10, buf.data()), 0u) << "read on a closed handle";

    File w{};
    ASSERT_EQ(files::fopen(&w, m->fs(), "h.bin", 'a'), 0);
    EXPECT_EQ(file_write(&w, 0, buf.data()), 0u) << "zero-byte write";
    EXPECT_EQ(file_fwrite(&w, 101, 10, buf.data()), 0u) << "write beyond the end";
    EXPECT_EQ(file_fwrite(&w, 0xFFFFFFF0u, 0x20, buf.data()), 0u) << "write past 4 GiB";
    EXPECT_EQ(w.FileSize, 100u);
    EXPECT_EQ(file_setpos(&w, 100), 0);
    EXPECT_EQ(file_setpos(&w, 101), -1);
    EXPECT_EQ(w.FilePtr, 100u);
    EXPECT_EQ(file_setpos(&w, 0), 0);
    EXPECT_EQ(w.FilePtr, 0u);

    // Overwrite bytes 10 to 19: the size stays.
    std::string patch(10, 'Z');
    EXPECT_EQ(file_fwrite(&w, 10, 10, reinterpret_cast<euint8*>(patch.data())), 10u);
    EXPECT_EQ(w.FileSize, 100u);
    file_fclose(&w);
    EXPECT_EQ(file_write(&w, 10, buf.data()), 0u) << "write on a closed handle";
    unmount();

    std::string expected = data;
    expected.replace(10, 10, patch);
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/H.BIN"), expected));
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// A mount that refuses the volume leaves no volume behind its handles: their reads and writes
// stay refused, even those in the sector a handle copied part of last, which is still cached.
TEST_F(FileTest, AVolumeRefusedAtARemountTakesNoTransfer)
{
    makeFat16();
    const std::string data = files::pattern(100, 8);
    vol.mputBytes("::/H.BIN", data);
    mount();
    std::vector<euint8> buf(20, 0x33);
    File r{};
    File w{};
    ASSERT_EQ(files::fopen(&r, m->fs(), "h.bin", 'r'), 0);
    ASSERT_EQ(files::fopen(&w, m->fs(), "h.bin", 'a'), 0);
    ASSERT_EQ(file_fread(&r, 0, 10, buf.data()), 10u);
    ASSERT_EQ(file_fwrite(&w, 20, 10, buf.data()), 10u);
    // The boot sector, still in the cache, now claims no sectors per cluster: the remount
    // refuses it.
    Partition* part = &m->tovi().myPart;
    euint8* boot = part_getSect(part, 0, IOMAN_MODE_READ);
    ASSERT_NE(boot, nullptr);
    boot[0x0D] = 0;
    part_relSect(part, boot);
    ASSERT_EQ(fs_initFs(m->fs(), part), -2);
    const std::uint64_t reads = m->card().counters.sectorReads;
    const std::uint64_t writes = m->card().counters.sectorWrites;
    EXPECT_EQ(file_fread(&r, 0, 10, buf.data()), 0u) << "read in the held sector";
    EXPECT_EQ(file_read(&r, 10, buf.data()), 0u);
    EXPECT_EQ(file_fwrite(&w, 20, 10, buf.data()), 0u) << "write in the held sector";
    EXPECT_EQ(file_write(&w, 10, buf.data()), 0u);
    EXPECT_EQ(r.FilePtr, 0u);
    EXPECT_EQ(w.FileSize, 100u);
    EXPECT_EQ(m->card().counters.sectorReads, reads);
    EXPECT_EQ(m->card().counters.sectorWrites, writes);
}

// A handle marked open for writing but never given a volume record moves nothing.
TEST_F(FileTest, AnOpenHandleWithoutAVolumeMovesNothing)
{
    File f{};
    file_setAttr(&f, FILE_STATUS_OPEN, 1);
    file_setAttr(&f, FILE_STATUS_WRITE, 1);
    f.FileSize = 100;
    euint8 buf[16] = {};
    EXPECT_EQ(file_read(&f, 8, buf), 0u);
    EXPECT_EQ(file_fread(&f, 0, 8, buf), 0u);
    EXPECT_EQ(file_write(&f, 8, buf), 0u);
    EXPECT_EQ(file_fwrite(&f, 0, 8, buf), 0u);
    EXPECT_EQ(f.FilePtr, 0u);
    EXPECT_EQ(f.FileSize, 100u);
}

TEST_F(FileTest, StatusBits)
{
    File f{};
    file_setAttr(&f, FILE_STATUS_WRITE, 1);
    EXPECT_EQ(f.FileStatus, 0x02);
    EXPECT_NE(file_getAttr(&f, FILE_STATUS_WRITE), 0);
    EXPECT_EQ(file_getAttr(&f, FILE_STATUS_OPEN), 0);
    file_setAttr(&f, 8, 1);
    EXPECT_EQ(f.FileStatus, 0x02);
    EXPECT_EQ(file_getAttr(&f, 9), 0);
    file_setAttr(&f, FILE_STATUS_WRITE, 0);
    EXPECT_EQ(f.FileStatus, 0x00);
}

TEST_F(FileTest, NoFreeClusterLeavesNothingBehind)
{
    makeFat16();
    vol.mputBytes("::/EMPTY.TXT", "");
    vol.mmd("::/SUB");
    fillLeaving(0);
    const std::vector<std::uint8_t> before = wholeImage();
    mount();
    File f{};
    EXPECT_EQ(files::fopen(&f, m->fs(), "new.txt", 'w'), -3);
    EXPECT_EQ(files::fopen(&f, m->fs(), "new.txt", 'a'), -3);
    EXPECT_EQ(files::fopen(&f, m->fs(), "SUB/new.txt", 'w'), -3);
    EXPECT_EQ(files::fopen(&f, m->fs(), "empty.txt", 'a'), -3) << "empty file owning no cluster";
    File r{};
    EXPECT_EQ(files::fopen(&r, m->fs(), "empty.txt", 'r'), 0);
    EXPECT_EQ(r.Cache.FirstCluster, 0u);
    unmount();
    EXPECT_EQ(wholeImage(), before);
}

TEST_F(FileTest, ADirectoryThatMustGrowNeedsASecondFreeCluster)
{
    makeFat16(1);
    vol.mmd("::/SUB");
    for (int i = 0; i < 14; ++i) // with "." and "..", the directory's one cluster is full
        vol.mputBytes("::/SUB/E" + std::to_string(i), "");
    fillLeaving(1);
    const std::vector<std::uint8_t> before = wholeImage();
    mount();
    File f{};
    EXPECT_EQ(files::fopen(&f, m->fs(), "SUB/new.txt", 'w'), -3);
    unmount();
    EXPECT_EQ(wholeImage(), before);

    vol.mdel("::/FILL.BIN");
    fillLeaving(2, "::/FILL2.BIN");
    mount();
    ASSERT_EQ(files::fopen(&f, m->fs(), "SUB/new.txt", 'w'), 0);
    EXPECT_EQ(files::write(&f, "hello"), 5u);
    file_fclose(&f);
    unmount();
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/SUB/NEW.TXT"), "hello"));
    EXPECT_EQ(image().freeClusters(), 0u);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_F(FileTest, AWriteGoesOnWhenOnlyTheSpareClusterIsMissing)
{
    makeFat16(1);
    fillLeaving(3);
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "last.bin", 'w'), 0); // takes one, two are left
    const std::string data = files::pattern(3 * 512, 11);
    EXPECT_EQ(files::write(&f, data), data.size()) << "shortfall 2 was free, only the spare was not";
    EXPECT_EQ(f.FileSize, data.size());
    EXPECT_EQ(files::write(&f, "x"), 0u) << "no cluster left for the next byte";
    EXPECT_EQ(f.FileSize, data.size());
    EXPECT_EQ(f.FilePtr, data.size());
    file_fclose(&f);
    unmount();
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/LAST.BIN"), data));
    EXPECT_EQ(image().freeClusters(), 0u);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

TEST_F(FileTest, AWriteThatCannotGetItsShortfallGivesTheClustersBack)
{
    makeFat16(1);
    fillLeaving(3);
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "last.bin", 'w'), 0);
    const std::string first = files::pattern(100, 1);
    ASSERT_EQ(files::write(&f, first), 100u);
    // 4 sectors more need 3 clusters beyond the first; only 2 are free.
    EXPECT_EQ(files::write(&f, files::pattern(4 * 512, 2)), 0u);
    EXPECT_EQ(f.FileSize, 100u);
    EXPECT_EQ(f.FilePtr, 100u);
    // What does fit still goes in afterwards.
    const std::string more = files::pattern(2 * 512, 3);
    EXPECT_EQ(files::write(&f, more), more.size());
    file_fclose(&f);
    unmount();
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/LAST.BIN"), first + more));
    EXPECT_EQ(image().freeClusters(), 0u);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// A write that cannot fit is refused before the FAT changes, and the refusal writes nothing to
// the card, neither then nor at the unmount: more clusters than the volume has (an entry that
// claims nearly 4 GiB over a chain of one cluster), more than are free, a size past 4 GiB - 1.
// Writes that need every free cluster still go in whole.
TEST_F(FileTest, AWriteThatCannotFitIsRefusedWithoutACardWrite)
{
    struct Case {
        const char* what;
        std::uint32_t free;    // clusters left free
        std::uint32_t claimed; // size the entry of A.BIN is set to (0: the 100 bytes written)
        std::uint32_t bytes;   // appended in one write
        bool fits;
    };
    const Case cases[] = {
        {"more clusters than the volume has", 50, 0xFFFFF000u, 100, false},
        {"more clusters than are free", 20, 0, 30 * 512, false},
        {"one cluster more than is free", 19, 0, 20 * 512, false},
        {"a size past 4 GiB - 1", 50, 0xFFFFFF00u, 0x100, false},
        {"every free cluster, without the spare", 20, 0, 20 * 512, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        makeFat16(1);
        const std::string first = files::pattern(100, 1);
        vol.mputBytes("::/A.BIN", first);
        fillLeaving(c.free);
        if (c.claimed != 0) {
            FatImage::Entry e;
            ASSERT_TRUE(image().find("/A.BIN", &e));
            const std::uint32_t v = c.claimed;
            ts::writeBytes(
                vol.image, e.byteOffset + 28,
                {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
        }
        const std::vector<std::uint8_t> before = wholeImage();
        const std::string data = files::pattern(c.bytes, 2);

        mount();
        File f{};
        ASSERT_EQ(files::fopen(&f, m->fs(), "a.bin", 'a'), 0);
        const euint32 size = f.FileSize;
        const auto writes = m->counters().sectorWrites;
        EXPECT_EQ(files::write(&f, data), c.fits ? c.bytes : 0u);
        if (c.fits) {
            EXPECT_EQ(file_fclose(&f), 0);
            unmount();
            EXPECT_TRUE(files::sameBytes(vol.mtype("::/A.BIN"), first + data));
            EXPECT_EQ(image().freeClusters(), 0u);
            EXPECT_EQ(files::volumeFindings(vol), "");
            continue;
        }
        EXPECT_EQ(m->counters().sectorWrites, writes) << "the refusal wrote to the card";
        EXPECT_EQ(f.FileSize, size);
        EXPECT_EQ(f.FilePtr, size);
        // The handle is dropped unclosed: the unmount writes back only what the refusal left dirty.
        EXPECT_TRUE(ts::noBorrowLeft(*m));
        ASSERT_EQ(m->unmount(), 0);
        EXPECT_EQ(m->counters().sectorWrites, writes) << "the refusal left the FAT changed in the cache";
        m.reset();
        EXPECT_EQ(wholeImage(), before);
    }
}

// Entries are untrusted: a first cluster that the volume does not have is neither read, nor
// written through, nor freed.
TEST_F(FileTest, AFirstClusterOutsideTheVolumeIsRefused)
{
    makeFat16();
    vol.mputBytes("::/BAD.BIN", files::pattern(1000, 8));
    FatImage img = image();
    FatImage::Entry e;
    ASSERT_TRUE(img.find("/BAD.BIN", &e));
    for (std::uint32_t bogus : {1u, img.clusterCount() + 2, 0xFFFFu}) {
        ts::writeBytes(vol.image, e.byteOffset + 26, {std::uint8_t(bogus & 0xFF), std::uint8_t(bogus >> 8)});
        const std::vector<std::uint8_t> before = wholeImage();
        mount();
        File f{};
        std::vector<euint8> buf(1000);
        ASSERT_EQ(files::fopen(&f, m->fs(), "bad.bin", 'r'), 0);
        EXPECT_EQ(file_read(&f, 1000, buf.data()), 0u) << bogus;
        ASSERT_EQ(files::fopen(&f, m->fs(), "bad.bin", 'a'), 0);
        EXPECT_EQ(files::write(&f, "more"), 0u) << bogus;
        EXPECT_EQ(file_fwrite(&f, 0, 4, buf.data()), 0u) << bogus;
        file_fclose(&f);
        unmount();
        EXPECT_EQ(wholeImage(), before) << bogus;
        mount();
        EXPECT_EQ(files::remove(m->fs(), "bad.bin"), 0);
        unmount();
        auto after = wholeImage();
        EXPECT_EQ(after[e.byteOffset], 0xE5);
        after[e.byteOffset] = before[e.byteOffset];
        EXPECT_EQ(after, before) << "removal wrote more than the deleted marker for " << bogus;
        ts::writeBytes(vol.image, e.byteOffset, {before[e.byteOffset]});
    }
}

// A write that the chain's end stops (its FAT link broken after the chain was counted, here through
// the library behind the handle) keeps the bytes that made it and stores the size they reached in
// the entry at once, not only at the close. Two cases: a write from inside the sector last copied
// into across its end, and one from a sector's first byte.
TEST_F(FileTest, AWriteStoppedByTheChainsEndStoresTheSizeItReached)
{
    struct Row {
        const char* what;
        std::uint32_t at; // where the write that meets the broken link starts
        std::uint32_t written;
    };
    const Row rows[] = {
        {"across the held sector's end", 1000, 24},
        {"from the next sector's first byte", 1024, 0},
    };
    for (const Row& r : rows) {
        makeFat16(); // one-sector clusters
        // Free clusters with gaps, so that the new file's chain is not one run: stepping along it
        // reads the FAT.
        for (const char* name : {"::/A.BIN", "::/B.BIN", "::/C.BIN", "::/D.BIN", "::/E.BIN", "::/F.BIN"})
            vol.mputBytes(name, std::string(512, 'x'));
        for (const char* name : {"::/B.BIN", "::/D.BIN", "::/F.BIN"})
            vol.mdel(name);
        mount();
        File f{};
        ASSERT_EQ(files::fopen(&f, m->fs(), "new.bin", 'w'), 0) << r.what;
        const std::string bytes = files::pattern(r.at, 31);
        for (std::uint32_t o = 0; o < r.at; o += 100) {
            const std::uint32_t n = std::min<std::uint32_t>(100, r.at - o);
            ASSERT_EQ(file_write(&f, n, reinterpret_cast<euint8*>(const_cast<char*>(bytes.data() + o))), n);
        }
        ASSERT_EQ(f.Cache.LogicCluster, 1) << r.what;
        ASSERT_EQ(f.Cache.ClusterCount, 3u) << r.what; // two clusters and the spare
        // The link from the cursor's cluster to the spare reads free from now on.
        fat_setNextClusterAddress(m->fs(), f.Cache.DiscCluster, 0);
        euint8 more[100];
        std::memset(more, 'm', sizeof more);
        EXPECT_EQ(file_write(&f, sizeof more, more), r.written) << r.what;
        FileRecord entry;
        dir_getFileStructure(m->fs(), &entry, &f.Location);
        EXPECT_EQ(entry.FileSize, r.at + r.written) << r.what;
        file_fclose(&f);
        unmount();
    }
}

// The open fills a handle in over whatever bytes it held before (a handle on the stack, say) and
// ends any held sector by its slot alone: the record of the held sector's start keeps the old
// bytes. A read or write from inside a sector into the next must move the same bytes as on a
// handle that was cleared first, whatever that start says.
TEST_F(FileTest, LeftoverBytesInAHandleChangeNoTransferAcrossASectorsEnd)
{
    struct Row {
        const char* what;
        std::uint32_t leftoverStart; // the held sector's start found in the handle before the open
        std::uint32_t at, n;         // a transfer that runs from one sector into the next
    };
    const Row rows[] = {
        {"erased bytes, from a sector's last byte", 0xFFFFFFFFu, 511, 100},
        {"a start 100 bytes into sector 0", 100, 612, 450},
    };
    for (const Row& r : rows) {
        for (const char mode : {'r', 'a'}) {
            makeFat16(); // one-sector clusters
            const std::string bytes = files::pattern(2048, 7);
            vol.mputBytes("::/F.BIN", bytes);
            mount();
            File f{};
            f.Held.Start = r.leftoverStart;
            ASSERT_EQ(files::fopen(&f, m->fs(), "f.bin", mode), 0) << r.what;
            std::string expected = bytes;
            if (mode == 'r') {
                std::string got(r.n, '?');
                EXPECT_EQ(file_fread(&f, r.at, r.n, reinterpret_cast<euint8*>(got.data())), r.n) << r.what;
                EXPECT_TRUE(files::sameBytes(got, bytes.substr(r.at, r.n))) << r.what << ": read";
            } else {
                std::string more = files::pattern(r.n, 99);
                EXPECT_EQ(file_fwrite(&f, r.at, r.n, reinterpret_cast<euint8*>(more.data())), r.n) << r.what;
                expected.replace(r.at, r.n, more);
            }
            EXPECT_EQ(file_fclose(&f), 0) << r.what;
            unmount();
            EXPECT_TRUE(files::sameBytes(vol.mtype("::/F.BIN"), expected))
                << r.what << " mode " << mode << ": the file on the card";
            EXPECT_EQ(files::volumeFindings(vol), "") << r.what << " mode " << mode;
        }
    }
}

// Names that the 8.3 conversion makes all dots ("." and ".." whatever follows the dots) belong to
// a directory's own entries and are never made by a creation: in the root, where no such entry
// exists, and in a subdirectory, where they name the directory itself and its parent.
// A small card of the given width with one-sector clusters.
std::uint32_t smallCardKiB(ts::Fat fat)
{
    return fat == ts::Fat::F12 ? 1024 : fat == ts::Fat::F16 ? 4 * 1024 : 34 * 1024;
}

class DotNameTest : public FileTest, public ::testing::WithParamInterface<ts::Fat>
{
};

TEST_P(DotNameTest, CreatesNoEntryAndWritesNothing)
{
    ts::ImageParams params;
    params.fat = GetParam();
    params.sizeKiB = smallCardKiB(GetParam());
    params.sectorsPerCluster = 1;
    make(params);
    vol.mmd("::/DIR");
    const std::vector<std::uint8_t> before = wholeImage();

    struct Case {
        const char* path;
        int inRoot; // the result of both 'w' and 'a'
    };
    // "...." is ".." followed by the component ".", which the missing ".." cannot hold.
    const Case cases[] = {
        {"/.", -3}, {".", -3}, {"..", -3}, {"/..", -3}, {"/...", -3}, {"./", -3}, {"/../", -3}, {"/....", -4},
    };
    mount();
    for (const Case& c : cases) {
        for (char mode : {'w', 'a'}) {
            File f{};
            EXPECT_EQ(files::fopen(&f, m->fs(), c.path, mode), c.inRoot) << c.path << " mode " << mode;
        }
    }
    // In a subdirectory the dot names are there: "." and ".." are directories.
    for (const char* p : {"/DIR/.", "DIR/..", "/DIR/..."}) {
        File f{};
        EXPECT_EQ(files::fopen(&f, m->fs(), p, 'w'), -2) << p;
        EXPECT_EQ(files::fopen(&f, m->fs(), p, 'a'), -3) << p;
    }
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(m->counters().sectorWrites, 0u) << "a dot name wrote to the card";
    m.reset();
    EXPECT_EQ(wholeImage(), before);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

INSTANTIATE_TEST_SUITE_P(Widths, DotNameTest, ::testing::Values(ts::Fat::F12, ts::Fat::F16, ts::Fat::F32),
                         [](const ::testing::TestParamInfo<ts::Fat>& i) {
                             return "Fat" + std::to_string(static_cast<int>(i.param));
                         });

// A volume label is an entry with a name but no file behind it: the name search passes it by, so
// on a card labelled LOGSAM_7TXT the test file is missing until an append creates it beside the
// label, which stays as it was and owns no cluster. The lister still shows the label.
struct LabelCase {
    const char* name;
    ts::Fat fat;
    bool byMlabel; // the label set by mlabel after formatting, else by mkfs.fat -n
};

class LabelTest : public FileTest, public ::testing::WithParamInterface<LabelCase>
{
};

TEST_P(LabelTest, TheNameSearchPassesTheLabelBy)
{
    const LabelCase& c = GetParam();
    ts::ImageParams params;
    params.fat = c.fat;
    params.sizeKiB = smallCardKiB(c.fat);
    params.sectorsPerCluster = 1;
    if (!c.byMlabel)
        params.extraArgs = "-n LOGSAM_7TXT"; // after the default label: the last one counts
    make(params);
    if (c.byMlabel) {
        ASSERT_EQ(ts::run("MTOOLS_SKIP_CHECK=1 mlabel -i " + vol.mtoolsImage() + " ::LOGSAM_7TXT"), 0);
    }
    FatImage img = image();
    const std::vector<std::uint8_t> root = img.dirBytes(0);
    std::size_t at = 0;
    while (at < root.size() && !(std::memcmp(&root[at], "LOGSAM_7TXT", 11) == 0 && (root[at + 11] & 0x08)))
        at += 32;
    ASSERT_LT(at, root.size()) << "no label entry LOGSAM_7TXT";
    const std::vector<std::uint8_t> label(root.begin() + at, root.begin() + at + 32);

    mount();
    File f{};
    EXPECT_EQ(files::fopen(&f, m->fs(), "logSAM_7.txt", 'r'), -1);
    EXPECT_EQ(files::remove(m->fs(), "logSAM_7.txt"), -1);
    FileLocation loc;
    std::string p = "/logSAM_7.txt";
    EXPECT_EQ(fs_findFile(m->fs(), p.data(), &loc, nullptr), 0);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(m->counters().sectorWrites, 0u) << "the label was taken for the file";
    m.reset();

    const std::string line = "Keltor hat's angehaengt\r\n";
    mount();
    ASSERT_EQ(files::fopen(&f, m->fs(), "logSAM_7.txt", 'a'), 0);
    EXPECT_EQ(f.FileSize, 0u);
    EXPECT_EQ(files::write(&f, line), line.size());
    EXPECT_EQ(file_fclose(&f), 0);
    // Listing shows the label as before, and the new file beside it.
    DirList dl;
    std::memset(&dl, 0, sizeof dl);
    std::string slash = "/";
    ASSERT_EQ(ls_openDir(&dl, m->fs(), slash.data()), 0);
    int shown = 0;
    while (ls_getNext(&dl) == 0)
        shown += std::memcmp(dl.currentEntry.FileName, "LOGSAM_7TXT", 11) == 0;
    EXPECT_EQ(shown, 2);
    unmount();

    EXPECT_TRUE(files::sameBytes(vol.mtype("::/LOGSAM_7.TXT"), line));
    const std::vector<std::uint8_t> rootAfter = image().dirBytes(0);
    EXPECT_EQ(std::vector<std::uint8_t>(rootAfter.begin() + at, rootAfter.begin() + at + 32), label)
        << "the label entry changed";
    EXPECT_EQ(files::volumeFindings(vol), "");
}

INSTANTIATE_TEST_SUITE_P(Makers, LabelTest,
                         ::testing::Values(LabelCase{"Fat12Mkfs", ts::Fat::F12, false},
                                           LabelCase{"Fat16Mkfs", ts::Fat::F16, false},
                                           LabelCase{"Fat32Mkfs", ts::Fat::F32, false},
                                           LabelCase{"Fat12Mlabel", ts::Fat::F12, true},
                                           LabelCase{"Fat16Mlabel", ts::Fat::F16, true},
                                           LabelCase{"Fat32Mlabel", ts::Fat::F32, true}),
                         [](const ::testing::TestParamInfo<LabelCase>& i) {
                             return std::string(i.param.name);
                         });

// A power cut can leave an entry whose chain stops on a cluster the FAT calls free: its first
// cluster, or a link to the next. Opening it for writing claims that cluster (end of chain), so
// that the next new file cannot take it too; 'w' refuses the existing file all the same. It
// reads as far as its chain holds, before and after.
TEST_F(FileTest, AChainThatStopsOnAFreeClusterIsClaimedWhenOpenedForWriting)
{
    struct Row {
        const char* what;
        std::uint32_t freedPosition; // the chain position whose cluster the FAT calls free
        char mode;
        int opened;
    };
    const Row rows[] = {
        {"first cluster, append", 0, 'a', 0},
        {"first cluster, write", 0, 'w', -2},
        {"second cluster, append", 1, 'a', 0},
        {"second cluster, write", 1, 'w', -2},
    };
    const std::string bytes = files::pattern(700, 21); // two one-sector clusters
    const std::string line = "Keltor hat's angehaengt\r\n";
    for (const Row& r : rows) {
        makeFat16();
        vol.mputBytes("::/DAMAGED.TXT", bytes);
        FatImage::Entry e;
        ASSERT_TRUE(image().find("/DAMAGED.TXT", &e));
        const auto chain = image().chain(e.first);
        ASSERT_EQ(chain.size(), 2u);
        fatv::RawVolume(vol.image, vol.offset).setEntry(chain[r.freedPosition], 0);
        // What the chain holds: its clusters up to the freed one, which still holds its bytes.
        const std::size_t holds = std::min<std::size_t>(bytes.size(), 512 * (r.freedPosition + 1));

        mount();
        File f{};
        ASSERT_EQ(files::fopen(&f, m->fs(), "damaged.txt", 'r'), 0) << r.what;
        EXPECT_TRUE(files::sameBytes(files::readAll(&f, 100), bytes.substr(0, holds))) << r.what;
        file_fclose(&f);
        EXPECT_EQ(files::fopen(&f, m->fs(), "damaged.txt", r.mode), r.opened) << r.what;
        if (r.opened == 0) {
            EXPECT_EQ(files::write(&f, line), line.size()) << r.what;
            EXPECT_EQ(file_fclose(&f), 0) << r.what;
        }
        ASSERT_EQ(files::fopen(&f, m->fs(), "new.txt", 'w'), 0) << r.what;
        EXPECT_EQ(files::write(&f, files::pattern(2000, 22)), 2000u) << r.what;
        EXPECT_EQ(file_fclose(&f), 0) << r.what;
        unmount();

        const std::string findings = files::chainFindings(image());
        EXPECT_EQ(findings.find("shares"), std::string::npos) << r.what << "\n" << findings;
        EXPECT_TRUE(files::sameBytes(vol.mtype("::/NEW.TXT"), files::pattern(2000, 22))) << r.what;
        mount();
        ASSERT_EQ(files::fopen(&f, m->fs(), "damaged.txt", 'r'), 0) << r.what;
        const std::string now = files::readAll(&f, 512);
        file_fclose(&f);
        unmount();
        EXPECT_TRUE(files::sameBytes(now.substr(0, holds), bytes.substr(0, holds))) << r.what;
    }
}

// Card faults under the whole-sector and partial transfers: each ends the transfer at the failed
// sector with the bytes done before it, and the size counts only what was written.
class TransferFaultTest : public FileTest
{
  protected:
    // Absolute card sector that holds byte `offset` of a contiguous file starting at cluster c.
    std::uint32_t cardSector(std::uint32_t c, std::uint32_t offset)
    {
        return static_cast<std::uint32_t>(vol.offset / 512) + image().clusterSector(c) + offset / 512;
    }
    void failReads(std::uint32_t sector)
    {
        m->card().faults.readErrorToken = true;
        m->card().faults.readErrorSector = sector;
    }
    void failWrites(std::uint32_t sector)
    {
        m->card().faults.rejectWrite = true;
        m->card().faults.rejectWriteSector = sector;
    }
    void heal() { m->card().faults = hostcard::Faults{}; }
};

TEST_F(TransferFaultTest, AFailedWholeSectorReadEndsTheRead)
{
    makeFat16(4);
    const std::string data = files::pattern(16 * 512, 21);
    vol.mputBytes("::/D.BIN", data);
    FatImage::Entry e;
    ASSERT_TRUE(image().find("/D.BIN", &e));
    ASSERT_EQ(image().chain(e.first).size(), 4u);
    ASSERT_EQ(image().chain(e.first).back(), e.first + 3) << "mtools wrote it contiguously";

    mount();
    failReads(cardSector(e.first, 10 * 512));
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "d.bin", 'r'), 0);
    std::vector<euint8> buf(data.size(), 0);
    EXPECT_EQ(file_fread(&f, 0, 16 * 512, buf.data()), 10u * 512);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), 10 * 512), 0);
    // A partial step on the failed sector: the bytes before it in sector 9 are handed back.
    EXPECT_EQ(file_fread(&f, 9 * 512 + 500, 100, buf.data()), 12u);
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + 9 * 512 + 500, 12), 0);
    EXPECT_EQ(file_fread(&f, 10 * 512 + 7, 100, buf.data()), 0u);
    heal();
    EXPECT_EQ(file_fread(&f, 0, 16 * 512, buf.data()), 16u * 512);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), data.size()), 0);
}

TEST_F(TransferFaultTest, AFailedWholeSectorWriteEndsTheWrite)
{
    makeFat16(4);
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "w.bin", 'w'), 0);
    const std::string data = files::pattern(24 * 512, 22);
    // The volume is empty: the file's clusters follow one another.
    failWrites(cardSector(f.Cache.FirstCluster, 20 * 512));
    std::string copy = data;
    const euint32 n = file_write(&f, 24 * 512, reinterpret_cast<euint8*>(copy.data()));
    EXPECT_EQ(n, 20u * 512);
    EXPECT_EQ(f.FileSize, n);
    EXPECT_EQ(f.FilePtr, n);
    heal();
    file_fclose(&f);
    unmount();
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/W.BIN"), data.substr(0, n)));
    EXPECT_EQ(files::volumeFindings(vol), "") << "more clusters kept than the written data need";
}

TEST_F(TransferFaultTest, AFailedBorrowEndsAPartialWrite)
{
    makeFat16(1);
    const std::string data = files::pattern(4 * 512, 23);
    vol.mputBytes("::/P.BIN", data);
    FatImage::Entry e;
    ASSERT_TRUE(image().find("/P.BIN", &e));
    mount();
    failReads(cardSector(e.first, 2 * 512));
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "p.bin", 'a'), 0);
    // Overwrite from the middle of sector 1 into the middle of sector 2, which cannot be read.
    std::string patch(512, 'P');
    EXPECT_EQ(file_fwrite(&f, 512 + 256, 512, reinterpret_cast<euint8*>(patch.data())), 256u);
    EXPECT_EQ(f.FileSize, data.size());
    heal();
    file_fclose(&f);
    unmount();
    std::string expected = data;
    expected.replace(512 + 256, 256, 256, 'P');
    EXPECT_TRUE(files::sameBytes(vol.mtype("::/P.BIN"), expected));
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// The size is the truth: a chain longer than its file's size needs (here its last cluster links
// into another file's, as a torn FAT entry may) is ended at the size when the file is opened for
// appending; the other file keeps its bytes and its chain, and the append takes a new cluster.
TEST_F(FileTest, AppendNeverFollowsALinkPastTheSize)
{
    const auto [other, log, oth, otherChain] = crossLinkLog();
    mount();
    File f{};
    ASSERT_EQ(files::fopen(&f, m->fs(), "log.txt", 'a'), 0);
    EXPECT_EQ(files::write(&f, "more"), 4u);
    EXPECT_EQ(file_fclose(&f), 0);
    unmount();
    EXPECT_EQ(vol.mtype("::/OTHER.TXT"), other);
    EXPECT_EQ(vol.mtype("::/LOG.TXT"), std::string(512, 'L') + "more");
    const FatImage img = image();
    EXPECT_EQ(img.chain(oth.first), otherChain);
    const auto logChain = img.chain(log.first);
    ASSERT_GE(logChain.size(), 2u);
    for (std::uint32_t c : logChain)
        EXPECT_EQ(std::count(otherChain.begin(), otherChain.end(), c), 0) << "shares cluster " << c;
}

// Removal frees no more than the size needs: the link past it is left alone, and the file it
// leads into keeps its chain and bytes.
TEST_F(FileTest, RemovalNeverFreesPastTheSize)
{
    const auto [other, log, oth, otherChain] = crossLinkLog();
    mount();
    EXPECT_EQ(files::remove(m->fs(), "log.txt"), 0);
    unmount();
    const FatImage img = image();
    EXPECT_EQ(img.fat(log.first), 0u);
    EXPECT_EQ(img.chain(oth.first), otherChain);
    EXPECT_EQ(vol.mtype("::/OTHER.TXT"), other);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

// A chain that cannot be freed whole (here it runs into a free cluster) is no success: the entry
// is deleted, what the walk reached is freed, and rmfile says -1.
TEST_F(FileTest, RemovalOfABrokenChainSaysSo)
{
    makeFat16(1);
    vol.mputBytes("::/BROKEN.TXT", files::pattern(3 * 512, 5));
    FatImage img = image();
    FatImage::Entry e;
    ASSERT_TRUE(img.find("/BROKEN.TXT", &e));
    const auto chain = img.chain(e.first);
    ASSERT_EQ(chain.size(), 3u);
    const fatv::RawVolume r(vol.image, vol.offset);
    r.setEntry(chain[1], 0); // the link from the first cluster now leads to a free one
    mount();
    EXPECT_EQ(files::remove(m->fs(), "broken.txt"), -1);
    File f{};
    EXPECT_EQ(files::fopen(&f, m->fs(), "broken.txt", 'r'), -1) << "the entry is deleted all the same";
    unmount();
    img = image();
    EXPECT_EQ(img.fat(chain[0]), 0u);
    EXPECT_NE(img.fat(chain[2]), 0u) << "behind the break, nothing is the walk's to free";
}

TEST_F(FileTest, RemovalFreesTheChainAndMarksTheEntry)
{
    makeFat16(1);
    vol.mputBytes("::/A.TXT", "a");
    vol.mputBytes("::/BM2.TXT", files::pattern(3 * 512, 4)); // three clusters
    vol.mputBytes("::/EMPTY.TXT", "");
    vol.mmd("::/DIR");
    FatImage img = image();
    FatImage::Entry bm, empty;
    ASSERT_TRUE(img.find("/BM2.TXT", &bm));
    ASSERT_TRUE(img.find("/EMPTY.TXT", &empty));
    const auto chain = img.chain(bm.first);
    ASSERT_EQ(chain.size(), 3u);
    const std::uint32_t freeBefore = img.freeClusters();
    const std::vector<std::uint8_t> before = wholeImage();

    mount();
    EXPECT_EQ(files::remove(m->fs(), "missing.txt"), -1);
    EXPECT_EQ(files::remove(m->fs(), "/"), -1);
    EXPECT_EQ(files::remove(m->fs(), "DIR"), -1);
    EXPECT_EQ(files::remove(m->fs(), "nodir/a.txt"), -1);
    EXPECT_EQ(files::remove(m->fs(), ""), -1);
    unmount();
    EXPECT_EQ(wholeImage(), before);

    mount();
    EXPECT_EQ(files::remove(m->fs(), "bm2.txt"), 0);
    EXPECT_EQ(files::remove(m->fs(), "/empty.txt"), 0);
    File f{};
    EXPECT_EQ(files::fopen(&f, m->fs(), "bm2.txt", 'r'), -1);
    unmount();

    img = image();
    EXPECT_EQ(ts::readBytes(vol.image, bm.byteOffset, 1)[0], 0xE5);
    EXPECT_EQ(ts::readBytes(vol.image, empty.byteOffset, 1)[0], 0xE5);
    // Only the first name byte of each entry changed.
    auto after = wholeImage();
    after[bm.byteOffset] = before[bm.byteOffset];
    after[empty.byteOffset] = before[empty.byteOffset];
    for (std::uint32_t c : chain)
        EXPECT_EQ(img.fat(c), 0u) << "cluster " << c;
    EXPECT_EQ(img.freeClusters(), freeBefore + 3);
    // Apart from the two name bytes, only the freed FAT entries differ.
    std::size_t differing = 0;
    for (std::size_t i = 0; i < after.size(); ++i)
        differing += after[i] != before[i];
    EXPECT_GE(differing, 1u);
    EXPECT_LE(differing, 6u * img.numberOfFats()) << "more changed than three FAT16 entries in each FAT";
    EXPECT_EQ(files::volumeFindings(vol), "");

    // The freed entry is reused by the next file made in the root.
    mount();
    ASSERT_EQ(files::fopen(&f, m->fs(), "new.txt", 'w'), 0);
    file_fclose(&f);
    unmount();
    FatImage::Entry made;
    ASSERT_TRUE(image().find("/NEW.TXT", &made));
    EXPECT_EQ(made.byteOffset, bm.byteOffset);
    EXPECT_EQ(files::volumeFindings(vol), "");
}

} // namespace

// A write into sectors that lie wholly past a file's end takes them without reading them: a new
// file that gets the clusters of a removed one shows zeros past its last byte, not the removed
// file's bytes, whether the cache still holds them (same mount) or the card alone does.
TEST_F(FileTest, ANewFilesSlackIsZerosNotTheBytesOfARemovedFile)
{
    for (bool sameMount : {true, false}) {
        SCOPED_TRACE(sameMount ? "removed in the same mount" : "removed in an earlier mount");
        makeFat16(2);
        mount();
        File f{};
        ASSERT_EQ(files::fopen(&f, m->fs(), "OLD.BIN", 'w'), 0);
        ASSERT_EQ(files::write(&f, std::string(1000, '\xA5')), 1000u);
        ASSERT_EQ(file_fclose(&f), 0);
        if (!sameMount) {
            unmount();
            mount();
        }
        ASSERT_EQ(files::remove(m->fs(), "OLD.BIN"), 0);
        const std::size_t readsBefore = m->counters().readLog.size();
        ASSERT_EQ(files::fopen(&f, m->fs(), "NEW.TXT", 'w'), 0);
        const std::string data = files::pattern(700, 5);
        for (std::size_t at = 0; at < data.size(); at += 100)
            ASSERT_EQ(files::write(&f, data.substr(at, 100)), 100u);
        ASSERT_EQ(file_fclose(&f), 0);
        const std::vector<std::uint32_t> reads(m->counters().readLog.begin() + readsBefore,
                                               m->counters().readLog.end());
        unmount();

        FatImage img = image();
        FatImage::Entry e;
        ASSERT_TRUE(img.find("/NEW.TXT", &e));
        ASSERT_EQ(e.size, 700u);
        // The new file's first cluster is the removed file's first one: its old bytes were there.
        std::vector<std::uint8_t> bytes = ts::readBytes(vol.image, img.clusterOffset(e.first), 1024);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 700), data);
        EXPECT_EQ(std::count(bytes.begin() + 700, bytes.end(), 0), 1024 - 700) << "slack not cleared";
        for (std::uint32_t s : reads)
            EXPECT_FALSE(s - (vol.offset / 512 + img.clusterSector(e.first)) < 2)
                << "sector " << s << " of the new file read before its write";
        EXPECT_EQ(files::volumeFindings(vol), "");
    }
}
