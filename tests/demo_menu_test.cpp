// Whole menu sessions on the chip model: bring-up, menu and prompts, the number input, and
// the card-init command with a good card, without a card and with a card that holds no FAT.
#include <gtest/gtest.h>

#include <fstream>

#include "demo_transcript.h"
#include "rstc.h"

namespace
{

using namespace demo;

class DemoMenu : public OnBoth
{
};

TEST_P(DemoMenu, MenuAtResetShortPromptAfterCommandsZeroShowsMenu)
{
    demo::Card card;
    const std::string out = card.session("1\r0\r1\r");
    EXPECT_EQ(out, kBanner + kMenu + selected("1\r", 1) + kMounted + kPrompt + selected("0\r", 0) + kMenu +
                       selected("1\r", 1) + kMounted + kPrompt);
    // Bring-up armed the user reset on the NRST pin.
    EXPECT_TRUE(chip::rstcUserResetEnabled());
}

// Choices that run no command, read by the "%i" conversion.
struct Choice {
    const char* name; // names the test case
    const char* keys; // one line as typed
    int shown;        // value of the "Selected" line
};

class DemoChoice : public testing::TestWithParam<std::tuple<Choice, Runner>>
{
  protected:
    void SetUp() override { currentRunner() = std::get<1>(GetParam()); }
    void TearDown() override { currentRunner() = Runner::Host; }
};

TEST_P(DemoChoice, IsRejectedAsInvalid)
{
    demo::Card card;
    const Choice c = std::get<0>(GetParam());
    EXPECT_EQ(card.session(c.keys),
              kBanner + kMenu + selected(c.keys, c.shown) + "Invalid Choice\r\n" + kPrompt);
}

INSTANTIATE_TEST_SUITE_P(
    , DemoChoice,
    testing::Combine(testing::Values(Choice{"Six", "6\r", 6}, Choice{"MinusOne", "-1\r", -1},
                                     Choice{"OctalEight", "010\r", 8}, Choice{"HexSixteen", "0x10\r", 16},
                                     Choice{"BackspaceMakes19", "12\b9\r", 19},
                                     // ten digits beyond a 32-bit long: the board's conversion saturates
                                     Choice{"BeyondLongSaturates", "3000000000", 2147483647}),
                     kRunners),
    [](const testing::TestParamInfo<std::tuple<Choice, Runner>>& i) {
        return std::string(std::get<0>(i.param).name) + "_" + runnerName(std::get<1>(i.param));
    });

TEST_P(DemoMenu, HexadecimalChoiceRunsTheListingAndAnEmptyLineRepeatsIt)
{
    demo::Card card;
    const std::string listing = kMounted + crlf("\nDirectory of 'root':\n") + kPrompt;
    EXPECT_EQ(card.session("0x2\r\r"),
              kBanner + kMenu + selected("0x2\r", 2) + listing + selected("\r", 2) + listing);
}

TEST_P(DemoMenu, TenDigitLineEndsByItself)
{
    demo::Card card;
    // The eleventh key already belongs to the next line.
    EXPECT_EQ(card.session("12345678901\r"), kBanner + kMenu + selected("1234567890", 1234567890) +
                                                 "Invalid Choice\r\n" + kPrompt + selected("1\r", 1) +
                                                 kMounted + kPrompt);
}

TEST_P(DemoMenu, CardInitReportsTheCardsCapacityBeforeItsOwnBufferedText)
{
    demo::Card card;
    const std::string raw = demo::session("1\r");
    const std::string capacity = "Card Capacity is " + std::to_string(4 * 1024 * 1024) + " Bytes (" +
                                 std::to_string(8192) + " Sectors)\r\n";
    const std::size_t diag = raw.find(capacity);
    ASSERT_NE(diag, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(diag + capacity.size()), "CARD init...ok\r\n" + kPrompt);
}

TEST_P(DemoMenu, CardInitWithoutCard)
{
    ts::Board empty;
    const std::string out = demo::session("1\r");
    EXPECT_EQ(out, kBanner + kMenu + selected("1\r", 1) +
                       crlf("CMD0 fail.\nCard failed to init, breaking up...\nCARD init...failed with -1\n") +
                       kPrompt);
    EXPECT_TRUE(chip::dbguFaults().empty());
}

TEST_P(DemoMenu, CardInitOnACardWithoutFat)
{
    // Zeros everywhere: no partition entry has a FAT type and sector 0 is no boot sector.
    ts::TempDir dir;
    const auto image = dir / "blank.img";
    std::ofstream(image, std::ios::binary).close();
    std::filesystem::resize_file(image, 2 * 1024 * 1024);
    ts::Board board(image);
    const std::string out = demo::collapseMount(demo::session("1\r"));
    EXPECT_EQ(out, kBanner + kMenu + selected("1\r", 1) + "{card}CARD init...failed with -2\r\n" + kPrompt);
}

INSTANTIATE_TEST_SUITE_P(, DemoMenu, kRunners, runnerCaseName);

} // namespace
