// The programs behind `make run` and `make sim` with their input from a file, as a script or a
// pipe gives it: the keys go down the line at its speed (a paste: lines that arrive while the
// firmware is busy are refused, never run half or twice), or with --keys-when-asked one at a time
// as the firmware waits, which loses none; a last line without a line feed still runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "images.h"

namespace
{

struct Program {
    const char* name;
    std::string command; // the program with what it needs before the options
    bool boardTime;      // runs on board time: a paste arrives the same way every time
};

struct Input {
    const char* name;
    std::string keys;
    std::string options;
    std::string selected; // the "Selected" lines, in order, each as "N;"
    int refused;          // "Input lost" lines
    std::size_t appended; // lines appended to the test file
};

std::string runProgram(const std::string& command, std::string& out)
{
    out.clear();
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return "popen failed";
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(status);
}

std::string count(const std::string& text, const std::string& what, int& n)
{
    std::string list;
    n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size(), ++n)
        list += text.substr(at + what.size(), text.find('\r', at) - at - what.size()) + ";";
    return list;
}

class FrontEnd : public testing::TestWithParam<std::tuple<Program, Input>>
{
};

TEST_P(FrontEnd, RunsTheLinesOfItsInput)
{
    const auto& [program, input] = GetParam();
    ts::TempDir dir;
    ts::ImageParams params;
    params.sizeKiB = 4 * 1024;
    const std::uint64_t offset = ts::makeImage(dir / "card.img", params);
    std::ofstream(dir / "keys") << input.keys;

    std::string out;
    EXPECT_EQ(runProgram(program.command + " " + input.options + " --image " + (dir / "card.img").string() +
                             " < " + (dir / "keys").string() + " 2>&1",
                         out),
              "")
        << out;
    int selections = 0, refusals = 0;
    const std::string selected = count(out, "Selected ", selections);
    count(out, "Input lost: line discarded, nothing run", refusals);
    std::size_t appended = input.appended;
    if (program.boardTime || !input.options.empty()) {
        EXPECT_EQ(selected, input.selected) << out;
        EXPECT_EQ(refusals, input.refused) << out;
    } else {
        // On real time a busy moment of this PC changes which lines come while the firmware
        // waits (demo_paste_test holds each reading to the rule): here only what ran counts.
        EXPECT_TRUE(refusals > 0 || selected == "4;3;4;") << out;
        appended = 0;
        for (std::size_t at = 0; (at = selected.find("4;", at)) != std::string::npos; at += 2)
            ++appended;
    }
    std::string expected;
    for (std::size_t i = 0; i < appended; ++i)
        expected += "Keltor hat's angehaengt\r\n";
    if (appended != 0) {
        EXPECT_EQ(ts::Volume({dir / "card.img", offset}).mtype("::/LOGSAM_7.TXT"), expected);
    }
}

const Program kPrograms[] = {
    {"Host", TOVI_RUN_PROGRAM, false},
#ifdef TOVI_SIM_PROGRAM
    {"Image", std::string(TOVI_SIM_PROGRAM) + " " + TOVI_IMAGE_ELF, true},
#endif
};

const Input kInputs[] = {
    {"WhenAskedEveryLineRuns", "4\n3\n4\n", "--keys-when-asked", "4;3;4;", 0, 2},
    {"WhenAskedTheLastLineNeedsNoLineFeed", "0\n6", "--keys-when-asked", "0;6;", 0, 0},
    // Only the first line comes while the firmware waits; the rest arrive during the append.
    {"PastedTheFirstLineRunsTheRestIsRefused", "4\n3\n4\n", "", "4;", 1, 1},
};

INSTANTIATE_TEST_SUITE_P(, FrontEnd,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::ValuesIn(kInputs)),
                         [](const auto& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    std::get<1>(param.param).name;
                         });

} // namespace
