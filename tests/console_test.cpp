// The console on the DBGU model: line input with echo, raw output, the stream hooks and the
// heap break. A terminal at 115200 8N1 is on the line; it must see no line fault.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "../firmware/dbgu.h"  // the console
#include "../host/chip/dbgu.h" // the DBGU model and its terminal
#include "chip.h"
#include "lib_AT91SAM7X256.h"
#include "syscalls.h"

namespace
{

class Console : public testing::Test
{
  protected:
    // Powers the chip on with a terminal typing `keys`, and opens the console.
    chip::ScriptedTerminal& terminal(const std::string& keys)
    {
        term_ = std::make_unique<chip::ScriptedTerminal>(keys);
        chip::powerOn();
        chip::dbguConnect(term_.get());
        AT91F_DBGU_Init();
        return *term_;
    }

    void TearDown() override
    {
        for (const std::string& why : chip::dbguFaults())
            ADD_FAILURE() << "console line: " << why;
        chip::dbguConnect(nullptr);
    }

  private:
    std::unique_ptr<chip::ScriptedTerminal> term_;
};

struct Line {
    const char* name;
    std::string keys;
    unsigned before; // value held before the line
    unsigned value;  // value after the conversion
    std::string echo;
    std::size_t keysLeft; // keys that belong to later lines
};

class ConsoleLine : public Console, public testing::WithParamInterface<Line>
{
};

TEST_P(ConsoleLine, ReadsEchoesAndConverts)
{
    const Line& l = GetParam();
    chip::ScriptedTerminal& t = terminal(l.keys);
    unsigned value = l.before;
    char format[] = "%i";
    AT91F_DBGU_scanf(format, &value);
    EXPECT_EQ(value, l.value);
    EXPECT_EQ(t.output, l.echo);
    EXPECT_EQ(t.keysLeft(), l.keysLeft);
}

INSTANTIATE_TEST_SUITE_P(, ConsoleLine,
                         testing::Values(Line{"DigitAndEnter", "1\r", 0, 1, "1\r", 0},
                                         Line{"BackspaceRubsOut", "12\b3\r", 0, 13, "12\b3\r", 0},
                                         Line{"BackspaceOnEmptyLineIgnored", "\b\b7\r", 0, 7, "7\r", 0},
                                         Line{"TenDigitsEndTheLine", "1234567890\r", 0, 1234567890,
                                              "1234567890", 1},
                                         Line{"NoNumberKeepsTheValue", "x\r", 42, 42, "x\r", 0},
                                         Line{"EnterAloneKeepsTheValue", "\r", 42, 42, "\r", 0},
                                         Line{"LineFeedIsText", "\n5\r", 0, 5, "\n5\r", 0},
                                         Line{"Hexadecimal", "0x1f\r", 0, 31, "0x1f\r", 0},
                                         Line{"Octal", "010\r", 0, 8, "010\r", 0},
                                         Line{"Negative", "-1\r", 0, 0xFFFFFFFFu, "-1\r", 0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Console, WriteHookTurnsLineFeedsIntoCarriageReturnLineFeed)
{
    chip::ScriptedTerminal& t = terminal("q");
    EXPECT_EQ(_write_r(nullptr, 1, "a\nb", 3), 3);
    EXPECT_EQ(t.output, "a\r\nb");

    t.output.clear();
    char text[] = "x\ny";
    AT91F_DBGU_Printk(text);
    AT91F_DBGU_putc('\n');
    EXPECT_EQ(t.output, "x\ny\n"); // the raw paths send a line feed alone

    t.output.clear();
    char c = 0;
    EXPECT_EQ(_read_r(nullptr, 0, &c, 8), 1);
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(t.output, ""); // no echo
}

// Keys pasted at the line's speed while nobody reads the port: every character that lands on an
// unread one replaces it and sets OVRE; RSTSTA clears the flag.
class ConsolePaste : public testing::Test
{
  protected:
    // The port opened (with another baud-rate divisor, when not 0), `keys` on their way, and
    // time enough for all of them to arrive.
    chip::PastingTerminal& pasted(const std::string& keys, std::uint32_t divisor = 0)
    {
        term_ =
            std::make_unique<chip::PastingTerminal>(std::vector<chip::PastingTerminal::Paste>{{"", keys}});
        chip::powerOn();
        chip::dbguConnect(term_.get());
        AT91F_DBGU_Init();
        if (divisor != 0)
            AT91C_BASE_DBGU->DBGU_BRGR = divisor;
        (void)AT91F_US_RxReady(AT91C_BASE_DBGU); // the line starts with the first look at it
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + keys.size() / 10));
        return *term_;
    }

    void TearDown() override { chip::dbguConnect(nullptr); }

  private:
    std::unique_ptr<chip::PastingTerminal> term_;
};

TEST_F(ConsolePaste, TheLastCharacterStaysAndTheOverrunShows)
{
    pasted("ab");
    const std::uint32_t status = AT91C_BASE_DBGU->DBGU_CSR;
    EXPECT_EQ(status & (AT91C_US_RXRDY | AT91C_US_OVRE), AT91C_US_RXRDY | AT91C_US_OVRE);
    EXPECT_EQ(AT91F_US_GetChar(AT91C_BASE_DBGU), 'b');
    EXPECT_EQ(AT91C_BASE_DBGU->DBGU_CSR & (AT91C_US_RXRDY | AT91C_US_OVRE), AT91C_US_OVRE) << "OVRE stays";
    AT91C_BASE_DBGU->DBGU_CR = AT91C_US_RSTSTA;
    EXPECT_EQ(AT91C_BASE_DBGU->DBGU_CSR & AT91C_US_OVRE, 0u);
    EXPECT_TRUE(chip::dbguFaults().empty());
}

TEST_F(ConsolePaste, ALineThatLostCharactersIsRefusedAndTheFlagsCleared)
{
    chip::PastingTerminal& t = pasted("12\r");
    unsigned value = 42;
    char format[] = "%i";
    EXPECT_EQ(AT91F_DBGU_scanf(format, &value), -1);
    EXPECT_EQ(value, 42u) << "a line that lost characters is not converted";
    EXPECT_EQ(t.output, "\r") << "only the carriage return was left to read";
    EXPECT_EQ(AT91C_BASE_DBGU->DBGU_CSR & (AT91C_US_OVRE | AT91C_US_FRAME), 0u) << "RSTSTA was written";
    EXPECT_TRUE(chip::dbguFaults().empty());
}

TEST_F(ConsolePaste, ALineAtAnotherBaudRateArrivesGarbledAndIsRefused)
{
    pasted("\r", 52); // one character (no overrun), at 57600 baud against the terminal's 115200
    EXPECT_EQ(AT91C_BASE_DBGU->DBGU_CSR & (AT91C_US_OVRE | AT91C_US_FRAME), AT91C_US_FRAME);
    unsigned value = 42;
    char format[] = "%i";
    EXPECT_EQ(AT91F_DBGU_scanf(format, &value), -1);
    EXPECT_EQ(value, 42u);
    ASSERT_FALSE(chip::dbguFaults().empty());
    EXPECT_NE(chip::dbguFaults().front().find("character received: line at 57600 baud"), std::string::npos)
        << chip::dbguFaults().front();
}

TEST(Heap, GrowsFromItsStartAndStopsShortOfTheStacks)
{
    char* const start = syscalls_hostHeapStart();
    EXPECT_EQ(_sbrk_r(nullptr, 100), start);
    EXPECT_EQ(_sbrk_r(nullptr, 16), start + 100);

    // The break never comes within 256 bytes of the stacks.
    const ptrdiff_t room = SYSCALLS_HOST_RAM_BYTES - 256 - 116;
    errno = 0;
    EXPECT_EQ(_sbrk_r(nullptr, room + 1), reinterpret_cast<void*>(-1));
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(_sbrk_r(nullptr, 0), start + 116); // a refusal leaves the break where it was
    EXPECT_EQ(_sbrk_r(nullptr, room), start + 116);
    errno = 0;
    EXPECT_EQ(_sbrk_r(nullptr, 1), reinterpret_cast<void*>(-1));
    EXPECT_EQ(errno, ENOMEM);

    // Giving memory back may not go below the heap's start.
    EXPECT_EQ(_sbrk_r(nullptr, -(room + 116)), start + 116 + room);
    EXPECT_EQ(_sbrk_r(nullptr, -1), reinterpret_cast<void*>(-1));
    EXPECT_EQ(_sbrk_r(nullptr, 0), start);
}

} // namespace
