// The board images hold only instructions of the ARM7TDMI (ARMv4T), and no load to pc that
// would have to change between ARM and Thumb state. The checker itself is proved on small
// programs assembled for the test, one bad or good instruction each.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "isa_check.h"

namespace
{

const std::filesystem::path kTargetBuild = TOVI_TARGET_BUILD_DIR;

// The build type of the target build, from its CMake cache ("" when unknown).
std::string targetBuildType()
{
    std::ifstream cache(kTargetBuild / "CMakeCache.txt");
    std::string line;
    const std::string key = "CMAKE_BUILD_TYPE:STRING=";
    while (std::getline(cache, line))
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    return "";
}

class BoardImage : public testing::TestWithParam<const char*>
{
};

TEST_P(BoardImage, HoldsOnlyArmv4tInstructions)
{
    const std::filesystem::path elf = kTargetBuild / "firmware" / (std::string(GetParam()) + ".elf");
    ASSERT_TRUE(std::filesystem::is_regular_file(elf))
        << "the board image " << elf << " is missing: build it with `make firmware` (the target preset)";
    ts::IsaOptions options;
    options.allowBreakpoints = targetBuildType() == "Debug";
    const std::string listing = ts::isaDisassemble(TOVI_ARM_OBJDUMP, elf);
    // A listing of the whole image, the C library's code included: start-up, entries, handlers.
    ASSERT_NE(listing.find("<InitReset>:"), std::string::npos) << elf << " has no start-up code";
    ASSERT_NE(listing.find("<IRQ_Handler_Entry>:"), std::string::npos) << elf << " has no IRQ entry";
    const auto findings = ts::isaCheckListing(listing, options);
    EXPECT_TRUE(findings.empty()) << elf << ": " << findings.size()
                                  << " instructions the ARM7TDMI cannot run as meant:\n"
                                  << ts::isaReport(findings);
}

INSTANTIATE_TEST_SUITE_P(Images, BoardImage, testing::Values("tovi", "startup_probe"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// One probe program: `probe` in the given state, then an ARM and a Thumb function as targets.
struct Probe {
    const char* name;
    const char* state; // "arm" or "thumb"
    const char* code;  // at probe, lines separated by ';'
    bool flagged;      // whether the first instruction at probe is a finding
};

const Probe kProbes[] = {
    {"ArmBlx", "arm", "blx r3", true},
    {"ThumbBlx", "thumb", "blx r3", true},
    {"ArmBlxImmediate", "arm", "blx thumb_fn", true},
    {"Clz", "arm", "clz r0, r1", true},
    {"Ldrd", "arm", "ldrd r0, r1, [r2]", true},
    {"Strd", "arm", "strd r0, r1, [r2]", true},
    {"Pld", "arm", "pld [r0]", true},
    {"Qadd", "arm", "qadd r0, r1, r2", true},
    {"Qdsub", "arm", "qdsub r0, r1, r2", true},
    {"Smulbb", "arm", "smulbb r0, r1, r2", true},
    {"Smlatb", "arm", "smlatb r0, r1, r2, r3", true},
    {"Smulwt", "arm", "smulwt r0, r1, r2", true},
    {"Smlalbb", "arm", "smlalbb r0, r1, r2, r3", true},
    {"ArmBkpt", "arm", "bkpt 0", true},
    {"ThumbBkpt", "thumb", "bkpt 0", true},
    {"ArmRev", "arm", ".arch armv6; rev r0, r1", true},
    {"ThumbWide", "thumb", ".arch armv7-a; ldr.w r0, [r1, #4000]", true},
    {"ArmPopPc", "arm", "pop {r4, pc}", true},
    {"ArmLdmPc", "arm", "ldmia sp!, {r4-r6, pc}", true},
    {"ArmLdrPcStack", "arm", "ldr pc, [sp], #4", true},
    {"ArmLdrPcRegister", "arm", "ldr pc, [r0]", true},
    {"ArmLdrPcThumbLiteral", "arm", "ldr pc, =thumb_fn; .ltorg", true},
    {"ArmMovPcLr", "arm", "mov pc, lr", true},
    {"ThumbPopPc", "thumb", "pop {r4, pc}", true},
    {"ThumbMovPcLr", "thumb", "mov pc, lr", true},
    // What the core runs as meant.
    {"ArmBxLr", "arm", "bx lr", false},
    {"ThumbBxLr", "thumb", "bx lr", false},
    {"ArmPopThenBx", "arm", "pop {r4, lr}; bx lr", false},
    {"ThumbPopThenBx", "thumb", "pop {r4}; pop {r1}; bx r1", false},
    {"ArmExceptionReturnLdm", "arm", "ldmfd sp!, {r0-r3, pc}^", false},
    {"ArmExceptionReturnSubs", "arm", "subs pc, lr, #4", false},
    {"ArmLdrPcArmLiteral", "arm", "ldr pc, =arm_fn; .ltorg", false},
    {"ArmJumpTable", "arm", "cmp r0, #1; ldrls pc, [pc, r0, lsl #2]; b arm_fn; .word arm_fn; .word arm_fn",
     false},
    {"ArmLdrh", "arm", "ldrh r3, [lr, #-2]", false},
    {"ThumbMovPcTable", "thumb", "mov pc, r3", false},
    {"ArmBl", "arm", "bl arm_fn", false},
    {"ThumbBl", "thumb", "bl thumb_fn", false},
    {"ArmSmull", "arm", "smull r0, r1, r2, r3", false},
    {"ArmMsrSpsr", "arm", "msr spsr_c, r0", false},
};

// Runs a command line; its exit status.
int run(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

class IsaCheck : public testing::TestWithParam<Probe>
{
};

TEST_P(IsaCheck, JudgesTheProbe)
{
    const Probe& p = GetParam();
    const auto dir = std::filesystem::path(testing::TempDir()) /
                     ("isa_probe_" + std::string(p.name) + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string code = p.code;
    for (auto& c : code)
        if (c == ';')
            c = '\n';
    {
        std::ofstream s(dir / "probe.S");
        s << ".syntax unified\n.arch armv5te\n.text\n.align 2\n"
          << "." << p.state << "\n"
          << (std::string(p.state) == "thumb" ? ".thumb_func\n" : "") << ".global probe\nprobe:\n"
          << code << "\n"
          << ".arch armv4t\n.arm\n.align 2\n.type arm_fn, %function\narm_fn:\n  bx lr\n"
          << ".thumb\n.align 2\n.thumb_func\n.type thumb_fn, %function\nthumb_fn:\n  bx lr\n";
    }
    const std::string o = (dir / "probe.o").string();
    const std::string elf = (dir / "probe.elf").string();
    ASSERT_EQ(run(std::string("'") + TOVI_ARM_AS + "' -o '" + o + "' '" + (dir / "probe.S").string() + "'"),
              0)
        << "cannot assemble the probe " << p.name;
    ASSERT_EQ(run(std::string("'") + TOVI_ARM_LD + "' -Ttext=0x100000 -e probe -o '" + elf + "' '" + o + "'"),
              0)
        << "cannot link the probe " << p.name;
    const auto findings = ts::isaCheckListing(ts::isaDisassemble(TOVI_ARM_OBJDUMP, elf));
    // The probe's last line is the one that matters (the earlier ones set it up).
    std::filesystem::remove_all(dir);
    if (p.flagged) {
        ASSERT_EQ(findings.size(), 1u) << ts::isaReport(findings);
        EXPECT_EQ(findings[0].where.rfind("probe+", 0), 0u) << ts::isaReport(findings);
    } else {
        EXPECT_TRUE(findings.empty()) << ts::isaReport(findings);
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, IsaCheck, testing::ValuesIn(kProbes),
                         [](const testing::TestParamInfo<Probe>& i) { return std::string(i.param.name); });

} // namespace
