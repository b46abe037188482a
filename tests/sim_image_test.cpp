// The board's image on the simulated board beyond the transcripts: the stacks it really uses
// (RAM painted before the reset, read back after every command has run) and the benchmark's
// rates against what the SPI wire can carry.
#include <gtest/gtest.h>

#include <fstream>

#include "demo_transcript.h"
#include "fsck_verdict.h"
#include "simulator.h"

namespace
{

constexpr std::uint32_t kIrqStack = 96;
constexpr std::uint32_t kHeapStackGap = 256; // what the heap's growth leaves the stacks

const std::filesystem::path kElf = TOVI_IMAGE_ELF;

// A RAM budget of the image, bytes, from the target build's CMake cache (0 when it has none).
std::uint32_t targetBudget(const std::string& name)
{
    std::ifstream cache(kElf.parent_path().parent_path() / "CMakeCache.txt");
    std::string line;
    while (std::getline(cache, line))
        if (line.rfind(name + ":", 0) == 0)
            return static_cast<std::uint32_t>(std::stoul(line.substr(line.find('=') + 1)));
    return 0;
}

// A card with room for the benchmark's five seconds.
ts::ImageParams roomForTheBenchmark()
{
    ts::ImageParams params = demo::Card::small();
    params.sizeKiB = 16 * 1024;
    return params;
}

TEST(SimImage, StacksStayInTheirRoomThroughEveryCommand)
{
    ASSERT_TRUE(std::filesystem::exists(kElf))
        << "the firmware image " << kElf << " is missing: `make firmware`";
    demo::Card card(roomForTheBenchmark());
    sim::Simulator board(kElf);
    board.type("1\r2\r4\r3\r5\r"); // every command once
    const sim::Stop stop = board.runUntilWaiting(60'000'000'000ull);
    ASSERT_EQ(stop.kind, sim::StopKind::WaitingForInput) << stop.message;
    ASSERT_NE(board.output().find("bytes read in"), std::string::npos) << board.output();

    const sim::StackUse use = board.stackUse();
    const std::uint32_t top = *board.symbol("Top_Stack");
    RecordProperty("irq_stack_bytes", static_cast<int>(use.irqBytes));
    RecordProperty("supervisor_stack_bytes", static_cast<int>(use.supervisorBytes));
    EXPECT_GT(use.irqBytes, 0u); // the timer's interrupts ran
    EXPECT_LT(use.irqBytes, kIrqStack);
    EXPECT_GT(use.supervisorBytes, 0u);
    // Between the deepest stack word and the heap's end there stays at least the gap the heap
    // keeps from the stack.
    EXPECT_LE(use.heapEnd + use.supervisorBytes + kHeapStackGap, top - kIrqStack)
        << "Supervisor stack " << use.supervisorBytes << " bytes, heap ends at " << std::hex << use.heapEnd;

    // Within the budgets that the image's size report holds against the RAM, and beside the
    // image for `make firmware` to show.
    const std::uint32_t heapBytes = use.heapEnd - *board.symbol("end");
    EXPECT_LE(use.supervisorBytes, targetBudget("TOVI_SVC_STACK_BUDGET"));
    EXPECT_LE(heapBytes, targetBudget("TOVI_HEAP_BUDGET"));
    std::ofstream(kElf.string() + ".stack")
        << "Supervisor stack " << use.supervisorBytes << " bytes, IRQ stack " << use.irqBytes
        << " bytes, heap " << heapBytes << " bytes (every command once)\n";
}

TEST(SimImage, BenchmarkRatesStayBelowWhatTheWireCarries)
{
    ASSERT_TRUE(std::filesystem::exists(kElf))
        << "the firmware image " << kElf << " is missing: `make firmware`";
    demo::Card card(roomForTheBenchmark());
    sim::Simulator board(kElf);
    board.type("5\r");
    const sim::Stop stop = board.runUntilWaiting(60'000'000'000ull);
    ASSERT_EQ(stop.kind, sim::StopKind::WaitingForInput) << stop.message;
    unsigned long wBytes = 0, wMs = 0, rBytes = 0, rMs = 0;
    const std::string& out = board.output();
    const std::size_t w = out.find(" bytes written in ");
    const std::size_t r = out.find(" bytes read in ");
    ASSERT_TRUE(w != std::string::npos && r != std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + out.rfind('\n', w) + 1, "%lu bytes written in %lu ms", &wBytes, &wMs),
              2);
    ASSERT_EQ(std::sscanf(out.c_str() + out.rfind('\n', r) + 1, "%lu bytes read in %lu ms", &rBytes, &rMs),
              2);
    // Board time: the write window is five seconds of the timer, not of this machine.
    EXPECT_GE(wMs, 5000u);
    EXPECT_LT(wMs, 5600u);
    // A byte takes 8 serial-clock periods at divisor 2: 16 master-clock cycles.
    const double wireBytesPerSecond = 47'923'200.0 / 16;
    const double writeRate = 1000.0 * double(wBytes) / double(wMs),
                 readRate = 1000.0 * double(rBytes) / double(rMs);
    RecordProperty("write_bytes_per_s", static_cast<int>(writeRate));
    RecordProperty("read_bytes_per_s", static_cast<int>(readRate));
    EXPECT_GT(writeRate, 0);
    EXPECT_LT(writeRate, wireBytesPerSecond);
    EXPECT_LT(readRate, wireBytesPerSecond);
    EXPECT_GT(readRate, writeRate); // a read has no write-back and no busy card
}

// The profile puts every instruction the board runs after it starts somewhere: in the function
// whose code holds it, or apart when no sized symbol covers it. A listing runs the directory
// code and the card's sector reads, and none of the benchmark's.
TEST(SimImage, ProfileCountsEveryInstructionInTheFunctionThatRanIt)
{
    ASSERT_TRUE(std::filesystem::exists(kElf))
        << "the firmware image " << kElf << " is missing: `make firmware`";
    demo::Card card(demo::Card::small());
    card.volume().mputBytes("::/LOGSAM_7.TXT", "a line\r\n");
    sim::Simulator board(kElf);
    ASSERT_EQ(board.runUntilWaiting(10'000'000'000ull).kind, sim::StopKind::WaitingForInput);
    const std::uint64_t before = board.instructions();
    board.startProfile();
    board.type("2\r");
    ASSERT_EQ(board.runUntilWaiting(10'000'000'000ull).kind, sim::StopKind::WaitingForInput);
    ASSERT_NE(board.output().find("LOGSAM_7"), std::string::npos) << board.output();

    const auto& counts = board.profile();
    const auto& functions = board.image().functions();
    ASSERT_EQ(counts.size(), functions.size());
    std::uint64_t sum = board.profileOutside();
    for (std::uint64_t c : counts)
        sum += c;
    EXPECT_EQ(sum, board.instructions() - before);
    auto ran = [&](const std::string& name) {
        for (std::size_t i = 0; i < functions.size(); ++i)
            if (functions[i].name == name)
                return counts[i];
        ADD_FAILURE() << name << " is no function of the image";
        return std::uint64_t(0);
    };
    EXPECT_GT(ran("_Z10ls_getNextP7DirList"), 0u);
    EXPECT_GT(ran("_Z13sd_readSectorP11hwInterfacemPht"), 0u);
    EXPECT_GT(ran("_Z10if_spiSendP11hwInterfaceh"), ran("_Z10ls_getNextP7DirList"));
    EXPECT_EQ(ran("_Z9benchmarkv"), 0u);
    EXPECT_LT(board.profileOutside(), (board.instructions() - before) / 100);
}

// The image with a 32 GiB SDHC card in the slot, formatted FAT32 by mkfs.fat as such a card
// comes: the bring-up says what the card is, and the listing, the appends and the benchmark
// leave a volume that mtools reads and fsck.fat passes.
TEST(SimImage, RunsEveryCommandOnA32GiBSdhcCard)
{
    ASSERT_TRUE(std::filesystem::exists(kElf))
        << "the firmware image " << kElf << " is missing: `make firmware`";
    ts::ImageParams params;
    params.fat = ts::Fat::F32;
    params.sizeKiB = 32u << 20; // a sparse image
    params.partitioned = true;  // as sold: one partition from sector 8192 on
    params.partitionStart = 8192;
    params.partitionType = 0x0C;
    demo::Card card(params, {hostcard::CardKind::Sdhc, 0});
    sim::Simulator board(kElf);
    board.type("1\r2\r4\r4\r3\r5\r2\r");
    const sim::Stop stop = board.runUntilWaiting(120'000'000'000ull);
    ASSERT_EQ(stop.kind, sim::StopKind::WaitingForInput) << stop.message;
    const std::string& out = board.output();
    EXPECT_NE(out.find("Card is SD version 2, high capacity (SDHC)\r\n"
                       "Card Capacity is 33554432 KiB (67108864 Sectors)\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
    const std::string line = "Keltor hat's angehaengt\r\n";
    EXPECT_NE(out.find("Content:\r\n" + line + line), std::string::npos) << out;
    unsigned long written = 0, ms = 0;
    const std::size_t w = out.find(" bytes written in ");
    ASSERT_NE(w, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + out.rfind('\n', w) + 1, "%lu bytes written in %lu ms", &written, &ms),
              2);
    EXPECT_GT(written, 0u);
    EXPECT_NE(out.find("BM2     TXT ( " + std::to_string(written) + " bytes )"), std::string::npos) << out;
    EXPECT_TRUE(card.card().protocolFaults().empty());

    const ts::Volume vol = card.volume();
    EXPECT_EQ(vol.mtype("::/LOGSAM_7.TXT"), line + line);
    EXPECT_EQ(vol.mtype("::/BM2.TXT").size(), written);
    ts::FsckAllowed allowed;
    allowed.staleSecondFat = true;
    allowed.spareCluster = true;
    allowed.staleFreeCount = true;
    EXPECT_EQ(ts::fsckFindings(vol, allowed), "");
}

} // namespace
