// The chosen partition and partition-relative sector access (borrow and return).
#pragma once

#include "disc.h"
#include "types.h"

struct Partition {
    Disc* disc;
    esint8 activePartition; // 0..3, or -1 for none
};

void part_initPartition(Partition* part, Disc* refDisc);
eint16 part_isFatPart(euint8 type);
euint32 part_getRealLBA(Partition* part, euint32 address);
euint8* part_getSect(Partition* part, euint32 address, euint8 mode);
esint8 part_relSect(Partition* part, euint8* buf);
esint8 part_flushPart(Partition* part, euint32 addr_l, euint32 addr_h);
esint8 part_directSectorRead(Partition* part, euint32 address, euint8* buf);
esint8 part_directSectorWrite(Partition* part, euint32 address, euint8* buf);
