// Every entry of a FAT through every reader and writer of the FAT layer: the plain reader and
// writer, the forms that work on a borrowed sector, the chain walk and count, the free-cluster
// search and count, freeing, cutting a chain back and allocation. The FAT is filled with random
// chains (runs and scattered ones), free and bad clusters and random bytes where no cluster
// lives, and every result is judged by the test's own decoding and encoding of the raw bytes in
// the image. So no entry escapes: every offset a FAT12 entry can take in its three-byte pair, the
// entries that straddle two sectors, the first entries and the last ones the FAT holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>

#include "fat_volume.h"

using namespace fatv;

namespace
{

struct Width {
    const char* name;
    ts::ImageParams params;
    std::uint32_t clusters; // the boot sector is set to this many data clusters; 0: as made
};

void PrintTo(const Width& w, std::ostream* os)
{
    *os << w.name;
}

// Counts the wrong results of one check and shows the first few.
class Misses
{
  public:
    explicit Misses(std::string what) : what_(std::move(what)) {}
    ~Misses() { EXPECT_EQ(count_, 0u) << what_ << ": " << count_ << " wrong" << shown_; }
    void check(bool ok, const std::function<std::string()>& detail)
    {
        if (ok)
            return;
        if (count_++ < 8)
            shown_ += "\n  " + detail();
    }

  private:
    std::string what_;
    std::string shown_;
    unsigned count_ = 0;
};

std::string hex(std::uint32_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The expected content of the first FAT, kept by the test's own encoder and decoder.
struct Model {
    const RawVolume& r;
    std::vector<std::uint8_t> fat;

    std::uint32_t get(std::uint32_t c) const { return r.decode(fat, c); }
    void set(std::uint32_t c, std::uint32_t v) { r.encode(fat, c, v); }
    bool isFree(std::uint32_t c) const { return (get(c) & 0x0FFFFFFF) == 0; }
};

class EveryEntry : public VolumeTest, public ::testing::WithParamInterface<Width>
{
  protected:
    void SetUp() override
    {
        make(GetParam().params);
        if (GetParam().clusters != 0) {
            auto boot = raw().sector(0);
            const std::uint32_t sectors = raw().g.firstDataSector() + GetParam().clusters * raw().g.spc;
            boot[0x13] = std::uint8_t(sectors);
            boot[0x14] = std::uint8_t(sectors >> 8);
            raw().putSector(0, boot);
        }
        const RawVolume r = raw();
        g = r.g;
        bits = g.bits;
        maxCluster = g.maxCluster();
        entries = bits == 12 ? g.fatSectors * 512 * 2 / 3 : g.fatSectors * 512 * 8 / bits;
        otherFats = r.otherFats();
        makeRandomFat();
    }

    std::uint32_t rand(std::uint32_t n)
    {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
    }
    std::uint32_t topBits() { return bits == 32 ? rand(16) << 28 : 0; } // FAT32's reserved bits
    std::uint32_t eocWritten() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    std::uint32_t badValue() const { return eocWritten() - 8; }
    std::uint32_t anyEoc() { return topBits() | ((eocWritten() & ~7u) + rand(8)); }

    // Random bytes everywhere, then random chains over the clusters of the volume: runs of
    // consecutive clusters and chains that jump about, with free and bad clusters between.
    void makeRandomFat()
    {
        const RawVolume r = raw();
        Model model{r, r.fat()};
        for (auto& b : model.fat)
            b = std::uint8_t(rand(256));
        std::vector<std::uint32_t> pool;
        for (std::uint32_t c = 2; c <= maxCluster;) {
            const std::uint32_t kind = rand(100); // 30 % runs, 25 % free, 2 % bad, the rest scattered
            const bool freeRun = kind >= 30 && kind < 55;
            std::uint32_t n = std::min<std::uint32_t>(1 + rand(freeRun ? 10 : 40), maxCluster - c + 1);
            if (kind < 30) {
                chains.emplace_back();
                for (std::uint32_t k = 0; k < n; k++)
                    chains.back().push_back(c + k);
            } else if (kind < 55) {
                for (std::uint32_t k = 0; k < n; k++)
                    model.set(c + k, 0);
            } else if (kind < 57) {
                n = 1;
                model.set(c, badValue());
            } else {
                for (std::uint32_t k = 0; k < n; k++)
                    pool.push_back(c + k);
            }
            c += n;
        }
        shuffleInWindows(pool, entriesPerSector() / 4);
        for (std::size_t at = 0; at < pool.size();) {
            const std::size_t n = std::min<std::size_t>(1 + rand(40), pool.size() - at);
            chains.emplace_back(pool.begin() + at, pool.begin() + at + n);
            at += n;
        }
        for (const auto& ch : chains)
            for (std::size_t i = 0; i < ch.size(); i++)
                model.set(ch[i], i + 1 < ch.size() ? topBits() | ch[i + 1] : anyEoc());
        randomFat = model.fat;
    }

    // Shuffles within windows of `window` entries: random enough for the entries, near enough
    // for the six cache slots that the card is not read over and over.
    void shuffleInWindows(std::vector<std::uint32_t>& v, std::size_t window)
    {
        for (std::size_t at = 0; at < v.size(); at += window)
            std::shuffle(v.begin() + at, v.begin() + std::min(v.size(), at + window), rng);
    }
    std::size_t entriesPerSector() const { return 512 * 8 / bits; }

    // Puts a FAT image into the first copy only and mounts.
    void mountWithFat(const std::vector<std::uint8_t>& fat)
    {
        raw().putSector(g.reserved, fat);
        mount();
    }

    // A fresh cache now and then: the slots' reference counts would otherwise keep the sectors
    // used first and leave one slot for all others, which this long walk would pay in card reads.
    void remount()
    {
        unmount();
        mount();
    }

    // Unmounts and compares the first FAT with the model; the second holds mirrors of the sectors
    // written, what mkfs.fat made elsewhere.
    void expectFat(const Model& model, const char* what)
    {
        unmount();
        const RawVolume r = raw();
        const auto got = r.fat();
        Misses miss(std::string(what) + ", entries on the card");
        for (std::uint32_t c = 0; c < entries; c++)
            miss.check(r.decode(got, c) == model.get(c), [&] {
                return "cluster " + std::to_string(c) + ": " + hex(r.decode(got, c)) + ", expected " +
                       hex(model.get(c));
            });
        EXPECT_TRUE(got == model.fat) << what << ": the FAT bytes differ";
        EXPECT_EQ(r.mirrorFindings(otherFats), "") << what;
    }

    // Whether a link to `link` may go into the entry of `end`, which holds `old`. A FAT12 entry
    // that straddles two sectors reaches the card in two writes, its first byte first; a cut in
    // between leaves the new first byte's bits over the old second byte's. The link is written
    // only where that mix names no cluster, or where it keeps one of the two bytes' bits.
    bool linkMayGo(std::uint32_t end, std::uint32_t old, std::uint32_t link) const
    {
        if (bits != 12 || end * 3 / 2 % 512 != 511)
            return true;
        const std::uint32_t inFirst = end & 1 ? 0x00F : 0x0FF, inSecond = 0xFFF & ~inFirst;
        return ((link & inFirst) | (old & inSecond)) > maxCluster || (link & inFirst) == (old & inFirst) ||
               (link & inSecond) == (old & inSecond);
    }

    // The model's allocation: first fit behind the chain's end, once round the volume, among the
    // clusters that the end may link to.
    std::uint32_t allocate(Model& model, std::uint32_t head, std::uint32_t n, std::uint32_t* appended)
    {
        std::uint32_t last = head, cand = head, got = 0, old = model.get(head);
        bool wrapped = false;
        while (got < n) {
            if (++cand > maxCluster) {
                if (wrapped)
                    break;
                cand = 2;
                wrapped = true;
            }
            if (wrapped && cand >= head)
                break;
            if (model.isFree(cand) && linkMayGo(last, old, cand)) {
                model.set(last, cand);
                last = cand;
                old = eocWritten();
                got++;
            }
        }
        model.set(last, eocWritten());
        *appended = got;
        return last;
    }

    ts::FatGeometry g;
    int bits = 0;
    std::uint32_t maxCluster = 0, entries = 0; // last cluster; entries the FAT sectors hold
    std::vector<std::uint8_t> randomFat;
    std::vector<std::vector<std::uint8_t>> otherFats;
    std::vector<std::vector<std::uint32_t>> chains;
    std::mt19937 rng{20261221};
};

TEST_P(EveryEntry, ReadersAgreeWithTheRawBytes)
{
    const RawVolume r = raw();
    const Model model{r, randomFat};
    mountWithFat(randomFat);
    {
        Misses plain("plain reader"), sector("sector of the entry"), wbuf("reader of a borrowed sector");
        for (std::uint32_t c = 0; c < entries + 3; c++) {
            const std::uint32_t want = c < entries ? model.get(c) : 0;
            const std::uint32_t got = fat_getNextClusterAddress(fs(), c, nullptr);
            plain.check(got == want, [&] {
                return "cluster " + std::to_string(c) + ": " + hex(got) + " for " + hex(want);
            });
            const std::uint32_t wantSector =
                c < entries ? g.reserved + (bits == 12 ? c * 3 / 2 : c * bits / 8) / 512 : 0;
            const euint32 s = fat_getSectorAddressFatEntry(fs(), c);
            sector.check(s == wantSector,
                         [&] { return "cluster " + std::to_string(c) + ": sector " + std::to_string(s); });
            if (c >= entries || s == 0)
                continue;
            euint8* buf = part_getSect(fs()->part, s, IOMAN_MODE_READ);
            const std::uint32_t fromBuf = fat_getNextClusterAddressWBuf(fs(), c, buf);
            part_relSect(fs()->part, buf);
            wbuf.check(fromBuf == want, [&] {
                return "cluster " + std::to_string(c) + ": " + hex(fromBuf) + " for " + hex(want);
            });
        }
        EXPECT_EQ(fat_getNextClusterAddress(fs(), 0xFFFFFFFF, nullptr), 0u);
    }
    {
        Misses walk("chain walk"), count("chain count"), lastOf("last cluster");
        for (std::size_t i = 0; i < chains.size(); i++) {
            const auto& ch = chains[i];
            if (i % 8 == 7)
                remount();
            ClusterChain c;
            fs_initClusterChain(fs(), &c, ch[0]);
            for (std::uint32_t p = 0; p <= ch.size(); p++) {
                const esint16 res = fat_LogicToDiscCluster(fs(), &c, p);
                const bool ok = p < ch.size() ? res == 0 && c.DiscCluster == ch[p]
                                              : res == -1 && c.LastCluster == ch.back();
                walk.check(ok, [&] {
                    return "chain from " + std::to_string(ch[0]) + ", position " + std::to_string(p) + ": " +
                           std::to_string(res) + " at " + std::to_string(c.DiscCluster);
                });
            }
            const euint32 n = fat_countClustersInChain(fs(), ch[0]);
            count.check(n == ch.size(),
                        [&] { return "chain from " + std::to_string(ch[0]) + ": " + std::to_string(n); });
            fs_initClusterChain(fs(), &c, ch[0]);
            const euint32 last = fs_getLastCluster(fs(), &c);
            lastOf.check(last == ch.back(),
                         [&] { return "chain from " + std::to_string(ch[0]) + ": " + std::to_string(last); });
        }
    }
    {
        Misses search("free-cluster search");
        std::uint32_t want = 2;
        for (std::uint32_t from = 2;; from = want + 1) {
            want = from;
            while (want <= maxCluster && !model.isFree(want))
                want++;
            if (want > maxCluster)
                want = 0;
            const euint32 got = fs_getNextFreeCluster(fs(), from);
            search.check(got == want, [&] {
                return "from " + std::to_string(from) + ": " + std::to_string(got) + " for " +
                       std::to_string(want);
            });
            if (want == 0)
                break;
        }
        // Counting in allocation order: the whole volume, and a few behind every chain's end.
        Misses count("free-cluster count");
        std::uint32_t all = 0;
        for (std::uint32_t c = 2; c <= maxCluster; c++)
            all += model.isFree(c);
        const euint32 total = fat_countFreeClusters(fs(), 0, 0xFFFFFFFF);
        count.check(total == all,
                    [&] { return "whole volume: " + std::to_string(total) + " for " + std::to_string(all); });
        for (const auto& ch : chains) {
            const std::uint32_t after = ch.back(), limit = 1 + rand(50);
            std::uint32_t need = 0;
            for (std::uint32_t k = 1; k < maxCluster - 1 && need < limit; k++)
                need += model.isFree((after - 2 + k) % (maxCluster - 1) + 2);
            const euint32 got = fat_countFreeClusters(fs(), after, limit);
            count.check(got == need, [&] {
                return "behind " + std::to_string(after) + ", up to " + std::to_string(limit) + ": " +
                       std::to_string(got) + " for " + std::to_string(need);
            });
        }
    }
    expectFat(model, "after reading");
}

// Half the chains are cut back one cluster at a time down to their first, the others freed
// whole; then the other way round, so that every chain cluster meets both.
TEST_P(EveryEntry, CuttingAndFreeingTouchExactlyTheirEntries)
{
    const RawVolume r = raw();
    for (std::size_t round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "even chains cut" : "odd chains cut");
        Model model{r, randomFat};
        mountWithFat(randomFat);
        Misses cut("cut"), freed("freeing");
        for (std::size_t i = 0; i < chains.size(); i++) {
            const auto& ch = chains[i];
            if (i % 8 == 7)
                remount();
            if (i % 2 == round) {
                ClusterChain c;
                fs_initClusterChain(fs(), &c, ch[0]);
                for (std::size_t keep = ch.size(); keep >= 1; keep--) {
                    const eint16 res = fat_cutClusterChain(fs(), &c, static_cast<euint32>(keep));
                    cut.check(res == 0 && c.LastCluster == ch[keep - 1], [&] {
                        return "chain from " + std::to_string(ch[0]) + ", keep " + std::to_string(keep) +
                               ": " + std::to_string(res) + ", last " + std::to_string(c.LastCluster);
                    });
                    if (keep < ch.size()) {
                        model.set(ch[keep - 1], eocWritten());
                        model.set(ch[keep], 0);
                    }
                }
            } else {
                ClusterChain u{};
                u.FirstCluster = ch[0];
                const eint16 res = fat_unlinkClusterChain(fs(), &u);
                freed.check(res == 0, [&] {
                    return "chain from " + std::to_string(ch[0]) + ": " + std::to_string(res);
                });
                for (std::uint32_t c : ch)
                    model.set(c, 0);
            }
        }
        expectFat(model, "after cutting and freeing");
    }
}

// Chains grown from random free clusters until the volume is full: every free entry is read as
// a candidate and written as a link, in first-fit order with the wrap to cluster 2.
TEST_P(EveryEntry, AllocationFillsTheVolumeInFirstFitOrder)
{
    const RawVolume r = raw();
    Model model{r, randomFat};
    for (std::uint32_t c = 2; c <= maxCluster; c++)
        if (model.get(c) != badValue())
            model.set(c, 0);
    mountWithFat(model.fat);
    Misses alloc("allocation");
    const std::uint32_t most = std::max<std::uint32_t>(300, maxCluster / 64);
    for (;;) {
        std::uint32_t head = 2 + rand(maxCluster - 1);
        std::uint32_t k = 0;
        while (k <= maxCluster && !model.isFree(head)) {
            head = head == maxCluster ? 2 : head + 1;
            k++;
        }
        if (k > maxCluster)
            break; // full
        fat_setNextClusterAddress(fs(), head, eocWritten());
        model.set(head, eocWritten());
        const std::uint32_t n = 1 + rand(most);
        ClusterChain c;
        fs_initClusterChain(fs(), &c, head);
        const eint16 res = fat_allocClusterChain(fs(), &c, n);
        std::uint32_t got = 0;
        const std::uint32_t last = allocate(model, head, n, &got);
        alloc.check(res == static_cast<eint16>(n - got) && c.LastCluster == last, [&] {
            return "chain from " + std::to_string(head) + ", " + std::to_string(n) +
                   " asked: " + std::to_string(res) + ", last " + std::to_string(c.LastCluster) + " for " +
                   std::to_string(last);
        });
        if (got < n)
            break;
    }
    expectFat(model, "after allocation");
}

// Every entry the FAT holds written with a random value, in random order, by the plain writer
// and then by the writer into a borrowed sector; the neighbours' bits must survive.
TEST_P(EveryEntry, WritersChangeOnlyTheirOwnBits)
{
    const RawVolume r = raw();
    Model model{r, randomFat};
    std::vector<std::uint32_t> order(entries);
    for (std::uint32_t c = 0; c < entries; c++)
        order[c] = c;
    for (int form = 0; form < 2; form++) {
        SCOPED_TRACE(form == 0 ? "plain writer" : "writer into a borrowed sector");
        mountWithFat(model.fat);
        shuffleInWindows(order, 8);
        for (std::uint32_t c : order) {
            const std::uint32_t v = static_cast<std::uint32_t>(rng()); // bits beyond the width are dropped
            if (form == 0) {
                fat_setNextClusterAddress(fs(), c, v);
            } else {
                const euint32 s = fat_getSectorAddressFatEntry(fs(), c);
                euint8* buf = part_getSect(fs()->part, s, IOMAN_MODE_WRITE);
                fat_setNextClusterAddressWBuf(fs(), c, v, buf);
                part_relSect(fs()->part, buf);
            }
            model.set(c, v);
        }
        expectFat(model, form == 0 ? "after the plain writer" : "after the writer into a borrowed sector");
    }
}

const Width kWidths[] = {
    // The largest FAT12 volume: 4,084 clusters, whose entries fill 12 FAT sectors but for 10.
    {"Fat12", params(ts::Fat::F12, 2056, 1, 16), 4084},
    {"Fat16", params(ts::Fat::F16, 4096, 1), 0},
    {"Fat32", params(ts::Fat::F32, 34 * 1024, 1), 0},
};
INSTANTIATE_TEST_SUITE_P(Widths, EveryEntry, ::testing::ValuesIn(kWidths),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
