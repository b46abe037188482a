// The mount: card, cache, partition table, partition and FAT volume, brought up in order.
#include "tovi.h"

// Brings up the card and mounts its FAT volume: 0 mounted, -1 no card, -2 no usable volume.
esint8 tovi_init(ToviFileSystem* tovi, eint8* opts)
{
    if (static_cast<euint8>(if_initInterface(&tovi->myCard, opts)) != 0)
        return -1;
    ioman_init(&tovi->myIOman, &tovi->myCard, nullptr);
    disc_initDisc(&tovi->myDisc, &tovi->myIOman);
    part_initPartition(&tovi->myPart, &tovi->myDisc);
    if (tovi->myPart.activePartition == -1) {
        // No FAT entry in the table: take the whole card as one volume starting at sector 0.
        // Only the type marks the entry as FAT; the boot sector decides the real FAT width.
        PartitionField& whole = tovi->myDisc.partitions[0];
        whole.type = 0x0B;
        whole.LBA_begin = 0;
        whole.numSectors = tovi->myCard.sectorCount;
        part_initPartition(&tovi->myPart, &tovi->myDisc);
    }
    if (static_cast<euint16>(fs_initFs(&tovi->myFs, &tovi->myPart)) != 0)
        return -2;
    return 0;
}
