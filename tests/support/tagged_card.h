// A card whose every sector tells which one it is, behind the card interface and the sector
// cache, for tests that watch which sectors the library reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "card.h"
#include "images.h"
#include "ioman.h"

namespace ts
{

constexpr std::uint32_t kTaggedCardSectors = 2048; // 1 MiB

// The card's bytes: sector k starts with k (32-bit, little-endian) and is filled with k's low
// byte, so sector 0 is all zeros.
std::vector<std::uint8_t> taggedCardBytes();

// The number a tagged sector starts with.
std::uint32_t tagOf(const euint8* buf);

// A test with such a card in the slot: the interface is up, the cache initialised over it and
// the card's counters cleared. The card's protocol must hold throughout.
class TaggedCardTest : public ::testing::Test
{
  protected:
    // Lays the bytes down as the card image and puts the card (back) into the slot.
    void insert(const std::vector<std::uint8_t>& bytes);
    void TearDown() override;

    hostcard::SdCard& sd() { return board->card(); }
    const std::vector<std::uint32_t>& reads() { return sd().counters.readLog; }
    const std::vector<std::uint32_t>& writes() { return sd().counters.writeLog; }
    std::vector<std::uint8_t> onCard(std::uint32_t k) { return readBytes(image, 512ull * k, 512); }

    TempDir dir;
    std::filesystem::path image = dir / "card.img";
    std::unique_ptr<Board> board;
    hwInterface card{};
    IOManager io{};
};

} // namespace ts
