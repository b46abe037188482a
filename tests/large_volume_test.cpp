// FAT32 volumes of the size SDHC and SDXC cards carry, made by mkfs.fat on sparse images: 32 GiB
// with 1, 8 and 64 sectors a cluster and 256 GiB, empty, half full and 99 % full, and devices of
// 2^31 and 2^32 - 1 sectors filled to their last clusters. On each the library mounts, lists,
// creates, appends, reads back and removes; the card tool's df counts the free space; a write the
// volume cannot hold is refused. mtools and fsck.fat judge what is left on the image.
//
// The fill is made by test code (fat_fill.h): files whose chains are written straight into both
// FAT copies, their data left as holes of the image.
// This program links the file device (the cards' own protocol is tested on the card model).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fat_fill.h"
#include "fsck_verdict.h"
#include "images.h"
#include "interfaces/file_if.h"
#include "tovi.h"

namespace fs = std::filesystem;

namespace
{

struct Big {
    const char* name;
    std::uint64_t sectors; // of the image, the card
    int spc;
    int fill;                         // percent of the free clusters filled; 100: all but two
    std::uint32_t partitionStart = 0; // of the one MBR partition; 0: a volume without a table
};

void PrintTo(const Big& b, std::ostream* os)
{
    *os << b.name;
}

std::string bigName(const ::testing::TestParamInfo<Big>& info)
{
    return info.param.name;
}

esint8 openPath(File* f, FileSystem* fs, const std::string& path, char mode)
{
    std::string p = path;
    return file_fopen(f, fs, p.data(), static_cast<eint8>(mode));
}

euint32 writeBytes(File* f, const std::string& bytes)
{
    std::string copy = bytes;
    return file_write(f, static_cast<euint32>(copy.size()), reinterpret_cast<euint8*>(copy.data()));
}

std::string content(std::size_t n, std::uint32_t seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('A' + (seed + i * 7 + i / 511) % 26);
    return s;
}

class LargeVolume : public ::testing::TestWithParam<Big>
{
  protected:
    void TearDown() override { EXPECT_EQ(if_fileClose(), 0); }

    // Mounts the image through the file device, as the card tool does.
    void mount()
    {
        ASSERT_EQ(if_fileOpen(image.c_str(), 0, 0, 1), 0) << image;
        tovi = ToviFileSystem{};
        ASSERT_EQ(tovi_init(&tovi, nullptr), 0);
    }
    void unmount()
    {
        EXPECT_EQ(fs_umount(&tovi.myFs), 0);
        EXPECT_EQ(if_fileClose(), 0);
    }

    ts::TempDir dir;
    fs::path image = dir / "card.img";
    ToviFileSystem tovi{};
};

TEST_P(LargeVolume, EveryOperationOnAnyFill)
{
    const Big& b = GetParam();
    const unsigned fillers = ts::makeFilledVolume(image, b.sectors, b.spc, b.fill, b.partitionStart);
    const std::uint64_t offset = std::uint64_t(b.partitionStart) * 512;
    std::uint32_t clusters = 0, cb = 0;
    {
        ts::RawVolume raw(image, offset);
        clusters = raw.g().clusters;
        cb = raw.clusterBytes();
    }
    std::string out;

    // Mount and list: the library sees the card's every sector and the volume's every cluster.
    mount();
    EXPECT_EQ(tovi.myCard.sectorCount, b.sectors);
    EXPECT_EQ(tovi.myFs.type, FAT32);
    EXPECT_EQ(tovi.myFs.DataClusterCount, clusters);
    DirList dl;
    std::string root = "/";
    ASSERT_EQ(ls_openDir(&dl, &tovi.myFs, root.data()), 0);
    unsigned listed = 0;
    while (ls_getNext(&dl) == 0)
        listed += (dl.currentEntry.Attribute & 0x08) == 0;
    EXPECT_EQ(listed, fillers);

    // Create, append, read back; a full volume refuses what does not fit and keeps what did.
    const bool full = b.fill == 100;
    const std::string data = content(full ? 100 : 3 * cb + 100, 1);
    File f{};
    ASSERT_EQ(openPath(&f, &tovi.myFs, "/NEW.TXT", 'w'), 0);
    EXPECT_EQ(writeBytes(&f, data), data.size());
    if (full) {
        EXPECT_EQ(writeBytes(&f, content(3 * cb, 2)), 0u) << "a write the volume cannot hold";
    }
    EXPECT_EQ(file_fclose(&f), 0);
    const std::string line = "a line on a large card\r\n";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(openPath(&f, &tovi.myFs, "/LOG.TXT", 'a'), 0) << i;
        EXPECT_EQ(writeBytes(&f, line), line.size());
        EXPECT_EQ(file_fclose(&f), 0);
    }
    ASSERT_EQ(openPath(&f, &tovi.myFs, "/NEW.TXT", 'r'), 0);
    std::string back(data.size() + 1, '\0');
    EXPECT_EQ(file_read(&f, static_cast<euint32>(back.size()), reinterpret_cast<euint8*>(back.data())),
              data.size());
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    file_fclose(&f);
    if (fillers > 0) {
        std::string victim = "/FILL0001.BIN";
        EXPECT_EQ(rmfile(&tovi.myFs, reinterpret_cast<euint8*>(victim.data())), 0);
    }
    unmount();

    // The card tool's df against the FAT as this test counts it.
    std::uint32_t free = 0;
    {
        ts::RawVolume raw(image, offset);
        free = raw.freeClusters();
        // On a full volume the new file took one of the last two clusters: sectors at the card's end.
        if (full) {
            EXPECT_GE(raw.rootFileCluster("NEW     TXT"), clusters)
                << "the volume's last cluster is " << clusters + 1;
        }
    }
    ASSERT_EQ(ts::run(std::string(TOVI_CARD_TOOL) + " " + ts::shq(image.string()) + " df", &out), 0) << out;
    EXPECT_NE(out.find("card     " + std::to_string(b.sectors * 512) + " bytes (" +
                       std::to_string(b.sectors) + " sectors)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("total    " + std::to_string(std::uint64_t(clusters) * cb) + " bytes (" +
                       std::to_string(clusters) + " clusters)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("free     " + std::to_string(std::uint64_t(free) * cb) + " bytes (" +
                       std::to_string(free) + " clusters)"),
              std::string::npos)
        << out;

    // mtools and fsck.fat.
    const ts::Volume vol{image, offset};
    EXPECT_TRUE(vol.mtype("::/NEW.TXT") == data);
    EXPECT_EQ(vol.mtype("::/LOG.TXT"), line + line);
    const std::string listing = vol.mdir();
    EXPECT_EQ(listing.find("FILL0001 BIN"), std::string::npos) << listing;
    if (fillers > 1) {
        EXPECT_NE(listing.find("FILL0002 BIN"), std::string::npos) << listing;
    }
    ts::FsckAllowed allowed;
    allowed.staleSecondFat = true; // the library writes the first FAT only
    allowed.spareCluster = true;   // a growing file takes one cluster more than it needs
    allowed.staleFreeCount = true;
    EXPECT_EQ(ts::fsckFindings(vol, allowed), "");
}

constexpr std::uint64_t kGiB = 1ull << 21; // sectors

INSTANTIATE_TEST_SUITE_P(
    Cards, LargeVolume,
    ::testing::Values(Big{"Sdhc32G_1_Empty", 32 * kGiB, 1, 0}, Big{"Sdhc32G_1_Half", 32 * kGiB, 1, 50},
                      Big{"Sdhc32G_1_Full99", 32 * kGiB, 1, 99}, Big{"Sdhc32G_8_Empty", 32 * kGiB, 8, 0},
                      Big{"Sdhc32G_8_Half", 32 * kGiB, 8, 50}, Big{"Sdhc32G_8_Full99", 32 * kGiB, 8, 99},
                      Big{"Sdhc32G_64_Empty", 32 * kGiB, 64, 0}, Big{"Sdhc32G_64_Half", 32 * kGiB, 64, 50},
                      Big{"Sdhc32G_64_Full99", 32 * kGiB, 64, 99},
                      Big{"Sdxc256G_64_Empty", 256 * kGiB, 64, 0},
                      Big{"Sdxc256G_64_Half", 256 * kGiB, 64, 50},
                      Big{"Sdxc256G_64_Full99", 256 * kGiB, 64, 99},
                      Big{"Sdhc32G_64_Full", 32 * kGiB, 64, 100},
                      // The sector count's top bit, and the most sectors a count holds.
                      Big{"Device2p31Sectors_Full", 0x80000000ull, 64, 100},
                      Big{"Device2p32Less1Sectors_Full", 0xFFFFFFFFull, 64, 100},
                      // As cards are sold: one partition from sector 8192 on.
                      Big{"Sdxc256G_64_Full99_Partitioned", 256 * kGiB, 64, 99, 8192},
                      Big{"Device2p32Less1Sectors_Full_Partitioned", 0xFFFFFFFFull, 64, 100, 8192}),
    bigName);

} // namespace
