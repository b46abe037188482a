// A card held in memory, behind the library's block-device calls (if_initInterface, if_readBuf,
// if_writeBuf): the benchmarks measure the file-system layers, not a card model. It counts the
// sector transfers and can put back every sector written since a mark, so that a workload can
// run again from the same card.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace bench
{

class RamCard
{
  public:
    // The whole image file, in memory; the card is the one the library's calls reach.
    explicit RamCard(const std::filesystem::path& image);
    ~RamCard();
    RamCard(const RamCard&) = delete;
    RamCard& operator=(const RamCard&) = delete;

    void insert(); // the card the library's calls reach from now on (the newest one made)

    std::uint64_t reads = 0, writes = 0; // sector transfers since made or since resetCounts
    void resetCounts() { reads = writes = 0; }

    // From now on every written sector's old content is kept, for restore().
    void mark();
    // Puts back every sector written since mark(): the card is again as it was then.
    void restore();

    std::uint32_t sectors() const { return static_cast<std::uint32_t>(bytes_.size() / 512); }
    std::uint8_t* sector(std::uint32_t s) { return bytes_.data() + std::size_t{s} * 512; }
    void noteWrite(std::uint32_t s);

  private:
    std::vector<std::uint8_t> bytes_;
    std::vector<bool> isSaved_;          // per sector: its content at the mark is in saved_
    std::vector<std::uint32_t> savedAt_; // the sectors saved, in order
    std::vector<std::uint8_t> saved_;    // their contents, 512 bytes each
    bool marking_ = false;
};

} // namespace bench
