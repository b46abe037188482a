// Removal of files and directories; making directories.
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

// fs_mkdir  Makes a directory: an entry with the directory bit in its parent, and one cluster of
// its own, cleared, holding "." (itself) and ".." (its parent; cluster 0 for the root)
//   fs       the mounted volume
//   dirname  path of the new directory (rules as for file_fopen); the directories on the way
//            must exist
// A full parent grows by one cluster for the entry. The cluster is written to the card before
// anything names it; the rest reaches the card with fs_flushFs or fs_umount.
// Result:  0  made
//         -1  the name is taken (by a file or a directory), or the path is the root
//         -2  a directory on the path is missing or is a file
//         -3  no room: no free cluster for the directory (or for its full parent to grow), a
//             full fixed root area, or the card refused the writes; nothing is named then
//         -4  no name (an empty path, "." or ".."), or null fs or dirname
esint8 fs_mkdir(FileSystem* fs, const eint8* dirname);

// fs_rmdir  Removes an empty directory (nothing in it but "." and ".."): its entry and long name
// are marked deleted and written to the card, then its clusters are freed, as rmfile does
//   fs       the mounted volume
//   dirname  path of the directory
// Result:  0  removed
//         -1  the path names no directory (missing, or a file)
//         -2  the directory is not empty
//         -3  the root ("/", or a path that leads back to it), or a "." or ".." entry
//         -4  the card failed: the directory could not be read whole or its entry not written
//             (the directory stays), or its cluster could not be freed (the entry is gone, the
//             cluster lost); or null fs or dirname
esint16 fs_rmdir(FileSystem* fs, const eint8* dirname);
