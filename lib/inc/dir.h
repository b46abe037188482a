// Directory entries, directory search and path lookup.
#pragma once

#include "fs.h"
#include "types.h"

// The 32-byte directory entry, laid out byte for byte as on the card.
struct FileRecord {
    euint8 FileName[11];
    euint8 Attribute;
    euint8 NTReserved;
    euint8 MilliSecTimeStamp;
    euint16 CreatedTime;
    euint16 CreatedDate;
    euint16 AccessDate;
    euint16 FirstClusterHigh;
    euint16 WriteTime;
    euint16 WriteDate;
    euint16 FirstClusterLow;
    euint32 FileSize;
};
static_assert(sizeof(FileRecord) == 32, "directory entry is 32 bytes");

struct FileLocation {
    euint32 Sector; // partition-relative sector holding the entry
    euint8 Offset;  // entry index in that sector, 0..15
    euint8 attrib;  // attribute byte, filled by the search by name
};

#define ATTR_VOLUME_ID 0x08
#define ATTR_DIRECTORY 0x10
#define DIRFIND_FILE 0
#define DIRFIND_FREE 1

// Short names (the 8.3 form of the last component of a path)
esint8 dir_getFatFileName(eint8* filename, eint8* fatfilename);

// Path lookup and free entries
esint8 fs_findFile(FileSystem* fs, eint8* filename, FileLocation* loc, euint32* lastDir);
esint16 fs_findFreeFile(FileSystem* fs, eint8* filename, FileLocation* loc, euint8 mode);

// Directory search
euint32 dir_findinDir(FileSystem* fs, eint8* fatname, euint32 firstcluster, FileLocation* loc, euint8 mode);
euint32 dir_findinCluster(FileSystem* fs, euint32 cluster, eint8* fatname, FileLocation* loc, euint8 mode);
euint32 dir_findinRootArea(FileSystem* fs, eint8* fatname, FileLocation* loc, euint8 mode);
euint32 dir_findinBuf(euint8* buf, eint8* fatname, FileLocation* loc, euint8 mode);
euint32 dir_findFileinBuf(euint8* buf, eint8* fatname, FileLocation* loc);
euint32 dir_findFreeEntryinBuf(euint8* buf, FileLocation* loc);
esint8 dir_addCluster(FileSystem* fs, euint32 firstCluster);

// Single entries
void dir_getFileStructure(FileSystem* fs, FileRecord* filerec, FileLocation* loc);
void dir_createDirectoryEntry(FileSystem* fs, FileRecord* filerec, FileLocation* loc);
esint8 dir_updateDirectoryEntry(FileSystem* fs, FileRecord* entry, FileLocation* loc);
void dir_createDefaultEntry(FileSystem* fs, FileRecord* filerec, eint8* fatfilename);
void dir_setFirstCluster(FileSystem* fs, FileLocation* loc, euint32 cluster_addr);
void dir_setFileSize(FileSystem* fs, FileLocation* loc, euint32 numbytes);
void fs_setFirstClusterInDirEntry(FileRecord* rec, euint32 cluster_addr);
