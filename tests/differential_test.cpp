// Randomised differential test of the file layer: a seeded sequence of creations, appends of
// many sizes, overwrites inside files, reads at offsets, removals and listings runs through the
// library and through an in-memory model of the files it should hold. Every read and listing is
// compared with the model as it happens; after every unmount mtools must read the same names,
// sizes and bytes, and fsck.fat and our own reading of the FAT must find no damage beyond what
// the library leaves on purpose.
//
// Seeds 1, 2 and 3 run with the suite. Other seeds and lengths run on demand:
//   TOVI_DIFF_SEED=1234 TOVI_DIFF_STEPS=2000 ./differential_test
// runs every layout with seeds 1234, 1235 and 1236 and that many operations each (a session of
// at most 40 operations lies between two mounts), with a progress line on standard error now and
// then; TOVI_DIFF_SEED alone keeps the default length. The tests keep their names whatever the
// seed (Fat12_1 is the first seed on FAT12): ctest lists them once and runs each by name later.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>

#include "files_judge.h"
#include "layout.h"

using files::FatImage;
using files::Mounted;
using ts::Layout;

namespace
{

const Layout kLayouts[] = {
    {"Fat12", ts::Fat::F12, 2048, 2, false},      {"Fat12Partitioned", ts::Fat::F12, 2048, 1, true},
    {"Fat16", ts::Fat::F16, 16 * 1024, 4, false}, {"Fat16Partitioned", ts::Fat::F16, 8 * 1024, 1, true},
    {"Fat32", ts::Fat::F32, 34 * 1024, 1, false}, {"Fat32Partitioned", ts::Fat::F32, 34 * 1024, 1, true},
};
const std::uint32_t kFixedSeeds[] = {1, 2, 3};
const int kDefaultSteps = 160;
const int kSessionSteps = 40;

std::uint32_t envNumber(const char* name, std::uint32_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0)) : fallback;
}

struct Case {
    Layout layout;
    unsigned slot; // which of the run's seeds: 0, 1 or 2

    std::uint32_t seed() const
    {
        if (std::getenv("TOVI_DIFF_SEED"))
            return envNumber("TOVI_DIFF_SEED", 0) + slot;
        return kFixedSeeds[slot];
    }
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.layout.name << " seed " << c.seed();
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (const Layout& l : kLayouts)
        for (unsigned slot = 0; slot < std::size(kFixedSeeds); ++slot)
            out.push_back({l, slot});
    return out;
}

class Differential : public ::testing::TestWithParam<Case>
{
  protected:
    void SetUp() override
    {
        const Layout& l = GetParam().layout;
        vol.image = tmp / "card.img";
        vol.offset = ts::makeImage(vol.image, l.params());
        vol.mmd("::/SUB");
        cs = FatImage(vol.image, vol.offset).clusterBytes();
        rng.seed(GetParam().seed());
    }

    std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) // inclusive
    {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    }
    // A transfer size: the boundaries often, anything up to a few clusters otherwise.
    std::uint32_t size()
    {
        const std::uint32_t edges[] = {0, 1, 2, 100, 511, 512, 513, cs - 1, cs, cs + 1, 2 * cs + 3, 1024};
        if (pick(0, 2) != 0)
            return edges[pick(0, std::size(edges) - 1)];
        return pick(1, 3 * cs);
    }
    // One of a few names, so that files are met again: library path and model key.
    std::pair<std::string, std::string> name()
    {
        static const char* const names[] = {"f0.txt",   "F1.TXT",      "f2",
                                            "data.bin", "/f4.log",     "sub/g0",
                                            "SUB/G1",   "/sub/g2.dat", "/SUB/LongerName.Binary"};
        std::string lib = names[pick(0, std::size(names) - 1)];
        std::string key = lib[0] == '/' ? lib.substr(1) : lib;
        for (char& c : key)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (key == "SUB/LONGERNAME.BINARY")
            key = "SUB/LONGERNA.BIN"; // the 8.3 form keeps 8 and 3 characters
        return {lib, key};
    }
    void log(const std::string& what)
    {
        trail.push_back(what);
        if (trail.size() > 25)
            trail.pop_front();
    }
    std::string history() const
    {
        std::string s = "seed " + std::to_string(GetParam().seed()) + ", last operations:\n";
        for (const auto& t : trail)
            s += "  " + t + "\n";
        return s;
    }

    void create(FileSystem* fs)
    {
        auto [lib, key] = name();
        File f{};
        const esint8 r = files::fopen(&f, fs, lib, 'w');
        log("create " + lib + " -> " + std::to_string(r));
        if (model.count(key)) {
            ASSERT_EQ(r, -2) << history();
            return;
        }
        ASSERT_EQ(r, 0) << history();
        model[key] = "";
        file_fclose(&f);
    }
    void append(FileSystem* fs)
    {
        auto [lib, key] = name();
        File f{};
        ASSERT_EQ(files::fopen(&f, fs, lib, 'a'), 0) << lib << "\n" << history();
        std::string& m = model[key];
        ASSERT_EQ(f.FilePtr, m.size()) << history();
        const int writes = static_cast<int>(pick(1, 4));
        for (int i = 0; i < writes; ++i) {
            std::string bytes = files::pattern(size(), pick(0, 1u << 30));
            log("append " + std::to_string(bytes.size()) + " to " + lib + " at " + std::to_string(m.size()));
            ASSERT_EQ(files::write(&f, bytes), bytes.size()) << history();
            m += bytes;
            ASSERT_EQ(f.FileSize, m.size()) << history();
        }
        file_fclose(&f);
    }
    void overwrite(FileSystem* fs)
    {
        auto [lib, key] = name();
        if (!model.count(key))
            return;
        std::string& m = model[key];
        File f{};
        ASSERT_EQ(files::fopen(&f, fs, lib, 'a'), 0) << history();
        const std::uint32_t off = pick(0, static_cast<std::uint32_t>(m.size()));
        std::string bytes = files::pattern(size(), pick(0, 1u << 30));
        log("overwrite " + std::to_string(bytes.size()) + " in " + lib + " at " + std::to_string(off) +
            " of " + std::to_string(m.size()));
        ASSERT_EQ(
            file_fwrite(&f, off, static_cast<euint32>(bytes.size()), reinterpret_cast<euint8*>(bytes.data())),
            bytes.size())
            << history();
        if (off + bytes.size() > m.size())
            m.resize(off + bytes.size());
        m.replace(off, bytes.size(), bytes);
        ASSERT_EQ(f.FileSize, m.size()) << history();
        // Past the end is refused and changes nothing.
        EXPECT_EQ(
            file_fwrite(&f, static_cast<euint32>(m.size()) + 1, 5, reinterpret_cast<euint8*>(bytes.data())),
            0u);
        ASSERT_EQ(f.FileSize, m.size());
        file_fclose(&f);
    }
    void read(FileSystem* fs)
    {
        auto [lib, key] = name();
        File f{};
        const esint8 r = files::fopen(&f, fs, lib, 'r');
        log("read " + lib + " -> " + std::to_string(r));
        if (!model.count(key)) {
            ASSERT_EQ(r, -1) << history();
            return;
        }
        ASSERT_EQ(r, 0) << history();
        const std::string& m = model[key];
        ASSERT_EQ(f.FileSize, m.size()) << history();
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t off = pick(0, static_cast<std::uint32_t>(m.size()) + 10);
            const std::uint32_t n = size();
            std::vector<euint8> buf(n + 1);
            const euint32 got = file_fread(&f, off, n, buf.data());
            const std::size_t want = off >= m.size() ? 0 : std::min<std::size_t>(n, m.size() - off);
            ASSERT_EQ(got, want) << "read " << n << " at " << off << "\n" << history();
            ASSERT_EQ(std::memcmp(buf.data(), m.data() + std::min<std::size_t>(off, m.size()), want), 0)
                << "read " << n << " at " << off << "\n"
                << history();
        }
        ASSERT_TRUE(files::sameBytes(files::readAll(&f, pick(1, 2 * cs)), m)) << history();
        file_fclose(&f);
    }
    void remove(FileSystem* fs)
    {
        auto [lib, key] = name();
        const esint16 r = files::remove(fs, lib);
        log("remove " + lib + " -> " + std::to_string(r));
        ASSERT_EQ(r, model.erase(key) ? 0 : -1) << history();
    }
    // What the model says a directory holds: "NAME.EXT" -> size (-1 for a directory).
    std::map<std::string, long long> expected(const std::string& dir) const
    {
        std::map<std::string, long long> out;
        if (dir.empty())
            out["SUB"] = -1;
        for (const auto& [key, bytes] : model) {
            const auto slash = key.rfind('/');
            const std::string d = slash == std::string::npos ? "" : key.substr(0, slash);
            if (d == dir)
                out[key.substr(slash + 1)] = static_cast<long long>(bytes.size());
        }
        return out;
    }
    void list(FileSystem* fs)
    {
        log("list");
        for (const std::string dir : {"", "SUB"}) {
            DirList dl;
            std::string p = "/" + dir;
            ASSERT_EQ(ls_openDir(&dl, fs, p.data()), 0);
            std::map<std::string, long long> got;
            for (int guard = 0; guard < 5000 && ls_getNext(&dl) == 0; ++guard) {
                if (dl.currentEntry.Attribute & 0x08)
                    continue;
                std::string n83(reinterpret_cast<char*>(dl.currentEntry.FileName), 11);
                got[FatImage::display(n83)] = (dl.currentEntry.Attribute & 0x10)
                                                  ? -1LL
                                                  : static_cast<long long>(dl.currentEntry.FileSize);
            }
            ASSERT_EQ(got, expected(dir)) << "/" << dir << "\n" << history();
        }
    }

    // After an unmount: the tools must see what the model holds.
    void judge()
    {
        for (const std::string dir : {"", "SUB"})
            ASSERT_EQ(files::parseMdir(vol.mdir("::/" + dir)), expected(dir)) << "mdir ::/" << dir << "\n"
                                                                              << history();
        for (const auto& [key, bytes] : model)
            ASSERT_TRUE(files::sameBytes(vol.mtype("::/" + key), bytes)) << key << "\n" << history();
        ASSERT_EQ(files::volumeFindings(vol), "") << history();
    }

    ts::TempDir tmp;
    ts::Volume vol;
    std::uint32_t cs = 0;
    std::mt19937 rng;
    std::map<std::string, std::string> model; // "NAME.EXT" or "SUB/NAME.EXT" -> content
    std::deque<std::string> trail;
};

TEST_P(Differential, AgreesWithTheModelAndTheTools)
{
    const int steps = static_cast<int>(envNumber("TOVI_DIFF_STEPS", kDefaultSteps));
    for (int done = 0; done < steps;) {
        {
            Mounted m(vol.image);
            ASSERT_TRUE(m.ok());
            log("mount");
            for (int i = 0; i < kSessionSteps && done < steps; ++i, ++done) {
                switch (pick(0, 9)) {
                case 0:
                    create(m.fs());
                    break;
                case 1:
                case 2:
                case 3:
                    append(m.fs());
                    break;
                case 4:
                    overwrite(m.fs());
                    break;
                case 5:
                case 6:
                    read(m.fs());
                    break;
                case 7:
                    remove(m.fs());
                    break;
                default:
                    list(m.fs());
                    break;
                }
                if (HasFatalFailure())
                    return;
            }
            ASSERT_EQ(m.unmount(), 0);
            log("unmount");
        }
        judge();
        if (HasFatalFailure())
            return;
        if (steps > kDefaultSteps && (done % 400 == 0 || done == steps))
            std::fprintf(stderr, "%s seed %u: %d of %d operations\n", GetParam().layout.name,
                         static_cast<unsigned>(GetParam().seed()), done, steps);
    }
}

INSTANTIATE_TEST_SUITE_P(, Differential, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.layout.name) + "_" + std::to_string(i.param.slot + 1);
                         });

} // namespace
