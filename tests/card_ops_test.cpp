// The card traffic of a fixed workload, sector by sector and in order, against a stored reference
// (tests/card_ops/<layout>.txt). The library's cache policy, the read before a partial write, the
// write-back order and the allocation order all show in it, so any change to what reaches the
// card shows here as a difference; a change meant to alter the traffic rewrites the reference
// and says why in its commit message.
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

#include "files_judge.h"
#include "fsck_verdict.h"
#include "layout.h"
#include "mounted.h"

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

const Layout kLayouts[] = {
    {"Fat12", ts::Fat::F12, 2048, 1, false},      {"Fat12Partitioned", ts::Fat::F12, 2048, 4, true},
    {"Fat16", ts::Fat::F16, 16 * 1024, 1, false}, {"Fat16Cluster4", ts::Fat::F16, 32 * 1024, 4, false},
    {"Fat32", ts::Fat::F32, 34 * 1024, 1, false}, {"Fat32Partitioned", ts::Fat::F32, 140 * 1024, 4, true},
};

class CardOps : public ::testing::TestWithParam<Layout>
{
};

// Writes `data` in calls of `chunk` bytes; false at the first short write.
bool writeAll(File* f, const std::string& data, std::size_t chunk)
{
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::string part = data.substr(at, chunk);
        if (file_write(f, static_cast<euint32>(part.size()), reinterpret_cast<euint8*>(part.data())) !=
            part.size())
            return false;
    }
    return true;
}

std::string readAt(File* f, euint32 pos, euint32 size)
{
    std::string got(size, '\0');
    if (file_setpos(f, pos) != 0)
        return "setpos failed";
    got.resize(file_read(f, size, reinterpret_cast<euint8*>(got.data())));
    return got;
}

TEST_P(CardOps, SequenceMatchesReference)
{
    const Layout& l = GetParam();
    ts::TempDir tmp;
    ts::Volume vol;
    vol.image = tmp / "card.img";
    vol.offset = ts::makeImage(vol.image, l.params());

    const std::string a = files::pattern(4600, 1), b = files::pattern(1300, 2),
                      more = files::pattern(2500, 3);
    std::string text;
    {
        ts::Mounted m(vol.image);
        ASSERT_TRUE(m.ok());
        OpText ops(m.counters().opLog);
        File f{};

        ops.step("create A.TXT, 4600 bytes in 100-byte writes");
        ASSERT_EQ(files::fopen(&f, m.fs(), "A.TXT", 'w'), 0);
        ASSERT_TRUE(writeAll(&f, a, 100));
        ASSERT_EQ(file_fclose(&f), 0);

        ops.step("create B.TXT, 1300 bytes in 100-byte writes");
        ASSERT_EQ(files::fopen(&f, m.fs(), "B.TXT", 'w'), 0);
        ASSERT_TRUE(writeAll(&f, b, 100));
        ASSERT_EQ(file_fclose(&f), 0);

        ops.step("append 2500 bytes to A.TXT in 100-byte writes");
        ASSERT_EQ(files::fopen(&f, m.fs(), "A.TXT", 'a'), 0);
        ASSERT_TRUE(writeAll(&f, more, 100));
        ASSERT_EQ(file_fclose(&f), 0);

        ops.step("create C.TXT, 200000 bytes in 100-byte writes: its chain crosses FAT sectors");
        const std::string c = files::pattern(200000, 4);
        ASSERT_EQ(files::fopen(&f, m.fs(), "C.TXT", 'w'), 0);
        ASSERT_TRUE(writeAll(&f, c, 100));
        ASSERT_EQ(file_fclose(&f), 0);

        ops.step("read A.TXT at odd offsets");
        const std::string whole = a + more;
        ASSERT_EQ(files::fopen(&f, m.fs(), "A.TXT", 'r'), 0);
        for (euint32 pos : {1u, 511u, 513u, 2047u, 2049u, 4599u, 5001u, 7099u, 333u}) {
            SCOPED_TRACE(pos);
            EXPECT_EQ(readAt(&f, pos, 100), whole.substr(pos, 100));
        }
        ASSERT_EQ(file_fclose(&f), 0);

        ops.step("read B.TXT through in 77-byte reads");
        ASSERT_EQ(files::fopen(&f, m.fs(), "B.TXT", 'r'), 0);
        std::string back;
        for (;;) {
            std::string part(77, '\0');
            const euint32 n = file_read(&f, 77, reinterpret_cast<euint8*>(part.data()));
            if (n == 0)
                break;
            back += part.substr(0, n);
        }
        EXPECT_EQ(back, b);
        ASSERT_EQ(file_fclose(&f), 0);

        ops.step("remove B.TXT");
        std::string name = "B.TXT";
        ASSERT_EQ(rmfile(m.fs(), reinterpret_cast<euint8*>(name.data())), 0);

        ops.step("unmount");
        ASSERT_EQ(m.unmount(), 0);
        text = ops.finish();
    }
    // What the library leaves on purpose is allowed; this test watches the traffic.
    EXPECT_EQ(ts::fsckFindings(vol, {true, true, true}), "");

    const std::filesystem::path ref =
        std::filesystem::path(TOVI_TESTS_DIR) / "card_ops" / (std::string(l.name) + ".txt");
    const std::string header = "# Card operations of the workload in tests/card_ops_test.cpp on the layout " +
                               std::string(l.name) +
                               ".\n# Rewrite: TOVI_UPDATE_REFERENCE=1 ctest --preset host -R CardOps\n";
    const char* update = std::getenv("TOVI_UPDATE_REFERENCE");
    if (update && std::string(update) == "1") {
        std::filesystem::create_directories(ref.parent_path());
        std::ofstream(ref, std::ios::binary | std::ios::trunc) << header << text;
        std::printf("rewrote %s\n", ref.c_str());
        return;
    }

    std::ifstream in(ref, std::ios::binary);
    ASSERT_TRUE(in) << "no reference " << ref << "; make one with TOVI_UPDATE_REFERENCE=1";
    std::stringstream want;
    want << in.rdbuf();
    const std::string got = header + text;
    if (got == want.str())
        return;

    const std::filesystem::path seen = std::filesystem::path("card_ops") / (std::string(l.name) + ".txt");
    std::filesystem::create_directories(seen.parent_path());
    std::ofstream(seen, std::ios::binary | std::ios::trunc) << got;
    std::istringstream g(got), w(want.str());
    std::string gl, wl;
    int line = 1;
    while (std::getline(g, gl) && std::getline(w, wl) && gl == wl)
        ++line;
    ADD_FAILURE() << "card operations differ from " << ref << " from line " << line << " (got \"" << gl
                  << "\", want \"" << wl << "\"); this run's sequence is in "
                  << std::filesystem::absolute(seen) << "; if the change is meant, rewrite with "
                  << "TOVI_UPDATE_REFERENCE=1 and give the reason in the commit message";
}

INSTANTIATE_TEST_SUITE_P(, CardOps, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

} // namespace
