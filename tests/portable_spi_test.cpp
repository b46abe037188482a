// The SD card stack on a port that gives only if_spiInit, if_spiSetSpeed and if_spiSend, as a
// new chip's port starts out: the library's own block exchanges then carry every sector's bytes,
// and they must reach the card model and come back unchanged.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "interfaces/arm_spi.h"
#include "sd_card.h"

namespace
{
hostcard::SdCard* gCard = nullptr;
constexpr std::uint32_t kClockHz = 400000;
} // namespace

// A minimal port: the card's select line is low from the first command on.
void if_spiInit(hwInterface*)
{
    for (int i = 0; i < 21; i++) // more than the 74 clocks with select high that a card needs
        gCard->transfer(0xFF, false, kClockHz);
}

void if_spiSetSpeed(euint8) {}

euint8 if_spiSend(hwInterface*, euint8 outgoing)
{
    return gCard->transfer(outgoing, true, kClockHz);
}

TEST(PortableSpiPort, SectorsMoveThroughTheDefaultBlockExchanges)
{
    const std::filesystem::path image = std::filesystem::path(testing::TempDir()) / "portable_spi_test.img";
    std::vector<char> bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>(i * 7 + i / 512);
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));

    std::array<euint8, 512> out{};
    for (std::size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<euint8>(255 - i);
    {
        hostcard::SdCard card(image);
        gCard = &card;
        hwInterface hw{};
        ASSERT_EQ(if_initInterface(&hw, nullptr), 0);
        EXPECT_EQ(hw.sectorCount, 2048u);

        std::array<euint8, 512> got{};
        ASSERT_EQ(if_readBuf(&hw, 5, got.data()), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), reinterpret_cast<euint8*>(bytes.data()) + 5 * 512));

        ASSERT_EQ(if_writeBuf(&hw, 100, out.data()), 0);
        ASSERT_EQ(if_readBuf(&hw, 100, got.data()), 0);
        EXPECT_EQ(got, out);
        EXPECT_TRUE(card.protocolFaults().empty()) << card.protocolFaults().front();
        gCard = nullptr;
    }
    std::ifstream in(image, std::ios::binary);
    in.seekg(100 * 512);
    std::array<euint8, 512> onCard{};
    in.read(reinterpret_cast<char*>(onCard.data()), onCard.size());
    EXPECT_EQ(onCard, out);
}
