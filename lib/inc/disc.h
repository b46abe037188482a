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

void disc_initDisc(Disc* disc, IOManager* ioman);
void disc_loadMBR(Disc* disc);
void ex_getPartitionField(euint8* buf, PartitionField* pf, euint32 offset);
