// Open files: handles, open and close, data read and write; 8.3 name conversion.
#pragma once

#include "dir.h"
#include "fs.h"
#include "types.h"

// The sector a handle last copied part of through the cache, so that the next small copy in it
// needs no cursor move, no mapping and no cache search. It stands while the cache's generation
// is the one it was taken with and the cursor has not moved since (every move of the cursor ends
// it). The other sectors of its cluster are found from it as well.
struct FileHeldSector {
    euint32 Start;         // the sector's first byte in the file (a multiple of 512)
    euint32 ClusterSector; // the volume sector its cluster (the cursor's) starts at
    uint64_t Generation;   // the cache's generation then
    IOManager* Io;         // the cache that lent it
    euint32 Slot;          // cache slot + 1; 0: none (a word: one short load on the board)
};

// An open file. Caller-owned (static storage is usual); meaningful only while its volume stays
// mounted. Reading and writing go through the handle's position FilePtr, or an explicit offset.
struct File {
    FileRecord DirEntry;
    FileLocation Location;
    FileSystem* fs;
    ClusterChain Cache;
    euint8 FileStatus;
    euint32 FilePtr;
    euint32 FileSize;
    FileHeldSector Held;
};
typedef File ToviFile;

#define FILE_STATUS_OPEN 0
#define FILE_STATUS_WRITE 1

#define MODE_READ 0x72   // 'r': an existing file, for reading
#define MODE_WRITE 0x77  // 'w': a new file (the name must be free), for writing
#define MODE_APPEND 0x61 // 'a': an existing file at its end, or a new one, for writing

// Paths: components separated by '/', an optional leading '/', "." and ".." as on the card;
// every component an 8.3 name: base and extension cut to 8 and 3 characters, letters
// upper-cased, characters other than letters, digits, space, '-', '_', '~' stored as 'X'.
// No long names.

// ---------------------------------------------------------------------------------------------
// Open and close

// file_fopen  Opens a file into a handle
//   file      handle to fill; it changes only when the open succeeds
//   fs        the mounted volume (&tovi.myFs)
//   filename  path of the file, zero-terminated
//   mode      MODE_READ, MODE_WRITE or MODE_APPEND
// A new file ('w', or 'a' on a missing name) is created empty, with one cluster, and an
// empty file that owns none gets one with 'a'. An existing
// file whose chain stops on a cluster the FAT calls free (left by a power cut) gets that cluster
// as its chain's end when opened with 'a', and also with 'w', which still refuses it.
// Result:  0  open
//         -1  'r': the path names no file (missing, or a directory)
//         -2  'w': the path names a file or directory already, or is "/"
//         -3  'w', 'a': no entry or cluster for the new file (volume or directory full, the
//             name taken by a directory, a name that may not be created such as "..", or the
//             card refused the writes)
//         -4  'w', 'a': a directory on the path is missing or is a file; or a bad mode or null
//             file or fs
esint8 file_fopen(File* file, FileSystem* fs, const eint8* filename, eint8 mode);

// file_fclose  Closes a handle; one that wrote stores the file's size in its entry first
//   file  the handle (null: nothing to do)
// A handle that grew its file gives back the clusters past what the size needs (the spare of
// the growth); an empty file gives back its cluster and its entry names none. The size reaches
// the card with fs_flushFs or fs_umount, not here; the close of an empty file writes the cache
// back first, so that its entry stops naming the cluster on the card before the FAT frees it.
// Result:  0  closed; the handle is cleared
//         -1  the size could not be stored (the card refuses): the handle stays open, close it
//             again once the card works
esint8 file_fclose(File* file);

// file_setpos  Moves the handle's position
// Result:  0  FilePtr is pos;  -1  pos is past the end of the file (FilePtr unchanged)
esint16 file_setpos(File* file, euint32 pos);

// Sets up a handle from its DirEntry and the entry's location; the status bits stay.
void file_initFile(File* file, FileSystem* fs, FileLocation* loc);
// Sets (val non-zero) or clears status bit `attribute` (FILE_STATUS_OPEN, FILE_STATUS_WRITE).
void file_setAttr(File* file, euint8 attribute, euint8 val);
// Non-zero when status bit `attribute` is set.
euint8 file_getAttr(File* file, euint8 attribute);

// ---------------------------------------------------------------------------------------------
// Data

// file_fread  Reads from an offset
//   file    an open handle
//   offset  byte of the file to start at
//   size    bytes wanted
//   buf     room for size bytes
// Result: the bytes copied into buf: size, fewer at the end of the file, 0 at or past the end.
// Fewer than asked inside the file means the card failed or the chain is damaged (what the chain
// holds is read).
euint32 file_fread(File* file, euint32 offset, euint32 size, euint8* buf);

// file_read  Reads at the handle's position and advances it by the bytes read
// Result: as file_fread; 0 at the end of the file.
euint32 file_read(File* file, euint32 size, euint8* buf);

// file_fwrite  Writes at an offset, growing the file as needed
//   file    a handle opened with 'w' or 'a'
//   offset  byte of the file to start at, at most its size (no holes)
//   size    bytes to write
//   buf     the bytes
// The chain grows by the clusters the data lack plus one spare, which the close gives back.
// Result: the bytes written: size, or fewer (0 included) when the volume is full, the card
// refused, the handle does not write or offset is past the end. The file's size covers exactly
// the bytes written.
euint32 file_fwrite(File* file, euint32 offset, euint32 size, euint8* buf);

// file_write  Writes at the handle's position and advances it by the bytes written
// Result: as file_fwrite.
euint32 file_write(File* file, euint32 size, euint8* buf);

// Number of clusters the handle's chain lacks to hold the bytes up to offset + size.
euint32 file_requiredCluster(File* file, euint32 offset, euint32 size);

// ---------------------------------------------------------------------------------------------
// Short names

// The character an 8.3 name stores for one path character: letters upper-cased, digits, space,
// '-', '_', '~' kept, anything else 'X'.
euint8 file_validateChar(euint8 c);
// Converts the path component at filename into 11-byte 8.3 form in fatfilename; returns where
// the next component starts, or null when the component is empty.
const eint8* file_normalToFatName(const eint8* filename, eint8* fatfilename);
// The same for a writable path, which gets a writable pointer back.
inline eint8* file_normalToFatName(eint8* filename, eint8* fatfilename)
{
    return const_cast<eint8*>(file_normalToFatName(static_cast<const eint8*>(filename), fatfilename));
}
