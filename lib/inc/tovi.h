// One mounted card: card handle, sector cache, disc, partition and FAT volume, and the mount.
// The library's front header: it declares every entry point an application uses.
//
// A session:  tovi_init(&tovi, 0) == 0  ->  file_fopen / file_read / file_write / file_fclose,
//             ls_openDir / ls_getNext, rmfile on &tovi.myFs  ->  fs_umount(&tovi.myFs).
// Every result is a small signed code, 0 for success; the codes are listed with each function.
// No heap, no global error variable, no threads: one caller at a time.
#pragma once

#include "dir.h"
#include "disc.h"
#include "fat.h"
#include "file.h"
#include "fs.h"
#include "interfaces/arm_spi.h"
#include "ioman.h"
#include "ls.h"
#include "partition.h"
#include "types.h"
#include "ui.h"

// Everything one mounted card needs, by value (about 3.3 KiB, most of it the cache's slots).
// After tovi_init the layers point into it: it must not move or be copied while mounted.
struct ToviFileSystem {
    hwInterface myCard;
    IOManager myIOman;
    Disc myDisc;
    Partition myPart;
    FileSystem myFs;
};

// tovi_init  Brings the card up and mounts its FAT volume
//   tovi  aggregate to fill; every field is overwritten (an earlier mount's unwritten sectors
//         are lost: fs_umount first)
//   opts  handed to if_initInterface, which ignores it: pass a null pointer
// Picks the lowest-numbered FAT entry of the MBR partition table, or takes the whole card as
// one volume when there is none.
// Result:  0  mounted: tovi->myFs is ready for the file and directory operations
//         -1  the card did not come up (if_initInterface failed: no card, no answer, not ready)
//         -2  the card works, but the chosen partition holds no usable FAT volume
esint8 tovi_init(ToviFileSystem* tovi, eint8* opts);
