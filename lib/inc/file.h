// Open files: handles, open and close, data read and write; 8.3 name conversion.
#pragma once

#include "dir.h"
#include "fs.h"
#include "types.h"

struct File {
    FileRecord DirEntry;
    FileLocation Location;
    FileSystem* fs;
    ClusterChain Cache;
    euint8 FileStatus;
    euint32 FilePtr;
    euint32 FileSize;
};
typedef File ToviFile;

#define FILE_STATUS_OPEN 0
#define FILE_STATUS_WRITE 1

#define MODE_READ 0x72
#define MODE_WRITE 0x77
#define MODE_APPEND 0x61

// Short names
euint8 file_validateChar(euint8 c);
eint8* file_normalToFatName(eint8* filename, eint8* fatfilename);

// Open and close
esint8 file_fopen(File* file, FileSystem* fs, eint8* filename, eint8 mode);
esint8 file_fclose(File* file);
void file_initFile(File* file, FileSystem* fs, FileLocation* loc);
void file_setAttr(File* file, euint8 attribute, euint8 val);
euint8 file_getAttr(File* file, euint8 attribute);
esint16 file_setpos(File* file, euint32 pos);

// Data
euint32 file_fread(File* file, euint32 offset, euint32 size, euint8* buf);
euint32 file_read(File* file, euint32 size, euint8* buf);
euint32 file_fwrite(File* file, euint32 offset, euint32 size, euint8* buf);
euint32 file_write(File* file, euint32 size, euint8* buf);
euint32 file_requiredCluster(File* file, euint32 offset, euint32 size);
