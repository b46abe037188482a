// The benchmark workloads over a card in memory, shared by the Google Benchmark program and the
// instruction-count program:
//   A  1,000,000 bytes written to a new file in 100-byte writes, then read back in 100-byte reads
//   B  100 times: mount, append 25 bytes to a file of 1000 bytes, unmount
//   C  1 MiB written to a new file in aligned 512-byte writes, then read back the same way
// Each phase runs from a mount to its unmount. Beside the card's sector reads and writes each
// phase knows the least its data need: the file's data sectors, the FAT sectors that hold its
// chain, its directory sector and the boot sector (with the partition table when there is one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "images.h"
#include "ram_card.h"

namespace bench
{

struct BenchLayout {
    const char* name;
    ts::Fat fat;
    std::uint32_t sizeKiB;
    int sectorsPerCluster;
};

// FAT12, FAT16 with 1 and 4 sectors a cluster, FAT32.
const std::vector<BenchLayout>& layouts();

struct Traffic {
    std::uint64_t reads = 0, writes = 0;
};

// One phase: what the card saw, and the least the data need.
struct PhaseResult {
    bool ok = false;
    std::uint64_t bytes = 0; // file bytes moved by the library's calls
    Traffic card;
};

// A card of one layout in memory (the image made by mkfs.fat), put back after every phase.
class BenchCard
{
  public:
    explicit BenchCard(const BenchLayout& layout);
    ~BenchCard();
    RamCard& ram() { return *ram_; }
    const BenchLayout& layout() const { return layout_; }

  private:
    BenchLayout layout_;
    ts::TempDir tmp_;
    std::unique_ptr<RamCard> ram_;
};

// The phases. The write phases create the file "bench.dat"; the read phases expect it. The
// append phase expects "append.txt" with 1000 bytes (prepareAppend makes it). Nothing is put
// back here: callers mark() and restore() the card around them.
PhaseResult writeFile(BenchCard& card, std::uint32_t total, std::uint32_t chunk);
PhaseResult readFile(BenchCard& card, std::uint32_t chunk);
bool prepareAppend(BenchCard& card);
PhaseResult appendLines(BenchCard& card, int times, std::uint32_t length);

// The least each phase's data need, worked out from the file on the card as the phase left it
// (for the append: as it is before the phase).
Traffic leastToWrite(BenchCard& card);
Traffic leastToRead(BenchCard& card);
Traffic leastToAppend(BenchCard& card, int times, std::uint32_t length);

// Sizes of the workloads.
constexpr std::uint32_t kTotalA = 1'000'000, kChunkA = 100;
constexpr std::uint32_t kTotalC = 1 << 20, kChunkC = 512;
constexpr int kTimesB = 100;
constexpr std::uint32_t kLineB = 25;

} // namespace bench
