// Directory listing through a caller-owned cursor. The lister only reads, and holds no sector
// between calls.
#include "ls.h"

#include "dir.h"
#include "extract.h"
#include "fat.h"
#include "fs.h"
#include "ioman.h"
#include "partition.h"
#include "plibc.h"

namespace
{

const euint16 kEntriesPerSector = 16;
const euint16 kEntrySize = 32;
const euint16 kLastRawEntry = 0xFFFF; // the highest index the 16-bit raw counter can hold

// Converts the raw entry at the cursor's rEntry out of sector (partition-relative); -1 when the
// sector cannot be had, which ends the listing instead of reading a missing buffer.
esint8 ls_readEntryAt(DirList* dlist, euint32 sector)
{
    Partition* part = dlist->fs->part;
    euint8* buf = part_getSect(part, sector, IOMAN_MODE_READ);
    if (buf == nullptr)
        return -1;
    ls_fileEntryToDirListEntry(dlist, buf,
                               static_cast<euint16>(kEntrySize * (dlist->rEntry % kEntriesPerSector)));
    part_relSect(part, buf);
    return 0;
}

} // namespace

// Opens the cursor on the directory that the path names.
esint8 ls_openDir(DirList* dlist, FileSystem* fs, const eint8* dirname)
{
    if (dlist == nullptr)
        return -1;
    dlist->fs = fs;
    if (fs == nullptr || dirname == nullptr)
        return -1;
    FileLocation loc;
    euint32 lastDir = 0;
    if (fs_findFile(fs, dirname, &loc, &lastDir) != 2)
        return -1;
    fs_initClusterChain(fs, &dlist->Cache, lastDir);
    memClr(&dlist->currentEntry, sizeof dlist->currentEntry);
    dlist->rEntry = 0;
    dlist->cEntry = 0xFFFF;
    return 0;
}

// Moves to the next listable entry; -1 at the end of the directory.
esint8 ls_getNext(DirList* dlist)
{
    if (dlist == nullptr || dlist->fs == nullptr)
        return -1;
    for (;;) {
        if (ls_getDirEntry(dlist) != 0)
            return -1;
        if (dlist->rEntry == kLastRawEntry) {
            // The raw counter cannot move past this entry without wrapping to the start and
            // listing the directory again: this entry is the directory's last.
            dlist->Cache.FirstCluster = 0;
        } else {
            dlist->rEntry++;
        }
        if (ls_isValidFileEntry(&dlist->currentEntry))
            break;
    }
    dlist->cEntry++;
    return 0;
}

// Reads the raw entry at rEntry into currentEntry, from whichever kind of directory is listed.
esint8 ls_getDirEntry(DirList* dlist)
{
    if (dlist->Cache.FirstCluster == 1)
        return ls_getRootAreaEntry(dlist);
    if (dlist->Cache.FirstCluster >= 2)
        return ls_getRealDirEntry(dlist);
    return -1;
}

// Raw entry of a directory held in a cluster chain; -1 past the end of the chain.
esint8 ls_getRealDirEntry(DirList* dlist)
{
    FileSystem* fs = dlist->fs;
    if (dlist->Cache.FirstCluster < 2)
        return -1;
    const euint32 spc = fs->volumeId.SectorsPerCluster;
    if (spc == 0)
        return -1;
    const euint32 sectorInDir = dlist->rEntry / kEntriesPerSector;
    if (fat_LogicToDiscCluster(fs, &dlist->Cache, sectorInDir / spc) != 0)
        return -1;
    // The mapping refuses links out of the volume: a damaged chain ends the listing.
    return ls_readEntryAt(dlist, fs_clusterToSector(fs, dlist->Cache.DiscCluster) + sectorInDir % spc);
}

// Raw entry of the fixed root area of FAT12/16; -1 past its last entry.
esint8 ls_getRootAreaEntry(DirList* dlist)
{
    FileSystem* fs = dlist->fs;
    if (fs->type != FAT12 && fs->type != FAT16)
        return -1;
    if (dlist->rEntry >= fs->volumeId.RootEntryCount)
        return -1;
    return ls_readEntryAt(dlist, fs->FirstSectorRootDir + dlist->rEntry / kEntriesPerSector);
}

// 1 for an entry worth listing: not free, not deleted, not a dot name, not a long-name part.
esint8 ls_isValidFileEntry(ListDirEntry* entry)
{
    const euint8 first = entry->FileName[0];
    if (first == 0x00 || first == 0xE5 || first == 0x2E)
        return 0;
    if ((entry->Attribute & 0x0F) == 0x0F)
        return 0;
    return 1;
}

// Copies name, attribute and size of the entry at byte offset of a directory sector into
// currentEntry; an offset that is no entry boundary inside the sector is ignored.
void ls_fileEntryToDirListEntry(DirList* dlist, euint8* buf, euint16 offset)
{
    if (offset > 480 || offset % kEntrySize != 0)
        return;
    memCpy(buf + offset, dlist->currentEntry.FileName, sizeof dlist->currentEntry.FileName);
    dlist->currentEntry.Attribute = buf[offset + 11];
    dlist->currentEntry.FileSize = ex_getb32(buf, offset + 28u);
}
