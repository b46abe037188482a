// The chosen partition and partition-relative sector access (borrow and return).
#pragma once

#include "disc.h"
#include "types.h"

struct Partition {
    Disc* disc;
    esint8 activePartition; // 0..3, or -1 for none
};

// Binds the partition to a disc and chooses its lowest-numbered entry of a FAT type, or none
// (activePartition -1).
void part_initPartition(Partition* part, Disc* refDisc);
// 1 for the FAT partition types mounted (0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E, 0x5C, 0x5E), else 0.
eint16 part_isFatPart(euint8 type);
// Card sector of partition sector `address`; 0xFFFFFFFF (no card has it) for a sector past the
// partition's end or with no partition chosen.
euint32 part_getRealLBA(Partition* part, euint32 address);
// part_getSect  Borrows a partition sector from the cache (see ioman_getSector for mode)
// Result: the 512-byte buffer, or null when it cannot be had (nothing is lent then). Hand every
// buffer back with part_relSect before returning.
euint8* part_getSect(Partition* part, euint32 address, euint8 mode);
// Hands a borrowed sector back. Result: as ioman_releaseSector; -1 also for no disc or cache.
esint8 part_relSect(Partition* part, euint8* buf);
// Writes back the dirty cached sectors of a partition range (either order, included, cut at the
// partition's end). Result: 0 written, -1 a sector could not be (or no partition chosen).
esint8 part_flushPart(Partition* part, euint32 addr_l, euint32 addr_h);
// Names the partition sectors (bounds included) that the cache writes back first (the FAT).
void part_setWriteFirst(Partition* part, euint32 addr_l, euint32 addr_h);
// Gives that range copies: its sectors are also written stride, 2 * stride ... copies * stride
// sectors on (the other FATs), as far as those lie inside the partition.
void part_setMirrors(Partition* part, euint32 addr_l, euint32 addr_h, euint8 copies, euint32 stride);
// Writes back those sectors, the highest first (ioman_flushWriteFirst). Result: 0 or -1.
esint8 part_flushWriteFirst(Partition* part);
// Orders two partition sectors on their way to the card: first's bytes as they are now before
// then's (ioman_writeBefore, keep as there). Result: 0, or -1 when a write that needed failed.
esint8 part_writeBefore(Partition* part, euint32 first, euint32 then, bool keep);
// Whole partition sector between buf and the card, coherent with the cache (as
// ioman_directSectorRead/Write). Result: 0 done, -1 failed.
esint8 part_directSectorRead(Partition* part, euint32 address, euint8* buf);
esint8 part_directSectorWrite(Partition* part, euint32 address, euint8* buf);
