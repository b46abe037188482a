// What a PC finds on a card that every front end of the library has written: the card tool's
// put, append, rm, mkdir and rmdir, the demo's append and benchmark, over files and long names
// that mtools made, on FAT12, FAT16 and FAT32, bare and behind an MBR. After each front end:
//   - fsck.fat -n exits 0 and reports nothing;
//   - every FAT copy holds the same bytes;
//   - on FAT32, FSInfo's free count is the true count of free clusters;
//   - mdir shows the long names that are left and none that went (no orphaned or stale piece),
//     and every file owns exactly the clusters its size needs (an empty file none).
// The random differential test holds the volumes it writes to the same judges
// (files::volumeFindings: chains and fsck.fat -n, nothing allowed).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "demo_transcript.h"
#include "fat_geometry.h"
#include "files_judge.h"
#include "images.h"

namespace
{

using files::FatImage;

struct CleanLayout {
    const char* name;
    ts::Fat fat;
    std::uint32_t sizeKiB;
    int sectorsPerCluster;
    bool partitioned;
};

void PrintTo(const CleanLayout& l, std::ostream* os)
{
    *os << l.name;
}

class PcClean : public ::testing::TestWithParam<CleanLayout>
{
  protected:
    static ts::ImageParams params()
    {
        ts::ImageParams p;
        p.fat = GetParam().fat;
        p.sizeKiB = GetParam().sizeKiB;
        p.sectorsPerCluster = GetParam().sectorsPerCluster;
        p.partitioned = GetParam().partitioned;
        return p;
    }

    // Runs the card tool on the card; its exit status.
    int tool(demo::Card& card, const std::vector<std::string>& args)
    {
        std::string cmd = ts::shq(TOVI_CARD_TOOL) + " " + ts::shq(card.image().string());
        for (const std::string& a : args)
            cmd += " " + ts::shq(a);
        std::string out;
        const int status = ts::run(cmd + " 2>&1", &out);
        EXPECT_EQ(status, 0) << cmd << "\n" << out;
        return status;
    }

    // Everything a PC would find wrong, after the named front end; empty when the card is clean.
    std::string findings(const ts::Volume& vol, const std::string& after)
    {
        std::string why;
        std::string out;
        const int status = vol.fsck(&out);
        if (status != 0)
            why += "fsck.fat -n exits " + std::to_string(status) + "\n";
        why += ts::fsckVerdict(status, out, ts::FsckAllowed{});

        const std::vector<std::uint8_t> boot = ts::readBytes(vol.image, vol.offset, 512);
        const ts::FatGeometry g = ts::readGeometry(boot);
        const std::vector<std::uint8_t> first =
            ts::readBytes(vol.image, vol.offset + 512ull * g.reserved, 512ull * g.fatSectors);
        for (std::uint32_t copy = 1; copy < g.fats; ++copy)
            if (ts::readBytes(vol.image, vol.offset + 512ull * (g.reserved + copy * g.fatSectors),
                              512ull * g.fatSectors) != first)
                why += "FAT copy " + std::to_string(copy + 1) + " differs from the first\n";

        const FatImage img(vol.image, vol.offset);
        if (img.type() == 32) {
            const std::uint32_t at = boot[48] | boot[49] << 8;
            const std::vector<std::uint8_t> info = ts::readBytes(vol.image, vol.offset + 512ull * at, 512);
            const std::uint32_t count =
                info[488] | info[489] << 8 | info[490] << 16 | std::uint32_t(info[491]) << 24;
            if (count != img.freeClusters())
                why += "FSInfo says " + std::to_string(count) + " free clusters, the FAT " +
                       std::to_string(img.freeClusters()) + "\n";
        }
        why += files::chainFindings(img);

        for (const std::string& dir : {std::string("::/"), std::string("::/DATA")}) {
            const std::string listing = vol.mdirLongNames(dir);
            for (const std::string& name : gone)
                if (listing.find(name) != std::string::npos)
                    why += dir + " still shows the long name " + name + "\n";
            for (const auto& [where, name] : kept)
                if (where == dir && listing.find(name) == std::string::npos)
                    why += dir + " lost the long name " + name + "\n";
        }
        return why.empty() ? "" : "after " + after + ":\n" + why;
    }

    ts::TempDir tmp;
    std::vector<std::string> gone;                         // long names removed
    std::vector<std::pair<std::string, std::string>> kept; // directory, long name
};

TEST_P(PcClean, EveryFrontEndLeavesACardAPcCallsClean)
{
    demo::Card card(params());
    const ts::Volume vol = card.volume();
    const std::uint32_t cs = FatImage(vol.image, vol.offset).clusterBytes();

    // What a PC brings: files with long names, in the root and in a directory the tool makes.
    ASSERT_EQ(tool(card, {"mkdir", "/DATA"}), 0);
    vol.mputLongName("::/Mixed Case Report.txt", files::pattern(3 * cs + 7, 1));
    vol.mputLongName("::/Kept.Notes", files::pattern(100, 2));
    vol.mputLongName("::/DATA/Measurements of the day.csv", files::pattern(2 * cs, 3));
    vol.mputLongName("::/DATA/Calibration.Values", files::pattern(cs + 1, 4));
    EXPECT_EQ(findings(vol, "mtools"), "");

    // The card tool: files of every size that meets a sector's or a cluster's end, empty ones,
    // appends, and the removal of the PC's long-named files.
    const std::vector<std::uint32_t> sizes = {0, 1, 511, 512, cs, cs + 1};
    for (std::uint32_t n : sizes) {
        const std::filesystem::path local = tmp / ("s" + std::to_string(n));
        std::ofstream(local, std::ios::binary) << files::pattern(n, static_cast<int>(n % 97));
        for (const char* dir : {"", "/DATA"})
            tool(card, {"put", local.string(), std::string(dir) + "/S" + std::to_string(n) + ".BIN"});
    }
    tool(card, {"put", (tmp / "s0").string(), "/EMPTY.TXT"}); // empty, then grown
    tool(card, {"append", "/EMPTY.TXT", "a line"});
    tool(card, {"append", "/DATA/LOG.TXT", std::string(cs - 1, 'x')}); // its line feed ends the cluster
    tool(card, {"append", "/DATA/LOG.TXT", "one more"});
    // The long names' short forms, as mtools made them.
    const std::string rootList = vol.mdir("::/"), dataList = vol.mdir("::/DATA");
    const auto shortOf = [](const std::string& listing, const std::string& stem) {
        const std::size_t at = listing.find("\n" + stem);
        EXPECT_NE(at, std::string::npos) << stem << " in\n" << listing;
        const std::string line = listing.substr(at + 1, 12);
        std::string base = line.substr(0, 8), ext = line.substr(9, 3);
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        return ext.empty() ? base : base + "." + ext;
    };
    tool(card, {"rm", "/" + shortOf(rootList, "MIXEDC")});
    tool(card, {"rm", "/DATA/" + shortOf(dataList, "MEASUR")});
    tool(card, {"rm", "/S511.BIN"});
    tool(card, {"rm", "/DATA/S1.BIN"});
    gone = {"Mixed Case Report.txt", "Measurements of the day.csv"};
    kept = {{"::/", "Kept.Notes"}, {"::/DATA", "Calibration.Values"}};
    EXPECT_EQ(findings(vol, "the card tool"), "");
    // Directories made and removed, one of them in the freed entries.
    tool(card, {"mkdir", "/DATA/TMP"});
    tool(card, {"put", (tmp / "s1").string(), "/DATA/TMP/ONE.BIN"});
    tool(card, {"rm", "/DATA/TMP/ONE.BIN"});
    tool(card, {"rmdir", "/DATA/TMP"});
    tool(card, {"mkdir", "/NEWDIR"});
    EXPECT_EQ(findings(vol, "mkdir and rmdir"), "");

    // The demo: appends (the test file created, then grown), the benchmark twice (its file
    // removed and written anew).
    card.session("4\r4\r4\r5\r");
    EXPECT_EQ(findings(vol, "the demo's appends and benchmark"), "");
    card.session("5\r4\r");
    EXPECT_EQ(findings(vol, "the demo's second benchmark"), "");
    EXPECT_NE(vol.mtype("::/logSAM_7.txt").size(), 0u);
    EXPECT_EQ(vol.mtype("::/S0.BIN"), "");
    EXPECT_EQ(vol.mtype("::/DATA/S" + std::to_string(cs + 1) + ".BIN"),
              files::pattern(cs + 1, static_cast<int>((cs + 1) % 97)));
}

const CleanLayout kLayouts[] = {
    {"Fat12", ts::Fat::F12, 2048, 1, false},      {"Fat12Mbr", ts::Fat::F12, 4096, 2, true},
    {"Fat16", ts::Fat::F16, 8 * 1024, 1, false},  {"Fat16Mbr", ts::Fat::F16, 16 * 1024, 4, true},
    {"Fat32", ts::Fat::F32, 34 * 1024, 1, false}, {"Fat32Mbr", ts::Fat::F32, 40 * 1024, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, PcClean, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<CleanLayout>& i) {
                             return std::string(i.param.name);
                         });

} // namespace
