// One mounted card: card handle, sector cache, disc, partition and FAT volume, and the mount.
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

struct ToviFileSystem {
    hwInterface myCard;
    IOManager myIOman;
    Disc myDisc;
    Partition myPart;
    FileSystem myFs;
};

esint8 tovi_init(ToviFileSystem* tovi, eint8* opts);
