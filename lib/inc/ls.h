// Directory listing through a caller-owned cursor.
#pragma once

#include "fs.h"
#include "types.h"

struct ListDirEntry {
    euint8 FileName[12]; // 8.3 name as stored, then the attribute byte (not zero-terminated)
    euint32 FileSize;
    euint8 Attribute;
};

// The listing cursor; caller-owned, meaningful while its volume stays mounted. After each
// successful ls_getNext, currentEntry holds the entry listed.
struct DirList {
    FileSystem* fs;
    euint16 cEntry; // listable entries handed out, 0xFFFF after opening
    euint16 rEntry; // raw index of the next entry to read
    ListDirEntry currentEntry;
    ClusterChain Cache;
};

// ls_openDir  Opens the cursor on a directory
//   dlist    cursor to set up
//   fs       the mounted volume
//   dirname  path of the directory ("/" for the root; rules as for file_fopen)
// Result:  0  open; ls_getNext lists the first entry
//         -1  the path names no directory (missing, a file, unreadable), or a null argument
esint8 ls_openDir(DirList* dlist, FileSystem* fs, const eint8* dirname);

// ls_getNext  Moves to the next entry worth listing: files, directories and the volume label,
// not free or deleted entries, "." and "..", or long-name pieces
// Result:  0  dlist->currentEntry holds the entry (8.3 name, attribute byte, size)
//         -1  the directory has no more entries, or a sector of it could not be read
esint8 ls_getNext(DirList* dlist);

// Steps of ls_getNext. The raw entry at rEntry into currentEntry: 0 read, -1 past the end.
esint8 ls_getDirEntry(DirList* dlist);
esint8 ls_getRealDirEntry(DirList* dlist);  // of a directory in a cluster chain
esint8 ls_getRootAreaEntry(DirList* dlist); // of the fixed root area of FAT12/16
// 1 for an entry worth listing (see ls_getNext), else 0.
esint8 ls_isValidFileEntry(ListDirEntry* entry);
// Copies name, attribute and size of the entry at byte offset of a directory sector.
void ls_fileEntryToDirListEntry(DirList* dlist, euint8* buf, euint16 offset);
