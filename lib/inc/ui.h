// File removal.
#pragma once

#include "fs.h"
#include "types.h"

// rmfile  Removes a file: its entry is marked deleted and written to the card, then its clusters
// are freed (a power cut in between leaves clusters nobody owns, never an entry on free ones).
// The long name a PC stored in front of the entry (the pieces whose checksum is the short
// name's) is marked deleted with it: in the entry's sector in the same write, in the sector before
// with the next write-back.
//   fs        the mounted volume
//   filename  path of the file (rules as for file_fopen); directories are not removed
// The freed clusters reach the card with fs_flushFs or fs_umount.
// Result:  0  removed
//         -1  the path names no file, or its entry could not be read or written (the file stays);
//             or the entry is deleted but its chain could not be freed whole (a damaged FAT, a
//             write the card refused): some of its clusters may be lost (in use, owned by none)
esint16 rmfile(FileSystem* fs, const eint8* filename);
// The same for a path held as unsigned bytes, as earlier versions took it.
inline esint16 rmfile(FileSystem* fs, const euint8* filename)
{
    return rmfile(fs, reinterpret_cast<const eint8*>(filename));
}
