// The card tool (tovi_card) run as a user runs it, on images made by mkfs.fat and sfdisk: what
// it writes reads back with mtools and passes fsck.fat -n (but for what the library leaves on
// purpose), what mtools writes it reads, and every refusal names what it refuses, ends with its
// own exit status and leaves the image as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fsck_verdict.h"
#include "images.h"
#include "layout.h"

namespace
{

using ts::Layout;

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

// "" when the two are equal, else where they part (a failure shows that, not the bytes).
std::string differs(const std::string& got, const std::string& want)
{
    if (got == want)
        return "";
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) +
           " were expected, the first difference at byte " + std::to_string(i);
}

// Bytes that show where a misplaced sector came from: no two 512-byte runs alike.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 512 * 7 + seed) % 251);
    return s;
}

class ToolTest : public ::testing::Test
{
  protected:
    // Runs tovi_card with the image and the arguments (each quoted for the shell).
    Result tool(const std::vector<std::string>& args, const std::string& input = "")
    {
        std::string cmd = "{ " + ts::shq(TOVI_CARD_TOOL);
        for (const std::string& a : args)
            cmd += " " + ts::shq(a);
        spit(tmp / "stdin", input);
        cmd += " <" + ts::shq((tmp / "stdin").string()) + " >" + ts::shq((tmp / "out").string()) + " 2>" +
               ts::shq((tmp / "err").string()) + "; }";
        Result r;
        r.status = ts::run(cmd);
        r.out = slurp(tmp / "out");
        r.err = slurp(tmp / "err");
        return r;
    }
    Result on(const std::vector<std::string>& args, const std::string& input = "")
    {
        std::vector<std::string> all{vol.image.string()};
        all.insert(all.end(), args.begin(), args.end());
        return tool(all, input);
    }
    std::filesystem::path local(const std::string& name, const std::string& bytes)
    {
        spit(tmp / name, bytes);
        return tmp / name;
    }
    std::string findings() const { return ts::fsckFindings(vol, ts::FsckAllowed{}); }

    ts::TempDir tmp;
    ts::Volume vol;
};

// ---------------------------------------------------------------------------------------------
// The tools as judges, on each FAT width

class CardTool : public ToolTest, public ::testing::WithParamInterface<Layout>
{
  protected:
    void SetUp() override
    {
        vol.image = tmp / "card.img";
        vol.offset = ts::makeImage(vol.image, GetParam().params());
        vol.mmd("::/SUB");
    }
};

TEST_P(CardTool, WritesWhatMtoolsReadsAndFsckPasses)
{
    const std::string big = pattern(9000, 1), small = pattern(700, 2), bigger = pattern(20000, 3);
    vol.mputBytes("::/OLD.TXT", "made by mtools\n");

    ASSERT_EQ(on({"put", local("big", big).string(), "/DATA.BIN"}).status, 0);
    EXPECT_EQ(differs(vol.mtype("::/DATA.BIN"), big), "");
    // Overwriting, shorter and then longer; into a subdirectory; from standard input.
    ASSERT_EQ(on({"put", local("small", small).string(), "data.bin"}).status, 0);
    EXPECT_EQ(differs(vol.mtype("::/DATA.BIN"), small), "");
    ASSERT_EQ(on({"put", local("bigger", bigger).string(), "/DATA.BIN"}).status, 0);
    EXPECT_EQ(differs(vol.mtype("::/DATA.BIN"), bigger), "");
    ASSERT_EQ(on({"put", "-", "/SUB/IN.TXT"}, "from a pipe\n").status, 0);
    EXPECT_EQ(vol.mtype("::/SUB/IN.TXT"), "from a pipe\n");
    ASSERT_EQ(on({"put", local("empty", "").string(), "/EMPTY"}).status, 0);
    EXPECT_EQ(vol.mtype("::/EMPTY"), "");

    ASSERT_EQ(on({"append", "/SUB/LOG.TXT", "first"}).status, 0);
    ASSERT_EQ(on({"append", "/SUB/LOG.TXT", "second"}).status, 0);
    EXPECT_EQ(vol.mtype("::/SUB/LOG.TXT"), "first\nsecond\n");

    ASSERT_EQ(on({"rm", "/OLD.TXT"}).status, 0);
    const std::string dir = vol.mdir("::/");
    EXPECT_EQ(dir.find("OLD"), std::string::npos) << dir;
    EXPECT_NE(dir.find("DATA"), std::string::npos) << dir;

    EXPECT_EQ(findings(), "");
}

// mkdir makes a directory mtools lists and copies into; rmdir removes it once it is empty.
TEST_P(CardTool, MakesAndRemovesDirectories)
{
    ASSERT_EQ(on({"mkdir", "/LOGS"}).status, 0);
    ASSERT_EQ(on({"mkdir", "/logs/day1"}).status, 0);
    EXPECT_EQ(on({"ls", "/LOGS"}).out, "DAY1              <DIR>\n");
    const std::string logs = vol.mdir("::/LOGS");
    EXPECT_NE(logs.find("\nDAY1         <DIR>"), std::string::npos) << logs;
    vol.mputBytes("::/LOGS/DAY1/PC.TXT", "from the PC\n");
    ASSERT_EQ(on({"append", "/LOGS/DAY1/PC.TXT", "from the tool"}).status, 0);
    EXPECT_EQ(vol.mtype("::/LOGS/DAY1/PC.TXT"), "from the PC\nfrom the tool\n");
    EXPECT_EQ(findings(), "");

    const Result full = on({"rmdir", "/LOGS/DAY1"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("/LOGS/DAY1: not empty"), std::string::npos) << full.err;
    ASSERT_EQ(on({"rm", "/LOGS/DAY1/PC.TXT"}).status, 0);
    ASSERT_EQ(on({"rmdir", "/LOGS/DAY1"}).status, 0);
    ASSERT_EQ(on({"rmdir", "/LOGS"}).status, 0);
    const std::string root = vol.mdir("::/");
    EXPECT_EQ(root.find("LOGS"), std::string::npos) << root;
    EXPECT_EQ(findings(), "");
}

TEST_P(CardTool, ReadsWhatMtoolsWrote)
{
    const std::string one = pattern(512, 4), more = pattern(513, 5), chain = pattern(5000, 6);
    vol.mputBytes("::/ONE.BIN", one);
    vol.mputBytes("::/MORE.BIN", more);
    vol.mputBytes("::/SUB/CHAIN.DAT", chain);
    vol.mputBytes("::/ZERO", "");

    Result ls = on({"ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    // In the directory's order, which mtools chooses: line by line.
    for (const char* line : {"ONE.BIN             512\n", "MORE.BIN            513\n",
                             "ZERO                  0\n", "SUB               <DIR>\n"})
        EXPECT_NE(ls.out.find(line), std::string::npos) << line << "in\n" << ls.out;
    EXPECT_EQ(on({"ls", "/sub"}).out, "CHAIN.DAT          5000\n");

    EXPECT_EQ(differs(on({"cat", "/ONE.BIN"}).out, one), "");
    EXPECT_EQ(differs(on({"cat", "more.bin"}).out, more), "");
    EXPECT_EQ(differs(on({"cat", "/SUB/CHAIN.DAT"}).out, chain), "");
    const Result zero = on({"cat", "/ZERO"});
    EXPECT_EQ(zero.status, 0);
    EXPECT_EQ(zero.out, "");
}

// df agrees with mtools on the free space and with the geometry mkfs.fat chose.
TEST_P(CardTool, FreeSpaceAgreesWithMtools)
{
    vol.mputBytes("::/SOME.BIN", pattern(10000, 7));
    const Result df = on({"df"});
    ASSERT_EQ(df.status, 0) << df.err;
    const std::string mdir = vol.mdir("::/");
    const std::size_t at = mdir.find(" bytes free");
    ASSERT_NE(at, std::string::npos) << mdir;
    std::string free = mdir.substr(0, at);
    free = free.substr(free.rfind('\n') + 1); // "    2 076 672": mtools groups the digits
    free.erase(std::remove(free.begin(), free.end(), ' '), free.end());
    EXPECT_NE(df.out.find("free     " + free + " bytes"), std::string::npos) << df.out << "mdir:\n" << mdir;
    const char* type = GetParam().fat == ts::Fat::F12   ? "FAT12"
                       : GetParam().fat == ts::Fat::F16 ? "FAT16"
                                                        : "FAT32";
    EXPECT_NE(df.out.find(std::string("type     ") + type), std::string::npos) << df.out;
    const std::uint64_t card = std::filesystem::file_size(vol.image) / 512;
    EXPECT_EQ(df.out.rfind("card     " + std::to_string(card * 512) + " bytes (" + std::to_string(card) +
                               " sectors)\n",
                           0),
              0u)
        << df.out;
}

const Layout kLayouts[] = {
    {"Fat12", ts::Fat::F12, 2048, 2, false},
    {"Fat16Partitioned", ts::Fat::F16, 16 * 1024, 4, true},
    {"Fat32", ts::Fat::F32, 34 * 1024, 1, false},
};
INSTANTIATE_TEST_SUITE_P(, CardTool, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// Refusals: each names the file or value, ends with its exit status and changes nothing

struct Refusal {
    const char* name;
    std::vector<std::string> args; // "IMG" stands for the image, "LOCAL" for a host file
    int status;
    const char* says; // part of the message on standard error
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class ToolRefusal : public ToolTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(ToolRefusal, NamesCauseChangesNothing)
{
    vol.image = tmp / "card.img";
    ts::ImageParams params;
    params.fat = ts::Fat::F16;
    params.sizeKiB = 8 * 1024;
    params.partitioned = true;
    vol.offset = ts::makeImage(vol.image, params);
    vol.mmd("::/SUB");
    vol.mputBytes("::/KEEP.TXT", "kept\n");
    spit(tmp / "zeros.img", std::string(1024 * 1024, '\0'));
    spit(tmp / "empty.img", "");
    spit(tmp / "short.img", std::string(300, '\0'));
    std::filesystem::create_directory(tmp / "adir");
    const std::string before = slurp(vol.image);

    std::vector<std::string> args;
    for (const std::string& a : GetParam().args)
        args.push_back(a == "IMG"     ? vol.image.string()
                       : a == "ZEROS" ? (tmp / "zeros.img").string()
                       : a == "EMPTY" ? (tmp / "empty.img").string()
                       : a == "SHORT" ? (tmp / "short.img").string()
                       : a == "DIR"   ? (tmp / "adir").string()
                       : a == "LOCAL" ? local("local", "data\n").string()
                                      : a);
    const Result r = tool(args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    if (GetParam().status == 2) {
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(slurp(vol.image) == before) << "the image changed";
}

const Refusal kRefusals[] = {
    {"CatMissing", {"IMG", "cat", "/MISSING.TXT"}, 1, "/MISSING.TXT: no such file"},
    {"CatDirectory", {"IMG", "cat", "/SUB"}, 1, "/SUB: is a directory"},
    {"RmMissing", {"IMG", "rm", "GONE.TXT"}, 1, "GONE.TXT: no such file"},
    {"RmDirectory", {"IMG", "rm", "/SUB"}, 1, "/SUB: is a directory"},
    {"LsMissing", {"IMG", "ls", "/NODIR"}, 1, "/NODIR: no such directory"},
    {"MkdirExisting", {"IMG", "mkdir", "/SUB"}, 1, "/SUB: exists"},
    {"MkdirOverFile", {"IMG", "mkdir", "/KEEP.TXT"}, 1, "/KEEP.TXT: exists"},
    {"MkdirInMissing", {"IMG", "mkdir", "/NODIR/NEW"}, 1, "/NODIR/NEW: no such directory on the way"},
    {"RmdirMissing", {"IMG", "rmdir", "/NODIR"}, 1, "/NODIR: no such directory"},
    {"RmdirFile", {"IMG", "rmdir", "/KEEP.TXT"}, 1, "/KEEP.TXT: not a directory"},
    {"RmdirRoot", {"IMG", "rmdir", "/"}, 1, "/: the root directory is not removed"},
    {"LsFile", {"IMG", "ls", "/KEEP.TXT"}, 1, "/KEEP.TXT: not a directory"},
    {"PutIntoMissingDirectory",
     {"IMG", "put", "LOCAL", "/NODIR/X.TXT"},
     1,
     "/NODIR/X.TXT: no such directory"},
    {"PutOverDirectory", {"IMG", "put", "LOCAL", "/SUB"}, 1, "/SUB: is a directory"},
    {"PutMissingLocal", {"IMG", "put", "/nonexistent/file", "/X.TXT"}, 1, "/nonexistent/file"},
    {"AppendToDirectory", {"IMG", "append", "/SUB", "text"}, 1, "/SUB: is a directory"},
    {"LongName", {"IMG", "put", "LOCAL", "/LONGFILENAME.TXT"}, 2, "'LONGFILENAME.TXT' is not an 8.3 name"},
    {"LongExtension", {"IMG", "rm", "/KEEP.TEXT"}, 2, "'KEEP.TEXT' is not an 8.3 name"},
    {"SpaceInName", {"IMG", "append", "/MY FILE.TXT", "x"}, 2, "'MY FILE.TXT' holds ' '"},
    {"Punctuation", {"IMG", "rm", "/A+B.TXT"}, 2, "'A+B.TXT' holds '+'"},
    {"RootAsFile", {"IMG", "cat", "/"}, 2, "names the root directory"},
    {"UnknownCommand", {"IMG", "format"}, 2, "unknown command 'format'"},
    {"UnknownOption", {"--force", "IMG", "ls"}, 2, "unknown option '--force'"},
    {"TooManyArguments", {"IMG", "rm", "/A", "/B"}, 2, "rm: wrong number of arguments"},
    {"NoCommand", {"IMG"}, 2, "no command given"},
    {"PartitionOutOfRange", {"--partition", "5", "IMG", "ls"}, 2, "partition '5' is not 1, 2, 3 or 4"},
    {"PartitionNotANumber", {"--partition", "one", "IMG", "ls"}, 2, "partition 'one' is not a number"},
    {"OffsetNotANumber", {"--offset", "12k", "IMG", "ls"}, 2, "offset '12k' is not a number"},
    {"PartitionAndOffset", {"--partition", "1", "--offset", "0", "IMG", "ls"}, 2, "exclude each other"},
    {"BenchBlockTooLarge", {"IMG", "bench", "1000", "100000"}, 2, "bench: the block size"},
    {"MissingImage", {"/nonexistent/card.img", "ls"}, 3, "/nonexistent/card.img: No such file"},
    {"NoFatVolume", {"ZEROS", "ls"}, 3, "zeros.img: no FAT volume"},
    {"ImageIsADirectory", {"DIR", "ls"}, 3, "adir: is a directory"},
    {"ImageIsEmpty", {"EMPTY", "ls"}, 3, "empty.img: is empty"},
    {"ImageShorterThanASector", {"SHORT", "ls"}, 3, "short.img: holds no whole 512-byte sector"},
    {"ImageIsACharacterDevice", {"/dev/null", "ls"}, 3, "/dev/null: is neither a file nor a block device"},
    {"EmptyPartition", {"--partition", "2", "IMG", "ls"}, 3, "card.img: partition 2 is empty"},
    {"OffsetPastTheEnd", {"--offset", "99999999", "IMG", "ls"}, 3, "the offset 99999999 lies past the end"},
};
INSTANTIATE_TEST_SUITE_P(, ToolRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// A full volume, partitions, the benchmark

class CardToolVolume : public ToolTest
{
  protected:
    void make(const ts::ImageParams& params)
    {
        vol.image = tmp / "card.img";
        vol.offset = ts::makeImage(vol.image, params);
    }
    // A figure of df's: "free" or "cluster".
    std::uint64_t dfBytes(const std::string& row)
    {
        const Result df = on({"df"});
        const std::size_t at = df.out.find(row + std::string(9 - row.size(), ' '));
        EXPECT_NE(at, std::string::npos) << df.out << df.err;
        return at == std::string::npos ? 0 : std::stoull(df.out.substr(at + 9));
    }
};

// A replacement that cannot fit is refused before the old file goes; one that takes every free
// cluster (the old file's included) fits.
TEST_F(CardToolVolume, ReplacementThatDoesNotFitKeepsTheOldFile)
{
    ts::ImageParams params;
    params.fat = ts::Fat::F12;
    params.sizeKiB = 1024;
    make(params);
    const std::string old = pattern(30000, 8);
    vol.mputBytes("::/OLD.BIN", old);
    const std::uint64_t cs = dfBytes("cluster");
    const std::uint64_t room = dfBytes("free") + (old.size() + cs - 1) / cs * cs; // the old file's too
    const std::string before = slurp(vol.image);

    const Result tooBig = on({"put", local("big", pattern(room + 1, 9)).string(), "/OLD.BIN"});
    EXPECT_EQ(tooBig.status, 1);
    EXPECT_NE(tooBig.err.find("/OLD.BIN: no room for"), std::string::npos) << tooBig.err;
    EXPECT_NE(tooBig.err.find("the card is unchanged"), std::string::npos) << tooBig.err;
    EXPECT_TRUE(slurp(vol.image) == before) << "the image changed";
    EXPECT_EQ(differs(vol.mtype("::/OLD.BIN"), old), "");

    const std::string exact = pattern(room, 10);
    const Result fits = on({"put", local("exact", exact).string(), "/OLD.BIN"});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(differs(vol.mtype("::/OLD.BIN"), exact), "");
    EXPECT_EQ(dfBytes("free"), 0u);

    const Result full = on({"append", "/OLD.BIN", "one more line"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("/OLD.BIN: only 0 of 14 bytes were appended"), std::string::npos) << full.err;
    EXPECT_EQ(differs(vol.mtype("::/OLD.BIN"), exact), "");
    EXPECT_EQ(findings(), "");
}

// Two FAT partitions: the first by default, the second by --partition and by --offset, each
// read back by mtools at its own offset.
TEST_F(CardToolVolume, PartitionAndOffsetChooseTheVolume)
{
    vol.image = tmp / "card.img";
    const std::uint64_t second = 2048 + 16384; // sectors
    const std::string img = ts::shq(vol.image.string());
    ASSERT_EQ(ts::run("truncate -s 20M " + img), 0);
    ASSERT_EQ(ts::run("printf 'label: dos\\nunit: sectors\\nstart=2048, size=16384, type=6\\nstart=" +
                      std::to_string(second) + ", type=1\\n' | sfdisk -q --no-reread --no-tell-kernel " +
                      img),
              0);
    ASSERT_EQ(ts::run("mkfs.fat -F 16 -s 2 --offset 2048 -h 2048 " + img + " 8192"), 0);
    ASSERT_EQ(ts::run("mkfs.fat -F 12 --offset " + std::to_string(second) + " -h " + std::to_string(second) +
                      " " + img + " 2048"),
              0);
    ts::Volume first{vol.image, 2048 * 512}, other{vol.image, second * 512};

    ASSERT_EQ(on({"put", local("a", "first\n").string(), "/A.TXT"}).status, 0);
    ASSERT_EQ(tool({"--partition", "2", vol.image.string(), "put", local("b", "second\n").string(), "/B.TXT"})
                  .status,
              0);
    EXPECT_EQ(first.mtype("::/A.TXT"), "first\n");
    EXPECT_EQ(other.mtype("::/B.TXT"), "second\n");
    EXPECT_EQ(first.mdir("::/").find("B       TXT"), std::string::npos);

    const Result byOffset =
        tool({"--offset", std::to_string(second) + "s", vol.image.string(), "cat", "/B.TXT"});
    EXPECT_EQ(byOffset.status, 0) << byOffset.err;
    EXPECT_EQ(byOffset.out, "second\n");
    const Result df = tool({"--partition", "2", vol.image.string(), "df"});
    EXPECT_NE(df.out.find("type     FAT12"), std::string::npos) << df.out;
    vol = other;
    EXPECT_EQ(findings(), "");
    vol = first;
    EXPECT_EQ(findings(), "");
}

// mkfs.fat -F 32 on a small card: df says FAT32 and put writes there (it was taken for FAT16 and
// found no room in the root area it lacks).
TEST_F(CardToolVolume, SmallFat32TakesFiles)
{
    ts::ImageParams params;
    params.fat = ts::Fat::F32;
    params.sizeKiB = 20 * 1024;
    make(params);
    const Result df = on({"df"});
    EXPECT_EQ(df.status, 0) << df.err;
    EXPECT_NE(df.out.find("type     FAT32"), std::string::npos) << df.out;
    const std::string bytes = pattern(5000, 3);
    const Result put = on({"put", local("a", bytes).string(), "/A.TXT"});
    EXPECT_EQ(put.status, 0) << put.err;
    const Result cat = on({"cat", "/A.TXT"});
    EXPECT_EQ(differs(cat.out, bytes), "");
    ts::FsckAllowed allowed;
    allowed.fewFat32Clusters = true; // mkfs.fat's warning on such a volume, not the library's
    EXPECT_EQ(ts::fsckFindings(vol, allowed), "");
}

// A volume larger than its card: refused with both sizes, the image untouched.
TEST_F(CardToolVolume, VolumeLargerThanTheCardIsRefused)
{
    ts::ImageParams params;
    params.sizeKiB = 16 * 1024;
    make(params);
    std::filesystem::resize_file(vol.image, 512 * 1024);
    const std::string before = slurp(vol.image);
    const Result ls = on({"ls"});
    EXPECT_EQ(ls.status, 3);
    EXPECT_NE(ls.err.find("FAT volume of 32768 sectors at sector 0 ends past the card's 1024 sectors\n"),
              std::string::npos)
        << ls.err;
    EXPECT_TRUE(slurp(vol.image) == before) << "the image changed";
}

TEST_F(CardToolVolume, BenchReportsBothDirectionsAndLeavesNoFile)
{
    ts::ImageParams params;
    make(params);
    const Result r = on({"bench", "100000", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("write 100000 bytes in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read  100000 bytes in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not the board"), std::string::npos) << r.out;
    EXPECT_EQ(vol.mdir("::/").find("TOVIBNCH"), std::string::npos);
    EXPECT_EQ(findings(), "");
}

} // namespace
