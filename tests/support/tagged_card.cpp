/*
 * Makes the bytes of self-numbered sectors and lays an image under a new board, interface and
 * cache; insert() has to run before a test uses the card.
 */
#include "tagged_card.h"

#include <cstring>
#include <fstream>

namespace ts
{

std::vector<std::uint8_t> taggedCardBytes()
{
    std::vector<std::uint8_t> bytes(512ull * kTaggedCardSectors);
    for (std::uint32_t k = 0; k < kTaggedCardSectors; k++) {
        std::memset(&bytes[512ull * k], static_cast<int>(k & 0xFF), 512);
        // Sector 0x102 begins 02 01 00 00 and goes on with 02.
        for (int i = 0; i < 4; i++)
            bytes[512ull * k + i] = static_cast<std::uint8_t>(k >> (8 * i));
    }
    return bytes;
}

std::uint32_t tagOf(const euint8* buf)
{
    return buf[0] | buf[1] << 8 | buf[2] << 16 | std::uint32_t(buf[3]) << 24;
}

void TaggedCardTest::insert(const std::vector<std::uint8_t>& bytes)
{
    board.reset(); // its card lets go of the image before it is laid anew
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    board = std::make_unique<Board>(image);
    ASSERT_EQ(if_initInterface(&card, nullptr), 0);
    ioman_init(&io, &card, nullptr);
    // Cleared last, so that card accesses during set-up do not show in the logs.
    sd().counters = {};
}

void TaggedCardTest::TearDown()
{
    // board is null when insert() never ran.
    if (board) {
        EXPECT_TRUE(sd().protocolFaults().empty());
    }
}

} // namespace ts
