// A handle remembers the cache slot of the sector it last copied part of, so that the next small
// read or write in that sector is one copy. That must be a shortcut only. Each case runs a series
// of calls twice over copies of one image: once as the library runs it, once with every handle's
// held sector dropped before each call, so that every step takes the long way. Every result,
// every byte read, the handle's position, size and chain cursor, the card's reads and writes in
// order after every call, and the images at the end must be the same in both runs.
//
// The series: a seeded mix of reads and writes of many sizes on four handles at once (two may
// be on one file, so that one writes where the other holds), with seeks, listings, removals,
// write-backs, card write errors and remounts between them; and the cases where a hold must no
// longer stand: its slot given to another sector, and the cursor moved on by a whole-sector
// transfer. (Two handles writing one file are not coordinated and may damage the volume; both
// runs must damage it alike.)
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files_judge.h"
#include "layout.h"
#include "mounted.h"

namespace
{

using ts::Layout;

const Layout kLayouts[] = {
    {"Fat12", ts::Fat::F12, 2048, 2, false},
    {"Fat16", ts::Fat::F16, 16 * 1024, 4, false},
    {"Fat16OneSectorClusters", ts::Fat::F16, 8 * 1024, 1, true},
    {"Fat32", ts::Fat::F32, 34 * 1024, 1, false},
};

const char* const kNames[] = {"a.txt", "b.bin", "sub/c.dat", "d.log"};

// What one call gave, as text, and what the card saw during it.
struct Step {
    std::string what, result;
    std::vector<hostcard::CardOp> ops;
    bool held = false; // the handle still held a sector when the call began
};

// Calls on one mounted image, each recorded as a step. With drop set, no handle holds a sector
// when a call begins.
class Calls
{
  public:
    Calls(const std::filesystem::path& image, bool drop) : image_(image), drop_(drop) { mount(); }

    void open(unsigned h, const std::string& name, char mode)
    {
        File& f = begin(h);
        file_fclose(&f);
        const esint8 r = files::fopen(&f, m_->fs(), name, mode);
        names_[h] = r == 0 ? name : "";
        record(std::string("open ") + mode + " " + name, std::to_string(r), f);
    }
    void write(unsigned h, std::uint32_t n, std::uint32_t seed)
    {
        std::string bytes = files::pattern(n, seed);
        File& f = begin(h);
        const euint32 c = file_write(&f, n, reinterpret_cast<euint8*>(bytes.data()));
        record("write " + std::to_string(n), std::to_string(c), f);
    }
    void writeAt(unsigned h, std::uint32_t o, std::uint32_t n, std::uint32_t seed)
    {
        std::string bytes = files::pattern(n, seed);
        File& f = begin(h);
        const euint32 c = file_fwrite(&f, o, n, reinterpret_cast<euint8*>(bytes.data()));
        record("write " + std::to_string(n) + " at " + std::to_string(o), std::to_string(c), f);
    }
    void read(unsigned h, std::uint32_t n) { readImpl(h, n, false, 0); }
    void readAt(unsigned h, std::uint32_t o, std::uint32_t n) { readImpl(h, n, true, o); }
    void seek(unsigned h, std::uint32_t pos)
    {
        File& f = begin(h);
        record("seek " + std::to_string(pos), std::to_string(file_setpos(&f, pos)), f);
    }
    void list()
    {
        DirList d{};
        eint8 root[] = "/";
        std::string listed;
        if (ls_openDir(&d, m_->fs(), root) == 0)
            while (ls_getNext(&d) == 0)
                listed.append(reinterpret_cast<const char*>(d.currentEntry.FileName), 11);
        record("list", listed);
    }
    void remove(const std::string& name) // closes the file's handles first
    {
        for (unsigned i = 0; i < handles_.size(); ++i)
            if (names_[i] == name) {
                file_fclose(&handles_[i]);
                names_[i].clear();
            }
        record("remove " + name, std::to_string(files::remove(m_->fs(), name)));
    }
    void flush() { record("flush", std::to_string(fs_flushFs(m_->fs()))); }
    void refusedWrite(unsigned h, std::uint32_t n, std::uint32_t seed) // and the write-back after it
    {
        std::string bytes = files::pattern(n, seed);
        File& f = begin(h);
        m_->card().faults.rejectWrite = true;
        const euint32 c = file_write(&f, n, reinterpret_cast<euint8*>(bytes.data()));
        const esint8 flushed = fs_flushFs(m_->fs());
        m_->card().faults.rejectWrite = false;
        record("write " + std::to_string(n) + " refused",
               std::to_string(c) + ", flush " + std::to_string(flushed), f);
    }
    void mount()
    {
        if (m_) {
            closeAll();
            m_->unmount();
        }
        m_.reset(); // the card lets go of the image before the next one takes it
        m_ = std::make_unique<ts::Mounted>(image_);
        seen_ = 0;
        ASSERT_TRUE(m_->ok());
        record("mount", "");
    }
    std::vector<Step> finish()
    {
        closeAll();
        m_->unmount();
        m_.reset();
        return steps_;
    }
    const File& handle(unsigned h) const { return handles_[h]; }

  private:
    File& begin(unsigned h)
    {
        File& f = handles_[h];
        held_ = f.Held.Slot != 0 && f.Held.Generation == m_->tovi().myIOman.generation;
        if (drop_)
            for (File& g : handles_)
                g.Held.Slot = 0;
        return f;
    }
    void readImpl(unsigned h, std::uint32_t n, bool atOffset, std::uint32_t o)
    {
        std::string buf(n, '\0');
        euint8* p = reinterpret_cast<euint8*>(buf.data());
        File& f = begin(h);
        const euint32 c = atOffset ? file_fread(&f, o, n, p) : file_read(&f, n, p);
        buf.resize(c);
        record("read " + std::to_string(n) + (atOffset ? " at " + std::to_string(o) : ""),
               std::to_string(c) + ", bytes " + buf, f);
    }
    void closeAll()
    {
        for (File& f : handles_)
            file_fclose(&f);
        handles_ = {};
        names_ = {};
    }
    void record(const std::string& what, const std::string& result, const File& f)
    {
        record(what, result + ", position " + std::to_string(f.FilePtr) + ", size " +
                         std::to_string(f.FileSize) + ", cursor " + std::to_string(f.Cache.LogicCluster) +
                         "/" + std::to_string(f.Cache.DiscCluster));
    }
    void record(const std::string& what, const std::string& result)
    {
        const auto& log = m_->counters().opLog;
        steps_.push_back(
            {what, result, {log.begin() + static_cast<std::ptrdiff_t>(seen_), log.end()}, held_});
        seen_ = log.size();
        held_ = false;
    }

    std::filesystem::path image_;
    bool drop_;
    std::unique_ptr<ts::Mounted> m_;
    std::array<File, 4> handles_{};
    std::array<std::string, 4> names_; // the file each handle has open
    std::vector<Step> steps_;
    std::size_t seen_ = 0;
    bool held_ = false;
};

using Script = std::function<void(Calls&, std::uint32_t clusterBytes)>;

// The seeded mix: mostly the handle of the call before, so that it meets its held sector again.
void mixedSeries(Calls& c, std::uint32_t cs)
{
    std::mt19937 rng(20261221);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    const std::uint32_t sizes[] = {1, 7, 25, 100, 100, 100, 300, 411, 511, 512, 513, 1024, cs - 3, cs + 100};
    unsigned h = 0;
    for (int step = 0; step < 700 && !::testing::Test::HasFatalFailure(); ++step) {
        if (step % 90 == 89) {
            c.mount();
            continue;
        }
        h = pick(0, 3) != 0 ? h : pick(0, 3);
        const std::uint32_t kind = pick(0, 19);
        const std::uint32_t n = sizes[pick(0, std::size(sizes) - 1)];
        const std::uint32_t at = pick(0, 1u << 30);
        const std::uint32_t seed = pick(0, 1u << 30);
        const std::string name = kNames[pick(0, std::size(kNames) - 1)];
        const euint32 size = c.handle(h).FileSize;
        if (kind < 2)
            c.open(h, name, pick(0, 3) == 0 ? 'r' : 'a');
        else if (kind < 9)
            c.write(h, n, seed);
        else if (kind < 11)
            c.writeAt(h, size ? at % (size + 1) : 0, n, seed);
        else if (kind < 14)
            c.read(h, n);
        else if (kind == 14)
            c.readAt(h, size ? at % size : 0, n);
        else if (kind == 15)
            c.seek(h, size ? at % size : 0);
        else if (kind == 16)
            c.list();
        else if (kind == 17)
            c.remove(name);
        else if (kind == 18)
            c.flush();
        else
            c.refusedWrite(h, n, seed);
    }
}

// The held sector's slot goes to other sectors while its handle rests: written back clean, it
// has the lowest standing once another handle has read seven other sectors three times each.
void slotReused(Calls& c, std::uint32_t)
{
    c.open(0, "b.bin", 'a');
    c.write(0, 8 * 512, 1);
    c.open(1, "a.txt", 'a');
    c.write(1, 10, 2);
    c.flush();
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t s = 0; s < 7; ++s)
            c.readAt(0, s * 512 + 3, 5);
    c.write(1, 10, 3);
    c.readAt(1, 0, 20);
    for (std::uint32_t s = 0; s < 7; ++s)
        c.readAt(0, s * 512, 512);
}

// The cursor leaves the held sector's cluster by a whole-sector read, which holds nothing; the
// next small read in the held sector, or in another sector of its cluster, must bring it back as
// a long-way step would.
void cursorMoved(Calls& c, std::uint32_t cs)
{
    c.open(0, "a.txt", 'a');
    c.write(0, 4 * cs, 4);
    c.readAt(0, cs + 5, 10);
    c.readAt(0, 3 * cs, 512);
    c.readAt(0, cs + 20, 10);
    c.readAt(0, 2 * cs + 7, 10);
    c.writeAt(0, cs + 40, 10, 5);
    c.readAt(0, 3 * cs, 512);
    c.writeAt(0, cs + 60, 10, 6);
    c.readAt(0, 3 * cs, 512);
    c.readAt(0, cs + 512 + 5, 10);
}

struct Case {
    const char* name;
    Script script;
    std::size_t minHeld; // calls that began with a sector held, in the short-way run
};

const Case kCases[] = {
    {"Mixed", mixedSeries, 100},
    {"SlotReused", slotReused, 1},
    {"CursorMoved", cursorMoved, 2},
};

struct Param {
    Layout layout;
    Case c;
};

void PrintTo(const Param& p, std::ostream* os)
{
    *os << p.c.name << " on " << p.layout.name;
}

class HeldSector : public ::testing::TestWithParam<Param>
{
  protected:
    ts::TempDir tmp;
};

TEST_P(HeldSector, ShortcutChangesNoResultAndNoCardOperation)
{
    const Param& p = GetParam();
    ts::Volume vol;
    vol.image = tmp / "short.img";
    vol.offset = ts::makeImage(vol.image, p.layout.params());
    vol.mmd("::/SUB");
    std::filesystem::copy_file(vol.image, tmp / "long.img");
    const std::uint32_t cs = 512u * static_cast<std::uint32_t>(p.layout.sectorsPerCluster);

    auto run = [&](const std::filesystem::path& image, bool drop) {
        Calls calls(image, drop);
        p.c.script(calls, cs);
        return calls.finish();
    };
    const std::vector<Step> shortWay = run(tmp / "short.img", false);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<Step> longWay = run(tmp / "long.img", true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(shortWay.size(), longWay.size());
    std::size_t held = 0;
    for (std::size_t i = 0; i < shortWay.size(); ++i) {
        const Step& a = shortWay[i];
        const Step& b = longWay[i];
        ASSERT_EQ(a.what, b.what) << "step " << i;
        ASSERT_EQ(a.result, b.result) << "step " << i << ": " << a.what;
        for (std::size_t k = 0; k < a.ops.size() && k < b.ops.size(); ++k)
            ASSERT_EQ(a.ops[k], b.ops[k])
                << "step " << i << ": " << a.what << ": card operation " << k << " is "
                << (a.ops[k].write ? "W " : "R ") << a.ops[k].sector << ", the long way "
                << (b.ops[k].write ? "W " : "R ") << b.ops[k].sector;
        ASSERT_EQ(a.ops.size(), b.ops.size()) << "step " << i << ": " << a.what << ": card operations";
        held += a.held;
    }
    EXPECT_GE(held, p.c.minHeld) << "the shortcut had too few chances";
    const auto whole = [](const std::filesystem::path& f) {
        return ts::readBytes(f, 0, std::filesystem::file_size(f));
    };
    EXPECT_TRUE(whole(tmp / "short.img") == whole(tmp / "long.img")) << "the images differ";
}

std::vector<Param> params()
{
    std::vector<Param> out;
    for (const Case& c : kCases)
        for (const Layout& l : kLayouts)
            out.push_back({l, c});
    return out;
}

INSTANTIATE_TEST_SUITE_P(, HeldSector, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                             return std::string(i.param.c.name) + "_" + i.param.layout.name;
                         });

} // namespace
