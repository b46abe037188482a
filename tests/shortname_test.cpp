// 8.3 names: the character map, the conversion of one path component, and the last component
// of a whole path.
#include <gtest/gtest.h>

#include <string>

#include "fat_volume.h"

using fatv::name83;
using fatv::Str;

namespace
{

// Each of the 256 byte values is tried, so bytes from 0x80 up and control bytes must give X too. A
// lower-case letter is folded before the X rule: 'g' (0x67) becomes 'G' (0x47).
TEST(ShortName, CharacterMapKeepsNarrowSetAndTurnsTheRestIntoX)
{
    const std::string kept = " -0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_~";
    for (int c = 0; c < 256; c++) {
        euint8 expected = 'X';
        if (kept.find(static_cast<char>(c)) != std::string::npos && c != 0)
            expected = static_cast<euint8>(c);
        else if (c >= 'a' && c <= 'z')
            expected = static_cast<euint8>(c - 'a' + 'A');
        EXPECT_EQ(file_validateChar(static_cast<euint8>(c)), expected) << "byte " << c;
    }
}

struct ComponentCase {
    const char* path;
    // Eight name bytes and three extension bytes, padded with spaces and without the dot. The test
    // reads exactly 11 bytes, so a shorter literal would bring in its terminator or what lies
    // behind it.
    const char* fatname; // 11 bytes
    int next;            // index where the next component starts, -1 for null
};

TEST(ShortName, ComponentConversionTable)
{
    // A slash or a space ends a component and next lies one past it: "my file.txt" splits at index
    // 2, so next is 3. At the end of the string next points at the terminator. A leading separator
    // or an empty path gives null and 11 spaces. A second dot counts as an extension character, so
    // "b.c" becomes BXC.
    const ComponentCase cases[] = {
        {"logSAM_7.txt", "LOGSAM_7TXT", 12},
        {"bm2.txt", "BM2     TXT", 7},
        {"averylongname.html", "AVERYLONHTM", 18},
        {"name.", "NAME       ", 5},
        {"noext", "NOEXT      ", 5},
        {"a.b.c", "A       BXC", 5},
        {"R&D.TXT", "RXD     TXT", 7},
        {"a+b", "AXB        ", 3},
        {"a=b", "AXB        ", 3},
        {"x-_~9.z", "X-_~9   Z  ", 7},
        {"\xE5lan.txt", "XLAN    TXT", 8},
        {".", ".          ", 1},
        {"..", "..         ", 2},
        {"../x", "..         ", 3},
        {"./x", ".          ", 2},
        {"dir/sub", "DIR        ", 4},
        {"my file.txt", "MY         ", 3},
        {"/x", "           ", -1},
        {" x", "           ", -1},
        {"", "           ", -1},
    };
    for (const ComponentCase& c : cases) {
        Str path(c.path);
        eint8 out[11];
        // The '?' fill exposes any byte the conversion leaves unwritten, padding included.
        std::memset(out, '?', sizeof out);
        eint8* next = file_normalToFatName(path, out);
        EXPECT_EQ(name83(out), std::string(c.fatname, 11)) << '"' << c.path << '"';
        // The result must point into path's own buffer, so it is compared as an address and not as
        // text.
        eint8* expectedNext = c.next < 0 ? nullptr : static_cast<eint8*>(path) + c.next;
        EXPECT_EQ(next, expectedNext) << '"' << c.path << '"';
    }
}

struct PathCase {
    const char* path;
    int found;
    const char* fatname; // 11 bytes, or nullptr for 11 zero bytes
};

TEST(ShortName, LastComponentOfAPath)
{
    // An empty component ends the walk with the last name found, so "a//b" gives A. One leading
    // slash is skipped, but "//a" has an empty first component and finds nothing.
    const PathCase cases[] = {
        {"/dir/sub/file.dat", 1, "FILE    DAT"},
        {"dir/sub/", 1, "SUB        "},
        {"a//b", 1, "A          "},
        {"my file.txt", 1, "FILE    TXT"},
        {"/logSAM_7.txt", 1, "LOGSAM_7TXT"},
        {"../x", 1, "X          "},
        {"/", 0, nullptr},
        {"", 0, nullptr},
        {"//a", 0, nullptr},
    };
    for (const PathCase& c : cases) {
        Str path(c.path);
        eint8 out[11];
        std::memset(out, '?', sizeof out);
        EXPECT_EQ(dir_getFatFileName(path, out), c.found) << '"' << c.path << '"';
        // The length is given explicitly because a string built from zero bytes as a C string
        // would be empty.
        std::string expected = c.fatname ? std::string(c.fatname, 11) : std::string(11, '\0');
        EXPECT_EQ(name83(out), expected) << '"' << c.path << '"';
    }
}

} // namespace
