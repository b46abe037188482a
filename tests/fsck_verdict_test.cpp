// The verdict on fsck.fat's findings that the volume tests rest on: on volumes made by mkfs.fat
// and damaged by hand in the ways the library leaves a card on purpose, and in one way it must
// not, each group of tests accepts exactly the findings it allows and nothing else.
#include <gtest/gtest.h>

#include "fat_volume.h"
#include "files_judge.h"
#include "fsck_verdict.h"

namespace
{

enum class Damage { None, StaleSecondFat, SpareCluster, StaleFreeCount, LostCluster };

struct Row {
    const char* what;
    ts::Fat fat;
    Damage damage;
    bool fatLayerAccepts;  // the verdict of the FAT-layer and directory tests
    bool fileLayerAccepts; // the verdict of the file tests
};

// Leaves the damage on a volume holding one small file written by mtools.
void inflict(const ts::Volume& vol, Damage d)
{
    const fatv::RawVolume raw(vol.image, vol.offset);
    const std::uint32_t spare = raw.g.maxCluster(); // free on a nearly empty volume
    switch (d) {
    case Damage::None:
        break;
    case Damage::StaleSecondFat: {
        const std::uint32_t second = raw.g.reserved + raw.g.fatSectors;
        auto fat = raw.sectors(second, raw.g.fatSectors);
        raw.encode(fat, spare, raw.eoc());
        raw.putSector(second, fat);
        break;
    }
    case Damage::SpareCluster: {
        const auto e = raw.find(0, "H       TXT");
        ASSERT_TRUE(e.has_value());
        raw.setChain({e->cluster(), spare});
        break;
    }
    case Damage::StaleFreeCount: {
        const auto boot = raw.sector(0);
        const std::uint32_t fsinfo = boot[48] | boot[49] << 8;
        auto s = raw.sector(fsinfo);
        s[488] ^= 0x10;
        raw.putSector(fsinfo, s);
        break;
    }
    case Damage::LostCluster:
        raw.setEntry(spare, raw.eoc());
        break;
    }
}

class FsckVerdict : public ts::MountedCardTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(FsckVerdict, GroupAcceptsOnlyTheFindingsItAllows)
{
    const Row& r = GetParam();
    make(fatv::params(r.fat, r.fat == ts::Fat::F32 ? 34 * 1024 : 4096));
    vol.mputBytes("::/H.TXT", "hello");
    ASSERT_EQ(vol.fsck(), 0) << "mkfs.fat and mtools left findings of their own";
    inflict(vol, r.damage);

    EXPECT_EQ(fatv::unexpectedFindings(vol).empty(), r.fatLayerAccepts);
    EXPECT_EQ(files::fsckFindings(vol).empty(), r.fileLayerAccepts);
    // Allowing nothing, every damage shows.
    EXPECT_EQ(ts::fsckFindings(vol, {}).empty(), r.damage == Damage::None);
}

INSTANTIATE_TEST_SUITE_P(
    , FsckVerdict,
    ::testing::Values(Row{"Clean", ts::Fat::F16, Damage::None, true, true},
                      Row{"StaleSecondFat", ts::Fat::F16, Damage::StaleSecondFat, false, false},
                      Row{"SpareCluster", ts::Fat::F16, Damage::SpareCluster, false, false},
                      Row{"StaleFreeCount", ts::Fat::F32, Damage::StaleFreeCount, false, false},
                      Row{"LostCluster", ts::Fat::F16, Damage::LostCluster, false, false}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.what); });

// A finding cut short, or an exit status that says fsck.fat itself failed, is never excused.
TEST(FsckVerdictText, IncompleteFindingsAndFailedRunsAreFaults)
{
    ts::FsckAllowed all;
    all.staleSecondFat = all.spareCluster = all.staleFreeCount = all.fewFat32Clusters = true;
    const std::string banner = "fsck.fat 4.2 (2021-01-31)\n";
    const std::string summary = "/tmp/v img: 1 files, 1/8095 clusters\n";
    EXPECT_EQ(ts::fsckVerdict(
                  1, banner + "FATs differ but appear to be intact.\n  Using first FAT.\n" + summary, all),
              "");
    EXPECT_NE(ts::fsckVerdict(1, banner + "FATs differ but appear to be intact.\n", all), "");
    EXPECT_NE(ts::fsckVerdict(
                  1, banner + "/H.TXT\n  File size is 5 bytes, cluster chain length is > 512 bytes.\n", all),
              "");
    EXPECT_NE(ts::fsckVerdict(4, banner + summary, all), "");
    const std::string few = "Warning: Filesystem is FAT32 according to fat_length and fat32_length fields,\n"
                            "  but has only 40298 clusters, less than the required minimum of 65525.\n";
    const std::string risk = "  This may lead to problems on some systems.\n";
    EXPECT_EQ(ts::fsckVerdict(0, few + risk + banner + summary, all), "");
    EXPECT_NE(ts::fsckVerdict(0, few + banner + summary, all), "");
    EXPECT_NE(ts::fsckVerdict(0, few + risk + banner + summary, {}), "");
}

} // namespace
