// File removal.
#pragma once

#include "fs.h"
#include "types.h"

// rmfile  Removes a file: its entry is marked deleted, then its clusters are freed
//   fs        the mounted volume
//   filename  path of the file (rules as for file_fopen); directories are not removed
// The change reaches the card with fs_flushFs or fs_umount.
// Result:  0  removed (also when the FAT was damaged and not every cluster could be freed)
//         -1  the path names no file, or its entry could not be read (nothing changed)
esint16 rmfile(FileSystem* fs, euint8* filename);
