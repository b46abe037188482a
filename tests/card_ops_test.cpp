// The card traffic of a fixed workload, sector by sector and in order, against a stored reference
// (tests/card_ops/<layout>.txt). The library's cache policy, the read before a partial write (and
// its absence past a file's end), the write-back order and the allocation order all show in it,
// so any change to what reaches the card shows here as a difference; a change meant to alter the
// traffic rewrites the reference and says why in its commit message.
//
// To rewrite the references from the library as it is now:
//   TOVI_UPDATE_REFERENCE=1 ctest --preset host -R CardOps
// then look at `git diff tests/card_ops` before committing. A failing run leaves what it saw in
// the build folder (card_ops/<layout>.txt beside the test program) for a diff.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "card_traffic_workload.h"
#include "fsck_verdict.h"

namespace
{

using ts::Layout;

// The text of a card log: one line per run of ascending consecutive sectors of one kind
// ("R 100" or "W 100..103") or of sectors each read and then written ("RW 100..180" for R 100,
// W 100, R 101, W 101, ...), with a comment line where each step of the workload begins.
class OpText
{
  public:
    explicit OpText(const std::vector<hostcard::CardOp>& log) : log_(log) {}

    void step(const std::string& what)
    {
        flush();
        text_ << "# " << what << "\n";
    }

    std::string finish()
    {
        flush();
        return text_.str();
    }

  private:
    void flush()
    {
        std::size_t i = done_;
        while (i < log_.size()) {
            // A partial write of each sector in turn: the sector read, then written back.
            std::size_t p = i;
            while (p + 1 < log_.size() && !log_[p].write && log_[p + 1].write &&
                   log_[p + 1].sector == log_[p].sector && log_[p].sector == log_[i].sector + (p - i) / 2)
                p += 2;
            if (p - i >= 4) {
                text_ << "RW " << log_[i].sector << ".." << log_[p - 1].sector << "\n";
                i = p;
                continue;
            }
            std::size_t j = i + 1;
            while (j < log_.size() && log_[j].write == log_[i].write &&
                   log_[j].sector == log_[j - 1].sector + 1)
                ++j;
            text_ << (log_[i].write ? "W " : "R ") << log_[i].sector;
            if (j - i > 1)
                text_ << ".." << log_[j - 1].sector;
            text_ << "\n";
            i = j;
        }
        done_ = log_.size();
    }

    const std::vector<hostcard::CardOp>& log_;
    std::size_t done_ = 0;
    std::ostringstream text_;
};

class CardOps : public ::testing::TestWithParam<Layout>
{
};

TEST_P(CardOps, SequenceMatchesReference)
{
    const Layout& l = GetParam();
    ts::TempDir tmp;
    ts::Volume vol;
    vol.image = tmp / "card.img";
    vol.offset = ts::makeImage(vol.image, l.params());

    std::string text;
    {
        ts::Mounted m(vol.image);
        ASSERT_TRUE(m.ok());
        OpText ops(m.counters().opLog);
        ts::runTrafficWorkload(m, [&](const std::string& what) { ops.step(what); });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(m.unmount(), 0);
        text = ops.finish();
    }
    // What the library leaves on purpose is allowed; this test watches the traffic.
    EXPECT_EQ(ts::fsckFindings(vol, {.spareCluster = true, .staleFreeCount = true}), "");

    const std::filesystem::path ref =
        std::filesystem::path(TOVI_TESTS_DIR) / "card_ops" / (std::string(l.name) + ".txt");
    const std::string header = "# Card operations of the workload in tests/card_ops_test.cpp on the layout " +
                               std::string(l.name) +
                               ".\n# Rewrite: TOVI_UPDATE_REFERENCE=1 ctest --preset host -R CardOps\n";
    const std::string got = header + text;
    const std::optional<std::string> want = ts::trafficReference(ref, got);
    if (!want)
        return;
    if (got == *want)
        return;

    const std::filesystem::path seen = std::filesystem::path("card_ops") / (std::string(l.name) + ".txt");
    std::filesystem::create_directories(seen.parent_path());
    std::ofstream(seen, std::ios::binary | std::ios::trunc) << got;
    std::istringstream g(got), w(*want);
    std::string gl, wl;
    int line = 1;
    while (std::getline(g, gl) && std::getline(w, wl) && gl == wl)
        ++line;
    ADD_FAILURE() << "card operations differ from " << ref << " from line " << line << " (got \"" << gl
                  << "\", want \"" << wl << "\"); this run's sequence is in "
                  << std::filesystem::absolute(seen) << "; if the change is meant, rewrite with "
                  << "TOVI_UPDATE_REFERENCE=1 and give the reason in the commit message";
}

INSTANTIATE_TEST_SUITE_P(, CardOps, ::testing::ValuesIn(ts::kTrafficLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

} // namespace
