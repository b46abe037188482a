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
#define ATTR_ARCHIVE 0x20
#define DIRFIND_FILE 0
#define DIRFIND_FREE 1
#define DIRFIND_USED 2 // an entry in use other than "." and ".."

// Short names (the 8.3 form of the last component of a path)
// 8.3 name of the last component of a path into fatfilename (11 bytes). Result: 1, or 0 when
// the path has no component (fatfilename then all zero bytes).
esint8 dir_getFatFileName(const eint8* filename, eint8* fatfilename);

// Path lookup and free entries
// fs_findFile  Resolves a path
//   loc      set to the entry found
//   lastDir  set (when not null) to the first cluster of the directory holding the path's last
//            component; 0 when the path cannot lead to one
// Result: 0 not found, 1 a file, 2 a directory.
esint8 fs_findFile(FileSystem* fs, const eint8* filename, FileLocation* loc, euint32* lastDir);
// Finds room for a new entry for the path's last component, growing a full directory by one
// cluster. Result: 1 with loc on the free entry, else 0.
esint16 fs_findFreeFile(FileSystem* fs, const eint8* filename, FileLocation* loc, euint8 mode);

// Directory search
// Directory search by 8.3 name (DIRFIND_FILE) or for a free entry (DIRFIND_FREE): in a
// directory (its first cluster, below 2 for the fixed root area), one cluster, the root area, or
// one sector. Result: 0 nothing found; found by name, the entry's first cluster (1 when it has
// none); found free, 1. loc designates the entry.
euint32 dir_findinDir(FileSystem* fs, const eint8* fatname, euint32 firstcluster, FileLocation* loc,
                      euint8 mode);
euint32 dir_findinCluster(FileSystem* fs, euint32 cluster, const eint8* fatname, FileLocation* loc,
                          euint8 mode);
euint32 dir_findinRootArea(FileSystem* fs, const eint8* fatname, FileLocation* loc, euint8 mode);
euint32 dir_findinBuf(euint8* buf, const eint8* fatname, FileLocation* loc, euint8 mode);
euint32 dir_findFileinBuf(euint8* buf, const eint8* fatname, FileLocation* loc);
euint32 dir_findFreeEntryinBuf(euint8* buf, FileLocation* loc);
// Whether a cluster-chain directory holds nothing but "." and "..": 1 empty, 0 not, -1 unknown
// (a sector or link could not be read).
esint8 dir_isEmpty(FileSystem* fs, euint32 firstCluster);
// Whether an 8.3 name may name a new entry: not empty, not "." or "..".
bool dir_isNewEntryName(const eint8* fatname);
// Grows a cluster-chain directory by one cluster of zeros. Result: 0, or -1 (nothing changed).
esint8 dir_addCluster(FileSystem* fs, euint32 firstCluster);

// Single entries
// The entry at loc: read into filerec (all zeros when unreadable); written from filerec.
void dir_getFileStructure(FileSystem* fs, FileRecord* filerec, FileLocation* loc);
void dir_createDirectoryEntry(FileSystem* fs, FileRecord* filerec, FileLocation* loc);
// Writes entry over the entry at loc. Result: 0, or -1 when the sector could not be had.
esint8 dir_updateDirectoryEntry(FileSystem* fs, FileRecord* entry, FileLocation* loc);
// Builds the entry of a new, empty file: the name, the archive bit, 1980-01-01 00:00 as its
// creation, write and access date (fs_entryDate), no cluster, no size.
void dir_createDefaultEntry(FileSystem* fs, FileRecord* filerec, const eint8* fatfilename);
// Patch the first cluster or the size of the entry at loc (on the card), or the first cluster
// of an entry in memory.
void dir_setFirstCluster(FileSystem* fs, FileLocation* loc, euint32 cluster_addr);
void dir_setFileSize(FileSystem* fs, FileLocation* loc, euint32 numbytes);
void fs_setFirstClusterInDirEntry(FileRecord* rec, euint32 cluster_addr);
