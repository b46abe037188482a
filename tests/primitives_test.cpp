// Little-endian field access and the byte-range helpers, where they can go wrong: odd offsets,
// neighbouring bytes, the source-first copy, comparisons that must not stop early.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "extract.h"
#include "plibc.h"

namespace
{

TEST(Extract, ReadsLittleEndianAtOddOffsets)
{
    alignas(4) std::array<euint8, 9> buf{0xEE, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ex_getb16(buf.data(), 1), 513);
    EXPECT_EQ(ex_getb32(buf.data(), 1), 0x04030201u);
    EXPECT_EQ(ex_getb16(buf.data(), 3), 0x0403);

    // Top bits set in every byte: no sign extension may creep in.
    std::array<euint8, 7> ones{0, 0, 0, 0x80, 0xFF, 0xFE, 0x81};
    EXPECT_EQ(ex_getb32(ones.data(), 3), 0x81FEFF80u);
    EXPECT_EQ(ex_getb16(ones.data(), 5), 0x81FE);
}

TEST(Extract, WritesOnlyItsOwnBytes)
{
    std::array<euint8, 8> buf;
    buf.fill(0xEE);
    ex_setb16(buf.data(), 3, 513);
    EXPECT_EQ(buf, (std::array<euint8, 8>{0xEE, 0xEE, 0xEE, 1, 2, 0xEE, 0xEE, 0xEE}));

    buf.fill(0xEE);
    ex_setb32(buf.data(), 1, 0x04030201u);
    EXPECT_EQ(buf, (std::array<euint8, 8>{0xEE, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE}));

    buf.fill(0);
    ex_setb32(buf.data(), 0, 0xFFFFFFFFu);
    ex_setb16(buf.data(), 6, 0xFFFF);
    EXPECT_EQ(buf, (std::array<euint8, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF}));
}

TEST(Extract, RoundTripsAtEveryAlignment)
{
    for (euint32 off = 0; off < 8; ++off) {
        std::array<euint8, 12> buf{};
        ex_setb32(buf.data(), off, 0x89ABCDEFu);
        EXPECT_EQ(ex_getb32(buf.data(), off), 0x89ABCDEFu) << "offset " << off;
        EXPECT_EQ(buf[off], 0xEF) << "offset " << off;
        ex_setb16(buf.data(), off, 0xA55A);
        EXPECT_EQ(ex_getb16(buf.data(), off), 0xA55A) << "offset " << off;
    }
}

TEST(StrMatch, CountsEveryDifferenceWithinN)
{
    eint8 a[] = {'a', 'b', 'c'};
    eint8 b[] = {'a', 'b', 'd'};
    EXPECT_EQ(strMatch(a, b, 3), 1);
    EXPECT_EQ(strMatch(a, b, 2), 0);
    EXPECT_EQ(strMatch(a, b, 0), 0);

    // Neither the first difference nor a zero byte ends the comparison.
    eint8 c[] = {'A', 'B', 'C', 'D', 'E'};
    eint8 d[] = {'X', 'B', 'Y', 'D', 'Z'};
    EXPECT_EQ(strMatch(c, d, 5), 3);
    eint8 e[] = {'A', 0, 'B'};
    eint8 f[] = {'A', 0, 'C'};
    EXPECT_EQ(strMatch(e, f, 3), 1);

    eint8 g[] = {static_cast<eint8>(0xE5), static_cast<eint8>(0x80)};
    eint8 h[] = {static_cast<eint8>(0xE5), static_cast<eint8>(0x80)};
    EXPECT_EQ(strMatch(g, h, 2), 0);
}

TEST(MemCpy, TakesTheSourceFirstAndCopiesExactlySizeBytes)
{
    std::array<euint8, 5> a{1, 2, 3, 4, 5};
    std::array<euint8, 5> b{9, 9, 9, 9, 9};
    memCpy(a.data(), b.data(), 4);
    EXPECT_EQ(b, (std::array<euint8, 5>{1, 2, 3, 4, 9}));
    EXPECT_EQ(a, (std::array<euint8, 5>{1, 2, 3, 4, 5}));

    std::array<euint8, 5> c{7, 7, 7, 7, 7};
    memCpy(a.data(), c.data(), 0);
    EXPECT_EQ(c, (std::array<euint8, 5>{7, 7, 7, 7, 7}));
}

// The copy one byte at a time from the last byte down, whose results memCpy must give for every
// input, overlapping ranges included.
void byteLoopCopy(const euint8* src, euint8* dst, euint32 size)
{
    while (size > 0) {
        size--;
        dst[size] = src[size];
    }
}

// Source and destination inside one buffer at random offsets (every alignment, disjoint, touching
// and overlapping either way, the same place) and of random sizes, the bytes around included.
TEST(MemCpy, GivesTheBytesOfTheDescendingByteLoopForEveryRangeAndOverlap)
{
    std::mt19937 rng(7);
    const std::size_t kBuf = 1600;
    std::vector<euint8> start(kBuf);
    int overlapsBelow = 0, overlapsAbove = 0;
    for (int round = 0; round < 20000; round++) {
        for (auto& b : start)
            b = static_cast<euint8>(rng());
        const euint32 size = round % 4 == 0 ? rng() % 16 : rng() % 700;
        const std::size_t from = rng() % (kBuf - size + 1);
        // Half the rounds put the destination within 20 bytes of the source, mostly overlapping.
        std::size_t to = rng() % (kBuf - size + 1);
        if (round % 2 == 1) {
            const long near = static_cast<long>(from) + static_cast<long>(rng() % 41) - 20;
            to = static_cast<std::size_t>(std::clamp<long>(near, 0, static_cast<long>(kBuf - size)));
        }
        std::vector<euint8> want = start, got = start;
        byteLoopCopy(want.data() + from, want.data() + to, size);
        memCpy(got.data() + from, got.data() + to, size);
        ASSERT_EQ(got, want) << "size " << size << " from " << from << " to " << to;
        if (size > 0 && to < from && from - to < size)
            overlapsBelow++;
        if (size > 0 && to > from && to - from < size)
            overlapsAbove++;
    }
    EXPECT_GT(overlapsBelow, 1000);
    EXPECT_GT(overlapsAbove, 1000);
}

TEST(MemClr, ClearsExactlySizeBytesAtEveryAlignment)
{
    std::mt19937 rng(11);
    std::vector<euint8> start(1100);
    for (int round = 0; round < 5000; round++) {
        for (auto& b : start)
            b = static_cast<euint8>(rng() | 1);
        const euint32 size = rng() % 600;
        const std::size_t at = rng() % (start.size() - size + 1);
        std::vector<euint8> want = start, got = start;
        for (euint32 i = 0; i < size; i++)
            want[at + i] = 0;
        memClr(got.data() + at, size);
        ASSERT_EQ(got, want) << "size " << size << " at " << at;
    }
}

TEST(MemClr, ClearsExactlySizeBytes)
{
    std::array<euint8, 5> a{1, 2, 3, 4, 5};
    memClr(a.data(), 0);
    EXPECT_EQ(a, (std::array<euint8, 5>{1, 2, 3, 4, 5}));
    memClr(a.data() + 1, 3);
    EXPECT_EQ(a, (std::array<euint8, 5>{1, 0, 0, 0, 5}));
}

} // namespace
