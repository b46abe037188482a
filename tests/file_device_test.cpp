// The block device on a host file (tovi::file): the library mounts images made by mkfs.fat
// through it, whole or through a window at a partition, and what it writes reads back with
// mtools. Its own refusals: files it cannot open, windows past the end, sectors outside the
// window, writes to an image opened for reading.
//
// This program links the file device in place of the SD card stack, so it stands apart from
// the tests on the card model.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "fsck_verdict.h"
#include "images.h"
#include "interfaces/file_if.h"
#include "tovi.h"

namespace
{

const std::string kLine = "a line through the file device\n";

esint8 fopenPath(File* f, FileSystem* fs, const char* path, char mode)
{
    std::string p = path;
    return file_fopen(f, fs, p.data(), static_cast<eint8>(mode));
}

class FileDevice : public ::testing::Test
{
  protected:
    void TearDown() override { EXPECT_EQ(if_fileClose(), 0); }

    ts::TempDir dir;
    ToviFileSystem tovi{};
};

// How the card is cut out of the image: the whole image (the library reads the partition
// table), or a window at the partition's first byte (the library sees a bare volume).
struct Window {
    const char* name;
    bool atPartition;
};

void PrintTo(const Window& w, std::ostream* os)
{
    *os << w.name;
}

class FileDeviceWindow : public FileDevice, public ::testing::WithParamInterface<Window>
{
};

TEST_P(FileDeviceWindow, MountsReadsAndWritesWhatMtoolsReads)
{
    const auto image = dir / "card.img";
    ts::ImageParams params;
    params.partitioned = true;
    const std::uint64_t volumeOffset = ts::makeImage(image, params);
    const ts::Volume vol{image, volumeOffset};
    vol.mputBytes("::/OLD.TXT", "written by mtools\n");

    const std::uint64_t offset = GetParam().atPartition ? volumeOffset : 0;
    ASSERT_EQ(if_fileOpen(image.c_str(), offset, 0, 1), 0) << std::strerror(errno);
    ASSERT_EQ(tovi_init(&tovi, nullptr), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(tovi.myCard.sectorCount), (params.sizeKiB * 1024ull - offset) / 512);

    File f{};
    euint8 buf[64] = {};
    ASSERT_EQ(fopenPath(&f, &tovi.myFs, "/OLD.TXT", 'r'), 0);
    const euint32 n = file_read(&f, sizeof buf, buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "written by mtools\n");
    EXPECT_EQ(file_fclose(&f), 0);

    ASSERT_EQ(fopenPath(&f, &tovi.myFs, "/NEW.TXT", 'w'), 0);
    std::string line = kLine;
    EXPECT_EQ(file_write(&f, static_cast<euint32>(line.size()), reinterpret_cast<euint8*>(line.data())),
              line.size());
    EXPECT_EQ(file_fclose(&f), 0);
    EXPECT_EQ(fs_umount(&tovi.myFs), 0);
    ASSERT_EQ(if_fileClose(), 0);

    EXPECT_EQ(vol.mtype("::/NEW.TXT"), kLine);
    EXPECT_EQ(ts::fsckFindings(vol, {}), "");
}

INSTANTIATE_TEST_SUITE_P(, FileDeviceWindow,
                         ::testing::Values(Window{"WholeImage", false}, Window{"AtPartition", true}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A window cut by offset and size: its sector 0 is the byte at the offset, its end the last
// whole sector inside it, and nothing outside it is read or written.
TEST_F(FileDevice, WindowBoundsAreSectorsOfTheWindowOnly)
{
    const auto image = dir / "raw.img";
    std::vector<std::uint8_t> bytes(8 * 512);
    for (std::size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<std::uint8_t>(i / 512 + 1); // sector k of the file holds k + 1
    std::ofstream(image).close();
    ts::writeBytes(image, 0, bytes);

    // From byte 1024 (file sector 2), 2.5 sectors: two whole sectors.
    ASSERT_EQ(if_fileOpen(image.c_str(), 1024, 1280, 1), 0);
    hwInterface card{};
    ASSERT_EQ(if_initInterface(&card, nullptr), 0);
    EXPECT_EQ(card.sectorCount, 2);

    euint8 sector[512];
    ASSERT_EQ(if_readBuf(&card, 0, sector), 0);
    EXPECT_EQ(sector[0], 3);
    ASSERT_EQ(if_readBuf(&card, 1, sector), 0);
    EXPECT_EQ(sector[511], 4);

    std::memset(sector, 0xAB, sizeof sector);
    EXPECT_EQ(if_readBuf(&card, 2, sector), -1);
    EXPECT_EQ(if_readBuf(&card, 0xFFFFFFFFu, sector), -1);
    EXPECT_EQ(sector[0], 0xAB) << "a refused read leaves the buffer as it was";
    EXPECT_EQ(if_writeBuf(&card, 2, sector), -1);

    ASSERT_EQ(if_writeBuf(&card, 1, sector), 0);
    ASSERT_EQ(if_fileClose(), 0);
    std::vector<std::uint8_t> expected = bytes;
    std::memset(expected.data() + 3 * 512, 0xAB, 512);
    EXPECT_EQ(ts::readBytes(image, 0, expected.size()), expected);
}

// Opened for reading only, the image refuses every write; a write-back at unmount says so and
// the image keeps its bytes.
TEST_F(FileDevice, ReadOnlyImageRefusesWritesAndStaysUnchanged)
{
    const auto image = dir / "card.img";
    ts::ImageParams params;
    params.fat = ts::Fat::F12;
    params.sizeKiB = 1024;
    ts::makeImage(image, params);
    const auto before = ts::readBytes(image, 0, params.sizeKiB * 1024);

    ASSERT_EQ(if_fileOpen(image.c_str(), 0, 0, 0), 0);
    hwInterface card{};
    ASSERT_EQ(if_initInterface(&card, nullptr), 0);
    euint8 sector[512] = {};
    errno = 0;
    EXPECT_EQ(if_writeBuf(&card, 0, sector), -1);
    EXPECT_EQ(errno, EROFS);

    ASSERT_EQ(tovi_init(&tovi, nullptr), 0);
    File f{};
    ASSERT_EQ(fopenPath(&f, &tovi.myFs, "/NEW.TXT", 'w'), 0);
    std::string line = kLine;
    file_write(&f, static_cast<euint32>(line.size()), reinterpret_cast<euint8*>(line.data()));
    const esint8 closed = file_fclose(&f);
    const esint8 unmounted = fs_umount(&tovi.myFs);
    EXPECT_TRUE(closed != 0 || unmounted != 0) << "a write-back that reached nothing reported success";
    ASSERT_EQ(if_fileClose(), 0);
    EXPECT_EQ(ts::readBytes(image, 0, before.size()), before);
}

struct OpenCase {
    const char* name;
    const char* file; // name in the test folder, or nullptr for a missing file
    std::uint64_t offset;
    std::uint64_t size;
    esint8 result;
    int err;
    euint8 writable = 1;
};

void PrintTo(const OpenCase& c, std::ostream* os)
{
    *os << c.name;
}

class FileDeviceOpen : public FileDevice, public ::testing::WithParamInterface<OpenCase>
{
};

// An open that fails says why, and leaves no card behind: the bring-up then fails.
TEST_P(FileDeviceOpen, RefusalSaysWhyAndLeavesNoCard)
{
    const OpenCase& c = GetParam();
    std::ofstream(dir / "four.img").close();
    ts::writeBytes(dir / "four.img", 0, std::vector<std::uint8_t>(4 * 512));
    const std::string path = (dir / (c.file ? c.file : "missing.img")).string();

    ASSERT_EQ(if_fileOpen((dir / "four.img").c_str(), 0, 0, 1), 0); // an earlier image goes
    errno = 0;
    EXPECT_EQ(if_fileOpen(path.c_str(), c.offset, c.size, c.writable), c.result);
    EXPECT_EQ(errno, c.err);
    hwInterface card{};
    EXPECT_EQ(if_initInterface(&card, nullptr), -1);
    EXPECT_EQ(tovi_init(&tovi, nullptr), -1);
}

INSTANTIATE_TEST_SUITE_P(, FileDeviceOpen,
                         ::testing::Values(OpenCase{"MissingFile", nullptr, 0, 0, -1, ENOENT},
                                           OpenCase{"Folder", ".", 0, 0, -1, EISDIR},
                                           OpenCase{"FolderForReading", ".", 0, 0, -1, EISDIR, 0},
                                           OpenCase{"OffsetPastEnd", "four.img", 4 * 512 + 1, 0, -2, EINVAL},
                                           OpenCase{"SizePastEnd", "four.img", 512, 3 * 512 + 1, -2, EINVAL}),
                         [](const auto& tc) { return std::string(tc.param.name); });

} // namespace
