// The library and mtools in both directions, on FAT12, FAT16 and FAT32, bare and partitioned:
// what mtools writes the library lists and reads byte for byte; what the library writes mtools
// reads byte for byte, and fsck.fat finds nothing beyond what the library leaves on purpose.
#include <gtest/gtest.h>

#include <cstring>

#include "files_judge.h"
#include "layout.h"

using files::FatImage;
using files::Mounted;
using ts::Layout;

namespace
{

class FilesMtoolsTest : public ::testing::TestWithParam<Layout>
{
  protected:
    void SetUp() override
    {
        const Layout& l = GetParam();
        vol.image = tmp / "card.img";
        vol.offset = ts::makeImage(vol.image, l.params());
        cs = FatImage(vol.image, vol.offset).clusterBytes();
    }
    // Sizes around the sector and cluster boundaries.
    std::set<std::uint32_t> sizes() const { return {0, 1, 511, 512, 513, cs - 1, cs, cs + 1, 3 * cs + 17}; }
    // Lists a directory through the library: "NAME.EXT" -> size (-1 for a directory).
    std::map<std::string, long long> listed(FileSystem* fs, const std::string& dir)
    {
        std::map<std::string, long long> out;
        DirList dl;
        std::string p = dir;
        EXPECT_EQ(ls_openDir(&dl, fs, p.data()), 0) << dir;
        for (int guard = 0; guard < 10000 && ls_getNext(&dl) == 0; ++guard) {
            std::string n83(reinterpret_cast<char*>(dl.currentEntry.FileName), 11);
            if (dl.currentEntry.Attribute & 0x08)
                continue; // the volume label, which mdir shows in its heading
            out[FatImage::display(n83)] =
                (dl.currentEntry.Attribute & 0x10) ? -1LL : static_cast<long long>(dl.currentEntry.FileSize);
        }
        return out;
    }
    // Reads a file through the library in steps of `chunk` bytes.
    std::string readThrough(FileSystem* fs, const std::string& path, euint32 chunk)
    {
        File f{};
        EXPECT_EQ(files::fopen(&f, fs, path, 'r'), 0) << path;
        std::string s = files::readAll(&f, chunk);
        file_fclose(&f);
        return s;
    }

    ts::TempDir tmp;
    ts::Volume vol;
    std::uint32_t cs = 0;
};

TEST_P(FilesMtoolsTest, TheLibraryReadsWhatMtoolsWrote)
{
    std::map<std::string, std::string> content; // mtools path -> bytes
    auto put = [&](const std::string& p, const std::string& bytes) {
        vol.mputBytes(p, bytes);
        content[p] = bytes;
    };
    vol.mmd("::/SUB");
    vol.mmd("::/SUB/DEEP");
    std::uint32_t seed = 1;
    for (std::uint32_t s : sizes()) {
        put("::/S" + std::to_string(s) + ".BIN", files::pattern(s, seed++));
        put("::/SUB/DEEP/D" + std::to_string(s), files::pattern(s, seed++));
    }
    for (int i = 0; i < 40; ++i) // more entries than one directory cluster holds
        put("::/SUB/MANY" + std::to_string(i) + ".TXT", files::pattern(37 * i, seed++));
    // Holes left by removed files make the next file fragmented.
    for (int i = 0; i < 6; ++i)
        vol.mputBytes("::/HOLE" + std::to_string(i), std::string(cs, 'h'));
    vol.mdel("::/HOLE1");
    vol.mdel("::/HOLE3");
    if (GetParam().fat == ts::Fat::F32) {
        // mtools allocates behind the FSInfo next-free hint on FAT32: send it back to the start.
        const auto boot = ts::readBytes(vol.image, vol.offset, 512);
        const std::uint64_t fsinfo = vol.offset + 512ull * (boot[48] | boot[49] << 8);
        ts::writeBytes(vol.image, fsinfo + 492, {2, 0, 0, 0});
    }
    put("::/FRAG.BIN", files::pattern(3 * cs + 100, seed++));
    {
        FatImage img(vol.image, vol.offset);
        FatImage::Entry e;
        ASSERT_TRUE(img.find("/FRAG.BIN", &e));
        auto ch = img.chain(e.first);
        bool contiguous = true;
        for (std::size_t i = 1; i < ch.size(); ++i)
            contiguous = contiguous && ch[i] == ch[i - 1] + 1;
        ASSERT_FALSE(contiguous) << "the test needs a fragmented file";
    }

    Mounted m(vol.image);
    ASSERT_TRUE(m.ok());
    for (const char* dir : {"::/", "::/SUB", "::/SUB/DEEP"}) {
        std::string libPath = std::string(dir).substr(2);
        EXPECT_EQ(listed(m.fs(), libPath), files::parseMdir(vol.mdir(dir))) << dir;
    }
    for (const auto& [p, bytes] : content) {
        const std::string libPath = p.substr(2);
        for (euint32 chunk : {512u, 100u, 777u})
            EXPECT_TRUE(files::sameBytes(readThrough(m.fs(), libPath, chunk), bytes)) << p << " in " << chunk;
    }
    // Reads at offsets that start and end inside sectors and clusters.
    File f{};
    const std::string& frag = content["::/FRAG.BIN"];
    ASSERT_EQ(files::fopen(&f, m.fs(), "/FRAG.BIN", 'r'), 0);
    std::vector<euint8> buf(frag.size());
    for (euint32 off : {0u, 1u, 511u, 512u, cs - 1, cs, 2 * cs + 300}) {
        const euint32 n = file_fread(&f, off, static_cast<euint32>(frag.size()), buf.data());
        ASSERT_EQ(n, frag.size() - off) << off;
        EXPECT_EQ(std::memcmp(buf.data(), frag.data() + off, n), 0) << off;
    }
    file_fclose(&f);
    ASSERT_EQ(m.unmount(), 0);
}

TEST_P(FilesMtoolsTest, MtoolsReadsWhatTheLibraryWrote)
{
    vol.mmd("::/SUB");
    std::map<std::string, std::string> content; // library path -> bytes
    {
        Mounted m(vol.image);
        ASSERT_TRUE(m.ok());
        FileSystem* fs = m.fs();
        std::uint32_t seed = 100;
        // Each size written in one call, and again in steps of 100 bytes.
        for (std::uint32_t s : sizes()) {
            for (int stepped = 0; stepped < 2; ++stepped) {
                const std::string p = (stepped ? "/T" : "/W") + std::to_string(s) + ".BIN";
                const std::string bytes = files::pattern(s, seed++);
                File f{};
                ASSERT_EQ(files::fopen(&f, fs, p, 'w'), 0) << p;
                for (std::size_t at = 0; at < bytes.size();) {
                    const std::size_t n =
                        stepped ? std::min<std::size_t>(100, bytes.size() - at) : bytes.size();
                    ASSERT_EQ(files::write(&f, bytes.substr(at, n)), n) << p;
                    at += n;
                }
                file_fclose(&f);
                content[p] = bytes;
            }
        }
        // Enough files in the subdirectory that the library grows it.
        for (int i = 0; i < 40; ++i) {
            const std::string p = "SUB/F" + std::to_string(i) + ".TXT";
            File f{};
            ASSERT_EQ(files::fopen(&f, fs, p, i % 2 ? 'a' : 'w'), 0) << p;
            content["/" + p] = files::pattern(11 * i, seed++);
            ASSERT_EQ(files::write(&f, content["/" + p]), content["/" + p].size());
            file_fclose(&f);
        }
        // Three files appended to in turn: their chains interleave.
        for (int round = 0; round < 6; ++round) {
            for (const char* p : {"/X.DAT", "/Y.DAT", "/Z.DAT"}) {
                File f{};
                ASSERT_EQ(files::fopen(&f, fs, p, 'a'), 0) << p;
                const std::string more = files::pattern(cs / 2 + 77, seed++);
                ASSERT_EQ(files::write(&f, more), more.size());
                file_fclose(&f);
                content[p] += more;
            }
        }
        // Overwrites inside files, across a sector and across a cluster boundary.
        for (const auto& [p, off] : {std::pair<std::string, std::uint32_t>{"/X.DAT", 500},
                                     std::pair<std::string, std::uint32_t>{"/Y.DAT", cs - 3}}) {
            File f{};
            ASSERT_EQ(files::fopen(&f, fs, p, 'a'), 0);
            std::string patch = files::pattern(600, seed++);
            ASSERT_EQ(file_fwrite(&f, off, 600, reinterpret_cast<euint8*>(patch.data())), 600u);
            file_fclose(&f);
            content[p].replace(off, 600, patch);
        }
        // Two removals: their clusters are free again.
        for (const char* p : {"/W513.BIN", "/SUB/F7.TXT"}) {
            ASSERT_EQ(files::remove(fs, p), 0);
            content.erase(p);
        }
        ASSERT_EQ(m.unmount(), 0);
    }

    std::map<std::string, std::map<std::string, long long>> expected;
    expected["::/"]["SUB"] = -1;
    for (const auto& [p, bytes] : content) {
        const auto slash = p.rfind('/');
        expected["::" + (slash == 0 ? std::string("/") : p.substr(0, slash))][p.substr(slash + 1)] =
            static_cast<long long>(bytes.size());
        EXPECT_TRUE(files::sameBytes(vol.mtype("::" + p), bytes)) << p;
    }
    for (const auto& [dir, names] : expected)
        EXPECT_EQ(files::parseMdir(vol.mdir(dir)), names) << dir;
    EXPECT_EQ(files::volumeFindings(vol), "");
}

INSTANTIATE_TEST_SUITE_P(, FilesMtoolsTest,
                         ::testing::Values(Layout{"Fat12", ts::Fat::F12, 2048, 2, false},
                                           Layout{"Fat12Partitioned", ts::Fat::F12, 2048, 4, true},
                                           Layout{"Fat16", ts::Fat::F16, 16 * 1024, 4, false},
                                           Layout{"Fat16Partitioned", ts::Fat::F16, 8 * 1024, 1, true},
                                           Layout{"Fat32", ts::Fat::F32, 34 * 1024, 1, false},
                                           Layout{"Fat32Partitioned", ts::Fat::F32, 34 * 1024, 1, true}),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

} // namespace
