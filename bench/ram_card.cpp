/*
 * Serves the library's sector calls from a byte vector, through one file-wide pointer that a new
 * card or insert() sets and the current card's destructor clears; with no card set, the calls
 * return -1. Each write passes through noteWrite before the copy, so the first write to a sector
 * after mark() saves its old content, which restore() puts back.
 */
#include "ram_card.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "interfaces/arm_spi.h"

namespace bench
{

namespace
{
RamCard* current = nullptr; // the card in the slot
} // namespace

RamCard::RamCard(const std::filesystem::path& image)
{
    std::ifstream in(image, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read card image " + image.string());
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An incomplete last sector is dropped: 1,300 bytes become 1,024, two sectors.
    bytes_.resize(bytes_.size() / 512 * 512);
    isSaved_.assign(sectors(), false);
    current = this;
}

RamCard::~RamCard()
{
    if (current == this)
        current = nullptr;
}

void RamCard::insert()
{
    current = this;
}

void RamCard::mark()
{
    // Clears only the flags that are set, so the cost follows the sectors written, not the card's
    // size.
    for (std::uint32_t s : savedAt_)
        isSaved_[s] = false;
    savedAt_.clear();
    saved_.clear();
    marking_ = true;
}

void RamCard::restore()
{
    for (std::size_t i = 0; i < savedAt_.size(); i++) {
        std::memcpy(sector(savedAt_[i]), saved_.data() + i * 512, 512);
        isSaved_[savedAt_[i]] = false;
    }
    // marking_ stays on, so the next workload is saved against the same mark.
    savedAt_.clear();
    saved_.clear();
}

void RamCard::noteWrite(std::uint32_t s)
{
    ++writes;
    if (!marking_ || isSaved_[s])
        return;
    isSaved_[s] = true;
    savedAt_.push_back(s);
    saved_.insert(saved_.end(), sector(s), sector(s) + 512);
}

} // namespace bench

// The block device of the library, served from the card in memory.
esint8 if_initInterface(hwInterface* file, eint8* opts)
{
    (void)opts;
    if (bench::current == nullptr)
        return -1;
    file->sectorCount = static_cast<euint32>(bench::current->sectors());
    return 0;
}

esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    bench::RamCard* c = bench::current;
    if (c == nullptr || address >= c->sectors())
        return -1;
    ++c->reads;
    std::memcpy(buf, c->sector(address), 512);
    return 0;
}

esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    bench::RamCard* c = bench::current;
    if (c == nullptr || address >= c->sectors())
        return -1;
    c->noteWrite(address);
    std::memcpy(c->sector(address), buf, 512);
    return 0;
}
