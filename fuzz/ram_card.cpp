/*
 * Simulates a memory card in RAM for the library under test. The base image is never modified:
 * changed sectors go into an overlay, which reads consult first. The if_ functions at the end pass
 * the library's block calls to one shared card. Bringing the card up decodes which areas its
 * current contents describe, and later writes are checked against them; an access that breaks the
 * bounds aborts the process, while an injected fault only returns -1.
 */
#include "ram_card.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interfaces/arm_spi.h"

namespace fuzz
{

std::string Areas::describe() const
{
    if (!volume)
        return "no volume (" + why + ")";
    char text[200];
    std::snprintf(text, sizeof text,
                  "FAT%d at %llu, %u clusters: FAT [%llu,%llu) root [%llu,%llu) data [%llu,%llu)", fatBits,
                  static_cast<unsigned long long>(volumeStart), clusters,
                  static_cast<unsigned long long>(fat.first), static_cast<unsigned long long>(fat.end),
                  static_cast<unsigned long long>(root.first), static_cast<unsigned long long>(root.end),
                  static_cast<unsigned long long>(data.first), static_cast<unsigned long long>(data.end));
    return text;
}

// Keeps the pointer without copying, so the image must outlive its use here. A trailing partial
// sector is dropped: 1000 bytes make 1 sector.
void RamCard::insert(const std::uint8_t* base, std::uint64_t bytes)
{
    base_ = base;
    sectors_ = bytes / 512;
    present_ = true;
    changed_.clear();
    areas_ = Areas{};
    failReads_ = failWrites_ = 0;
    reads_ = writes_ = 0;
}

const std::uint8_t* RamCard::sector(std::uint64_t s) const
{
    auto it = changed_.find(s);
    return it != changed_.end() ? it->second.data() : base_ + s * 512;
}

// Works byte by byte, so a patch may straddle sectors: 4 bytes at offset 510 change the last two
// of sector 0 and the first two of sector 1. Bytes past the card's end are dropped. The decoded
// areas stay as they were until the next bringUp.
void RamCard::patch(std::uint64_t byteOffset, const std::uint8_t* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++) {
        const std::uint64_t at = byteOffset + i;
        const std::uint64_t s = at / 512;
        if (s >= sectors_)
            return;
        auto it = changed_.find(s);
        // The first change copies the whole base sector, so its unpatched bytes keep their values.
        if (it == changed_.end())
            it = changed_.emplace(s, *reinterpret_cast<const Sector*>(base_ + s * 512)).first;
        it->second[at % 512] = bytes[i];
    }
}

void RamCard::stop(const char* what, std::uint64_t s) const
{
    std::fprintf(stderr, "ram card: %s: sector %llu; card %llu sectors; %s\n", what,
                 static_cast<unsigned long long>(s), static_cast<unsigned long long>(sectors_),
                 areas_.describe().c_str());
    std::abort();
}

int RamCard::bringUp(std::uint32_t* sectorCount)
{
    if (!present_)
        return -1;
    // A card changed while it was out is read afresh, as on every insertion.
    areas_ = decodeAreas(sectors_, [this](std::uint64_t s) { return sector(s); });
    tableRead_ = false;
    *sectorCount = static_cast<std::uint32_t>(sectors_);
    return 0;
}

int RamCard::read(std::uint64_t s, std::uint8_t* buf)
{
    if (s >= sectors_)
        stop("read past the card's end", s);
    reads_++;
    // Only the first read after bringUp can count as the table read, and only if it asks for
    // sector 0.
    const bool table = !tableRead_ && s == 0;
    tableRead_ = true;
    if (failReads_ > 0) {
        failReads_--;
        // A mount that cannot read the partition table takes the card for one bare volume.
        if (table)
            areas_ = decodeAreas(
                sectors_, [this](std::uint64_t n) { return sector(n); }, false);
        return -1;
    }
    std::memcpy(buf, sector(s), 512);
    return 0;
}

int RamCard::write(std::uint64_t s, const std::uint8_t* buf)
{
    if (s >= sectors_)
        stop("write past the card's end", s);
    // Checked before the injected fault, so a stray write aborts even when the card would have
    // refused it.
    if (!areas_.writable(s))
        stop("write outside the FATs, the root area and the data area", s);
    writes_++;
    if (failWrites_ > 0) {
        failWrites_--;
        return -1;
    }
    auto it = changed_.find(s);
    // A blank sector is enough here, since all 512 bytes are overwritten next.
    if (it == changed_.end())
        it = changed_.emplace(s, Sector{}).first;
    std::memcpy(it->second.data(), buf, 512);
    return 0;
}

RamCard& card()
{
    static RamCard c;
    return c;
}

} // namespace fuzz

// The library's block device, on the RAM card.

esint8 if_initInterface(hwInterface* file, eint8* opts)
{
    (void)opts;
    std::uint32_t n = 0;
    if (fuzz::card().bringUp(&n) != 0)
        return -1;
    file->sectorCount = static_cast<euint32>(n);
    return 0;
}

esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    return static_cast<esint8>(fuzz::card().read(address, buf));
}

esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    return static_cast<esint8>(fuzz::card().write(address, buf));
}
