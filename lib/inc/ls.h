// Directory listing through a caller-owned cursor.
#pragma once

#include "fs.h"
#include "types.h"

struct ListDirEntry {
    euint8 FileName[12]; // 8.3 name as stored, then the attribute byte (not zero-terminated)
    euint32 FileSize;
    euint8 Attribute;
};

struct DirList {
    FileSystem* fs;
    euint16 cEntry; // listable entries handed out, 0xFFFF after opening
    euint16 rEntry; // raw index of the next entry to read
    ListDirEntry currentEntry;
    ClusterChain Cache;
};

esint8 ls_openDir(DirList* dlist, FileSystem* fs, eint8* dirname);
esint8 ls_getNext(DirList* dlist);
esint8 ls_getDirEntry(DirList* dlist);
esint8 ls_getRealDirEntry(DirList* dlist);
esint8 ls_getRootAreaEntry(DirList* dlist);
esint8 ls_isValidFileEntry(ListDirEntry* entry);
void ls_fileEntryToDirListEntry(DirList* dlist, euint8* buf, euint16 offset);
