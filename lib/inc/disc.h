// The card's Master Boot Record partition table.
#pragma once

#include "ioman.h"
#include "types.h"

struct PartitionField {
    euint8 bootFlag;
    euint8 CHS_begin[3];
    euint8 type;
    euint8 CHS_end[3];
    euint32 LBA_begin;
    euint32 numSectors;
};

struct Disc {
    IOManager* ioman;
    euint8 error;
    PartitionField partitions[4];
};

// Binds the disc to the cache and reads the partition table from card sector 0 (disc_loadMBR).
void disc_initDisc(Disc* disc, IOManager* ioman);
// Decodes the four entries at bytes 446, 462, 478, 494 of card sector 0; when the sector cannot
// be read every entry is cleared (no FAT type), so that nothing of an earlier mount stays.
void disc_loadMBR(Disc* disc);
// Decodes the 16-byte entry at buf[offset] (little-endian start and size).
void ex_getPartitionField(euint8* buf, PartitionField* pf, euint32 offset);
