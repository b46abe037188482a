// The size report of the board image holds it against the chip's budgets: within them it
// passes, and an overrun of flash, of RAM or of the Supervisor stack fails with a message that
// names the section and the numbers (and removes the image, so that the next build checks again).
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

const std::filesystem::path kTargetBuild = TOVI_TARGET_BUILD_DIR;
const std::filesystem::path kReport = std::filesystem::path(TOVI_SOURCE_DIR) / "firmware" / "size-report.sh";

struct Budget {
    const char* name;
    int heap;            // heap budget, bytes
    int stack;           // Supervisor stack budget, bytes
    bool bigText;        // a size tool that reports 300000 bytes of code
    int status;          // exit status of the report
    const char* message; // text the report must print
};

const Budget kBudgets[] = {
    {"WithinBudgets", 5120, 3072, false, 0, "RAM below Top_Stack: data "},
    {"RamOverrun", 12000, 3072, false, 1, "RAM budget exceeded: .data "},
    {"StackPathOverrun", 1024, 200, false, 1, "Supervisor stack budget exceeded: deepest path "},
    {"FlashOverrun", 5120, 3072, true, 1, "flash budget exceeded: .text 300000 + "},
};

// Runs a command; its exit status, and its standard output and error in out.
int run(const std::string& cmd, std::string& out)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SizeReport : public testing::TestWithParam<Budget>
{
};

TEST_P(SizeReport, HoldsTheImageAgainstTheBudgets)
{
    const Budget& b = GetParam();
    const auto image = kTargetBuild / "firmware" / "tovi.elf";
    ASSERT_TRUE(std::filesystem::is_regular_file(image))
        << "the board image " << image << " is missing: build it with `make firmware` (the target preset)";
    const auto dir = std::filesystem::path(testing::TempDir()) /
                     ("size_report_" + std::string(b.name) + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto elf = dir / "tovi.elf";
    std::filesystem::copy_file(image, elf, std::filesystem::copy_options::overwrite_existing);
    std::string sizeTool = TOVI_ARM_SIZE;
    if (b.bigText) {
        sizeTool = (dir / "size").string();
        std::ofstream(sizeTool)
            << "#!/bin/sh\nprintf '%s\\n' 'tovi.elf  :' 'section size addr' '.text 300000 1048576'"
               " '.data 2696 2097152' '.bss 4232 2099848'\n";
        std::filesystem::permissions(sizeTool, std::filesystem::perms::owner_all);
    }
    const auto objects = kTargetBuild / "firmware" / "CMakeFiles";
    std::string out;
    const int status = run(
        "bash '" + kReport.string() + "' --output '" + (dir / "tovi.size").string() + "' '" + elf.string() +
            "' '" + sizeTool + "' " + std::to_string(b.heap) + " " + std::to_string(b.stack) + " '" +
            (objects / "tovi_image.dir").string() + "' '" + (objects / "tovi_firmware.dir").string() + "' '" +
            (objects / "tovi_board.dir").string() + "' '" + (kTargetBuild / "lib").string() + "'",
        out);
    EXPECT_EQ(status, b.status) << out;
    // A passing report goes to its file alone; a failing one to standard error as well.
    std::ifstream file(dir / "tovi.size");
    const std::string report((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE((b.status == 0 ? report : out).find(b.message), std::string::npos) << out << report;
    if (b.status == 0) {
        EXPECT_NE(report.find("main's deepest path with a tick on top: "), std::string::npos) << report;
    }
    // A failed check leaves no image and no report behind: the next build links and checks again.
    EXPECT_EQ(std::filesystem::exists(elf), b.status == 0) << out;
    EXPECT_EQ(std::filesystem::exists(dir / "tovi.size"), b.status == 0) << out;
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Budgets, SizeReport, testing::ValuesIn(kBudgets),
                         [](const testing::TestParamInfo<Budget>& i) { return std::string(i.param.name); });

} // namespace
