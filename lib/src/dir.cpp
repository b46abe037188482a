// Directory entries: search by name and for a free entry, path lookup, directory growth and
// single-entry reads and patches. Directory sectors are borrowed one at a time and always handed
// back before a routine returns.
#include "dir.h"

#include "extract.h"
#include "fat.h"
#include "file.h"
#include "partition.h"
#include "plibc.h"

// One search through directory sectors: by name (DIRFIND_FILE) or for a free entry
// (DIRFIND_FREE), where a hit is reported, and whether a sector or a FAT link could not be read,
// which leaves the rest of the directory unknown (a miss is then no proof of absence).
struct DirSearch {
    FileSystem* fs;
    const eint8* fatname;
    FileLocation* loc;
    euint8 mode;
    bool broken;
    euint32 before = 0;     // the sector searched before the hit's; 0 when the hit is in the first
    bool neverUsed = false; // the hit is an entry never used (a free one's first byte is 0)
};

// Searches count sectors from first; the hit's sector goes into loc.
static euint32 dir_scanSectors(DirSearch* s, euint32 first, euint32 count)
{
    Partition* part = s->fs->part;
    for (euint32 i = 0; i < count; i++) {
        euint8* buf = part_getSect(part, first + i, IOMAN_MODE_READ);
        if (!buf) {
            s->broken = true;
            return 0;
        }
        euint32 r = dir_findinBuf(buf, s->fatname, s->loc, s->mode);
        if (r != 0 && s->loc)
            s->neverUsed = buf[32 * s->loc->Offset] == 0x00;
        part_relSect(part, buf);
        if (r != 0) {
            if (s->loc)
                s->loc->Sector = first + i;
            return r;
        }
        s->before = first + i;
    }
    return 0;
}

// Searches one cluster of a cluster-chain directory; one outside the data area is unreadable.
static euint32 dir_scanCluster(DirSearch* s, euint32 cluster)
{
    FileSystem* fs = s->fs;
    if (cluster < 2 || cluster - 2 >= fs->DataClusterCount) {
        s->broken = true;
        return 0;
    }
    return dir_scanSectors(s, fs_clusterToSector(fs, cluster), fs->volumeId.SectorsPerCluster);
}

// Searches a whole directory (below 2: the fixed root area of FAT12/16, its whole sectors only).
static euint32 dir_scanDir(DirSearch* s, euint32 firstcluster)
{
    FileSystem* fs = s->fs;
    if (firstcluster < 2)
        return fs->type == FAT32
                   ? 0
                   : dir_scanSectors(s, fs->FirstSectorRootDir, fs->volumeId.RootEntryCount / 16);
    ClusterChain chain;
    fs_initClusterChain(fs, &chain, firstcluster);
    for (euint32 logic = 0;; logic++) {
        if (fat_LogicToDiscCluster(fs, &chain, logic) != 0) {
            // A walk that ends without meeting an end marker leaves LastCluster at 0.
            if (chain.LastCluster == 0)
                s->broken = true;
            return 0;
        }
        euint32 r = dir_scanCluster(s, chain.DiscCluster);
        if (r != 0 || s->broken)
            return r;
    }
}

// Searches a directory by name (mode 0) or for a free entry (mode 1); 0 when nothing was found.
euint32 dir_findinDir(FileSystem* fs, const eint8* fatname, euint32 firstcluster, FileLocation* loc,
                      euint8 mode)
{
    DirSearch s = {fs, fatname, loc, mode, false};
    return fs ? dir_scanDir(&s, firstcluster) : 0;
}

// Searches the sectors of one directory cluster.
euint32 dir_findinCluster(FileSystem* fs, euint32 cluster, const eint8* fatname, FileLocation* loc,
                          euint8 mode)
{
    DirSearch s = {fs, fatname, loc, mode, false};
    return fs ? dir_scanCluster(&s, cluster) : 0;
}

// Searches the fixed root area of a FAT12/16 volume; nothing on FAT32.
euint32 dir_findinRootArea(FileSystem* fs, const eint8* fatname, FileLocation* loc, euint8 mode)
{
    return dir_findinDir(fs, fatname, 0, loc, mode);
}

static euint32 dir_findUsedEntryinBuf(euint8* buf, FileLocation* loc);

// Searches one directory sector in the given mode.
euint32 dir_findinBuf(euint8* buf, const eint8* fatname, FileLocation* loc, euint8 mode)
{
    if (mode == DIRFIND_FILE)
        return dir_findFileinBuf(buf, fatname, loc);
    if (mode == DIRFIND_FREE)
        return dir_findFreeEntryinBuf(buf, loc);
    if (mode == DIRFIND_USED)
        return dir_findUsedEntryinBuf(buf, loc);
    return 0;
}

// Whether an entry's attribute byte marks a long-name piece, which no search matches or reuses.
static bool dir_isLongNameEntry(euint8 attribute)
{
    return (attribute & 0x0F) == 0x0F;
}

// Whether an attribute byte marks the volume label: a name with no file or directory behind it.
static bool dir_isVolumeLabel(euint8 attribute)
{
    return (attribute & ATTR_VOLUME_ID) != 0 && (attribute & ATTR_DIRECTORY) == 0;
}

// Finds an entry by its 8.3 name in one sector: its first cluster, 1 when that is 0, or 0.
euint32 dir_findFileinBuf(euint8* buf, const eint8* fatname, FileLocation* loc)
{
    if (!buf || !fatname)
        return 0;
    for (euint8 i = 0; i < 16; i++) {
        euint8* e = buf + 32 * i;
        const euint8 attribute = e[11];
        // A label may carry the very bytes of a file's name; opening it would hand it a cluster.
        if (dir_isLongNameEntry(attribute) || dir_isVolumeLabel(attribute))
            continue;
        if (strMatch(reinterpret_cast<const eint8*>(e), fatname, 11) != 0)
            continue;
        if (loc) {
            loc->Offset = i;
            loc->attrib = attribute;
        }
        const euint32 cluster = static_cast<euint32>(ex_getb16(e, 20)) * 65536 + ex_getb16(e, 26);
        return cluster == 0 ? 1 : cluster;
    }
    return 0;
}

// Finds the first free (never used or deleted) entry in one sector: 1, or 0 when none.
euint32 dir_findFreeEntryinBuf(euint8* buf, FileLocation* loc)
{
    if (!buf)
        return 0;
    for (euint8 i = 0; i < 16; i++) {
        const euint8* e = buf + 32 * i;
        if (dir_isLongNameEntry(e[11]))
            continue;
        if (e[0] == 0x00 || e[0] == 0xE5) {
            if (loc)
                loc->Offset = i;
            return 1;
        }
    }
    return 0;
}

// Finds the first entry in use in one sector other than "." and "..": a file, a directory, a
// label or a long-name piece. 1 with its index in loc's Offset, or 0.
static euint32 dir_findUsedEntryinBuf(euint8* buf, FileLocation* loc)
{
    if (!buf)
        return 0;
    for (euint8 i = 0; i < 16; i++) {
        const euint8* e = buf + 32 * i;
        if (e[0] == 0x00 || e[0] == 0xE5)
            continue;
        if (!dir_isLongNameEntry(e[11]) && e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' ')))
            continue; // "." or ".."
        if (loc)
            loc->Offset = i;
        return 1;
    }
    return 0;
}

// Whether the cluster-chain directory at firstCluster holds nothing but "." and "..": 1 empty,
// 0 not, -1 a sector or link could not be read (nothing is known then).
esint8 dir_isEmpty(FileSystem* fs, euint32 firstCluster)
{
    if (!fs || firstCluster < 2)
        return -1;
    DirSearch s = {fs, nullptr, nullptr, DIRFIND_USED, false};
    if (dir_scanDir(&s, firstCluster) != 0)
        return 0;
    return s.broken ? -1 : 1;
}

// Whether an 8.3 name may be given to a new entry: not empty, and not "." or "..", which
// belong to a directory's own entries (the conversion makes them of any run of dots).
bool dir_isNewEntryName(const eint8* fatname)
{
    if (fatname[0] == ' ' || fatname[0] == '\0')
        return false;
    for (int i = 0; i < 11; i++)
        if (fatname[i] != '.' && fatname[i] != ' ')
            return true;
    return false;
}

// Whether an 8.3 name made by file_normalToFatName is "..": only a dot name starts with a dot
// (a dot anywhere else becomes X or separates the extension), and it is padded with spaces.
static bool dir_isDotDot(const eint8* fatname)
{
    return fatname[0] == '.' && fatname[1] == '.';
}

// Resolves a path: 0 not found, 1 a file, 2 a directory; loc designates the entry found and
// lastDir the directory where the path's last component lives (0 when the path cannot lead to
// one, also when a directory on the way could not be read).
esint8 fs_findFile(FileSystem* fs, const eint8* filename, FileLocation* loc, euint32* lastDir)
{
    FileLocation ownLoc;
    euint32 ownDir;
    if (!loc)
        loc = &ownLoc;
    if (!lastDir)
        lastDir = &ownDir;
    if (!fs || !filename) {
        *lastDir = 0;
        return 0;
    }

    const eint8* p = filename;
    const bool fromRoot = *p == '/';
    euint32 dir = fromRoot ? fs_getFirstClusterRootDir(fs) : fs->FirstClusterCurrentDir;
    *lastDir = dir;
    if (fromRoot && *++p == '\0')
        return 2; // the root itself

    eint8 name[11];
    eint8 following[11];
    const eint8* next = file_normalToFatName(p, name);
    if (!next)
        return 0;
    // A search that meets an unreadable sector finds nothing, and the lookup ends with it.
    DirSearch search = {fs, name, loc, DIRFIND_FILE, false};
    for (;;) {
        euint32 r = dir_scanDir(&search, dir);
        const eint8* after = file_normalToFatName(next, following);
        if (r == 0) {
            // Unreadable directory: the name may be there, so nothing may be created in its place.
            if (after || search.broken)
                *lastDir = 0;
            return 0;
        }
        if ((loc->attrib & ATTR_DIRECTORY) == 0) {
            if (!after)
                return 1;
            *lastDir = 0; // a file cannot hold the rest of the path
            return 0;
        }
        // A ".." that leads to the root stores cluster 0; on FAT32 the root is a chain.
        if (r < 2 && fs->type == FAT32 && dir_isDotDot(name))
            r = fs->volumeId.RootCluster;
        dir = r;
        *lastDir = dir;
        if (!after)
            return 2;
        memCpy(following, name, 11);
        next = after;
    }
}

// Finds room for a new entry named by the path's last component, growing its directory by one
// cluster when it is full: 1 with loc on the free entry, else 0.
esint16 fs_findFreeFile(FileSystem* fs, const eint8* filename, FileLocation* loc, euint8 mode)
{
    (void)mode;
    if (!fs || !filename || !loc)
        return 0;
    euint32 dir;
    if (fs_findFile(fs, filename, loc, &dir) != 0)
        return 0;
    eint8 fatname[11];
    if (!dir_getFatFileName(filename, fatname))
        return 0;
    // A missing or unreadable directory on the way: there is no place for the entry.
    if (dir == 0)
        return 0;
    DirSearch search = {fs, fatname, loc, DIRFIND_FREE, false};
    if (dir_scanDir(&search, dir) == 0) {
        if (search.broken || dir_addCluster(fs, dir) != 0)
            return 0;
        search.before = 0;
        if (dir_scanDir(&search, dir) == 0)
            return 0;
    }
    // Readers stop at the first never-used entry, so a directory's entries must reach the card in
    // the order of their places: before a never-used entry is handed out, the sector before it
    // goes to the card, should it hold entries made since (it follows the FAT and data).
    if (search.neverUsed && search.before != 0 && part_flushPart(fs->part, search.before, search.before) != 0)
        return 0;
    return 1;
}

// Grows a cluster-chain directory by one cluster of zeros: 0 grown, -1 not grown (and nothing
// changed).
esint8 dir_addCluster(FileSystem* fs, euint32 firstCluster)
{
    if (!fs || firstCluster < 2)
        return -1;
    ClusterChain chain;
    fs_initClusterChain(fs, &chain, firstCluster);
    euint32 oldLast = fs_getLastCluster(fs, &chain);
    if (oldLast == 0)
        return -1;
    // The cluster the allocation will take (first fit behind the chain's end, then from the start)
    // is cleared and its zeros written to the card before the FAT links it in: a power cut in
    // between must not leave a directory whose new cluster shows another file's old bytes as
    // entries. It is still free meanwhile, so clearing it harms nobody.
    euint32 next = fs_getNextFreeCluster(fs, oldLast + 1);
    if (next == 0)
        next = fs_getNextFreeCluster(fs, 2);
    if (next == 0 || fs_clearCluster(fs, next) != 0)
        return -1;
    const euint32 first = fs_clusterToSector(fs, next);
    if (part_flushPart(fs->part, first, first + fs->volumeId.SectorsPerCluster - 1) != 0)
        return -1;
    if (fat_allocClusterChain(fs, &chain, 1) != 0)
        return -1;
    euint32 added = fs_getLastCluster(fs, &chain);
    if (added != next && fs_clearCluster(fs, added) != 0) {
        // A cluster that may hold old data must not become part of the directory.
        fat_setNextClusterAddress(fs, oldLast, fat_giveEocMarker(fs));
        fat_setNextClusterAddress(fs, added, 0);
        return -1;
    }
    return 0;
}

// Borrows the sector of an entry; null when loc names no entry or the card fails.
static euint8* dir_borrowEntry(FileSystem* fs, FileLocation* loc, euint8 mode)
{
    if (!fs || !loc || loc->Offset >= 16)
        return 0;
    return part_getSect(fs->part, loc->Sector, mode);
}

// Copies the entry at loc into filerec (all zeros when it cannot be read).
void dir_getFileStructure(FileSystem* fs, FileRecord* filerec, FileLocation* loc)
{
    if (!filerec)
        return;
    euint8* buf = dir_borrowEntry(fs, loc, IOMAN_MODE_READ);
    if (!buf) {
        memClr(filerec, sizeof *filerec);
        return;
    }
    memCpy(buf + 32 * loc->Offset, filerec, sizeof *filerec);
    part_relSect(fs->part, buf);
}

// Writes filerec over the entry at loc.
void dir_createDirectoryEntry(FileSystem* fs, FileRecord* filerec, FileLocation* loc)
{
    dir_updateDirectoryEntry(fs, filerec, loc);
}

// Writes entry over the entry at loc: 0, or -1 when the sector could not be had.
esint8 dir_updateDirectoryEntry(FileSystem* fs, FileRecord* entry, FileLocation* loc)
{
    if (!entry)
        return -1;
    euint8* buf = dir_borrowEntry(fs, loc, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
    if (!buf)
        return -1;
    memCpy(entry, buf + 32 * loc->Offset, sizeof *entry);
    part_relSect(fs->part, buf);
    return 0;
}

// Builds the entry of a new, empty file: the name, the archive bit (set on a file that has
// changed since its last backup, as PCs set it on new files), one date for its creation, last
// write and last access, no cluster and no size.
void dir_createDefaultEntry(FileSystem* fs, FileRecord* filerec, const eint8* fatfilename)
{
    (void)fs;
    memClr(filerec, sizeof *filerec);
    memCpy(fatfilename, filerec->FileName, 11);
    filerec->Attribute = ATTR_ARCHIVE;
    filerec->CreatedDate = filerec->WriteDate = filerec->AccessDate = fs_entryDate();
    filerec->CreatedTime = filerec->WriteTime = fs_entryTime();
}

// Patches the first cluster of the entry at loc; no other byte changes.
void dir_setFirstCluster(FileSystem* fs, FileLocation* loc, euint32 cluster_addr)
{
    euint8* buf = dir_borrowEntry(fs, loc, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
    if (!buf)
        return;
    euint32 e = 32 * static_cast<euint32>(loc->Offset);
    ex_setb16(buf, e + 20, static_cast<euint16>(cluster_addr >> 16));
    ex_setb16(buf, e + 26, static_cast<euint16>(cluster_addr & 0xFFFF));
    part_relSect(fs->part, buf);
}

// Patches the size of the entry at loc; no other byte changes.
void dir_setFileSize(FileSystem* fs, FileLocation* loc, euint32 numbytes)
{
    euint8* buf = dir_borrowEntry(fs, loc, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
    if (!buf)
        return;
    ex_setb32(buf, 32 * static_cast<euint32>(loc->Offset) + 28, numbytes);
    part_relSect(fs->part, buf);
}

// Sets the first cluster of an entry held in memory.
void fs_setFirstClusterInDirEntry(FileRecord* rec, euint32 cluster_addr)
{
    rec->FirstClusterHigh = static_cast<euint16>(cluster_addr >> 16);
    rec->FirstClusterLow = static_cast<euint16>(cluster_addr & 0xFFFF);
}
