// The partition table and partition-relative sector access, on the SD card model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "partition.h"
#include "tagged_card.h"

namespace
{

using Log = std::vector<std::uint32_t>;

using ts::tagOf;

// One table entry as a test writes it down. The defaults are all zero, so {} in a table stands for
// an empty slot with type 0.
struct Entry {
    std::uint8_t boot = 0, type = 0;
    std::uint8_t chsBegin[3] = {}, chsEnd[3] = {};
    std::uint32_t lba = 0, size = 0;
};

// Stores v lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The tagged card, its sector 0 holding the given table, with or without the boot signature.
class Partitions : public ts::TaggedCardTest
{
  protected:
    // Takes at most four entries: they start at byte 446 and take 16 bytes each, so slot 3 covers
    // bytes 494 to 509 and a fifth would run into the signature at 510.
    void insert(const std::vector<Entry>& table, bool signature = true)
    {
        std::vector<std::uint8_t> bytes = ts::taggedCardBytes();
        for (std::size_t x = 0; x < table.size(); x++) {
            const Entry& e = table[x];
            const std::size_t at = 446 + 16 * x;
            bytes[at] = e.boot;
            std::memcpy(&bytes[at + 1], e.chsBegin, 3);
            bytes[at + 4] = e.type;
            std::memcpy(&bytes[at + 5], e.chsEnd, 3);
            put32(bytes, at + 8, e.lba);
            put32(bytes, at + 12, e.size);
        }
        if (signature) {
            bytes[510] = 0x55;
            bytes[511] = 0xAA;
        }
        TaggedCardTest::insert(bytes);
    }
    // The order matters: disc_initDisc reads the table from the inserted card, and
    // part_initPartition chooses from the entries that left in disc. The counters are cleared
    // last, so a test's logs hold its own traffic without the read of sector 0.
    void mount(const std::vector<Entry>& table)
    {
        insert(table);
        disc_initDisc(&disc, &io);
        part_initPartition(&part, &disc);
        sd().counters = {};
    }

    Disc disc{};
    Partition part{};
};

// The classic FAT codes and the LBA ones PC tools write (0x0C FAT32, 0x0E FAT16).
TEST(PartitionTypes, ExactlyEightCodesAreFat)
{
    // Running through all 256 values of the type byte also catches a code that is accepted by
    // mistake, which a check of the eight alone would miss.
    std::vector<int> fat;
    for (int t = 0; t < 256; t++)
        if (part_isFatPart(static_cast<euint8>(t)))
            fat.push_back(t);
    EXPECT_EQ(fat, (std::vector<int>{0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E, 0x5C, 0x5E}));
}

TEST(PartitionTypes, LowestFatEntryIsChosen)
{
    struct Row {
        euint8 types[4];
        int active;
    };
    const Row rows[] = {
        {{0x07, 0x06, 0x00, 0x0B}, 1}, {{0x00, 0x0B, 0x00, 0x06}, 1},  {{0x0C, 0x00, 0x00, 0x00}, 0},
        {{0x83, 0x00, 0x0E, 0x00}, 2}, {{0x83, 0x07, 0x5E, 0x00}, 2},  {{0x00, 0x5C, 0x00, 0x01}, 1},
        {{0x04, 0x06, 0x0B, 0x01}, 0}, {{0x00, 0x00, 0x00, 0x00}, -1},
    };
    for (const Row& r : rows) {
        // The types are set by hand, so the choice is tested without a card or a cache behind the
        // disc.
        Disc d{};
        for (int x = 0; x < 4; x++)
            d.partitions[x].type = r.types[x];
        Partition p{};
        // No row expects 3, so a result left unwritten shows up, including in the row that expects
        // 0 and in the one without a FAT entry, which must give -1.
        p.activePartition = 3;
        part_initPartition(&p, &d);
        EXPECT_EQ(p.activePartition, r.active)
            << int(r.types[0]) << " " << int(r.types[1]) << " " << int(r.types[2]) << " " << int(r.types[3]);
        EXPECT_EQ(p.disc, &d);
    }
}

TEST_F(Partitions, TableDecodedFromOneUncountedReadEvenWithoutSignature)
{
    // The bytes of each number differ, so a swapped order would show, and 0xA0B0C0D0 has its top
    // bit set, which would expose sign extension. Type 0x07 is not FAT, so the choice at the end
    // must pass over slot 0 and reach slot 3.
    Entry e0{0x80, 0x07, {1, 2, 3}, {4, 5, 6}, 0x01020304, 0xA0B0C0D0};
    Entry e3{0x00, 0x06, {7, 8, 9}, {10, 11, 12}, 63, 1985};
    insert({e0, {}, {}, e3}, false);
    // An old error is planted to show that a successful init clears it.
    disc.error = 9;
    disc_initDisc(&disc, &io);
    EXPECT_EQ(disc.ioman, &io);
    EXPECT_EQ(disc.error, 0);
    const PartitionField& p0 = disc.partitions[0];
    EXPECT_EQ(p0.bootFlag, 0x80);
    EXPECT_EQ(p0.type, 0x07);
    EXPECT_EQ(std::vector<int>(p0.CHS_begin, p0.CHS_begin + 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(std::vector<int>(p0.CHS_end, p0.CHS_end + 3), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(p0.LBA_begin, 0x01020304u);
    EXPECT_EQ(p0.numSectors, 0xA0B0C0D0u);
    EXPECT_EQ(disc.partitions[1].type, 0);
    EXPECT_EQ(disc.partitions[3].LBA_begin, 63u);
    EXPECT_EQ(disc.partitions[3].numSectors, 1985u);
    EXPECT_EQ(disc.partitions[3].CHS_end[2], 12);
    EXPECT_EQ(reads(), Log{0});
    // The table sector stays in the cache, but with no borrow outstanding and no reference
    // counted, so reading it must not pin the slot.
    const int s = ioman_findSectorInCache(&io, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(io.reference[s], 0);
    EXPECT_EQ(io.usage[s], 0);
    part_initPartition(&part, &disc);
    EXPECT_EQ(part.activePartition, 3);
}

TEST_F(Partitions, UnreadableTableLeavesNoEntryOfAnEarlierCard)
{
    insert({{0, 0x06, {}, {}, 63, 1985}});
    disc_initDisc(&disc, &io);
    ASSERT_EQ(disc.partitions[0].type, 0x06);
    // The manager is set up afresh so that the table has to come from the card again; a cached
    // sector 0 would hide the read fault. disc is deliberately not cleared, as its old entry is
    // what the second init must wipe.
    ioman_init(&io, &card, nullptr);
    sd().faults.readErrorToken = true;
    sd().faults.readErrorSector = 0;
    disc_initDisc(&disc, &io);
    part_initPartition(&part, &disc);
    EXPECT_EQ(part.activePartition, -1);
    EXPECT_EQ(disc.partitions[0].LBA_begin, 0u);
}

TEST_F(Partitions, SectorsAreBorrowedRelativeToThePartition)
{
    // The empty slot 0 puts the partition in slot 1, so its start must come from the chosen entry:
    // relative sector 10 is 63 + 10 = 73.
    mount({{}, {0, 0x0B, {}, {}, 63, 1985}});
    ASSERT_EQ(part.activePartition, 1);
    EXPECT_EQ(part_getRealLBA(&part, 10), 73u);
    euint8* a = part_getSect(&part, 0, IOMAN_MODE_READ);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tagOf(a), 63u);
    EXPECT_EQ(part_relSect(&part, a), 0);

    euint8* b = part_getSect(&part, 5, IOMAN_MODE_READ);
    euint8* c = part_getSect(&part, 5, IOMAN_MODE_READ);
    // Two borrows of one sector share a buffer and are counted separately, so each needs its own
    // release before usage falls from 2 to 0. The second borrow adds no card read, which is why 68
    // appears once in the log.
    EXPECT_EQ(b, c);
    EXPECT_EQ(tagOf(b), 68u);
    const int s = ioman_findSectorInCache(&io, 68);
    EXPECT_EQ(io.usage[s], 2);
    part_relSect(&part, b);
    part_relSect(&part, c);
    EXPECT_EQ(io.usage[s], 0);
    EXPECT_EQ(reads(), (Log{63, 68}));
}

TEST_F(Partitions, FlushWritesBackThePartitionRangeOnly)
{
    mount({{0, 0x06, {}, {}, 63, 1985}});
    // Borrowing for writing makes this sector a candidate for write-back, so a flush reaching
    // below the partition would put 62 in the write log.
    euint8* before = ioman_getSector(&io, 62, IOMAN_MODE_WRITE); // just ahead of the partition
    ioman_releaseSector(&io, before);
    for (std::uint32_t rel : {0, 5, 10, 11}) {
        euint8* p = part_getSect(&part, rel, IOMAN_MODE_WRITE);
        ASSERT_NE(p, nullptr);
        p[40] = static_cast<euint8>(0xC0 + rel);
        part_relSect(&part, p);
    }
    sd().counters = {};
    // The bounds are relative sectors, here given high end first, and both ends count: 0 to 10
    // covers card sectors 63 to 73. Relative sector 11, card sector 74, was changed too but must
    // stay out of the log.
    EXPECT_EQ(part_flushPart(&part, 10, 0), 0);
    EXPECT_EQ(writes(), (Log{63, 68, 73}));
    EXPECT_EQ(onCard(73)[40], 0xCA);
    EXPECT_EQ(onCard(62)[40], 62);
    EXPECT_TRUE(reads().empty());
}

TEST_F(Partitions, DirectTransfersUseThePartitionOffsetAndTheCache)
{
    mount({{0, 0x06, {}, {}, 63, 1985}});
    std::vector<euint8> data(512, 0x3C);
    EXPECT_EQ(part_directSectorWrite(&part, 2, data.data()), 0);
    EXPECT_TRUE(writes().empty()); // parked in a free slot
    std::vector<euint8> back(512);
    // The data is not on the card yet, so this read must be answered from the cache. The next one,
    // of sector 3, finds no cached copy and brings card sector 63 + 3 = 66.
    EXPECT_EQ(part_directSectorRead(&part, 2, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(part_directSectorRead(&part, 3, back.data()), 0);
    EXPECT_EQ(tagOf(back.data()), 66u);
    EXPECT_EQ(part_flushPart(&part, 0, 1985), 0);
    EXPECT_EQ(writes(), Log{65});
    EXPECT_EQ(onCard(65), std::vector<std::uint8_t>(data.begin(), data.end()));
}

TEST_F(Partitions, NoChosenPartitionRefusesEveryAccess)
{
    // The entry has a valid range but a type that is not FAT, so no partition is chosen.
    mount({{0, 0x83, {}, {}, 63, 1985}});
    ASSERT_EQ(part.activePartition, -1);
    std::vector<euint8> buf(512, 1);
    EXPECT_EQ(part_getSect(&part, 0, IOMAN_MODE_READ), nullptr);
    EXPECT_EQ(part_flushPart(&part, 0, 100), -1);
    EXPECT_EQ(part_directSectorRead(&part, 0, buf.data()), -1);
    EXPECT_EQ(part_directSectorWrite(&part, 0, buf.data()), -1);
    // Each refusal comes before the card is addressed, so not even a failed command is counted.
    EXPECT_EQ(sd().counters.commands, 0u);
    // This one never went through part_initPartition, so it has no disc to reach a sector through.
    Partition unbound{};
    EXPECT_EQ(part_getSect(&unbound, 0, IOMAN_MODE_READ), nullptr);
}

// A partition sector number so large that the sum passes 32 bits must not land on the card's
// first sectors.
TEST_F(Partitions, AddressesPastThirtyTwoBitsDoNotWrapOntoTheTable)
{
    mount({{0, 0x06, {}, {}, 63, 1985}});
    std::vector<euint8> buf(512, 0xEE);
    EXPECT_EQ(part_getSect(&part, 0xFFFFFFF0u, IOMAN_MODE_WRITE), nullptr); // 63 + it wraps to 47
    EXPECT_EQ(part_directSectorRead(&part, 0xFFFFFFC1u, buf.data()), -1);   // ... to 0
    EXPECT_TRUE(reads().empty());
    // The refused borrow must not leave sector 47 in the cache either, where a later flush could
    // write it to the card.
    EXPECT_EQ(ioman_findSectorInCache(&io, 47), -1);
}

} // namespace
