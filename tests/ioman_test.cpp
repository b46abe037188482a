// The sector cache: slot primitives, and the lending, replacement, over-allocation and
// write-back policy as the SD card model sees it (which sectors reach the card, how often).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "ioman.h"
#include "tagged_card.h"

namespace
{

using Log = std::vector<std::uint32_t>;

// Whether two managers are in the same state: slots, meaningful stack entries, errors aside.
bool sameState(const IOManager& a, const IOManager& b)
{
    for (int s = 0; s < 6; s++) {
        if (a.sector[s] != b.sector[s] || a.status[s] != b.status[s] || a.usage[s] != b.usage[s] ||
            a.reference[s] != b.reference[s] || a.itptr[s] != b.itptr[s])
            return false;
        for (int i = 0; i < a.itptr[s]; i++) {
            const IOManStack &x = a.stack[s][i], &y = b.stack[s][i];
            if (x.sector != y.sector || x.status != y.status || x.usage != y.usage)
                return false;
        }
    }
    return std::memcmp(a.cache_mem, b.cache_mem, sizeof a.cache_mem) == 0;
}

// The slots' marks, counts and references, for a failure message.
std::string describeSlots(const IOManager& io)
{
    std::string text;
    for (int s = 0; s < 6; s++)
        text += " [status " + std::to_string(io.status[s]) + " use " + std::to_string(io.usage[s]) + " ref " +
                std::to_string(io.reference[s]) + "]";
    return text;
}

// Random slot states for the choice of a slot to replace. Most are the shapes a miss meets on a
// mounted volume (every slot holds a sector and nobody holds one, all clean, all dirty or mixed),
// the rest anything, with a free or held slot here and there; every status bit may be set, and
// reference counts tie often.
void randomSlots(IOManager& io, std::mt19937& rng)
{
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    const unsigned shape = pick(4); // 0 all clean, 1 all dirty, 2 mixed, 3 anything
    for (int s = 0; s < 6; s++) {
        unsigned status = pick(256);
        if (shape < 3) {
            status |= 1;
            if (shape == 0)
                status &= ~4u;
            if (shape == 1)
                status |= 4;
        } else if (pick(8) != 0) {
            status |= 1;
        }
        io.status[s] = static_cast<euint8>(status);
        io.usage[s] = static_cast<euint8>(shape < 3 || pick(8) != 0 ? 0 : (pick(2) ? 1 : 255));
        io.reference[s] = static_cast<euint8>(pick(2) ? pick(3) : pick(256));
    }
}

// The choice of a slot for another sector, written plainly: with freeFirst the first slot that
// holds no sector and that nobody holds; otherwise, among the slots nobody holds, a clean one
// before a dirty one, then the fewest references, then the highest index. -1 for none.
int plainChoice(const IOManager& io, bool freeFirst)
{
    if (freeFirst) {
        for (int s = 0; s < 6; s++) {
            if (!(io.status[s] & 1) && io.usage[s] == 0)
                return s;
        }
    }
    int best = -1;
    for (int s = 0; s < 6; s++) {
        if (io.usage[s] != 0)
            continue;
        const bool dirty = io.status[s] & 4;
        const bool bestDirty = best >= 0 && (io.status[best] & 4);
        if (best < 0 || dirty < bestDirty || (dirty == bestDirty && io.reference[s] <= io.reference[best]))
            best = s;
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Slot primitives: no card involved.

class Slots : public ::testing::Test
{
  protected:
    void SetUp() override { ioman_init(&io, nullptr, nullptr); }
    IOManager io{};
};

TEST_F(Slots, InitEmptiesEverySlotAndMapsBuffersInOrder)
{
    for (euint16 s = 0; s < 6; s++) {
        EXPECT_EQ(ioman_getAttr(&io, s, IOMAN_ATTR_VALID), 0);
        EXPECT_EQ(ioman_getUseCnt(&io, s), 0);
        EXPECT_EQ(io.itptr[s], 0);
        EXPECT_EQ(ioman_getPtr(&io, s), io.cache_mem + 512 * s);
    }
    EXPECT_EQ(io.error, 0);
    EXPECT_EQ(io.numbuf, 6);
    EXPECT_EQ(io.numit, 3);
}

TEST_F(Slots, BufferPointerMapsBackToItsSlot)
{
    EXPECT_EQ(ioman_getBp(&io, io.cache_mem + 1023), 1);
    EXPECT_EQ(ioman_getBp(&io, io.cache_mem + 3071), 5);
    EXPECT_EQ(io.error, 0);
    EXPECT_EQ(ioman_getBp(&io, io.cache_mem + 3072), -1);
    EXPECT_EQ(io.error, 8);
    io.error = 0;
    euint8 outside[4];
    EXPECT_EQ(ioman_getBp(&io, outside), -1);
    EXPECT_EQ(io.error, 8);
}

TEST_F(Slots, AttributesAreBitsOfTheirOwnValue)
{
    ioman_setAttr(&io, 3, IOMAN_ATTR_DIRTY, 1);
    EXPECT_EQ(ioman_getAttr(&io, 3, IOMAN_ATTR_DIRTY), 4);
    EXPECT_EQ(ioman_getAttr(&io, 3, IOMAN_ATTR_VALID), 0);
    ioman_setAttr(&io, 3, IOMAN_ATTR_VALID, 7);
    EXPECT_EQ(io.status[3], 5);
    ioman_setAttr(&io, 3, IOMAN_ATTR_DIRTY, 0);
    EXPECT_EQ(io.status[3], 1);
    ioman_setAttr(&io, 3, 9, 1); // no such bit
    EXPECT_EQ(io.status[3], 1);
    EXPECT_EQ(io.error, 0);
}

TEST_F(Slots, CountersSaturate)
{
    io.usage[2] = 255;
    ioman_incUseCnt(&io, 2);
    EXPECT_EQ(ioman_getUseCnt(&io, 2), 255);
    io.usage[2] = 0;
    ioman_decUseCnt(&io, 2);
    EXPECT_EQ(ioman_getUseCnt(&io, 2), 0);
    io.reference[2] = 254;
    ioman_incRefCnt(&io, 2);
    ioman_incRefCnt(&io, 2);
    EXPECT_EQ(ioman_getRefCnt(&io, 2), 255);
}

// Every primitive refuses slot index 6 with its own code and its own result.
TEST_F(Slots, BadSlotIndexRecordsItsCode)
{
    struct Row {
        const char* op;
        std::function<long(IOManager*)> call;
        long result;
        int error;
    };
    const Row rows[] = {
        {"setAttr", [](IOManager* m) { return ioman_setAttr(m, 6, 0, 1), 0L; }, 0, 1},
        {"getAttr", [](IOManager* m) { return long(ioman_getAttr(m, 6, 0)); }, 0xFF, 2},
        {"getUseCnt", [](IOManager* m) { return long(ioman_getUseCnt(m, 6)); }, 0, 5},
        {"incUseCnt", [](IOManager* m) { return ioman_incUseCnt(m, 6), 0L; }, 0, 5},
        {"decUseCnt", [](IOManager* m) { return ioman_decUseCnt(m, 6), 0L; }, 0, 5},
        {"getRefCnt", [](IOManager* m) { return long(ioman_getRefCnt(m, 6)); }, 0, 5},
        {"incRefCnt", [](IOManager* m) { return ioman_incRefCnt(m, 6), 0L; }, 0, 5},
        {"push", [](IOManager* m) { return long(ioman_push(m, 6)); }, -1, 5},
        {"pop", [](IOManager* m) { return long(ioman_pop(m, 6)); }, -1, 7},
        {"getPtr", [](IOManager* m) { return long(ioman_getPtr(m, 6) != nullptr); }, 0, 5},
        {"resetCacheItem", [](IOManager* m) { return ioman_resetCacheItem(m, 6), 0L; }, 0, 5},
    };
    for (const Row& r : rows) {
        ioman_init(&io, nullptr, nullptr);
        const IOManager before = io;
        EXPECT_EQ(r.call(&io), r.result) << r.op;
        EXPECT_EQ(io.error, r.error) << r.op;
        EXPECT_TRUE(sameState(before, io)) << r.op << " changed a slot";
    }
}

TEST_F(Slots, StackHoldsThreeStatesAndRestoresThemInReverse)
{
    for (euint8 k = 1; k <= 3; k++) {
        io.sector[5] = 100 + k;
        io.status[5] = k;
        io.usage[5] = 10 * k;
        EXPECT_EQ(ioman_push(&io, 5), 0);
    }
    const IOManager full = io;
    EXPECT_EQ(ioman_push(&io, 5), -1);
    EXPECT_EQ(io.error, 6);
    EXPECT_TRUE(sameState(full, io));
    for (euint16 s = 0; s < 5; s++) { // the other slots' stacks are their own
        EXPECT_EQ(io.itptr[s], 0);
        EXPECT_EQ(io.sector[s], 0u);
        EXPECT_EQ(io.status[s], 0);
    }

    io.error = 0;
    for (euint8 k = 3; k >= 1; k--) {
        EXPECT_EQ(ioman_pop(&io, 5), 0);
        EXPECT_EQ(io.sector[5], 100u + k);
        EXPECT_EQ(io.status[5], k);
        EXPECT_EQ(io.usage[5], 10 * k);
    }
    io.error = 42;
    EXPECT_EQ(ioman_pop(&io, 5), -1);
    EXPECT_EQ(io.error, 42); // an empty stack is no error
}

TEST_F(Slots, ResetCacheItemKeepsTheStackAndInitKeepsReferenceCounts)
{
    io.sector[1] = 9;
    io.status[1] = 5;
    io.usage[1] = 2;
    io.reference[1] = 7;
    ioman_push(&io, 1);
    ioman_push(&io, 1);
    ioman_resetCacheItem(&io, 1);
    EXPECT_EQ(io.sector[1], 0u);
    EXPECT_EQ(io.status[1], 0);
    EXPECT_EQ(io.usage[1], 0);
    EXPECT_EQ(io.reference[1], 0);
    EXPECT_EQ(io.itptr[1], 2);
    EXPECT_EQ(io.stack[1][1].sector, 9u);

    io.reference[4] = 33;
    io.status[4] = 5;
    ioman_init(&io, nullptr, nullptr);
    EXPECT_EQ(io.itptr[1], 0);
    EXPECT_EQ(io.status[4], 0);
    EXPECT_EQ(io.reference[4], 33);
}

// Replacement choice among unused slots, from crafted slot states.
TEST_F(Slots, UnusedSpotPrefersCleanThenFewestReferencesThenHighestIndex)
{
    struct Row {
        const char* what;
        int refs[6];
        bool dirty[6];
        bool held[6];
        int expected;
    };
    const Row rows[] = {
        {"counts 3,1,1,2,1,5", {3, 1, 1, 2, 1, 5}, {}, {}, 4},
        {"clean beats dirty", {0, 0, 0, 0, 9, 0}, {0, 0, 1, 0, 0, 0}, {1, 1, 0, 1, 0, 1}, 4},
        {"only dirty ones", {4, 2, 7, 2, 3, 9}, {1, 1, 1, 1, 1, 1}, {}, 3},
        {"all held", {}, {}, {1, 1, 1, 1, 1, 1}, -1},
    };
    for (const Row& r : rows) {
        for (euint16 s = 0; s < 6; s++) {
            io.status[s] = static_cast<euint8>(1 | (r.dirty[s] ? 4 : 0));
            io.reference[s] = static_cast<euint8>(r.refs[s]);
            io.usage[s] = r.held[s] ? 1 : 0;
        }
        EXPECT_EQ(ioman_findUnusedSpot(&io), r.expected) << r.what;
    }
}

TEST_F(Slots, UnusedSpotFollowsThePlainRuleInRandomStates)
{
    std::mt19937 rng(20261221);
    for (int trial = 0; trial < 20000; trial++) {
        randomSlots(io, rng);
        const int expected = plainChoice(io, false);
        ASSERT_EQ(ioman_findUnusedSpot(&io), expected) << "trial " << trial << ":" << describeSlots(io);
    }
}

TEST_F(Slots, OverallocationPointsPickTheCheapestSlot)
{
    struct Row {
        const char* what;
        int refs[6];
        bool dirty[6];
        int depth[6];
        int expected;
    };
    const Row rows[] = {
        // 127, 25+2 = 27 and 40 points; slots 3 to 5 have full stacks
        {"127/27/40", {0, 10, 200, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {0, 1, 0, 3, 3, 3}, 1},
        {"equal points: lowest index", {}, {}, {}, 0},
        {"clean with deep stack beats dirty",
         {255, 0, 0, 0, 0, 0},
         {0, 1, 1, 1, 1, 1},
         {2, 0, 0, 0, 0, 0},
         0},
        {"every stack full", {}, {}, {3, 3, 3, 3, 3, 3}, -1},
    };
    for (const Row& r : rows) {
        for (euint16 s = 0; s < 6; s++) {
            io.status[s] = static_cast<euint8>(1 | (r.dirty[s] ? 4 : 0));
            io.reference[s] = static_cast<euint8>(r.refs[s]);
            io.itptr[s] = static_cast<euint8>(r.depth[s]);
            io.usage[s] = 1;
        }
        EXPECT_EQ(ioman_findOverallocableSpot(&io), r.expected) << r.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Policy on a card: every sector k of the image starts with k (32-bit) and is filled with k's
// low byte, so a buffer tells which sector it holds.

using ts::tagOf;

std::vector<std::uint8_t> patternSector(std::uint32_t k, std::uint8_t fill)
{
    std::vector<std::uint8_t> s(512, fill);
    for (int i = 0; i < 4; i++)
        s[i] = static_cast<std::uint8_t>(k >> (8 * i));
    return s;
}

class Cache : public ts::TaggedCardTest
{
  protected:
    void SetUp() override { insert(ts::taggedCardBytes()); }

    int slotOf(const euint8* p) { return p ? int((p - io.cache_mem) / 512) : -1; }

    // Borrows sector k `refs` times and hands it back, leaving it cached and unused.
    void touch(std::uint32_t k, int refs)
    {
        if (refs == 0) {
            euint8 tmp[512];
            ASSERT_EQ(ioman_directSectorRead(&io, k, tmp), 0);
        }
        for (int i = 0; i < refs; i++) {
            euint8* p = ioman_getSector(&io, k, IOMAN_MODE_READ);
            ASSERT_NE(p, nullptr);
            ioman_releaseSector(&io, p);
        }
    }

    // Runs a shortcut for a borrow of sector 7 and its return on the cache as it stands. Where it
    // must lend, it gives the buffer and the state (generation included) that the real borrow
    // and return in a row give from the same state; otherwise null, with nothing changed. No card
    // operation either way. Gives the state the shortcut left.
    IOManager expectBorrowAndReturn(const char* what, euint8 mode, bool lends,
                                    const std::function<euint8*()>& shortcut)
    {
        const IOManager before = io;
        sd().counters = {};
        euint8* got = shortcut();
        const IOManager after = io;
        EXPECT_TRUE(sd().counters.readLog.empty() && sd().counters.writeLog.empty()) << what;
        if (!lends) {
            EXPECT_EQ(got, nullptr) << what;
            EXPECT_TRUE(sameState(before, io)) << what;
            return after;
        }
        io = before;
        euint8* borrowed = ioman_getSector(&io, 7, mode);
        ioman_releaseSector(&io, borrowed);
        EXPECT_EQ(got, borrowed) << what;
        EXPECT_TRUE(sameState(after, io)) << what;
        EXPECT_EQ(after.generation, io.generation) << what;
        return after;
    }
};

TEST_F(Cache, HitsTouchNoCardAndCountBorrowers)
{
    euint8* a = ioman_getSector(&io, 7, IOMAN_MODE_READ);
    euint8* b = ioman_getSector(&io, 7, IOMAN_MODE_READ);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(tagOf(a), 7u);
    EXPECT_EQ(reads(), Log{7});
    int s = slotOf(a);
    EXPECT_EQ(io.usage[s], 2);
    EXPECT_EQ(io.reference[s], 2);
    ioman_releaseSector(&io, a);
    ioman_releaseSector(&io, b);
    EXPECT_EQ(io.usage[s], 0);

    euint8* c = ioman_getSector(&io, 9, IOMAN_MODE_READ | IOMAN_MODE_NOREF);
    EXPECT_EQ(io.reference[slotOf(c)], 0);
    ioman_releaseSector(&io, c);
    euint8* d = ioman_getSector(&io, 7, IOMAN_MODE_WRITE);
    EXPECT_EQ(d, a);
    EXPECT_NE(io.status[s] & 4, 0);
    ioman_releaseSector(&io, d);
    EXPECT_EQ(reads(), (Log{7, 9}));
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(sd().counters.commands, 2u);
}

// The modes a borrow comes in, each on a slot in its plain state: the first rows of the tables
// below.
struct LendMode {
    const char* what;
    euint8 mode;
};
const LendMode kLendModes[] = {
    {"read", IOMAN_MODE_READ},
    {"write", IOMAN_MODE_WRITE},
    {"write entries", IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES},
    {"read, no reference", IOMAN_MODE_READ | IOMAN_MODE_NOREF},
};

// The rows of a lending table: one for each mode, on slot 0 as it is, lent; then the others.
template <class Row> std::vector<Row> lendRows(std::initializer_list<Row> others)
{
    std::vector<Row> rows;
    for (const LendMode& m : kLendModes)
        rows.push_back({m.what, [](IOManager&) {}, 0, m.mode, true});
    rows.insert(rows.end(), others);
    return rows;
}

// A touch on the slot of an earlier loan: on a slot nobody holds, with nothing set aside and the
// generation of that loan, it leaves what a borrow and a return in a row leave (and gives the same
// buffer, with no card operation); in any other case it gives null and changes nothing.
TEST_F(Cache, TouchIsABorrowAndReturnOnlyOnAnIdleSlotOfTheSameGeneration)
{
    struct Row {
        const char* what;
        std::function<void(IOManager&)> prepare; // on slot 0, which holds sector 7
        euint16 slot;
        euint8 mode;
        bool lends;
    };
    const std::vector<Row> rows = lendRows<Row>({
        {"references saturated", [](IOManager& m) { m.reference[0] = 255; }, 0, IOMAN_MODE_WRITE, true},
        {"held once", [](IOManager& m) { m.usage[0] = 1; }, 0, IOMAN_MODE_READ, false},
        {"held 255 times", [](IOManager& m) { m.usage[0] = 255; }, 0, IOMAN_MODE_WRITE, false},
        {"state set aside, nobody holding", [](IOManager& m) { ASSERT_EQ(ioman_push(&m, 0), 0); }, 0,
         IOMAN_MODE_READ, false},
        {"another sector read since",
         [](IOManager& m) { ioman_releaseSector(&m, ioman_getSector(&m, 9, IOMAN_MODE_READ)); }, 0,
         IOMAN_MODE_READ, false},
        {"no such slot", [](IOManager&) {}, 6, IOMAN_MODE_READ, false},
        {"no slot at all", [](IOManager&) {}, 0xFFFF, IOMAN_MODE_READ, false},
    });
    for (const Row& r : rows) {
        SetUp();
        euint8* lent = ioman_getSector(&io, 7, IOMAN_MODE_READ);
        ASSERT_EQ(slotOf(lent), 0);
        const uint64_t generation = io.generation;
        ioman_releaseSector(&io, lent);
        r.prepare(io);
        const euint8 referenced = io.reference[0];
        const IOManager after = expectBorrowAndReturn(
            r.what, r.mode, r.lends, [&] { return ioman_touchSector(&io, r.slot, generation, r.mode); });
        if (!r.lends)
            continue;
        const int counted = referenced + ((r.mode & IOMAN_MODE_NOREF) ? 0 : 1);
        EXPECT_EQ(after.reference[0], counted < 255 ? counted : 255) << r.what;
    }
}

// A borrow and its return at once on a slot somebody holds: it leaves what a borrow of the slot's
// sector and its return in a row leave (the held count as it was, or 254 from a count stopped at
// 255), with no card operation; for a slot nobody holds, a pointer outside the slots, or a slot a
// search would not find for its sector, it gives null and changes nothing.
TEST_F(Cache, LendAgainIsABorrowAndReturnOnAHeldSlot)
{
    struct Row {
        const char* what;
        std::function<void(IOManager&)> prepare; // on slot 0, which holds sector 7, held once
        std::ptrdiff_t at;                       // the pointer handed in, from slot 0's buffer
        euint8 mode;
        bool lends;
    };
    const std::vector<Row> rows = lendRows<Row>({
        {"inside the buffer", [](IOManager&) {}, 300, IOMAN_MODE_WRITE, true},
        {"references saturated", [](IOManager& m) { m.reference[0] = 255; }, 0, IOMAN_MODE_WRITE, true},
        {"held 255 times", [](IOManager& m) { m.usage[0] = 255; }, 0, IOMAN_MODE_WRITE, true},
        {"held, state set aside", [](IOManager& m) { m.itptr[0] = 1; }, 0, IOMAN_MODE_WRITE, false},
        {"nobody holds it", [](IOManager& m) { m.usage[0] = 0; }, 0, IOMAN_MODE_WRITE, false},
        {"behind the slots", [](IOManager&) {}, 6 * 512, IOMAN_MODE_READ, false},
        {"before the slots", [](IOManager&) {}, -1, IOMAN_MODE_READ, false},
    });
    for (const Row& r : rows) {
        SetUp();
        euint8* lent = ioman_getSector(&io, 7, IOMAN_MODE_READ);
        ASSERT_EQ(slotOf(lent), 0);
        r.prepare(io);
        expectBorrowAndReturn(r.what, r.mode, r.lends,
                              [&] { return ioman_lendAgain(&io, lent + r.at, r.mode); });
    }

    // A second slot holding sector 7 as well (a state set aside can bring one back): a search
    // finds slot 0, so slot 1 is not marked in its place.
    SetUp();
    euint8* first = ioman_getSector(&io, 7, IOMAN_MODE_READ);
    euint8* second = ioman_getSector(&io, 8, IOMAN_MODE_READ);
    ASSERT_EQ(slotOf(first), 0);
    ASSERT_EQ(slotOf(second), 1);
    io.sector[1] = 7;
    const IOManager before = io;
    EXPECT_EQ(ioman_lendAgain(&io, second, IOMAN_MODE_WRITE), nullptr);
    EXPECT_TRUE(sameState(before, io));

    // A loan of sector 10 whose slot, with every slot held, is then lent a second time for
    // sector 20: the slot holds 20 now, and the loan of 10 may not mark it.
    SetUp();
    euint8* loan = ioman_getSector(&io, 10, IOMAN_MODE_READ);
    ASSERT_EQ(slotOf(loan), 0);
    for (euint32 s = 1; s < 6; s++) {
        ASSERT_EQ(slotOf(ioman_getSector(&io, 10 + s, IOMAN_MODE_READ)), static_cast<int>(s));
        io.reference[s] = 255; // slot 0 the cheapest to lend again
    }
    io.reference[0] = 0;
    ASSERT_EQ(slotOf(ioman_getSector(&io, 20, IOMAN_MODE_READ)), 0);
    const IOManager lentTwice = io;
    EXPECT_EQ(ioman_lendAgain(&io, loan, IOMAN_MODE_WRITE), nullptr);
    EXPECT_TRUE(sameState(lentTwice, io));
}

TEST_F(Cache, ReleaseInsideABufferAndOutsideTheBuffers)
{
    euint8* p = ioman_getSector(&io, 3, IOMAN_MODE_READ);
    const IOManager before = io;
    euint8 elsewhere[512];
    EXPECT_EQ(ioman_releaseSector(&io, elsewhere), 0);
    EXPECT_EQ(io.error, 8);
    EXPECT_TRUE(sameState(before, io));
    EXPECT_EQ(ioman_releaseSector(&io, p + 300), 0);
    EXPECT_EQ(io.usage[slotOf(p)], 0);
}

// The worked replacement examples, end to end: which slot the miss takes and what reaches the
// card for it.
TEST_F(Cache, MissReplacesTheChosenUnusedSlot)
{
    struct Row {
        const char* what;
        int refs[6];
        bool dirty[6];
        bool held[6];
        int slot;
        Log written; // before the new sector is read
    };
    const Row rows[] = {
        {"counts 3,1,1,2,1,5", {3, 1, 1, 2, 1, 5}, {}, {}, 4, {}},
        {"clean beats dirty", {0, 0, 0, 0, 9, 0}, {0, 0, 1, 0, 0, 0}, {1, 1, 0, 1, 0, 1}, 4, {}},
        {"dirty is written first", {4, 2, 7, 2, 3, 9}, {1, 1, 1, 1, 1, 1}, {}, 3, {13}},
    };
    for (const Row& r : rows) {
        SetUp();
        std::vector<euint8*> held;
        for (int s = 0; s < 6; s++) {
            touch(10 + s, r.refs[s]);
            if (r.dirty[s]) {
                auto data = patternSector(10 + s, 0xD0);
                ASSERT_EQ(ioman_directSectorWrite(&io, 10 + s, data.data()), 0);
            }
            if (r.held[s])
                held.push_back(ioman_getSector(&io, 10 + s, IOMAN_MODE_READ | IOMAN_MODE_NOREF));
        }
        sd().counters = {};
        euint8* p = ioman_getSector(&io, 100, IOMAN_MODE_READ);
        EXPECT_EQ(slotOf(p), r.slot) << r.what;
        EXPECT_EQ(tagOf(p), 100u) << r.what;
        EXPECT_EQ(writes(), r.written) << r.what;
        EXPECT_EQ(reads(), Log{100}) << r.what;
        for (std::uint32_t k : r.written)
            EXPECT_EQ(onCard(k), patternSector(k, 0xD0)) << r.what;
    }
}

// A miss in random slot states takes the slot the plain rule names, written back first when it
// is dirty, and reads the sector into it.
TEST_F(Cache, MissTakesTheSlotOfThePlainRuleInRandomStates)
{
    std::mt19937 rng(1221);
    for (int trial = 0; trial < 400; trial++) {
        ioman_init(&io, &card, nullptr);
        randomSlots(io, rng);
        for (int s = 0; s < 6; s++)
            io.sector[s] = 10 + s;
        const int expected = plainChoice(io, true);
        if (expected < 0)
            continue; // every slot held: one is lent a second time (its own tests)
        const std::string state = describeSlots(io);
        // A victim holding changed entries goes after every other dirty sector but entries.
        Log written;
        if ((io.status[expected] & 5) == 5) {
            if (io.status[expected] & (1u << IOMAN_ATTR_ENTRIES))
                for (int s = 0; s < 6; s++)
                    if (s != expected && (io.status[s] & 0x15) == 5)
                        written.push_back(10u + s);
            written.push_back(10u + expected);
        }
        sd().counters = {};
        euint8* p = ioman_getSector(&io, 50, IOMAN_MODE_READ);
        ASSERT_EQ(slotOf(p), expected) << "trial " << trial << ":" << state;
        EXPECT_EQ(tagOf(p), 50u) << "trial " << trial;
        EXPECT_EQ(writes(), written) << "trial " << trial << ":" << state;
        ioman_releaseSector(&io, p);
    }
}

// Seven held sectors: the seventh goes into slot 0 on top of its first sector, which comes back
// from the card when the seventh is handed back.
TEST_F(Cache, SeventhHeldSectorIsLentOverSlotZeroAndRestored)
{
    std::vector<euint8*> held;
    for (std::uint32_t k = 0; k < 6; k++)
        held.push_back(ioman_getSector(&io, 20 + k, IOMAN_MODE_READ));
    euint8* seventh = ioman_getSector(&io, 26, IOMAN_MODE_READ);
    ASSERT_EQ(seventh, held[0]);
    EXPECT_EQ(tagOf(seventh), 26u);
    EXPECT_EQ(io.itptr[0], 1);
    EXPECT_EQ(io.stack[0][0].sector, 20u);
    EXPECT_EQ(io.usage[0], 1);
    EXPECT_EQ(ioman_findSectorInCache(&io, 20), -1); // set aside, not cached

    sd().counters = {};
    EXPECT_EQ(ioman_releaseSector(&io, seventh), 0);
    EXPECT_EQ(reads(), Log{20});
    EXPECT_EQ(io.sector[0], 20u);
    EXPECT_EQ(io.usage[0], 1);
    EXPECT_EQ(io.itptr[0], 0);
    EXPECT_EQ(tagOf(held[0]), 20u);
    EXPECT_TRUE(writes().empty());
}

// A dirty sector set aside is written before it leaves the buffer and again after it returns,
// since it comes back marked dirty; the sector lent in between reaches the card at its release.
TEST_F(Cache, DirtySectorsSurviveBeingSetAside)
{
    std::vector<euint8*> held;
    for (std::uint32_t k = 0; k < 6; k++)
        held.push_back(ioman_getSector(&io, 30 + k, IOMAN_MODE_WRITE));
    held[1][100] = 0x11; // each slot scores 127; slot 0 is lent again
    held[0][100] = 0x10;
    euint8* lent = ioman_getSector(&io, 40, IOMAN_MODE_WRITE);
    ASSERT_EQ(lent, held[0]);
    EXPECT_EQ(writes(), Log{30});
    EXPECT_EQ(onCard(30)[100], 0x10);
    lent[100] = 0x40;
    ioman_releaseSector(&io, lent);
    EXPECT_EQ(writes(), (Log{30, 40}));
    EXPECT_EQ(onCard(40)[100], 0x40);
    EXPECT_EQ(held[0][100], 0x10);
    for (euint8* p : held)
        ioman_releaseSector(&io, p);
    sd().counters = {};
    EXPECT_EQ(ioman_flushRange(&io, 0, 100), 0);
    EXPECT_EQ(writes(), (Log{30, 31, 32, 33, 34, 35}));
    EXPECT_EQ(onCard(31)[100], 0x11);
}

TEST_F(Cache, FullStacksAndFullSlotsGiveNull)
{
    for (euint16 s = 0; s < 6; s++) {
        io.status[s] = 1;
        io.sector[s] = 50 + s;
        io.usage[s] = 1;
        io.itptr[s] = 3;
    }
    EXPECT_EQ(ioman_getSector(&io, 99, IOMAN_MODE_READ), nullptr);
    EXPECT_EQ(io.error, 10);
    EXPECT_EQ(sd().counters.commands, 0u);
}

TEST_F(Cache, RangeWriteBackTakesEitherOrderAndWritesEachDirtySectorOnce)
{
    for (std::uint32_t k : {4, 5, 7, 10, 11}) {
        euint8* p = ioman_getSector(&io, k, IOMAN_MODE_WRITE);
        p[8] = 0xEE;
        ioman_releaseSector(&io, p);
    }
    touch(6, 1); // clean, inside the range
    euint8* inUse = ioman_getSector(&io, 7, IOMAN_MODE_READ);
    sd().counters = {};
    EXPECT_EQ(ioman_flushRange(&io, 10, 5), 0);
    EXPECT_EQ(writes(), (Log{5, 7, 10})); // slot order
    EXPECT_EQ(onCard(10)[8], 0xEE);
    EXPECT_EQ(ioman_flushRange(&io, 5, 10), 0);
    EXPECT_EQ(writes(), (Log{5, 7, 10, 7})); // the held one stays dirty
    ioman_releaseSector(&io, inUse);
    EXPECT_EQ(ioman_flushRange(&io, 0, 0xFFFFFFFF), 0);
    EXPECT_EQ(writes(), (Log{5, 7, 10, 7, 4, 7, 11}));
    EXPECT_EQ(ioman_flushRange(&io, 0, 0xFFFFFFFF), 0);
    EXPECT_EQ(writes().size(), 7u);
    EXPECT_TRUE(reads().empty());
}

// Sectors named to be written first (a volume's FAT) reach the card, the highest first, before a
// sector of changed directory entries does, whatever sends that one there: a replacement, a lending over a
// held slot, the restore of a set-aside sector, or a range write-back that does not cover them. Without it
// the entries could reach the card naming clusters that its FAT still calls free. Dirty file data goes
// before them too (a size on the card never counts bytes it lacks); other sectors keep their order.
TEST_F(Cache, WriteFirstSectorsPrecedeEveryOtherWriteBack)
{
    struct Row {
        const char* what;
        std::function<void(std::vector<euint8*>&)> act; // on dirty sectors 30..35, all held
        Log written;
    };
    const Row rows[] = {
        {"replacement",
         [&](std::vector<euint8*>& held) {
             for (euint8* p : held)
                 ioman_releaseSector(&io, p);
             touch(34, 3); // more references than the others: the victim is sector 33
             touch(35, 3);
             touch(30, 2);
             touch(31, 2);
             touch(32, 2);
             euint8* p = ioman_getSector(&io, 100, IOMAN_MODE_READ);
             ioman_releaseSector(&io, p);
         },
         {35, 34, 32, 33}},
        {"lending over a held slot",
         [&](std::vector<euint8*>& held) {
             euint8* p = ioman_getSector(&io, 100, IOMAN_MODE_READ); // over slot 0, sector 30
             ioman_releaseSector(&io, p);
             for (euint8* q : held)
                 ioman_releaseSector(&io, q);
         },
         {35, 34, 32, 30}},
        {"restore of a set-aside sector",
         [&](std::vector<euint8*>& held) {
             // Held FAT and data sectors stay dirty after each write, so they go again before
             // sector 100.
             euint8* p = ioman_getSector(&io, 100, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
             ioman_releaseSector(&io, p);
             for (euint8* q : held)
                 ioman_releaseSector(&io, q);
         },
         {35, 34, 32, 30, 35, 34, 32, 100}},
        {"range write-back",
         [&](std::vector<euint8*>& held) {
             for (euint8* p : held)
                 ioman_releaseSector(&io, p);
             ioman_flushRange(&io, 31, 33);
         },
         {35, 34, 32, 31, 33}},
        {"file data",
         [&](std::vector<euint8*>& held) {
             for (euint8* p : held)
                 ioman_releaseSector(&io, p);
             ioman_flushRange(&io, 32, 32);
         },
         {32}},
    };
    for (const Row& r : rows) {
        SetUp();
        ioman_setWriteFirst(&io, 34, 35);
        std::vector<euint8*> held;
        for (std::uint32_t k = 30; k < 36; k++) // sector 32 holds file data, 30, 31 and 33 entries
            held.push_back(
                ioman_getSector(&io, k, IOMAN_MODE_WRITE | (k == 32 || k > 33 ? 0 : IOMAN_MODE_ENTRIES)));
        sd().counters = {};
        r.act(held);
        EXPECT_EQ(writes(), r.written) << r.what;
    }
}

// Sectors ordered by ioman_writeBefore reach the card in that order however they leave the cache
// (replacement, range write-back, the write-first flush); a cycle is broken by writing the later
// one's bytes at once, or not made (keep); a sector not cached sends the earlier one out at once.
TEST_F(Cache, OrderedWriteBacksKeepTheirOrderHoweverTheyLeave)
{
    struct Row {
        const char* what;
        std::function<void()> act; // on dirty sectors 40 and 41, nobody holding them
        Log written;
    };
    const auto victim40 = [&] { // every slot dirty, 40 with the fewest references: a miss replaces it
        touch(41, 3);
        for (std::uint32_t k = 42; k < 46; k++)
            for (int i = 0; i < 2; i++)
                ioman_releaseSector(&io, ioman_getSector(&io, k, IOMAN_MODE_WRITE));
        ioman_releaseSector(&io, ioman_getSector(&io, 100, IOMAN_MODE_READ));
    };
    const Row rows[] = {
        {"replacement of the later one",
         [&] {
             EXPECT_EQ(ioman_writeBefore(&io, 41, 40, false), 0);
             victim40();
         },
         {41, 40}},
        {"range write-back, lower first against the slot order",
         [&] {
             EXPECT_EQ(ioman_writeBefore(&io, 41, 40, false), 0);
             EXPECT_EQ(ioman_flushRange(&io, 40, 41), 0);
         },
         {41, 40}},
        {"write-first flush, lower first against the highest-first rule",
         [&] {
             EXPECT_EQ(ioman_writeBefore(&io, 40, 41, false), 0);
             EXPECT_EQ(ioman_flushWriteFirst(&io), 0);
         },
         {40, 41}},
        {"cycle broken",
         [&] {
             EXPECT_EQ(ioman_writeBefore(&io, 41, 40, false), 0);
             EXPECT_EQ(ioman_writeBefore(&io, 40, 41, false), 0); // 41 as it is goes now
             EXPECT_EQ(ioman_flushWriteFirst(&io), 0);
         },
         {41, 40}},
        {"cycle kept off",
         [&] {
             EXPECT_EQ(ioman_writeBefore(&io, 41, 40, false), 0);
             EXPECT_EQ(ioman_writeBefore(&io, 40, 41, true), 0);
             EXPECT_EQ(ioman_flushWriteFirst(&io), 0);
         },
         {41, 40}},
        {"later one not cached",
         [&] {
             EXPECT_EQ(ioman_writeBefore(&io, 41, 99, false), 0);
             EXPECT_EQ(ioman_flushWriteFirst(&io), 0);
         },
         {41, 40}},
    };
    for (const Row& r : rows) {
        SetUp();
        ioman_setWriteFirst(&io, 40, 41);
        for (std::uint32_t k = 40; k < 42; k++) {
            euint8* p = ioman_getSector(&io, k, IOMAN_MODE_WRITE);
            ioman_releaseSector(&io, p);
        }
        sd().counters = {};
        r.act();
        EXPECT_EQ(writes(), r.written) << r.what;
    }
}

TEST_F(Cache, DirectTransfersStayCoherentWithTheCache)
{
    auto data = patternSector(12, 0x5A);
    euint8* p = ioman_getSector(&io, 12, IOMAN_MODE_READ);
    sd().counters = {};
    EXPECT_EQ(ioman_directSectorWrite(&io, 12, data.data()), 0);
    EXPECT_EQ(p[100], 0x5A); // the borrower sees it at once
    ioman_releaseSector(&io, p);
    euint8 back[512];
    EXPECT_EQ(ioman_directSectorRead(&io, 12, back), 0);
    EXPECT_EQ(std::memcmp(back, data.data(), 512), 0);
    EXPECT_EQ(sd().counters.commands, 0u);

    // A miss with a free slot parks the sector there: clean after a read, dirty after a write.
    EXPECT_EQ(ioman_directSectorRead(&io, 13, back), 0);
    EXPECT_EQ(tagOf(back), 13u);
    int s = ioman_findSectorInCache(&io, 13);
    ASSERT_GE(s, 0);
    EXPECT_EQ(io.status[s], 1);
    EXPECT_EQ(io.usage[s], 0);
    auto data14 = patternSector(14, 0x77);
    EXPECT_EQ(ioman_directSectorWrite(&io, 14, data14.data()), 0);
    s = ioman_findSectorInCache(&io, 14);
    ASSERT_GE(s, 0);
    EXPECT_EQ(io.status[s], 5);
    EXPECT_EQ(reads(), Log{13});
    EXPECT_TRUE(writes().empty());

    // No free slot and not cached: straight to and from the card.
    touch(15, 1);
    touch(16, 1);
    touch(17, 1);
    sd().counters = {};
    auto data18 = patternSector(18, 0x18);
    EXPECT_EQ(ioman_directSectorWrite(&io, 18, data18.data()), 0);
    EXPECT_EQ(writes(), Log{18});
    EXPECT_EQ(onCard(18), data18);
    EXPECT_EQ(ioman_directSectorRead(&io, 19, back), 0);
    EXPECT_EQ(tagOf(back), 19u);
    EXPECT_EQ(ioman_findSectorInCache(&io, 19), -1);
    EXPECT_EQ(ioman_findSectorInCache(&io, 18), -1);

    EXPECT_EQ(ioman_flushRange(&io, 0, 100), 0);
    EXPECT_EQ(onCard(12), data);
    EXPECT_EQ(onCard(14), data14);
}

// ---------------------------------------------------------------------------------------------
// Card faults

// The card takes byte addresses of 32 bits: sector 2^23 + 47 would come out as sector 47.
TEST_F(Cache, SectorsPastTheCardAreRefusedWithoutTouchingIt)
{
    const std::uint32_t past[] = {ts::kTaggedCardSectors, 0x00800000u + 47, 0xFFFFFFFFu};
    for (std::uint32_t k : past) {
        EXPECT_EQ(ioman_getSector(&io, k, IOMAN_MODE_READ), nullptr) << k;
        EXPECT_EQ(io.error, 3);
        auto data = patternSector(k, 0x99);
        EXPECT_EQ(ioman_directSectorRead(&io, k, data.data()), -1) << k;
        touch(1, 1);
        touch(2, 1);
        touch(3, 1);
        touch(4, 1);
        touch(5, 1);
        touch(6, 1); // no free slot: the write goes straight to the card
        EXPECT_EQ(ioman_directSectorWrite(&io, k, data.data()), -1) << k;
        EXPECT_EQ(io.error, 4);
        ioman_init(&io, &card, nullptr);
    }
    EXPECT_EQ(onCard(47), patternSector(47, 47));
    EXPECT_EQ(reads(), (Log{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(writes().empty());
}

TEST_F(Cache, ReadFailureGivesNullAndLeavesTheSlotFree)
{
    sd().faults.readErrorToken = true;
    sd().faults.readErrorSector = 8;
    EXPECT_EQ(ioman_getSector(&io, 8, IOMAN_MODE_READ), nullptr);
    EXPECT_EQ(io.error, 3);
    EXPECT_EQ(ioman_findFreeSpot(&io), 0);
    EXPECT_EQ(ioman_findSectorInCache(&io, 8), -1);
    euint8 buf[512];
    EXPECT_EQ(ioman_directSectorRead(&io, 8, buf), -1);
    EXPECT_EQ(ioman_findSectorInCache(&io, 8), -1);
}

// A dirty slot that the card refuses to take back keeps its bytes; the request that needed the
// slot gives way.
TEST_F(Cache, RefusedWriteBackKeepsTheDirtySector)
{
    for (std::uint32_t k = 0; k < 6; k++) {
        euint8* p = ioman_getSector(&io, 60 + k, IOMAN_MODE_WRITE);
        p[9] = 0xAB;
        ioman_releaseSector(&io, p);
    }
    sd().faults.rejectWrite = true;
    sd().counters = {};
    EXPECT_EQ(ioman_getSector(&io, 70, IOMAN_MODE_READ), nullptr);
    EXPECT_EQ(io.error, 4);
    EXPECT_TRUE(reads().empty()); // the new sector was not read over the old one
    for (std::uint32_t k = 0; k < 6; k++) {
        int s = ioman_findSectorInCache(&io, 60 + k);
        ASSERT_GE(s, 0);
        EXPECT_NE(io.status[s] & 4, 0);
        EXPECT_EQ(io.cache_mem[512 * s + 9], 0xAB);
    }

    // Held and dirty: over-allocation must not push over bytes it could not save either.
    std::vector<euint8*> held;
    for (std::uint32_t k = 0; k < 6; k++)
        held.push_back(ioman_getSector(&io, 60 + k, IOMAN_MODE_READ));
    EXPECT_EQ(ioman_getSector(&io, 70, IOMAN_MODE_READ), nullptr);
    for (euint16 s = 0; s < 6; s++)
        EXPECT_EQ(io.itptr[s], 0);
    for (euint8* p : held)
        ioman_releaseSector(&io, p);

    EXPECT_EQ(ioman_flushRange(&io, 0, 100), -1);
    sd().faults.rejectWrite = false;
    EXPECT_EQ(ioman_flushRange(&io, 0, 100), 0);
    for (std::uint32_t k = 0; k < 6; k++)
        EXPECT_EQ(onCard(60 + k)[9], 0xAB);
}

TEST_F(Cache, RangeWriteBackStopsAtTheFirstRefusedWrite)
{
    for (std::uint32_t k : {1, 2, 3}) {
        euint8* p = ioman_getSector(&io, k, IOMAN_MODE_WRITE);
        ioman_releaseSector(&io, p);
    }
    sd().faults.rejectWriteSector = 2;
    sd().faults.rejectWrite = true;
    EXPECT_EQ(ioman_flushRange(&io, 1, 3), -1);
    EXPECT_EQ(io.error, 4);
    EXPECT_EQ(writes(), Log{1}); // the card logs only the blocks it programmed
    EXPECT_EQ(io.status[0], 1);
    EXPECT_EQ(io.status[1], 5);
    EXPECT_EQ(io.status[2], 5);
}

// The new sector of an over-allocation cannot be read: the slot's own sector is back at once.
TEST_F(Cache, FailedReadAfterSettingASlotAsideRestoresIt)
{
    std::vector<euint8*> held;
    for (std::uint32_t k = 0; k < 6; k++)
        held.push_back(ioman_getSector(&io, 20 + k, IOMAN_MODE_READ));
    ioman_getSector(&io, 20, IOMAN_MODE_READ); // slot 0: use 2, reference 2
    ioman_releaseSector(&io, held[0]);
    const IOManager before = io;
    sd().faults.readErrorToken = true;
    sd().faults.readErrorSector = 27;
    EXPECT_EQ(ioman_getSector(&io, 27, IOMAN_MODE_READ), nullptr);
    EXPECT_TRUE(sameState(before, io));
    EXPECT_EQ(ioman_findSectorInCache(&io, 20), 0);
    EXPECT_EQ(tagOf(held[0]), 20u);
    for (euint8* p : held)
        ioman_releaseSector(&io, p);
    EXPECT_EQ(io.usage[0], 0);
}

// The set-aside sector cannot be read back at release: the slot must not claim it.
TEST_F(Cache, FailedRestoreLeavesTheSlotClaimingNothing)
{
    std::vector<euint8*> held;
    for (std::uint32_t k = 0; k < 6; k++)
        held.push_back(ioman_getSector(&io, 20 + k, IOMAN_MODE_READ));
    euint8* lent = ioman_getSector(&io, 26, IOMAN_MODE_READ);
    sd().faults.readErrorToken = true;
    sd().faults.readErrorSector = 20;
    EXPECT_EQ(ioman_releaseSector(&io, lent), -1);
    EXPECT_EQ(io.error, 3);
    EXPECT_EQ(ioman_findSectorInCache(&io, 20), -1);
    EXPECT_EQ(ioman_findSectorInCache(&io, 26), -1);
    EXPECT_EQ(io.status[0] & 5, 0); // neither valid nor dirty: never written back
    EXPECT_EQ(io.usage[0], 1);      // still held by its first borrower
    EXPECT_EQ(ioman_findFreeSpot(&io), -1);

    sd().faults.readErrorToken = false;
    ioman_releaseSector(&io, held[0]);
    EXPECT_EQ(ioman_findFreeSpot(&io), 0);
    euint8* again = ioman_getSector(&io, 20, IOMAN_MODE_READ);
    EXPECT_EQ(tagOf(again), 20u);
    EXPECT_EQ(ioman_flushRange(&io, 0, 100), 0);
    EXPECT_TRUE(writes().empty());
}

// The sector lent in between is dirty and the card refuses it: its bytes move to a slot
// nobody holds, and the earlier borrowers get their own sector back.
TEST_F(Cache, RefusedWriteAtReleaseParksTheLentSector)
{
    std::vector<euint8*> held;
    for (std::uint32_t k = 0; k < 6; k++)
        held.push_back(ioman_getSector(&io, 20 + k, IOMAN_MODE_READ));
    euint8* lent = ioman_getSector(&io, 26, IOMAN_MODE_WRITE);
    lent[5] = 0x26;
    ioman_releaseSector(&io, held[3]); // slot 3 is now unused and clean
    sd().faults.rejectWrite = true;
    EXPECT_EQ(ioman_releaseSector(&io, lent), 0);
    EXPECT_EQ(io.sector[0], 20u);
    EXPECT_EQ(tagOf(held[0]), 20u);
    EXPECT_EQ(ioman_findSectorInCache(&io, 26), 3);
    EXPECT_EQ(io.status[3], 5);
    EXPECT_EQ(io.cache_mem[3 * 512 + 5], 0x26);

    sd().faults.rejectWrite = false;
    EXPECT_EQ(ioman_flushRange(&io, 0, 100), 0);
    EXPECT_EQ(onCard(26)[5], 0x26);
}

TEST_F(Cache, RefusedWriteAtReleaseWithNowhereToParkIsReported)
{
    std::vector<euint8*> held;
    for (std::uint32_t k = 0; k < 6; k++)
        held.push_back(ioman_getSector(&io, 20 + k, IOMAN_MODE_READ));
    euint8* lent = ioman_getSector(&io, 26, IOMAN_MODE_WRITE);
    sd().faults.rejectWrite = true;
    EXPECT_EQ(ioman_releaseSector(&io, lent), -1);
    EXPECT_EQ(io.error, 4);
    EXPECT_EQ(io.sector[0], 20u); // the earlier borrowers are not handed a foreign sector
    EXPECT_EQ(tagOf(held[0]), 20u);
}

} // namespace
