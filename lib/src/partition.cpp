// The chosen partition: partition-relative sector numbers become card sectors on their way to
// the cache, for borrowing, write-back and whole-sector transfers.
#include "partition.h"

// The cache of a partition that is bound to a disc and has one of its four entries chosen;
// null for any other.
static IOManager* part_chosenCache(const Partition* part)
{
    if (part == nullptr || part->disc == nullptr || part->activePartition < 0 || part->activePartition >= 4)
        return nullptr;
    return part->disc->ioman;
}

// Binds the partition to a disc and chooses its lowest-numbered FAT entry, or none (-1).
void part_initPartition(Partition* part, Disc* refDisc)
{
    part->disc = refDisc;
    part->activePartition = -1;
    for (esint8 x = 3; x >= 0; x--) {
        if (part_isFatPart(refDisc->partitions[x].type))
            part->activePartition = x;
    }
}

// Whether a partition type code is one of the FAT types this library mounts. 0x0C and 0x0E are
// FAT32 and FAT16 addressed by LBA, what PC tools write; the width still comes from the boot
// sector.
eint16 part_isFatPart(euint8 type)
{
    // The codes below 0x20 as the bits of one word.
    constexpr euint32 lowCodes = 1u << 0x01 | 1u << 0x04 | 1u << 0x06 | 1u << 0x0B | 1u << 0x0C | 1u << 0x0E;
    if (type < 32)
        return static_cast<eint16>((lowCodes >> type) & 1u);
    return type == 0x5C || type == 0x5E;
}

// The card sector of a partition sector, for a partition known to be chosen.
static euint32 part_chosenLBA(const Partition* part, euint32 address)
{
    const PartitionField& entry = part->disc->partitions[part->activePartition];
    // The sectors behind the partition belong to whatever follows it (another partition), even
    // when a damaged boot sector claims them for the volume; and a sum past 32 bits would wrap
    // onto the card's first sectors. Both are held at the last sector number instead, which no
    // card of this kind has.
    euint32 sector;
    if (address >= entry.numSectors || __builtin_add_overflow(entry.LBA_begin, address, &sector))
        return 0xFFFFFFFF;
    return sector;
}

// Gives the card sector of a partition sector.
euint32 part_getRealLBA(Partition* part, euint32 address)
{
    if (part_chosenCache(part) == nullptr)
        return 0xFFFFFFFF; // beyond any standard-capacity card: no access can land on data
    return part_chosenLBA(part, address);
}

// Borrows a partition sector from the cache; null when it cannot be had.
euint8* part_getSect(Partition* part, euint32 address, euint8 mode)
{
    IOManager* ioman = part_chosenCache(part);
    if (ioman == nullptr)
        return nullptr;
    return ioman_getSector(ioman, part_chosenLBA(part, address), mode);
}

// Hands a borrowed sector back to the cache.
esint8 part_relSect(Partition* part, euint8* buf)
{
    if (part == nullptr || part->disc == nullptr || part->disc->ioman == nullptr)
        return -1;
    return ioman_releaseSector(part->disc->ioman, buf);
}

// Writes back the dirty cached sectors of a partition range (bounds in either order, included).
esint8 part_flushPart(Partition* part, euint32 addr_l, euint32 addr_h)
{
    IOManager* ioman = part_chosenCache(part);
    if (ioman == nullptr)
        return -1;
    // The range ends with the partition: no sector behind it is ever cached through it.
    const euint32 count = part->disc->partitions[part->activePartition].numSectors;
    if (count == 0)
        return 0;
    if (addr_l >= count)
        addr_l = count - 1;
    if (addr_h >= count)
        addr_h = count - 1;
    return ioman_flushRange(ioman, part_chosenLBA(part, addr_l), part_chosenLBA(part, addr_h));
}

// Names the partition sectors (bounds included) that the cache writes back before any other.
void part_setWriteFirst(Partition* part, euint32 addr_l, euint32 addr_h)
{
    IOManager* ioman = part_chosenCache(part);
    if (ioman == nullptr || addr_l > addr_h)
        return;
    ioman_setWriteFirst(ioman, part_chosenLBA(part, addr_l), part_chosenLBA(part, addr_h));
}

// Gives the write-first range (partition sectors addr_l to addr_h) copies every stride sectors;
// only those that lie wholly inside the partition, as the sectors the cache writes must.
void part_setMirrors(Partition* part, euint32 addr_l, euint32 addr_h, euint8 copies, euint32 stride)
{
    IOManager* ioman = part_chosenCache(part);
    if (ioman == nullptr || addr_l > addr_h)
        return;
    euint8 fit = 0;
    for (uint64_t end = addr_h; fit < copies; fit++) {
        end += stride;
        if (end > 0xFFFFFFFFu || part_chosenLBA(part, static_cast<euint32>(end)) == 0xFFFFFFFF)
            break;
    }
    ioman_setMirrors(ioman, fit, stride);
}

// Writes back the dirty sectors that the cache writes before any other, the highest first.
esint8 part_flushWriteFirst(Partition* part)
{
    IOManager* ioman = part_chosenCache(part);
    return ioman != nullptr ? ioman_flushWriteFirst(ioman) : -1;
}

// Orders first's bytes as they are now before then's on their way to the card.
esint8 part_writeBefore(Partition* part, euint32 first, euint32 then, bool keep)
{
    IOManager* ioman = part_chosenCache(part);
    if (ioman == nullptr)
        return -1;
    return ioman_writeBefore(ioman, part_chosenLBA(part, first), part_chosenLBA(part, then), keep);
}

// Copies one whole partition sector into buf, coherent with the cache.
esint8 part_directSectorRead(Partition* part, euint32 address, euint8* buf)
{
    IOManager* ioman = part_chosenCache(part);
    if (ioman == nullptr)
        return -1;
    return ioman_directSectorRead(ioman, part_chosenLBA(part, address), buf);
}

// Stores one whole partition sector from buf, coherent with the cache.
esint8 part_directSectorWrite(Partition* part, euint32 address, euint8* buf)
{
    IOManager* ioman = part_chosenCache(part);
    if (ioman == nullptr)
        return -1;
    return ioman_directSectorWrite(ioman, part_chosenLBA(part, address), buf);
}
