// Power cut at every card write of a realistic series of demo commands, on FAT12, FAT16 and
// FAT32 volumes made by mkfs.fat.
//
// The series: 30 times mount, append one log line to logSAM_7.txt, unmount; then the write phase
// of the benchmark on bm2.txt (the old copy removed, 100-byte writes across clusters and a FAT
// sector boundary, close, flush, read back, unmount); then the removal of an older file. For each
// write index k the card keeps its first k writes and loses the rest (the card model's power-loss
// fault), power comes back, and the next commands run: an append to the log and a new file.
// Judged then by the test's own reading of the FAT, fsck.fat -n and mtools:
//   - right after the cut, no directory entry names a cluster the FAT calls free, and no chain
//     runs into one;
//   - after the next commands, no two files share a cluster;
//   - every file committed by an earlier successful unmount holds its bytes, and so do the
//     files the next commands wrote;
//   - the log never shows a torn last line (the cut line's size on the card, not its bytes).
// Clusters in use that no file owns, a second FAT left behind by a cut between the copies of a
// FAT sector, and a stale FSInfo count lose no byte; they are counted and printed (TOVI_POWERCUT_VERBOSE=1
// prints every cut point's findings).
//
// The series runs with the log in the root and in a subdirectory. Further series, one command
// each, cut at every write (PowerCutSeries): an append that wraps round to the volume's first
// clusters, 84 lines into a log whose chain ends on a FAT sector's last entry.
//
// A cut at write k replays only the command that contains write k, from an image rebuilt out of
// what the commands before it wrote, so each cut point costs one command plus the judges. Under
// the sanitizers every fifth cut point is tried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "files_judge.h"
#include "layout.h"

namespace
{

using Bytes = std::vector<std::uint8_t>;
using files::FatImage;

const std::string kLine = "Keltor hat's angehaengt\r\n";
const int kAppends = 30;
const std::uint32_t kBlock = 100;
const std::uint32_t kBenchClusters = 16; // bm2.txt's size in clusters, rounded
const std::string kNewBytes = files::pattern(700, 77);

#if defined(__SANITIZE_ADDRESS__)
const std::uint32_t kCutStride = 5;
#else
const std::uint32_t kCutStride = 1;
#endif

bool verbose()
{
    const char* v = std::getenv("TOVI_POWERCUT_VERBOSE");
    return v && *v && *v != '0';
}

// One line of a run's findings: its head, then how often each kind of damage turned up. Printed,
// and returned for the caller to record.
std::string printFindings(const std::string& head, const std::map<std::string, unsigned>& counts)
{
    std::ostringstream summary;
    summary << head;
    for (const auto& [kind, n] : counts)
        summary << "; " << kind << ": " << n;
    std::cout << summary.str() << "\n";
    return summary.str();
}

// One demo command: mounted before, unmounted after.
struct Command {
    std::string name;
    std::function<void(FileSystem*)> work;
};

// What one command did on its card.
struct Outcome {
    bool mounted = false;
    esint8 unmount = -1;
    std::vector<std::uint32_t> writes; // sectors written (also those lost to the cut)
};

// Runs a command on a fresh board over the image; with `keep`, the card loses every write after
// the first `keep`.
Outcome runCommand(const std::filesystem::path& image, const Command& c, std::optional<std::uint64_t> keep)
{
    ts::Mounted m(image);
    Outcome o;
    if (keep)
        m.card().faults.powerLossAfterWrites = *keep;
    o.mounted = m.ok();
    if (o.mounted) {
        c.work(m.fs());
        o.unmount = m.unmount();
    }
    o.writes = m.counters().writeLog;
    return o;
}

void appendLineTo(FileSystem* fs, const std::string& path)
{
    File f{};
    if (files::fopen(&f, fs, path, 'a') != 0)
        return;
    files::write(&f, kLine);
    file_fclose(&f);
}

std::string benchBytes(std::uint32_t clusterBytes)
{
    const std::uint32_t writes = (kBenchClusters * clusterBytes + kBlock - 1) / kBlock;
    return files::pattern(writes * kBlock, 55);
}

// The benchmark's write phase as the demo runs it, with a bounded number of writes.
void benchmark(FileSystem* fs, const std::string& bytes)
{
    files::remove(fs, "bm2.txt");
    File f{};
    if (files::fopen(&f, fs, "bm2.txt", 'w') != 0)
        return;
    for (std::size_t at = 0; at < bytes.size(); at += kBlock)
        if (files::write(&f, bytes.substr(at, kBlock)) != kBlock)
            break;
    file_fclose(&f);
    fs_flushFs(fs);
    if (files::fopen(&f, fs, "bm2.txt", 'r') == 0) {
        files::readAll(&f, kBlock);
        file_fclose(&f);
    }
}

void newFile(FileSystem* fs)
{
    File f{};
    if (files::fopen(&f, fs, "new.txt", 'w') != 0)
        return;
    files::write(&f, kNewBytes);
    file_fclose(&f);
}

// Findings of one cut point, by kind.
using Kinds = std::set<std::string>;

// Kinds that lose or endanger committed bytes: never allowed.
const char* const kFatalKinds[] = {"entry behind a never-used one",
                                   "entry names a free cluster",
                                   "chain runs into a free cluster",
                                   "clusters shared",
                                   "committed bytes lost",
                                   "torn last line",
                                   "next command failed",
                                   "other fsck finding"};

// Whether a cut left a kind that is never allowed.
bool anyFatal(const Kinds& kinds)
{
    for (const char* f : kFatalKinds)
        if (kinds.count(f) != 0)
            return true;
    return false;
}

// Entries that a PC does not see: a reader stops at a directory's first never-used entry.
void judgeHiddenEntries(const FatImage& img, Kinds& kinds, std::ostringstream& why)
{
    std::vector<std::pair<std::uint32_t, std::string>> dirs = {{1, "/"}};
    for (const FatImage::Entry& e : img.walk())
        if (e.isDir())
            dirs.emplace_back(e.first, e.path);
    for (const auto& [first, path] : dirs) {
        const std::vector<std::uint8_t> raw = img.dirBytes(first);
        bool ended = false;
        for (std::size_t i = 0; i + 32 <= raw.size(); i += 32) {
            if (raw[i] == 0x00) {
                ended = true;
            } else if (ended) {
                kinds.insert("entry behind a never-used one");
                why << path << ": entry " << i / 32 << " lies behind a never-used one\n";
                break;
            }
        }
    }
}

// Right after the cut: entries and chains that reach a cluster the FAT calls free.
void judgeCutState(const FatImage& img, Kinds& kinds, std::ostringstream& why)
{
    judgeHiddenEntries(img, kinds, why);
    for (const FatImage::Entry& e : img.walk()) {
        if (e.first < 2)
            continue;
        if (e.first < img.clusterCount() + 2 && img.fat(e.first) == 0) {
            kinds.insert("entry names a free cluster");
            why << e.path << " names free cluster " << e.first << "\n";
            continue;
        }
        bool broken = false;
        auto ch = img.chain(e.first, &broken);
        if (broken) {
            kinds.insert("chain runs into a free cluster");
            why << e.path << ": chain broken after " << ch.size() << " clusters\n";
        }
    }
}

// What fsck.fat says, line by line, sorted into kinds.
// Whether an fsck.fat line says that the entry of a cluster no file owns holds no cluster number
// ("Cluster N out of range (...). Setting to EOF.", N counted from the first data cluster).
bool outOfRangeInLostCluster(const ts::Volume& vol, const std::string& line)
{
    unsigned long n = 0;
    if (std::sscanf(line.c_str(), "Cluster %lu out of range", &n) != 1)
        return false;
    const FatImage img(vol.image, vol.offset);
    const std::uint32_t cluster = static_cast<std::uint32_t>(n + 2);
    for (const FatImage::Entry& e : img.walk())
        for (std::uint32_t c : img.chain(e.first))
            if (c == cluster)
                return false;
    return true;
}

void judgeFsck(const ts::Volume& vol, bool fat32, Kinds& kinds, std::ostringstream& why)
{
    std::string out;
    const int status = vol.fsck(&out);
    if (out.find("FATs differ but appear to be intact.") != std::string::npos)
        kinds.insert("second FAT behind (cut between the copies)");
    if (out.find("Free cluster summary wrong") != std::string::npos)
        kinds.insert("FSInfo free count stale (by design)");
    ts::FsckAllowed allowed;
    allowed.staleSecondFat = true;
    allowed.staleFreeCount = fat32;
    allowed.spareCluster = true;
    const std::string rest = ts::fsckVerdict(status, out, allowed);
    if (rest.empty())
        return;
    const std::string findings = rest.substr(0, rest.find("--- full output ---"));
    // A finding is a line of its own or the paths it concerns followed by indented lines that
    // say what is wrong and what fsck.fat would do about it.
    std::istringstream in(findings);
    for (std::string l; std::getline(in, l);) {
        const bool indented = l.rfind("  ", 0) == 0;
        if (!indented && l.rfind("/", 0) == 0)
            continue; // a path; what is wrong with it follows
        if (l.find("share clusters") != std::string::npos || l.find("ross-linked") != std::string::npos)
            kinds.insert("clusters shared");
        else if (l.find("File size is") != std::string::npos)
            kinds.insert("size and chain disagree");
        else if (l.find("free cluster") != std::string::npos)
            kinds.insert("chain runs into a free cluster");
        else if (l.find("unused cluster") != std::string::npos)
            kinds.insert("lost clusters");
        else if (outOfRangeInLostCluster(vol, l))
            kinds.insert("lost clusters"); // a torn FAT12 entry that no chain reaches
        else if (!indented ||
                 !(l.find("Truncating") != std::string::npos || l.find("Auto-") != std::string::npos))
            kinds.insert("other fsck finding");
    }
    why << findings;
}

// After the next commands: the test's own reading of the chains, then fsck.fat.
void judgeVolume(const ts::Volume& vol, Kinds& kinds, std::ostringstream& why)
{
    const FatImage img(vol.image, vol.offset);
    const std::string chains = files::chainFindings(img);
    std::istringstream in(chains);
    for (std::string l; std::getline(in, l);) {
        if (l.find("shares cluster") != std::string::npos)
            kinds.insert("clusters shared");
        else if (l.find("owned by no entry") != std::string::npos)
            kinds.insert("lost clusters");
        else if (l.find("chain is broken") != std::string::npos)
            kinds.insert("chain runs into a free cluster");
        else
            kinds.insert("size and chain disagree");
    }
    why << chains;
    judgeFsck(vol, img.type() == 32, kinds, why);
}

// A layout and which of its cut points a test case tries: every `kShards`th from `shard` on,
// so that the cases of one layout run side by side.
const std::uint32_t kShards = 2;
struct CutSet {
    ts::Layout layout;
    std::uint32_t shard;
    bool logInDir = false; // the log in the subdirectory LOGS rather than the root
};

void PrintTo(const CutSet& c, std::ostream* os)
{
    *os << c.layout.name << (c.logInDir ? " log in LOGS" : "") << " cuts " << c.shard;
}

// The series, its cut points and what each cut left behind.
class PowerCut : public ::testing::TestWithParam<CutSet>
{
  protected:
    void SetUp() override
    {
        const ts::Layout& l = GetParam().layout;
        vol.image = tmp / "card.img";
        vol.offset = ts::makeImage(vol.image, l.params());
        FatImage img(vol.image, vol.offset);
        clusterBytes = img.clusterBytes();
        // The older file fills the low clusters so that bm2.txt, behind the log's three clusters,
        // starts a few clusters before the entry of the second FAT sector (on FAT12 the entry
        // that straddles the first two sectors).
        const std::uint32_t boundary = img.type() == 12 ? 341 : img.type() == 16 ? 256 : 128;
        const std::uint32_t firstFree = img.type() == 32 ? 3 : 2;
        oldBytes = files::pattern(std::size_t(boundary - firstFree - 8) * clusterBytes, 33);
        vol.mputBytes("::/OLD.BIN", oldBytes);
        if (GetParam().logInDir)
            vol.mmd("::/LOGS"); // its cluster behind OLD.BIN's
        base = ts::readBytes(vol.image, 0, std::filesystem::file_size(vol.image));
        bench = benchBytes(clusterBytes);

        const std::string log = logDir() + "logSAM_7.txt";
        const std::function<void(FileSystem*)> append = [log](FileSystem* fs) { appendLineTo(fs, log); };
        for (int i = 0; i < kAppends; ++i)
            series.push_back({"append " + std::to_string(i + 1), append});
        series.push_back({"benchmark", [this](FileSystem* fs) { benchmark(fs, bench); }});
        series.push_back({"remove OLD.BIN", [](FileSystem* fs) { files::remove(fs, "old.bin"); }});
        next = {{"append after the cut", append}, {"new file after the cut", newFile}};
    }

    // Where the log lives: "" (the root) or "LOGS/".
    std::string logDir() const { return GetParam().logInDir ? "LOGS/" : ""; }
    std::size_t benchIndex() const { return kAppends; }
    std::size_t removeIndex() const { return kAppends + 1; }

    // Runs the series without a cut and keeps what each command left in the sectors it wrote.
    void recordSeries()
    {
        writesBefore.push_back(0);
        for (const Command& c : series) {
            const Outcome o = runCommand(vol.image, c, std::nullopt);
            ASSERT_TRUE(o.mounted) << c.name;
            ASSERT_EQ(o.unmount, 0) << c.name;
            std::map<std::uint32_t, Bytes> after;
            for (std::uint32_t s : o.writes)
                after[s] = ts::readBytes(vol.image, 512ull * s, 512);
            left.push_back(after);
            writesBefore.push_back(writesBefore.back() + o.writes.size());
        }
        const FatImage img(vol.image, vol.offset);
        ts::writeBytes(vol.image, 0, base); // the cut points start from the card as it was made
        ASSERT_EQ(files::chainFindings(img), "");
        FatImage::Entry bm;
        ASSERT_TRUE(img.find("/BM2.TXT", &bm));
        const auto ch = img.chain(bm.first);
        ASSERT_FALSE(ch.empty());
        const std::uint32_t boundary = img.type() == 12 ? 341 : img.type() == 16 ? 256 : 128;
        ASSERT_LT(ch.front(), boundary) << "bm2.txt must cross the FAT sector boundary";
        ASSERT_GT(ch.back(), boundary);
    }

    // Puts the image back to the base and writes what commands 0 .. j-1 left.
    void rebuildBefore(std::size_t j, std::set<std::uint32_t>& touched)
    {
        for (std::uint32_t s : touched)
            ts::writeBytes(vol.image, 512ull * s,
                           Bytes(base.begin() + 512 * s, base.begin() + 512 * (s + 1)));
        touched.clear();
        for (std::size_t i = 0; i < j; ++i)
            for (const auto& [s, bytes] : left[i]) {
                ts::writeBytes(vol.image, 512ull * s, bytes);
                touched.insert(s);
            }
    }

    // The committed files and what the next commands wrote, read back by mtools.
    void judgeContents(std::size_t j, Kinds& kinds, std::ostringstream& why)
    {
        const auto listing = files::parseMdir(vol.mdir());
        auto content = [&](const std::string& name) -> std::optional<std::string> {
            if (!listing.count(name))
                return std::nullopt;
            return vol.mtype("::/" + name);
        };
        auto lost = [&](const std::string& what) {
            kinds.insert("committed bytes lost");
            why << what << "\n";
        };

        // The log: the committed lines, perhaps the line of the cut command, the new line.
        const std::size_t committed = std::min<std::size_t>(j, kAppends);
        std::string committedLog;
        for (std::size_t i = 0; i < committed; ++i)
            committedLog += kLine;
        std::optional<std::string> log;
        if (files::parseMdir(vol.mdir("::/" + logDir())).count("LOGSAM_7.TXT"))
            log = vol.mtype("::/" + logDir() + "LOGSAM_7.TXT");
        if (!log || log->compare(0, committedLog.size(), committedLog) != 0) {
            lost("logSAM_7.txt lacks its committed lines");
        } else if (log->size() < committedLog.size() + kLine.size() ||
                   log->compare(log->size() - kLine.size(), kLine.size(), kLine) != 0) {
            kinds.insert("next command failed");
            why << "logSAM_7.txt lacks the line appended after the cut\n";
        } else {
            const std::string middle =
                log->substr(committedLog.size(), log->size() - committedLog.size() - kLine.size());
            if (!middle.empty() && (j >= std::size_t(kAppends) || middle.size() != kLine.size())) {
                lost("logSAM_7.txt holds " + std::to_string(middle.size()) + " bytes nobody wrote");
            } else if (!middle.empty() && middle != kLine) {
                kinds.insert("torn last line");
                why << "logSAM_7.txt: the cut line's size is there, not its bytes\n";
            }
        }

        const auto bm = content("BM2.TXT");
        if (j > benchIndex() && bm != bench)
            lost("bm2.txt differs from what its unmount committed");

        const auto old = content("OLD.BIN");
        if (j < removeIndex() && old != oldBytes)
            lost("OLD.BIN differs before its removal");
        if (j == removeIndex() && old && *old != oldBytes)
            lost("OLD.BIN differs while its removal was cut");

        if (content("NEW.TXT") != kNewBytes) {
            kinds.insert("next command failed");
            why << "new.txt does not hold what was written after the cut\n";
        }
    }

    // Cuts the series after write k and judges what that leaves.
    Kinds cutAt(std::uint64_t k, std::set<std::uint32_t>& touched, std::string* story)
    {
        std::size_t j = 0;
        while (writesBefore[j + 1] <= k)
            ++j;
        rebuildBefore(j, touched);
        Kinds kinds;
        std::ostringstream why;
        const Outcome cut = runCommand(vol.image, series[j], k - writesBefore[j]);
        touched.insert(cut.writes.begin(), cut.writes.end());
        judgeCutState(FatImage(vol.image, vol.offset), kinds, why);

        for (const Command& c : next) {
            const Outcome o = runCommand(vol.image, c, std::nullopt);
            touched.insert(o.writes.begin(), o.writes.end());
            if (!o.mounted || o.unmount != 0) {
                kinds.insert("next command failed");
                why << c.name << ": mount " << o.mounted << ", unmount " << int(o.unmount) << "\n";
            }
        }
        judgeVolume(vol, kinds, why);
        judgeContents(j, kinds, why);
        *story = "cut after write " + std::to_string(k) + " (" + series[j].name + ", its write " +
                 std::to_string(k - writesBefore[j] + 1) + " lost)\n" + why.str();
        return kinds;
    }

    ts::TempDir tmp;
    ts::Volume vol;
    std::uint32_t clusterBytes = 0;
    Bytes base;
    std::string oldBytes, bench;
    std::vector<Command> series, next;
    std::vector<std::map<std::uint32_t, Bytes>> left; // per command: its sectors after it
    std::vector<std::uint64_t> writesBefore;          // per command: the series' writes before it
};

TEST_P(PowerCut, NoCutCrossLinksFilesOrLosesCommittedBytes)
{
    recordSeries();
    if (HasFatalFailure())
        return;
    const std::uint64_t total = writesBefore.back();
    std::map<std::string, unsigned> counts;
    std::set<std::uint32_t> touched;
    unsigned tried = 0;
    for (std::uint64_t k = GetParam().shard * kCutStride; k < total; k += kShards * kCutStride) {
        std::string story;
        const Kinds kinds = cutAt(k, touched, &story);
        ++tried;
        for (const std::string& kind : kinds)
            ++counts[kind];
        const bool fatal = anyFatal(kinds);
        EXPECT_FALSE(fatal) << story;
        if (verbose() && !fatal && !kinds.empty())
            std::cout << story;
    }
    RecordProperty("findings",
                   printFindings(std::string(GetParam().layout.name) +
                                     (GetParam().logInDir ? ", log in LOGS" : "") + " shard " +
                                     std::to_string(GetParam().shard) + ": " + std::to_string(tried) +
                                     " cut points of " + std::to_string(total) + " writes",
                                 counts));
}

std::string layoutName(const ::testing::TestParamInfo<ts::Layout>& i)
{
    return i.param.name;
}

const ts::Layout kLayouts[] = {{"Fat12", ts::Fat::F12, 2048, 1, false},
                               {"Fat16", ts::Fat::F16, 8 * 1024, 1, false},
                               {"Fat32", ts::Fat::F32, 34 * 1024, 1, false}};

std::vector<CutSet> cutSets()
{
    std::vector<CutSet> all;
    for (const bool inDir : {false, true})
        for (const ts::Layout& l : kLayouts)
            for (std::uint32_t s = 0; s < kShards; ++s)
                all.push_back({l, s, inDir});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut, ::testing::ValuesIn(cutSets()),
                         [](const ::testing::TestParamInfo<CutSet>& i) {
                             return std::string(i.param.layout.name) + (i.param.logInDir ? "_LogInDir" : "") +
                                    "_cuts" + std::to_string(i.param.shard);
                         });

// A committed file that grows across the boundary between two FAT sectors: the link from its
// old last cluster lies in one sector, the end marker of the new one in the other. Cut at every
// write of that append; the next new file must share no cluster with it, and its committed bytes
// must stay.
class PowerCutAcrossFatSectors : public ::testing::TestWithParam<ts::Layout>
{
  protected:
    // GROW.TXT of `growClusters` clusters less `short_` bytes, from the volume's first free
    // cluster on, appended `more` bytes; `boundary` is the first cluster whose entry lies in the
    // second FAT sector (on FAT12 the one across the two). With `sync`, the append writes the
    // cache back before the close, as a program that syncs does. Every write of the append is cut.
    void cutEveryWriteOfTheAppend(std::function<std::uint32_t(std::uint32_t)> growClusters,
                                  std::uint32_t short_, std::function<std::uint32_t(std::uint32_t)> more,
                                  bool sync, const std::string& what)
    {
        ts::TempDir tmp;
        ts::Volume vol;
        vol.image = tmp / "card.img";
        vol.offset = ts::makeImage(vol.image, GetParam().params());
        FatImage img(vol.image, vol.offset);
        const std::uint32_t cs = img.clusterBytes();
        const std::uint32_t boundary = img.type() == 12 ? 341 : img.type() == 16 ? 256 : 128;
        const std::string grow = files::pattern(std::size_t(growClusters(boundary)) * cs - short_, 61);
        vol.mputBytes("::/GROW.TXT", grow);
        const Bytes base = ts::readBytes(vol.image, 0, std::filesystem::file_size(vol.image));
        const std::string added = files::pattern(more(cs), 62);
        const Command append{"append across the FAT sectors", [&](FileSystem* fs) {
                                 File f{};
                                 if (files::fopen(&f, fs, "grow.txt", 'a') == 0) {
                                     files::write(&f, added);
                                     if (sync)
                                         fs_flushFs(fs);
                                     file_fclose(&f);
                                 }
                             }};
        const Outcome whole = runCommand(vol.image, append, std::nullopt);
        ASSERT_EQ(whole.unmount, 0);
        FatImage::Entry e;
        const FatImage grown(vol.image, vol.offset);
        ASSERT_TRUE(grown.find("/GROW.TXT", &e));
        ASSERT_EQ(grown.chain(e.first).size(), (grow.size() + added.size() + cs - 1) / cs);
        ASSERT_EQ(files::chainFindings(grown), "");

        std::map<std::string, unsigned> counts;
        for (std::uint64_t k = 0; k < whole.writes.size(); ++k) {
            ts::writeBytes(vol.image, 0, base);
            Kinds kinds;
            std::ostringstream why;
            runCommand(vol.image, append, k);
            judgeCutState(FatImage(vol.image, vol.offset), kinds, why);
            const Outcome o = runCommand(vol.image, {"new file after the cut", newFile}, std::nullopt);
            if (!o.mounted || o.unmount != 0)
                kinds.insert("next command failed");
            const std::string chains = files::chainFindings(FatImage(vol.image, vol.offset));
            if (chains.find("shares cluster") != std::string::npos)
                kinds.insert("clusters shared");
            why << chains;
            judgeFsck(vol, img.type() == 32, kinds, why);
            const std::string now = vol.mtype("::/GROW.TXT");
            if (now.compare(0, grow.size(), grow) != 0)
                kinds.insert("committed bytes lost");
            if (vol.mtype("::/NEW.TXT") != kNewBytes)
                kinds.insert("next command failed");
            for (const std::string& kind : kinds)
                ++counts[kind];
            EXPECT_FALSE(anyFatal(kinds)) << "cut after write " << k << " of the append\n" << why.str();
        }
        printFindings(std::string(GetParam().name) + " " + what + ": " + std::to_string(whole.writes.size()) +
                          " cut points",
                      counts);
    }

    static std::uint32_t firstFree(ts::Fat fat) { return fat == ts::Fat::F32 ? 3 : 2; }
};

TEST_P(PowerCutAcrossFatSectors, GrowthKeepsItsChainWhole)
{
    // GROW.TXT ends in the last cluster whose entry lies wholly in the first FAT sector.
    const std::uint32_t first = firstFree(GetParam().fat);
    cutEveryWriteOfTheAppend([first](std::uint32_t boundary) { return boundary - first; }, 10,
                             [](std::uint32_t cs) { return 3 * cs; }, false, "growth across FAT sectors");
}

// The append's one byte takes the last cluster described wholly by the first FAT sector and, as
// the spare, one whose entry lies in the second; the append syncs, so that the card holds the
// link to the spare, and the close gives the spare back. The card must never show that link
// once the spare is free: the end marker goes first.
TEST_P(PowerCutAcrossFatSectors, TheSpareGivenBackLeavesNoLinkToAFreeCluster)
{
    const std::uint32_t first = firstFree(GetParam().fat);
    cutEveryWriteOfTheAppend([first](std::uint32_t boundary) { return boundary - 1 - first; }, 0,
                             [](std::uint32_t) { return 1; }, true, "spare given back across FAT sectors");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutAcrossFatSectors, ::testing::ValuesIn(kLayouts), layoutName);

// A full subdirectory grows by one cluster for a new file. The cluster held another file's bytes
// before (deleted, not cleared); until its zeros are on the card, the FAT must not link it into
// the directory, or a cut in between leaves the old bytes there to be read as entries.
class PowerCutGrowingADirectory : public ::testing::TestWithParam<ts::Layout>
{
  protected:
    // Cuts at every write of `create`, which makes `newName` in the full directory DIR; `made`
    // says whether the whole command made it. A new directory must list nothing but its own.
    void cutEveryWriteOf(const Command& create, const std::string& newName,
                         const std::function<bool(const ts::Volume&)>& made)
    {
        ts::TempDir tmp;
        ts::Volume vol;
        vol.image = tmp / "card.img";
        vol.offset = ts::makeImage(vol.image, GetParam().params());
        const std::uint32_t cs = FatImage(vol.image, vol.offset).clusterBytes();
        vol.mmd("::/DIR");
        const std::uint32_t entries = cs / 32 - 2; // with "." and "..", the directory's cluster is full
        for (std::uint32_t i = 0; i < entries; ++i)
            vol.mputBytes("::/DIR/F" + std::to_string(i) + ".TXT", "x");
        vol.mputBytes("::/JUNK.BIN", files::pattern(8 * cs, 71)); // bytes no directory should show
        vol.mdel("::/JUNK.BIN");
        const std::string before = vol.mdir("::/DIR");
        const Bytes base = ts::readBytes(vol.image, 0, std::filesystem::file_size(vol.image));
        const Outcome whole = runCommand(vol.image, create, std::nullopt);
        ASSERT_EQ(whole.unmount, 0);
        ASSERT_TRUE(made(vol));

        std::map<std::string, unsigned> counts;
        for (std::uint64_t k = 0; k < whole.writes.size(); ++k) {
            ts::writeBytes(vol.image, 0, base);
            Kinds kinds;
            std::ostringstream why;
            runCommand(vol.image, create, k);
            const FatImage cut(vol.image, vol.offset); // judged as the cut left it
            judgeCutState(cut, kinds, why);
            const std::string chains = files::chainFindings(cut);
            if (chains.find("shares cluster") != std::string::npos)
                kinds.insert("clusters shared");
            why << chains;
            judgeFsck(vol, cut.type() == 32, kinds, why);
            // What the directory lists beyond its old files and the new one: stale bytes as
            // entries; and what a new directory lists at all.
            std::map<std::string, long long> listed = files::parseMdir(vol.mdir("::/DIR"));
            const std::map<std::string, long long> old = files::parseMdir(before);
            for (const auto& [name, size] : old)
                if (listed.erase(name) == 0)
                    kinds.insert("committed bytes lost");
            const auto mine = listed.find(newName);
            if (mine != listed.end() && mine->second < 0 &&
                !files::parseMdir(vol.mdir("::/DIR/" + newName)).empty())
                listed["(inside " + newName + ")"] = 0;
            listed.erase(newName);
            if (!listed.empty()) {
                kinds.insert("stale bytes listed as entries");
                why << listed.size() << " entries nobody made, " << listed.begin()->first << " first\n";
            }
            for (const std::string& kind : kinds)
                ++counts[kind];
            const bool bad = kinds.count("stale bytes listed as entries") != 0 || anyFatal(kinds);
            EXPECT_FALSE(bad) << "cut after write " << k << " of " << create.name << "\n" << why.str();
        }
        printFindings(std::string(GetParam().name) + " " + create.name + ": " +
                          std::to_string(whole.writes.size()) + " cut points",
                      counts);
    }
};

TEST_P(PowerCutGrowingADirectory, NoStaleBytesBecomeEntries)
{
    const Command create{"new file in the full directory", [](FileSystem* fs) {
                             File f{};
                             if (files::fopen(&f, fs, "dir/new.txt", 'w') == 0) {
                                 files::write(&f, kNewBytes);
                                 file_fclose(&f);
                             }
                         }};
    cutEveryWriteOf(create, "NEW.TXT", [](const ts::Volume& v) {
        return files::sameBytes(v.mtype("::/DIR/NEW.TXT"), kNewBytes);
    });
}

// fs_mkdir in the full directory: the parent grows, and the new directory's own cluster (the
// junk's old bytes before) must never show as entries, in the parent or inside it.
TEST_P(PowerCutGrowingADirectory, ANewDirectoryShowsNoStaleBytes)
{
    const Command mkdir{"new directory in the full directory",
                        [](FileSystem* fs) { fs_mkdir(fs, "dir/new"); }};
    cutEveryWriteOf(mkdir, "NEW",
                    [](const ts::Volume& v) { return files::parseMdir(v.mdir("::/DIR")).count("NEW") == 1; });
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCutGrowingADirectory, ::testing::ValuesIn(kLayouts), layoutName);

// Right after the cut: where each file's chain leads. A chain may end in a torn FAT12 entry that
// holds no cluster number (counted; the next open of its file cuts it back at the file's size),
// never in a free cluster or in another file's.
void judgeChainsAtCut(const FatImage& cut, Kinds& kinds, std::ostringstream& why)
{
    judgeHiddenEntries(cut, kinds, why);
    std::map<std::uint32_t, std::string> owner;
    for (const FatImage::Entry& e : cut.walk())
        for (std::uint32_t c : cut.chain(e.first))
            owner.emplace(c, e.path);
    for (const FatImage::Entry& e : cut.walk()) {
        bool broken = false;
        const auto ch = cut.chain(e.first, &broken);
        if (!broken || ch.empty())
            continue;
        const std::uint32_t next = cut.fat(ch.back());
        if (next >= 2 && next < cut.clusterCount() + 2 && cut.fat(next) == 0) {
            kinds.insert("chain runs into a free cluster");
            why << e.path << " runs into free cluster " << next << "\n";
        } else if (next == 0) {
            kinds.insert("chain runs into a free cluster");
            why << e.path << " names a free cluster\n";
        } else {
            kinds.insert("torn end marker (out of range)");
        }
    }
    for (const FatImage::Entry& e : cut.walk())
        for (std::uint32_t c : cut.chain(e.first))
            if (owner[c] != e.path) {
                kinds.insert("clusters shared");
                why << e.path << " runs into " << owner[c] << "'s cluster " << c << "\n";
            }
}

// The series of the second round, each one command cut at every write, on the layouts where it
// arises: the card works again after the cut, the log gets a line and a new file is written. The
// verdicts: no cluster shared, no committed byte of any file lost or changed, no byte inside the
// log that nobody wrote there, lost clusters allowed. Right after the cut no chain may run into a
// free cluster or into another file's cluster (a torn FAT12 end that holds no cluster number is
// counted; the next open of its file cuts it back at the file's size).
struct Series {
    const char* name;
    ts::Layout layout;
    // Fills the card made by mkfs.fat through mtools; gives the log's path ("/LOG.TXT").
    std::function<std::string(ts::Volume&, const FatImage&)> setup;
    int lines; // the command's appends to the log, of kLine each
    // When not 0: the log's last cluster before the command, and the cluster its growth must take.
    std::uint32_t end = 0;
    std::uint32_t next = 0;
    // When not empty: a file that the command appends one line to first, in the same mount.
    std::string grows = {};
    // When not empty: a new file that the command makes empty before anything else: opened for
    // 'w', synced (its entry and first cluster reach the card) and closed, which gives the cluster
    // back.
    std::string empty = {};
};

void PrintTo(const Series& s, std::ostream* os)
{
    *os << s.name << " on " << s.layout.name;
}

// Fills the free clusters left after the files put so far (from cluster 2 on, first fit, as mtools
// takes them) with one file, but for `leave` clusters.
void fillUpTo(ts::Volume& vol, const std::string& name, std::uint32_t leave)
{
    const FatImage img(vol.image, vol.offset);
    const std::uint32_t free = img.freeClusters();
    vol.mputBytes(name, files::pattern(std::size_t(free - leave) * img.clusterBytes(), 91));
}

// The log's chain, checked against what the series needs.
std::vector<std::uint32_t> logChain(const ts::Volume& vol, const std::string& log)
{
    const FatImage img(vol.image, vol.offset);
    FatImage::Entry e;
    if (!img.find(log, &e))
        return {};
    return img.chain(e.first);
}

// Nearly full, the only free clusters below the log: its append wraps round to the volume's start.
std::string wrapSetup(ts::Volume& vol, const FatImage& img)
{
    const std::uint32_t cs = img.clusterBytes();
    vol.mputBytes("::/HOLE.BIN", files::pattern(8 * cs, 81)); // the clusters the wrap finds
    vol.mputBytes("::/LOG.TXT", std::string(3 * cs, 'L'));    // ends on a cluster's end
    fillUpTo(vol, "::/FILL.BIN", 0);
    vol.mdel("::/HOLE.BIN");
    return "/LOG.TXT";
}

// The log ends on the last entry of the first FAT sector: its growth links from there into the
// next sector, and 84 lines in one command give the cache time to write the first sector back
// during a data step.
std::string sectorEndSetup(ts::Volume& vol, const FatImage& img)
{
    const std::uint32_t cs = img.clusterBytes();
    const std::uint32_t last = img.type() == 16 ? 255 : 127;
    const std::uint32_t first = img.type() == 32 ? 3 : 2;
    vol.mputBytes("::/OLD.BIN", files::pattern(std::size_t(last - first - 2) * cs, 82));
    vol.mputBytes("::/LOG.TXT", std::string(3 * cs, 'L'));
    vol.mputBytes("::/AFTER.BIN", files::pattern(40 * cs, 83)); // what must never be overwritten
    return "/LOG.TXT";
}

// FAT12: the log's last cluster is 341, whose entry straddles the first two FAT sectors; another
// file lies behind a small hole.
std::string straddleSetup(ts::Volume& vol, const FatImage& img)
{
    const std::uint32_t cs = img.clusterBytes();
    vol.mputBytes("::/OLD.BIN", files::pattern(std::size_t(341 - 2 - 1) * cs, 84));
    vol.mputBytes("::/LOG.TXT", std::string(2 * cs, 'L'));
    vol.mputBytes("::/HOLE.BIN", files::pattern(3 * cs, 85));
    vol.mputBytes("::/OTHER.BIN", files::pattern(40 * cs, 86));
    vol.mdel("::/HOLE.BIN");
    return "/LOG.TXT";
}

// FAT12 on a volume with clusters numbered from 0xF00 up: the log's last cluster is `end`, whose
// entry straddles two FAT sectors, its growth finds the free clusters from `hole` on, and a file
// fills every cluster behind those. A cut between the two sectors of the link written into `end`
// leaves a mix of its old and new halves, 0xF00 or 0xFF0 and some bits of the new cluster's number,
// which here names a cluster of that file unless the new cluster is chosen so that neither mix does.
std::function<std::string(ts::Volume&, const FatImage&)>
straddleFilledSetup(std::uint32_t end, std::uint32_t hole, std::uint32_t holeSize)
{
    return [=](ts::Volume& vol, const FatImage& img) {
        const std::uint32_t cs = img.clusterBytes();
        vol.mputBytes("::/OLD.BIN", files::pattern(std::size_t(end - 3) * cs, 84));
        vol.mputBytes("::/LOG.TXT", std::string(2 * cs, 'L'));
        if (hole > end + 1)
            vol.mputBytes("::/MID.BIN", files::pattern(std::size_t(hole - end - 1) * cs, 87));
        vol.mputBytes("::/HOLE.BIN", files::pattern(std::size_t(holeSize) * cs, 85));
        fillUpTo(vol, "::/FILL.BIN", 0);
        vol.mdel("::/HOLE.BIN");
        return std::string("/LOG.TXT");
    };
}

// As straddleFilledSetup, on the mkfs.fat volume grown to 4083 clusters, the most FAT12 numbers
// (mkfs.fat stops at 4071): then 0xFF0 up are clusters too, and the odd entries' mix can name one.
std::function<std::string(ts::Volume&, const FatImage&)>
straddleFullSetup(std::uint32_t end, std::uint32_t hole, std::uint32_t holeSize)
{
    return [=](ts::Volume& vol, const FatImage& img) {
        const std::uint32_t more = 4083 - img.clusterCount();
        Bytes boot = ts::readBytes(vol.image, vol.offset, 512);
        const std::uint32_t total = boot[19] | (boot[20] << 8);
        boot[19] = static_cast<std::uint8_t>(total + more);
        boot[20] = static_cast<std::uint8_t>((total + more) >> 8);
        ts::writeBytes(vol.image, vol.offset, boot);
        ts::writeBytes(vol.image, vol.offset + 512ull * total, Bytes(512ull * more, 0));
        return straddleFilledSetup(end, hole, holeSize)(vol, FatImage(vol.image, vol.offset));
    };
}

// FAT12: A.BIN ends in the first FAT sector and the log at 341, across the first two. A.BIN grows
// first, into the second sector: its link waits for that sector. The log's growth then wants the
// first sector before the second, the order the other way; a cut between them must not leave the
// log's end reading as the new link's high bits over the old low nibble (a free cluster).
std::string twoChainsSetup(ts::Volume& vol, const FatImage& img)
{
    const std::uint32_t cs = img.clusterBytes();
    vol.mputBytes("::/A.BIN", files::pattern(99 * cs, 88));
    vol.mputBytes("::/LOG.TXT", std::string(241 * cs, 'L'));
    return "/LOG.TXT";
}

// A log of two clusters, the rest of the volume free.
std::string plainSetup(ts::Volume& vol, const FatImage& img)
{
    vol.mputBytes("::/LOG.TXT", std::string(2 * img.clusterBytes(), 'L'));
    return "/LOG.TXT";
}

class PowerCutSeries : public ::testing::TestWithParam<Series>
{
};

TEST_P(PowerCutSeries, NoCutLetsALaterCommandOverwriteCommittedBytes)
{
    const Series& series = GetParam();
    ts::TempDir tmp;
    ts::Volume vol;
    vol.image = tmp / "card.img";
    vol.offset = ts::makeImage(vol.image, series.layout.params());
    const std::string log = series.setup(vol, FatImage(vol.image, vol.offset));
    const std::vector<std::uint32_t> chainBefore = logChain(vol, log);
    ASSERT_FALSE(chainBefore.empty()) << "the setup made no " << log;
    if (series.end != 0) {
        ASSERT_EQ(chainBefore.back(), series.end);
    }
    if (std::string(series.name) == "SectorEnd") {
        const FatImage img(vol.image, vol.offset);
        ASSERT_EQ(chainBefore.back(), img.type() == 16 ? 255u : 127u);
    }
    // What every file holds before the command: its committed bytes.
    std::map<std::string, std::string> committed;
    for (const auto& [name, size] : files::parseMdir(vol.mdir()))
        if (size >= 0)
            committed["/" + name] = vol.mtype("::/" + name);
    const Bytes base = ts::readBytes(vol.image, 0, std::filesystem::file_size(vol.image));
    const std::string logName = log.substr(1);
    const Command command{"the series' command", [&](FileSystem* fs) {
                              File f{};
                              if (!series.empty.empty() && files::fopen(&f, fs, series.empty, 'w') == 0) {
                                  fs_flushFs(fs);
                                  file_fclose(&f);
                              }
                              if (!series.grows.empty() && files::fopen(&f, fs, series.grows, 'a') == 0) {
                                  files::write(&f, kLine);
                                  file_fclose(&f);
                              }
                              if (files::fopen(&f, fs, logName, 'a') != 0)
                                  return;
                              for (int i = 0; i < series.lines; ++i)
                                  files::write(&f, kLine);
                              file_fclose(&f);
                          }};
    const Command appendToLog{"append to the log after the cut", [&](FileSystem* fs) {
                                  File f{};
                                  if (files::fopen(&f, fs, logName, 'a') != 0)
                                      return;
                                  files::write(&f, kLine);
                                  file_fclose(&f);
                              }};
    const Outcome whole = runCommand(vol.image, command, std::nullopt);
    ASSERT_EQ(whole.unmount, 0);
    if (verbose()) {
        std::cout << series.name << " writes:";
        for (std::uint32_t w : whole.writes)
            std::cout << " " << w;
        std::cout << "\n";
    }
    ASSERT_EQ(
        vol.mtype("::" + log), committed[log] +
                                   [&] {
                                       std::string lines;
                                       for (int i = 0; i < series.lines; ++i)
                                           lines += kLine;
                                       return lines;
                                   }())
        << "the command itself must work";
    if (std::string(series.name) == "SectorEnd") {
        // The cache wrote the first FAT sector back during the data steps (before the log's last
        // data sector), and the second sector, which holds the new end marker, before it.
        const FatImage img(vol.image, vol.offset);
        const std::uint32_t fat0 = static_cast<std::uint32_t>(vol.offset / 512) + img.reservedSectors();
        const auto at = [&](std::uint32_t sector) {
            return std::find(whole.writes.begin(), whole.writes.end(), sector) - whole.writes.begin();
        };
        const auto lastData = std::find_if(whole.writes.rbegin(), whole.writes.rend(),
                                           [&](std::uint32_t w) { return w >= img.firstDataSector(); });
        ASSERT_LT(at(fat0), whole.writes.rend() - lastData - 1) << "no FAT sector left the cache mid-command";
        ASSERT_LT(at(fat0 + 1), at(fat0));
    }
    if (series.next != 0) {
        const std::vector<std::uint32_t> after = logChain(vol, log);
        ASSERT_GT(after.size(), chainBefore.size());
        ASSERT_EQ(after[chainBefore.size()], series.next) << "the growth took another cluster";
    }
    if (std::string(series.name) == "Wrap") {
        ASSERT_LT(logChain(vol, log).back(), chainBefore.front()) << "the growth must wrap round";
    }

    std::map<std::string, unsigned> counts;
    for (std::uint64_t k = 0; k < whole.writes.size(); ++k) {
        ts::writeBytes(vol.image, 0, base);
        Kinds kinds;
        std::ostringstream why;
        runCommand(vol.image, command, k);
        judgeChainsAtCut(FatImage(vol.image, vol.offset), kinds, why);
        for (const Command& c : {appendToLog, Command{"new file after the cut", newFile}}) {
            const Outcome o = runCommand(vol.image, c, std::nullopt);
            if (!o.mounted || o.unmount != 0) {
                kinds.insert("next command failed");
                why << c.name << ": mount " << o.mounted << ", unmount " << int(o.unmount) << "\n";
            }
        }
        judgeVolume(vol, kinds, why);
        // Every file holds its committed bytes; the log those, whole lines of the command, the
        // line appended after the cut, and nothing else.
        for (const auto& [path, bytes] : committed) {
            const std::string now = vol.mtype("::" + path);
            if (path == "/" + series.grows && now == bytes + kLine)
                continue; // its line reached the card
            if (path != log) {
                if (now != bytes) {
                    kinds.insert("committed bytes lost");
                    why << path << " changed\n";
                }
                continue;
            }
            bool lines = now.size() >= bytes.size() + kLine.size() &&
                         now.compare(0, bytes.size(), bytes) == 0 &&
                         (now.size() - bytes.size()) % kLine.size() == 0;
            for (std::size_t at = bytes.size(); lines && at < now.size(); at += kLine.size())
                lines = now.compare(at, kLine.size(), kLine) == 0;
            if (now.compare(0, bytes.size(), bytes) != 0) {
                kinds.insert("committed bytes lost");
                why << log << " lost committed bytes\n";
            } else if (now.size() < bytes.size() + kLine.size()) {
                kinds.insert("next command failed");
                why << log << " lacks the line appended after the cut\n";
            } else if (!lines) {
                kinds.insert("stale bytes inside the log");
                why << log << ": " << now.size() << " bytes, not the committed ones and whole lines\n";
            } else if ((now.size() - bytes.size()) / kLine.size() > std::size_t(series.lines) + 1) {
                kinds.insert("stale bytes inside the log");
            }
        }
        if (vol.mtype("::/NEW.TXT") != kNewBytes) {
            kinds.insert("next command failed");
            why << "new.txt does not hold what was written after the cut\n";
        }
        for (const std::string& kind : kinds)
            ++counts[kind];
        const bool bad = anyFatal(kinds) || kinds.count("stale bytes inside the log") != 0;
        EXPECT_FALSE(bad) << "cut after write " << k << " of " << whole.writes.size() << "\n" << why.str();
        if (verbose() && !bad && !kinds.empty())
            std::cout << "cut after write " << k << "\n" << why.str();
    }
    printFindings(std::string(series.name) + " on " + series.layout.name + ": " +
                      std::to_string(whole.writes.size()) + " cut points",
                  counts);
}

// Fewer than 3839 clusters: no mix of a FAT12 marker's half and a link's names a cluster.
const ts::Layout kSmallFat12{"SmallFat12", ts::Fat::F12, 1024, 1, false};

const Series kSeries[] = {
    {"Wrap", kLayouts[0], wrapSetup, 1},
    {"Wrap", kLayouts[1], wrapSetup, 1},
    {"Wrap", kLayouts[2], wrapSetup, 1},
    {"SectorEnd", kLayouts[1], sectorEndSetup, 84},
    {"SectorEnd", kLayouts[2], sectorEndSetup, 84},
    {"Fat12Straddle", kLayouts[0], straddleSetup, 1, 341},
    {"Fat12TwoChains", kSmallFat12, twoChainsSetup, 1, 341, 0, "A.BIN"},
    // The empty file's entry must stop naming its cluster on the card before the FAT frees it.
    {"EmptyFile", kLayouts[0], plainSetup, 1, 0, 0, "", "EMPTY.TXT"},
    {"EmptyFile", kLayouts[1], plainSetup, 1, 0, 0, "", "EMPTY.TXT"},
    {"EmptyFile", kLayouts[2], plainSetup, 1, 0, 0, "", "EMPTY.TXT"},
    // Clusters from 0xF00 up: the growth passes the clusters whose link a cut could tear into one
    // of FILL.BIN's (0x2AB: 0xFAB), and takes the first whose mix lies above the cluster numbers,
    // or one that keeps a half of the marker, 0xFF in the first sector (0x3FF) or 0xF in the
    // second (0xF00).
    {"Fat12StraddleEven", kLayouts[0], straddleFilledSetup(682, 683, 85), 1, 682, 0x2C9},
    {"Fat12StraddleOdd", kLayouts[0], straddleFullSetup(341, 352, 32), 1, 341, 0x165},
    {"Fat12StraddleLinkInSecondSector", kLayouts[0], straddleFilledSetup(682, 0x3FF, 0x100), 1, 682, 0x3FF},
    {"Fat12StraddleLinkInFirstSector", kLayouts[0], straddleFilledSetup(682, 0xF00, 8), 1, 682, 0xF00},
};

INSTANTIATE_TEST_SUITE_P(SecondRound, PowerCutSeries, ::testing::ValuesIn(kSeries),
                         [](const ::testing::TestParamInfo<Series>& i) {
                             return std::string(i.param.name) + "_" + i.param.layout.name;
                         });

// ---------------------------------------------------------------------------------------------
// Random series: a seeded mix of what programs do in one mount (appends to files in the root and
// in a subdirectory, two files written in turn, new files, empty ones, removals, syncs), over a
// card that mtools filled with files, holes and, on FAT12, a file ending on an entry that
// straddles two FAT sectors. Cut at sampled writes; the card works again, every file left gets a
// line of its own and a new file is written. Judged right after the cut and after those commands,
// as the designed series, and by a model of every file: its bytes are always a prefix of what was
// written to it (its committed bytes at least), a file may be missing only if the command made or
// removed it, and the lines written after the cut follow.

struct RandomCase {
    std::string name;
    ts::Layout layout;
    std::uint32_t seed;
};

void PrintTo(const RandomCase& c, std::ostream* os)
{
    *os << c.name;
}

// One step of the command.
struct Op {
    enum Kind { Append, Alternate, Create, Empty, Remove, Sync, Mkdir } kind;
    std::string file, other;         // other: the second file of Alternate
    std::vector<std::string> chunks; // what each write sends (Alternate: file's and other's in turn)
};

// Runs one step as a program would; a step that fails leaves the rest to run.
void runStep(FileSystem* fs, const Op& op)
{
    File f{}, g{};
    switch (op.kind) {
    case Op::Append:
    case Op::Create:
        if (files::fopen(&f, fs, op.file, op.kind == Op::Append ? 'a' : 'w') == 0) {
            for (const std::string& c : op.chunks)
                files::write(&f, c);
            file_fclose(&f);
        }
        break;
    case Op::Alternate:
        if (files::fopen(&f, fs, op.file, 'a') == 0) {
            if (files::fopen(&g, fs, op.other, 'a') == 0) {
                for (std::size_t k = 0; k < op.chunks.size(); ++k)
                    files::write(k % 2 == 0 ? &f : &g, op.chunks[k]);
                file_fclose(&g);
            }
            file_fclose(&f);
        }
        break;
    case Op::Empty:
        if (files::fopen(&f, fs, op.file, 'w') == 0)
            file_fclose(&f);
        break;
    case Op::Remove:
        files::remove(fs, op.file);
        break;
    case Op::Sync:
        fs_flushFs(fs);
        break;
    case Op::Mkdir:
        fs_mkdir(fs, reinterpret_cast<const eint8*>(op.file.c_str()));
        break;
    }
}

class PowerCutRandom : public ::testing::TestWithParam<RandomCase>
{
  protected:
    std::mt19937 rng{GetParam().seed};

    std::uint32_t below(std::uint32_t n)
    {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
    }
    std::string bytes(std::size_t n)
    {
        std::string b(n, ' ');
        for (char& c : b)
            c = static_cast<char>('!' + below(90));
        return b;
    }
    // The writes of one open file: a few bytes, a sector's worth, or several clusters.
    std::vector<std::string> chunks(std::uint32_t cs)
    {
        std::vector<std::string> out(1 + below(6));
        for (std::string& c : out)
            c = bytes(below(4) == 0 ? 1 + below(6 * cs) : below(2) == 0 ? 1 + below(cs) : 1 + below(60));
        return out;
    }

    // The command's steps, over A.TXT, B.TXT, D/C.TXT and OLD.BIN and the files they make.
    std::vector<Op> makeOps(std::uint32_t cs)
    {
        std::vector<Op> ops;
        std::vector<std::string> live = {"A.TXT", "B.TXT", "D/C.TXT", "OLD.BIN"};
        std::vector<std::string> dirs = {"", "D/"};
        int made = 0;
        for (std::uint32_t i = 3 + below(10); i > 0; --i) {
            const std::uint32_t pick = below(12);
            const std::string fresh = std::to_string(made++);
            if (pick < 4) {
                ops.push_back({Op::Append, live[below(live.size())], "", chunks(cs)});
            } else if (pick < 6 && live.size() >= 2) {
                const std::size_t a = below(live.size());
                std::size_t b = below(live.size() - 1);
                b += b >= a;
                Op op{Op::Alternate, live[a], live[b], {}};
                for (std::uint32_t k = 0; k < 2 + below(8); ++k)
                    op.chunks.push_back(bytes(1 + below(k % 3 == 0 ? 2 * cs : 60)));
                ops.push_back(op);
            } else if (pick < 7) {
                ops.push_back({Op::Create, dirs[below(dirs.size())] + "N" + fresh + ".TXT", "", chunks(cs)});
                live.push_back(ops.back().file);
            } else if (pick < 8) {
                ops.push_back({Op::Empty, "E" + fresh + ".TXT", "", {}});
                live.push_back(ops.back().file);
            } else if (pick < 9 && live.size() > 1) {
                const std::size_t at = below(live.size());
                ops.push_back({Op::Remove, live[at], "", {}});
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (pick < 10) {
                ops.push_back({Op::Sync, "", "", {}});
            } else if (pick == 11) {
                // Enough small files for a subdirectory to grow by a cluster or two.
                const std::string dir = dirs[1 + below(dirs.size() - 1)];
                for (std::uint32_t k = 8 + below(24); k > 0; --k) {
                    ops.push_back({Op::Create,
                                   dir + "F" + fresh + "_" + std::to_string(k) + ".TXT",
                                   "",
                                   {bytes(1 + below(40))}});
                    live.push_back(ops.back().file);
                }
            } else {
                ops.push_back({Op::Mkdir, "M" + fresh, "", {}});
                dirs.push_back("M" + fresh + "/");
            }
        }
        return ops;
    }

    // The card: D, files and holes, with room for `planned` bytes and sometimes little more. A.TXT
    // may end on the first FAT sector's last entry, or on FAT12 on an entry across two sectors.
    void makeCard(ts::Volume& vol, std::size_t planned, std::size_t steps)
    {
        const FatImage fresh(vol.image, vol.offset);
        const std::uint32_t cs = fresh.clusterBytes();
        vol.mmd("::/D");
        if (below(2) == 0) {
            const std::uint32_t end = fresh.type() == 16   ? 255
                                      : fresh.type() == 32 ? 127
                                      : below(2)           ? 341
                                                           : 682;
            const std::uint32_t firstFree = fresh.type() == 32 ? 4 : 3; // after the root and D
            vol.mputBytes("::/PAD.BIN", bytes(std::size_t(end - firstFree - 1) * cs));
            vol.mputBytes("::/A.TXT", bytes(2 * cs - (below(2) == 0 ? 0 : 1 + below(cs - 1))));
        } else {
            vol.mputBytes("::/A.TXT", bytes(below(3 * cs)));
        }
        vol.mputBytes("::/HOLE1.BIN", bytes(std::size_t(1 + below(4)) * cs));
        vol.mputBytes("::/B.TXT", bytes(below(2) == 0 ? cs : below(2 * cs)));
        vol.mputBytes("::/D/C.TXT", bytes(below(2 * cs)));
        vol.mputBytes("::/HOLE2.BIN", bytes(std::size_t(1 + below(8)) * cs));
        vol.mputBytes("::/OLD.BIN", bytes(1 + below(3 * cs)));
        vol.mdel("::/HOLE1.BIN");
        vol.mdel("::/HOLE2.BIN");
        if (below(2) == 0) // nearly full: the growth wraps round into the holes
            fillUpTo(vol, "::/FILL.BIN", static_cast<std::uint32_t>(planned / cs + 2 * steps + 16));
    }
};

TEST_P(PowerCutRandom, NoCutLosesOrSharesWhatFilesHold)
{
    ts::TempDir tmp;
    ts::Volume vol;
    vol.image = tmp / "card.img";
    vol.offset = ts::makeImage(vol.image, GetParam().layout.params());
    const std::vector<Op> ops = makeOps(FatImage(vol.image, vol.offset).clusterBytes());
    std::size_t planned = 0;
    for (const Op& op : ops)
        for (const std::string& c : op.chunks)
            planned += c.size();
    makeCard(vol, planned, ops.size());

    // The model: each file's committed bytes, then all the command sends it, in order.
    std::map<std::string, std::string> committed, history;
    std::set<std::string> mayGo; // made or removed by the command
    for (const FatImage::Entry& e : FatImage(vol.image, vol.offset).walk())
        if (!e.isDir())
            history[e.path] = committed[e.path] = vol.mtype("::" + e.path);
    for (const Op& op : ops) {
        const std::string f = "/" + op.file;
        for (std::size_t k = 0; k < op.chunks.size(); ++k)
            history[op.kind == Op::Alternate && k % 2 == 1 ? "/" + op.other : f] += op.chunks[k];
        if (op.kind == Op::Create || op.kind == Op::Empty || op.kind == Op::Remove) {
            history[f];
            mayGo.insert(f);
        }
    }

    const Command command{"the random command", [&](FileSystem* fs) {
                              for (const Op& op : ops)
                                  runStep(fs, op);
                          }};
    const Bytes base = ts::readBytes(vol.image, 0, std::filesystem::file_size(vol.image));
    const Outcome whole = runCommand(vol.image, command, std::nullopt);
    ASSERT_EQ(whole.unmount, 0);
    if (verbose()) {
        static const char* const kinds[] = {"append", "alternate", "create", "empty",
                                            "remove", "sync",      "mkdir"};
        for (const Op& op : ops) {
            std::cout << kinds[op.kind] << " " << op.file << " " << op.other;
            for (const std::string& c : op.chunks)
                std::cout << " " << c.size();
            std::cout << "\n";
        }
        std::cout << "writes:";
        for (std::uint32_t w : whole.writes)
            std::cout << " " << w;
        std::cout << "\n";
    }
    {
        // Uncut, every file holds all it was sent, and the removed ones are gone.
        std::set<std::string> present;
        for (const FatImage::Entry& e : FatImage(vol.image, vol.offset).walk())
            if (!e.isDir())
                present.insert(e.path);
        for (const auto& [path, h] : history) {
            const bool removed = std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
                return op.kind == Op::Remove && "/" + op.file == path;
            });
            ASSERT_EQ(present.count(path), removed ? 0u : 1u) << path;
            if (!removed) {
                ASSERT_TRUE(files::sameBytes(vol.mtype("::" + path), h)) << path;
            }
        }
        ASSERT_EQ(files::volumeFindings(vol), "");
    }

    // Every cut point of a short command, an even spread of a long one's.
    const std::uint64_t total = whole.writes.size();
    const std::uint64_t tries = std::min<std::uint64_t>(total, 24 / kCutStride);
    std::map<std::string, unsigned> counts;
    for (std::uint64_t t = 0; t < tries; ++t) {
        const std::uint64_t k = tries == total ? t : t * total / tries + below(total / tries);
        ts::writeBytes(vol.image, 0, base);
        Kinds kinds;
        std::ostringstream why;
        runCommand(vol.image, command, k);
        std::set<std::string> left;
        std::map<std::string, std::string> atCut; // read by the test: mtools refuses a torn chain
        {
            const FatImage cut(vol.image, vol.offset);
            judgeChainsAtCut(cut, kinds, why);
            for (const FatImage::Entry& e : cut.walk())
                if (!e.isDir()) {
                    left.insert(e.path);
                    atCut[e.path] = cut.content(e);
                }
        }
        const Command resume{"a line to every file, then a new file", [&](FileSystem* fs) {
                                 for (const std::string& path : left) {
                                     File f{};
                                     if (files::fopen(&f, fs, path.substr(1), 'a') == 0) {
                                         files::write(&f, "after the cut " + path + "\r\n");
                                         file_fclose(&f);
                                     }
                                 }
                                 newFile(fs);
                             }};
        const Outcome o = runCommand(vol.image, resume, std::nullopt);
        if (!o.mounted || o.unmount != 0) {
            kinds.insert("next command failed");
            why << "resume: mount " << o.mounted << ", unmount " << int(o.unmount) << "\n";
        }
        judgeVolume(vol, kinds, why);
        for (const auto& [path, h] : history) {
            const auto it = atCut.find(path);
            if (it == atCut.end()) {
                if (!mayGo.count(path)) {
                    kinds.insert("committed bytes lost");
                    why << path << " is gone\n";
                }
                continue;
            }
            const std::string& now = it->second;
            const std::size_t floor = mayGo.count(path) ? 0 : committed[path].size();
            if (now.size() < floor || now.size() > h.size() || h.compare(0, now.size(), now) != 0) {
                kinds.insert("committed bytes lost");
                std::size_t same = 0;
                while (same < now.size() && same < h.size() && now[same] == h[same])
                    ++same;
                why << path << ": " << now.size() << " bytes, not a prefix of the " << h.size()
                    << " it was sent (at least " << floor << "); the first " << same << " match\n";
            }
            std::string after;
            try {
                after = vol.mtype("::" + path);
            } catch (const std::exception& e) {
                after = e.what(); // mtools could not read it
            }
            if (after != now + "after the cut " + path + "\r\n") {
                kinds.insert("next command failed");
                why << path << " does not end in the line appended after the cut\n";
            }
        }
        if (vol.mtype("::/NEW.TXT") != kNewBytes) {
            kinds.insert("next command failed");
            why << "new.txt does not hold what was written after the cut\n";
        }
        for (const std::string& kind : kinds)
            ++counts[kind];
        EXPECT_FALSE(anyFatal(kinds))
            << "seed " << GetParam().seed << ", cut after write " << k << " of " << total << "\n"
            << why.str();
    }
    printFindings(GetParam().name + ": " + std::to_string(ops.size()) + " steps, " + std::to_string(tries) +
                      " of " + std::to_string(total) + " cut points",
                  counts);
}

// TOVI_POWERCUT_SEEDS=N tries N seeds on each layout, to look further than a test run does (run
// the program itself with --gtest_filter='Seeds/*': ctest keeps the list it was given when built).
std::vector<RandomCase> randomCases()
{
    static const std::string names[] = {"SmallFat12", "Fat12", "Fat16", "Fat32", "Fat12x2", "Fat16x4"};
    const ts::Layout layouts[] = {kSmallFat12,
                                  kLayouts[0],
                                  kLayouts[1],
                                  kLayouts[2],
                                  {"Fat12x2", ts::Fat::F12, 4096, 2, false},
                                  {"Fat16x4", ts::Fat::F16, 32 * 1024, 4, false}};
    const char* more = std::getenv("TOVI_POWERCUT_SEEDS");
    const std::uint32_t seeds = more && std::atoi(more) > 0 ? static_cast<std::uint32_t>(std::atoi(more)) : 0;
    const std::uint32_t usual[] = {30, 30, 20, 4, 10, 6}; // a FAT32 volume costs ten times a FAT12 one
    std::vector<RandomCase> all;
    for (int l = 0; l < 6; ++l)
        for (std::uint32_t seed = 1; seed <= (seeds != 0 ? seeds : usual[l]); ++seed)
            all.push_back({names[l] + "_seed" + std::to_string(seed), layouts[l], 20270104u + 97 * seed + l});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PowerCutRandom, ::testing::ValuesIn(randomCases()),
                         [](const ::testing::TestParamInfo<RandomCase>& i) { return i.param.name; });

} // namespace
