// Removal of files and directories, and the making of directories. Removal marks the entry and
// its long name deleted, then gives the clusters back to the free pool; a new directory's cluster
// is written before anything names it.
#include "ui.h"

#include "dir.h"
#include "extract.h"
#include "fat.h"
#include "fs.h"
#include "ioman.h"
#include "partition.h"
#include "plibc.h"

namespace
{

const euint8 kDeletedMarker = 0xE5;
const euint8 kFirstStoredPiece = 0x40; // marks the long-name piece stored first (the name's end)
const euint8 kMostPieces = 20;         // 255 characters, 13 a piece

// ---------------------------------------------------------------------------------------------
// Long names
//
// A long name lies in the entries right in front of its short entry, in pieces numbered from 1
// (the one next to the short entry) towards the front, the piece stored first marked 0x40; each
// carries the checksum of the short name. The library never reads them, but a PC shows a piece
// left behind a removed file as an orphan, or hangs it on the next file made in its place.

// Checksum of an 8.3 name that the pieces of its long name carry in byte 13.
euint8 ui_shortNameChecksum(const euint8* name)
{
    euint8 sum = 0;
    for (int i = 0; i < 11; i++)
        sum = static_cast<euint8>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// A long name being taken apart from the back.
struct LongNameRun {
    euint8 checksum; // of the short name
    euint8 next;     // number of the piece looked for next
    bool done;       // the piece stored first is marked, or the run broke off
};

// Whether an entry is the piece the run looks for next: a long-name entry of the same checksum
// and number (a deleted entry's 0xE5 is no piece number).
bool ui_isNextPiece(const euint8* e, const LongNameRun* run)
{
    return (e[11] & 0x3F) == 0x0F && e[13] == run->checksum && (e[0] & ~kFirstStoredPiece) == run->next;
}

// Marks deleted the pieces of the run in front of entry `below` of a directory sector held in
// buf, from the back, up to the first entry that is none of them.
void ui_dropPieces(euint8* buf, euint8 below, LongNameRun* run)
{
    while (!run->done && below > 0) {
        euint8* e = buf + 32 * --below;
        if (!ui_isNextPiece(e, run)) {
            run->done = true;
            break;
        }
        run->done = (e[0] & kFirstStoredPiece) != 0 || run->next == kMostPieces;
        e[0] = kDeletedMarker;
        run->next++;
    }
}

// The sector in front of `sector` in the directory whose first cluster is dir (below 2: the
// fixed root area); 0 when sector is the directory's first. Across a cluster's start the
// directory's chain is walked from its first cluster.
euint32 ui_sectorBefore(FileSystem* fs, euint32 dir, euint32 sector)
{
    if (dir < 2)
        return fs->type != FAT32 && sector > fs->FirstSectorRootDir ? sector - 1 : 0;
    const euint32 spc = fs->volumeId.SectorsPerCluster;
    const euint32 data = fs_clusterToSector(fs, 2);
    if (sector < data || spc == 0)
        return 0;
    if ((sector - data) % spc != 0)
        return sector - 1;
    const euint32 cluster = (sector - data) / spc + 2;
    ClusterChain chain;
    fs_initClusterChain(fs, &chain, dir);
    euint32 before = 0;
    for (euint32 n = 0; fat_LogicToDiscCluster(fs, &chain, n) == 0; n++) {
        if (chain.DiscCluster == cluster)
            return before != 0 ? fs_clusterToSector(fs, before) + spc - 1 : 0;
        before = chain.DiscCluster;
    }
    return 0;
}

// Marks deleted what the run has in the sector before `sector`: at most that one sector, and it
// is written only when its last entry is a piece of the run.
void ui_dropPiecesBefore(FileSystem* fs, euint32 dir, euint32 sector, LongNameRun* run)
{
    const euint32 s = ui_sectorBefore(fs, dir, sector);
    if (s == 0)
        return;
    euint8* buf = part_getSect(fs->part, s, IOMAN_MODE_READ);
    if (buf == nullptr)
        return;
    const bool piece = ui_isNextPiece(buf + 32 * 15, run);
    part_relSect(fs->part, buf);
    if (!piece)
        return;
    buf = part_getSect(fs->part, s, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
    if (buf == nullptr)
        return;
    ui_dropPieces(buf, 16, run);
    part_relSect(fs->part, buf);
}

// Marks the entry at loc (in the directory whose first cluster is dir) and its long name deleted,
// then frees the chain it names: a directory's whole chain, a file's clusters up to its size (one
// at least), as a link past the size may lead into another file. -1 when the entry could not be
// read or written (it stays, whole, with its long name), or when its chain could not be freed
// whole (some clusters may be lost).
esint16 ui_removeEntry(FileSystem* fs, const FileLocation& loc, euint32 dir)
{
    if (loc.Offset >= 16)
        return -1;
    euint8* buf = part_getSect(fs->part, loc.Sector, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
    if (buf == nullptr)
        return -1;         // nothing was changed
    euint8 firstBytes[16]; // of the sector's entries, to put back should the write fail
    for (euint8 i = 0; i < 16; i++)
        firstBytes[i] = buf[32 * i];
    const euint32 e = 32u * loc.Offset;
    const euint32 first = static_cast<euint32>(ex_getb16(buf, e + 20)) * 65536u + ex_getb16(buf, e + 26);
    const euint32 sized = fs_clustersFor(fs, ex_getb32(buf, e + 28));
    const euint32 owned = (buf[e + 11] & ATTR_DIRECTORY) ? 0 : sized > 1 ? sized : 1;
    LongNameRun run = {ui_shortNameChecksum(buf + e), 1, false};
    buf[e] = kDeletedMarker;
    // The pieces in the same sector go with the entry, in one write: the card shows the entry
    // with them or neither.
    ui_dropPieces(buf, loc.Offset, &run);
    part_relSect(fs->part, buf);

    // The deleted entry reaches the card before the FAT frees the chain: a power cut between the
    // two then leaves clusters that nobody owns, never an entry on clusters the next file takes.
    if (part_flushPart(fs->part, loc.Sector, loc.Sector) != 0) {
        buf = part_getSect(fs->part, loc.Sector, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
        if (buf != nullptr) {
            for (euint8 i = 0; i < 16; i++)
                buf[32 * i] = firstBytes[i]; // the entry stays, whole, with its long name
            part_relSect(fs->part, buf);
        }
        return -1;
    }
    // Pieces in the sector before follow with the next write-back.
    if (!run.done)
        ui_dropPiecesBefore(fs, dir, loc.Sector, &run);

    // An empty file owns no cluster, nor does an entry whose first cluster lies outside the volume
    // (damaged): no FAT entry of a cluster the entry never owned is cleared. A chain that could not
    // be freed whole (a damaged FAT, a refused write) leaves clusters nobody owns: said, not hidden.
    if (first < 2 || first - 2 >= fs->DataClusterCount)
        return 0;
    ClusterChain chain;
    fs_initClusterChain(fs, &chain, first);
    return fat_unlinkClusterChain(fs, &chain, owned) == 0 ? 0 : -1;
}

// Writes a new directory's cluster: zeros, then "." (the cluster itself) and ".." (its parent, 0
// for the root) as its first two entries, and sends it to the card while nothing names it yet: a
// power cut then never leaves a directory whose cluster shows old bytes as entries.
esint8 ui_writeNewDirCluster(FileSystem* fs, euint32 cluster, euint32 parent)
{
    if (fs_clearCluster(fs, cluster) != 0)
        return -1;
    const euint32 first = fs_clusterToSector(fs, cluster);
    euint8* buf = part_getSect(fs->part, first, IOMAN_MODE_WRITE);
    if (buf == nullptr)
        return -1;
    const eint8 dotName[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    for (euint8 i = 0; i < 2; i++) {
        eint8 name[11];
        memCpy(dotName, name, 11);
        name[1] = i == 1 ? '.' : ' ';
        FileRecord rec;
        dir_createDefaultEntry(fs, &rec, name);
        rec.Attribute = ATTR_DIRECTORY;
        fs_setFirstClusterInDirEntry(&rec, i == 0 ? cluster : parent);
        memCpy(&rec, buf + 32 * i, sizeof rec);
    }
    part_relSect(fs->part, buf);
    return part_flushPart(fs->part, first, first + fs->volumeId.SectorsPerCluster - 1);
}

// First cluster of the parent of the directory at `dir`, from its ".." entry (cluster 0 there
// names the root); the root when the entry is not where FAT puts it.
euint32 ui_parentOf(FileSystem* fs, euint32 dir)
{
    euint32 parent = 0;
    euint8* buf = part_getSect(fs->part, fs_clusterToSector(fs, dir), IOMAN_MODE_READ);
    if (buf != nullptr) {
        if (buf[32] == '.' && buf[33] == '.')
            parent = static_cast<euint32>(ex_getb16(buf, 32 + 20)) * 65536u + ex_getb16(buf, 32 + 26);
        part_relSect(fs->part, buf);
    }
    return parent < 2 ? fs_getFirstClusterRootDir(fs) : parent;
}

} // namespace

// Removes the file that the path names; -1 when it names no file or its entry cannot be read.
esint16 rmfile(FileSystem* fs, const eint8* filename)
{
    if (fs == nullptr || filename == nullptr)
        return -1;
    FileLocation loc;
    euint32 dir;
    if (fs_findFile(fs, filename, &loc, &dir) != 1)
        return -1;
    return ui_removeEntry(fs, loc, dir);
}

// Creates the directory the path names; see ui.h for the results.
esint8 fs_mkdir(FileSystem* fs, const eint8* dirname)
{
    if (fs == nullptr || dirname == nullptr)
        return -4;
    FileLocation loc;
    euint32 parent = 0;
    const esint8 found = fs_findFile(fs, dirname, &loc, &parent);
    eint8 fatname[11];
    const bool named = dir_getFatFileName(dirname, fatname) != 0;
    if (found != 0 || (!named && dirname[0] == '/'))
        return -1; // the name is taken, or the path is the root
    if (!named || !dir_isNewEntryName(fatname))
        return -4;
    if (parent == 0)
        return -2;

    // Nothing is written unless the directory's cluster can be had, and a second one when its
    // parent is full and must grow to take the entry.
    const bool parentMustGrow = parent >= 2 && dir_findinDir(fs, fatname, parent, nullptr, DIRFIND_FREE) == 0;
    const euint32 needed = parentMustGrow ? 2 : 1;
    if (fat_countFreeClusters(fs, 1, needed) < needed)
        return -3;
    if (fs_findFreeFile(fs, dirname, &loc, 0) == 0)
        return -3; // the parent is full and cannot grow (the fixed root area), or the card failed
    const euint32 cluster = fs_getNextFreeCluster(fs, fs_giveFreeClusterHint(fs));
    // ".." of a directory in the root names cluster 0, on FAT32 too.
    const euint32 up = parent == fs_getFirstClusterRootDir(fs) ? 0 : parent;
    if (cluster == 0 || ui_writeNewDirCluster(fs, cluster, up) != 0)
        return -3;
    fat_setNextClusterAddress(fs, cluster, fat_giveEocMarker(fs));
    euint16 linear = 0;
    if (!fat_isEocMarker(fs, fat_getNextClusterAddress(fs, cluster, &linear)))
        return -3; // the FAT could not be written: the cluster stays free
    // The entry names the cluster only after the FAT marks it (entries reach the card last).
    FileRecord rec;
    dir_createDefaultEntry(fs, &rec, fatname);
    rec.Attribute = ATTR_DIRECTORY;
    fs_setFirstClusterInDirEntry(&rec, cluster);
    if (dir_updateDirectoryEntry(fs, &rec, &loc) != 0) {
        fat_setNextClusterAddress(fs, cluster, 0);
        return -3;
    }
    return 0;
}

// Removes the empty directory the path names; see ui.h for the results.
esint16 fs_rmdir(FileSystem* fs, const eint8* dirname)
{
    if (fs == nullptr || dirname == nullptr)
        return -4;
    FileLocation loc;
    euint32 dir = 0;
    if (fs_findFile(fs, dirname, &loc, &dir) != 2)
        return -1;
    // The root ("/", or a ".." that leads there) has no entry to remove.
    if (dir < 2 || dir == fs_getFirstClusterRootDir(fs))
        return -3;
    FileRecord rec;
    dir_getFileStructure(fs, &rec, &loc);
    if (rec.FileName[0] == '.')
        return -3; // "." or "..": a directory's own pair, not the directory's entry
    if (rec.FileName[0] == 0x00)
        return -4; // the entry could not be read
    const esint8 empty = dir_isEmpty(fs, dir);
    if (empty == 0)
        return -2;
    if (empty < 0)
        return -4;
    return ui_removeEntry(fs, loc, ui_parentOf(fs, dir)) == 0 ? 0 : -4;
}
