// The diagnostic printer: its conversions, the fill and single-digit width rules, line-feed
// translation, and the odd formats (a width without fill, a trailing "%").
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "card.h"
#include "interfaces/tovi_dbg_printf_arm.h"

namespace
{

// What the printer sent to the sink while f ran.
template <typename F> std::string printed(F f)
{
    ts::Diagnostics diag;
    f();
    return diag.take();
}

#define PRINTS(expected, ...)                                                                                \
    EXPECT_EQ(printed([] { tovi_debug_printf_arm(__VA_ARGS__); }), expected) << "format: " << #__VA_ARGS__

TEST(Printf, Conversions)
{
    PRINTS("A", "%c", 'A');
    PRINTS("z", "%C", 'z' + 0x100); // only the low 8 bits
    PRINTS("[abc]", "[%s]", "abc");
    PRINTS("ab", "%S", "ab");
    PRINTS("ab", "%05s", "ab"); // fill and width do not apply to strings
    PRINTS("<(null)>", "<%s>", static_cast<const char*>(nullptr));
    PRINTS("0", "%d", 0);
    PRINTS("-1 12 -7", "%d %i %D", -1, 12, -7);
    PRINTS("2147483647", "%I", INT32_MAX);
    PRINTS("-2147483648", "%d", INT32_MIN);
    PRINTS("4294967295", "%lu", UINT32_MAX);
    PRINTS("4294967295", "%U", UINT32_MAX);
    PRINTS("DEADBEEF 0", "%x %X", 0xDEADBEEFu, 0u);
    PRINTS("FFFFFFFF", "%lx", -1);
    PRINTS("100%", "100%%");
    PRINTS("q", "%q");
}

TEST(Printf, FillAndWidth)
{
    PRINTS(" 0A", " %02x", 10);
    PRINTS(" FF", " %02x", 255);
    PRINTS(" 00", " %02x", 0);
    PRINTS(" 123", " %02x", 0x123); // a narrow width cuts no digit
    PRINTS("-00042", "%05d", -42);  // the sign is not counted
    PRINTS("    7|", "% 5u|", 7);
    PRINTS("000000005", "%09u", 5);
    PRINTS("4294967295", "%09lu", UINT32_MAX);
    PRINTS("-2147483648", "%09ld", INT32_MIN);
    PRINTS("12", "%0u", 12); // a fill alone makes no width
}

TEST(Printf, WidthOnlyAfterFill)
{
    // "%5d": the 5 is an unknown conversion, the d plain text, and no argument is taken.
    PRINTS("5d7", "%5d%d", 7);
    // "%010x": fill 0 and width 1, then the second 0 is printed and the x is plain text.
    PRINTS("0x|AB", "%010x|%x", 0xAB);
}

TEST(Printf, TrailingPercentEndsOutput)
{
    PRINTS("abc", "abc%");
    PRINTS("abc", "abc%l");
    PRINTS("abc", "abc%0");
    PRINTS("abc", "abc%05L");
}

TEST(Printf, LineFeedBecomesCrLf)
{
    PRINTS("a\r\nb", "a\nb");
    PRINTS("x\r\ny", "%s", "x\ny");
    PRINTS("\r\n", "%c", '\n');
    PRINTS("a\rb", "a\rb");
}

TEST(Printf, NoSinkDropsCharacters)
{
    tovi_debug_devopen_arm(nullptr);
    tovi_debug_printf_arm("nobody listens %d\n", 1);
    myputchar('\n');
    EXPECT_EQ(printed([] { tovi_debug_printf_arm("ok"); }), "ok");
}

} // namespace
