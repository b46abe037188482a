// The card's Master Boot Record: the four partition-table entries, decoded once per mount.
#include "disc.h"

#include "extract.h"
#include "plibc.h"

// Binds the disc to the cache and reads the partition table.
void disc_initDisc(Disc* disc, IOManager* ioman)
{
    disc->ioman = ioman;
    disc->error = 0;
    disc_loadMBR(disc);
}

// Reads card sector 0 and decodes its four partition-table entries.
void disc_loadMBR(Disc* disc)
{
    // No partition is known yet, so this one read goes to the cache by absolute number, and
    // without a reference so that the table does not look like a busy sector.
    euint8* buf = ioman_getSector(disc->ioman, 0, IOMAN_MODE_READ | IOMAN_MODE_NOREF);
    if (buf == nullptr) {
        // An unreadable table must not leave the last mount's entries behind: no entry then
        // has a FAT type, and the mount looks for a bare volume (which will not read either).
        memClr(disc->partitions, sizeof disc->partitions);
        return;
    }
    for (euint32 x = 0; x < 4; x++)
        ex_getPartitionField(buf, &disc->partitions[x], 446 + 16 * x);
    ioman_releaseSector(disc->ioman, buf);
}

// Decodes the 16-byte partition-table entry that starts at buf[offset].
void ex_getPartitionField(euint8* buf, PartitionField* pf, euint32 offset)
{
    // Boot flag, start CHS, type and end CHS: the record's first eight bytes, as on the card.
    static_assert(offsetof(PartitionField, LBA_begin) == 8, "byte fields first, unpadded");
    memCpy(buf + offset, pf, 8);
    pf->LBA_begin = ex_getb32(buf, offset + 8);
    pf->numSectors = ex_getb32(buf, offset + 12);
}
