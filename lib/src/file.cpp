// Open files: open and close in the modes 'r', 'w' and 'a', and data transfer at any offset up
// to the end of the file. Whole sectors move straight between the caller's buffer and the volume;
// partial sectors go through the sector cache.
#include "file.h"

#include "dir.h"
#include "fat.h"
#include "fs.h"
#include "ioman.h"
#include "partition.h"
#include "plibc.h"

#include <string.h>

namespace
{

const euint32 kSectorSize = 512;
// Largest number of clusters asked of the allocator in one call: its result is a 16-bit count.
const euint32 kAllocChunk = 0x4000;
const euint8 kOpenBit = 1 << FILE_STATUS_OPEN;
const euint8 kWriteBit = 1 << FILE_STATUS_WRITE;

// The short way of a read or write, one copy in the held sector, is built into each caller where
// the build asks for speed, and kept once where it asks for size (the board's build). So is the
// long way's choice of direction (see file_longWay). The chain's growth before a transfer is a
// call of its own where the build asks for size, which is shorter there than built in.
#if defined(__OPTIMIZE_SIZE__)
#define FILE_SHORT_WAY inline
#define FILE_LONG_WAY_BY_DIRECTION 0
#define FILE_GROWTH [[gnu::noinline]]
#else
#define FILE_SHORT_WAY [[gnu::always_inline]] inline
#define FILE_LONG_WAY_BY_DIRECTION 1
#define FILE_GROWTH inline
#endif

// Whether the handle names a volume whose geometry allows the offset arithmetic.
bool file_onVolume(const File* file)
{
    return file->fs != nullptr && file->fs->part != nullptr && file->fs->volumeId.SectorsPerCluster != 0;
}

// Whether the handle is open on such a volume.
bool file_isUsable(const File* file)
{
    return file != nullptr && (file->FileStatus & kOpenBit) != 0 && file_onVolume(file);
}

// The n bytes (n > 0) moved between a caller's buffer and a sector's bytes in the cache: into
// the buffer (IOMAN_MODE_READ) or out of it (IOMAN_MODE_WRITE), as memCpy copies them: a block
// move, except for a destination just below its source, where memCpy's descending byte order
// gives other bytes (a case that is only tested).
inline void file_copy(euint8* mem, euint8* sector, euint32 n, euint8 mode)
{
    euint8* const from = mode == IOMAN_MODE_WRITE ? mem : sector;
    euint8* const to = mode == IOMAN_MODE_WRITE ? sector : mem;
    const uintptr_t src = reinterpret_cast<uintptr_t>(from);
    const uintptr_t dst = reinterpret_cast<uintptr_t>(to);
    if (dst < src && src - dst < n)
        memCpy(from, to, n);
    else
        memmove(to, from, n);
}

// o's byte in the held sector when the n bytes at offset o make a partial step inside it;
// kSectorSize when they lie elsewhere or are a whole sector or none. The hold is never taken on
// the last sector a file can have, so o + n does not wrap then.
inline euint32 file_heldByte(const File* file, euint32 o, euint32 n)
{
    const euint32 at = o - file->Held.Start; // o's byte in the held sector, when it lies there
    // n from 1 to 511, and room for them behind at (which is then below 512).
    if (n - 1 >= kSectorSize - 1 || at > kSectorSize - n)
        return kSectorSize;
    return at;
}

// Ends the handle's hold: its cursor is about to move, or has moved, off the place where the hold
// was taken. A hold stands only while the cursor stays there, so that a step it serves may skip
// the cursor's move.
inline void file_dropHold(File* file)
{
    file->Held.Slot = 0;
}

// The n bytes at offset o, a partial step inside the held sector, copied between buf and the
// sector in one go: into buf (IOMAN_MODE_READ) or out of it (IOMAN_MODE_WRITE, the size growing
// to cover them), the sector lent and returned at once in that mode. False, with nothing
// changed, when they lie elsewhere, the hold no longer stands, or they go past the end of the
// file and the counted chain does not reach the held sector's cluster (the long way counts or
// grows it first). The cursor is already on the step's cluster then and the cache would lend the
// same slot: the step may skip the move, the mapping and the search. The caller has checked the
// volume.
FILE_SHORT_WAY bool file_heldCopy(File* file, euint32 o, euint32 n, euint8* buf, euint8 mode)
{
    const FileHeldSector& held = file->Held;
    const euint32 at = file_heldByte(file, o, n);
    if (at >= kSectorSize)
        return false;
    const bool write = mode == IOMAN_MODE_WRITE;
    const euint32 end = o + n;
    // The counted chain asked first: an append always goes past the end.
    if (write && file->Cache.ClusterCount <= static_cast<euint32>(file->Cache.LogicCluster) &&
        end > file->FileSize)
        return false;
    // No held sector (Slot 0) names no slot of the cache, which the touch refuses.
    euint8* data = ioman_touchSector(held.Io, held.Slot - 1, held.Generation, mode);
    if (data == nullptr)
        return false;
    if (write && end > file->FileSize)
        file->FileSize = end;
    file_copy(buf, data + at, n, mode);
    return true;
}

// The first volume sector of the file's logical cluster `logic`, the cursor moved onto it. While
// the hold stands the cursor is where it was taken, and when the cluster is the held sector's,
// the mapping would read nothing and move nothing: the hold knows the sector. It is trusted only
// while its cache's generation is the one it was taken with. A chain that ends early, or a link
// to a cluster the volume does not have (a damaged entry or FAT), is a failure: the mapping
// refuses such links, whose sectors may lie in the FAT or the root area.
inline esint8 file_clusterStart(File* file, euint32 logic, euint32* first)
{
    const FileHeldSector& held = file->Held;
    if (held.Slot != 0 && logic == static_cast<euint32>(file->Cache.LogicCluster) &&
        held.Generation == held.Io->generation) {
        *first = held.ClusterSector;
        return 0;
    }
    file_dropHold(file);
    FileSystem* fs = file->fs;
    if (fat_LogicToDiscCluster(fs, &file->Cache, logic) != 0)
        return -1;
    *first = fs_clusterToSector(fs, file->Cache.DiscCluster);
    return 0;
}

// Length of the transfer step at offset o with n bytes left: a whole sector when aligned,
// otherwise up to the end of the sector.
euint32 file_stepLength(euint32 o, euint32 n)
{
    const euint32 inSector = o % kSectorSize;
    if (inSector == 0 && n >= kSectorSize)
        return kSectorSize;
    const euint32 room = kSectorSize - inSector;
    return n < room ? n : room;
}

// Remembers the sector of a partial step at offset o, just lent at `lent` by the cache ioman,
// with the cursor on its cluster, which starts at volume sector `first`.
void file_holdSector(File* file, IOManager* ioman, euint32 o, euint32 first, const euint8* lent)
{
    FileHeldSector& held = file->Held;
    held.Start = o - o % kSectorSize;
    held.ClusterSector = first;
    held.Generation = ioman->generation;
    held.Io = ioman;
    // The cache lends the buffer of a slot. The last sector a file can have is not held (see
    // file_heldByte).
    held.Slot = held.Start < 0u - kSectorSize ? static_cast<euint32>(ioman_slotAt(ioman, lent)) + 1 : 0;
}

// Number of clusters the chain, as counted, lacks to hold the bytes up to end.
inline euint32 file_lacking(const File* file, euint32 end)
{
    const euint32 needed = fs_clustersFor(file->fs, end);
    const euint32 have = file->Cache.ClusterCount;
    return needed > have ? needed - have : 0;
}

// Number of clusters the chain lacks to hold the bytes up to end, which lies beyond the file's
// size. The chain is counted once a handle; allocation keeps the count.
euint32 file_shortfall(File* file, euint32 end)
{
    if (file->Cache.ClusterCount == 0)
        file->Cache.ClusterCount = fat_countClustersInChain(file->fs, file->Cache.FirstCluster);
    return file_lacking(file, end);
}

// Extends the handle's chain by the shortfall plus one spare cluster. Only the shortfall must
// be had: a missing spare is no reason to refuse data that fit. -1 when the shortfall cannot be
// had; should the card fail during the allocation, the chain is given back its old length. The
// shortfall came from file_shortfall, which counted the chain (a count of 0 is no chain).
esint8 file_growChain(File* file, euint32 shortfall)
{
    FileSystem* fs = file->fs;
    ClusterChain* chain = &file->Cache;
    const euint32 before = chain->ClusterCount;
    if (before == 0)
        return -1; // no chain to grow
    // A write that cannot fit is refused before the FAT changes: at once when the volume has not
    // that many clusters, otherwise by counting the free ones, which costs reads only. A single
    // cluster needs no count: the allocation, asked for it and the spare, changes nothing when it
    // finds neither.
    if (before + shortfall > fs->DataClusterCount) // a chain never holds more than the volume
        return -1;
    if (shortfall > 1) {
        const euint32 last = fs_getLastCluster(fs, chain);
        if (last == 0 || fat_countFreeClusters(fs, last, shortfall) < shortfall)
            return -1;
    }
    const euint32 wanted = shortfall + 1;
    euint32 appended = 0;
    while (appended < wanted) {
        const euint32 left = wanted - appended;
        const euint32 ask = left > kAllocChunk ? kAllocChunk : left;
        const eint16 missing = fat_allocClusterChain(fs, chain, ask);
        if (missing < 0 || static_cast<euint32>(missing) > ask) {
            // Not a count this allocator can give: trust nothing of this call.
            fat_cutClusterChain(fs, chain, before);
            return -1;
        }
        appended += ask - static_cast<euint32>(missing);
        if (missing != 0)
            break;
    }
    if (appended < shortfall) {
        fat_cutClusterChain(fs, chain, before);
        return -1;
    }
    return 0;
}

// Takes a free cluster for a file that owns none yet: the lowest free one. 0 when the volume is
// full.
euint32 file_takeFirstCluster(FileSystem* fs)
{
    return fs_getNextFreeCluster(fs, fs_giveFreeClusterHint(fs));
}

// The first cluster an entry names, from its two halves.
euint32 file_firstClusterOf(const FileRecord& rec)
{
    return static_cast<euint32>(rec.FirstClusterHigh) * 65536u + rec.FirstClusterLow;
}

// The first cluster named by the entry at loc.
euint32 file_firstClusterAt(FileSystem* fs, FileLocation* loc)
{
    FileRecord rec;
    dir_getFileStructure(fs, &rec, loc);
    return file_firstClusterOf(rec);
}

// Gives the handle's file (entry at loc) its first cluster, free until now: recorded on disc and
// in the handle, marked as the chain's end in the FAT, the cursor set on it. The writers cannot
// tell when the card refuses to free a slot for them, so both are read back: an attachment that
// did not fully take is taken back (false), the entry getting its bytes from before (a new
// entry) or its first cluster 0 (before null: an existing one), and the cluster is free again.
bool file_attachCluster(File* file, FileSystem* fs, FileLocation* loc, euint32 cluster, FileRecord* before)
{
    dir_setFirstCluster(fs, loc, cluster);
    fs_setFirstClusterInDirEntry(&file->DirEntry, cluster);
    fs_initClusterChain(fs, &file->Cache, cluster);
    file_dropHold(file);
    fat_setNextClusterAddress(fs, cluster, fat_giveEocMarker(fs));
    euint16 linear = 0;
    if (file_firstClusterAt(fs, loc) == cluster &&
        fat_isEocMarker(fs, fat_getNextClusterAddress(fs, cluster, &linear)))
        return true;
    if (before)
        dir_createDirectoryEntry(fs, before, loc);
    else
        dir_setFirstCluster(fs, loc, 0);
    linear = 0;
    if (fat_isEocMarker(fs, fat_getNextClusterAddress(fs, cluster, &linear)))
        fat_setNextClusterAddress(fs, cluster, 0);
    return false;
}

// Creates an empty file for the path in the directory lastDir, owning one cluster, and sets up
// the handle on it (the caller sets its status bits). Nothing is written unless both the entry
// and the cluster can be had: a directory that must grow to take the entry needs a second free
// cluster.
esint8 file_create(File* file, FileSystem* fs, const eint8* filename, euint32 lastDir)
{
    eint8 fatname[11];
    if (dir_getFatFileName(filename, fatname) == 0 || !dir_isNewEntryName(fatname))
        return -3; // the path holds no component, or none that may name a new entry

    const bool dirMustGrow = lastDir >= 2 && dir_findinDir(fs, fatname, lastDir, nullptr, DIRFIND_FREE) == 0;
    euint32 cluster = file_takeFirstCluster(fs);
    if (cluster == 0)
        return -3;
    if (dirMustGrow && fs_getNextFreeCluster(fs, cluster + 1) == 0)
        return -3;

    FileLocation loc;
    if (fs_findFreeFile(fs, filename, &loc, 0) == 0)
        return -3;
    // Growing the directory may have taken the cluster found above.
    euint16 linear = 0;
    if (fat_getNextClusterAddress(fs, cluster, &linear) != 0) {
        cluster = file_takeFirstCluster(fs);
        if (cluster == 0)
            return -3;
    }

    // The free entry as it is, to put back should the creation not take; one that cannot be
    // read cannot be put back either.
    FileRecord before;
    euint8* sector = part_getSect(fs->part, loc.Sector, IOMAN_MODE_READ);
    if (sector == nullptr)
        return -3;
    const bool inSector = loc.Offset < 16;
    if (inSector)
        memCpy(sector + 32 * loc.Offset, &before, sizeof before);
    part_relSect(fs->part, sector);
    if (!inSector)
        return -3;
    dir_createDefaultEntry(fs, &file->DirEntry, fatname);
    dir_createDirectoryEntry(fs, &file->DirEntry, &loc);
    file_initFile(file, fs, &loc);
    // An entry whose cluster the FAT calls free would share it with the next file.
    return file_attachCluster(file, fs, &loc, cluster, &before) ? 0 : -3;
}

// Claims the cluster that a damaged chain stops on when the FAT calls it free: an entry whose
// first cluster reads free (its FAT sector never reached the card before a power cut), or a link
// into a free cluster. The file keeps what its chain holds, and the cluster can no longer be
// handed to another file as well.
void file_claimChainEnd(FileSystem* fs, euint32 first)
{
    ClusterChain chain;
    fs_initClusterChain(fs, &chain, first);
    if (first < 2 || fat_LogicToDiscCluster(fs, &chain, 0) != 0 || fs_getLastCluster(fs, &chain) != 0)
        return; // no chain, one outside the volume, or one that ends in its marker
    euint16 linear = 0;
    if (fat_getNextClusterAddress(fs, chain.DiscCluster, &linear) == 0)
        fat_setNextClusterAddress(fs, chain.DiscCluster, fat_giveEocMarker(fs));
}

// The size is the truth: a chain found longer than the entry's size needs (one cluster at least,
// for the cluster the entry names) is ended at the size's last cluster, and what lay behind is
// left alone: a link there may be a torn FAT12 entry, or lead into another file, so it is neither
// followed for writing nor freed (lost clusters at worst). A chain that reaches no further than
// the size is left as it is (a link into a free cluster is claimed then).
void file_trimToSize(FileSystem* fs, const FileRecord& entry, euint32 first)
{
    ClusterChain chain;
    fs_initClusterChain(fs, &chain, first);
    const euint32 need = fs_clustersFor(fs, entry.FileSize);
    if (first >= 2 && fat_LogicToDiscCluster(fs, &chain, need > 1 ? need - 1 : 0) == 0)
        fat_endClusterChain(fs, &chain, need > 1 ? need : 1);
    file_claimChainEnd(fs, first);
}

// Opens an existing file, its handle set up, for appending: position at the end, and a first
// cluster for an empty file that owns none.
esint8 file_openAppend(File* file, FileSystem* fs, FileLocation* loc)
{
    file_trimToSize(fs, file->DirEntry, file->Cache.FirstCluster);
    if (file->Cache.FirstCluster == 0) {
        const euint32 cluster = file_takeFirstCluster(fs);
        if (cluster == 0 || !file_attachCluster(file, fs, loc, cluster, nullptr))
            return -3;
    }
    file->FilePtr = file->FileSize;
    return 0;
}

// Gives back, at close, the clusters of the handle's chain that its size does not need: the
// growth's spare of a file that grew, the whole chain of an empty file (its entry then names no
// cluster, as FAT has it for an empty file). A chain the handle has not counted (it never grew)
// is left as it is. The entry must stop naming a cluster before the card calls it free: the entry
// of an empty file goes to the card first, with everything the cache holds before it.
void file_giveBackSpare(File* file)
{
    FileSystem* fs = file->fs;
    ClusterChain* chain = &file->Cache;
    if (!file_onVolume(file) || chain->FirstCluster < 2)
        return;
    if (file->FileSize != 0) {
        const euint32 keep = fs_clustersFor(file->fs, file->FileSize);
        if (chain->ClusterCount > keep)
            fat_cutClusterChain(fs, chain, keep);
        return;
    }
    const euint32 first = chain->FirstCluster;
    dir_setFirstCluster(fs, &file->Location, 0);
    if (file_firstClusterAt(fs, &file->Location) != 0 || fs_flushFs(fs) != 0)
        return; // the cluster stays taken: at worst a cluster no file owns
    ClusterChain whole;
    fs_initClusterChain(fs, &whole, first);
    fat_unlinkClusterChain(fs, &whole);
}

} // namespace

// Opens a file in mode 'r', 'w' or 'a' into the handle; the handle changes only on success.
esint8 file_fopen(File* file, FileSystem* fs, const eint8* filename, eint8 mode)
{
    if (file == nullptr || fs == nullptr)
        return -4;
    if (mode != MODE_READ && mode != MODE_WRITE && mode != MODE_APPEND)
        return -4;
    static const eint8 emptyPath[1] = {0};
    if (filename == nullptr)
        filename = emptyPath;

    File work = *file; // built here, handed over only when the open succeeds
    FileLocation loc;
    euint32 lastDir = 0;
    const esint8 found = fs_findFile(fs, filename, &loc, &lastDir);
    esint8 result;

    if (found == 1 && mode != MODE_WRITE) {
        dir_getFileStructure(fs, &work.DirEntry, &loc);
        file_initFile(&work, fs, &loc);
        result = mode == MODE_READ ? 0 : file_openAppend(&work, fs, &loc);
    } else {
        // A new file: 'w' on a free name, or 'a' on a missing one.
        if (mode == MODE_READ)
            return -1;
        if (mode == MODE_WRITE) {
            if (found == 1) { // refused, but not left to share
                FileRecord existing;
                dir_getFileStructure(fs, &existing, &loc);
                file_trimToSize(fs, existing, file_firstClusterOf(existing));
            }
            if (found != 0)
                return -2;
        }
        if (lastDir == 0)
            return -4;
        if (found != 0)
            return -3; // 'a': the name is taken by a directory
        result = file_create(&work, fs, filename, lastDir);
    }

    if (result != 0)
        return result;
    // Open, and writing unless read.
    work.FileStatus =
        static_cast<euint8>((work.FileStatus & ~kWriteBit) | kOpenBit | (mode == MODE_READ ? 0 : kWriteBit));
    *file = work;
    return 0;
}

// Writes the size back when the handle could write, then clears the whole handle. -1 when the
// size did not reach the entry: the handle then stays open, so that closing it again once the
// card works can still write it.
esint8 file_fclose(File* file)
{
    if (file == nullptr)
        return 0;
    (void)fs_hasTimeSupport(); // no clock: no time stamps to write
    if ((file->FileStatus & kWriteBit) != 0 && file->fs != nullptr) {
        dir_setFileSize(file->fs, &file->Location, file->FileSize);
        // The entry's sector may not be had (the card refuses the writes that would free a slot);
        // the bytes beyond the old size would then be lost unseen. Read back from the cache.
        FileRecord onDisc;
        dir_getFileStructure(file->fs, &onDisc, &file->Location);
        if (onDisc.FileSize != file->FileSize)
            return -1;
        file_giveBackSpare(file);
    }
    memClr(file, sizeof *file);
    return 0;
}

// Sets up a handle from its DirEntry and the entry's location; the status bits stay.
void file_initFile(File* file, FileSystem* fs, FileLocation* loc)
{
    file->fs = fs;
    file->FileSize = file->DirEntry.FileSize;
    file->FilePtr = 0;
    file->Location.Sector = loc->Sector;
    file->Location.Offset = loc->Offset;
    fs_initClusterChain(fs, &file->Cache, file_firstClusterOf(file->DirEntry));
    file->Held.Slot = 0;
    file->Held.Start = 0; // a sector's first byte, whatever the handle held there before
}

// Sets (val non-zero) or clears one status bit; bits 8 and above do not exist.
void file_setAttr(File* file, euint8 attribute, euint8 val)
{
    if (attribute >= 8)
        return;
    const euint8 bit = static_cast<euint8>(1u << attribute);
    if (val)
        file->FileStatus |= bit;
    else
        file->FileStatus &= static_cast<euint8>(~bit);
}

// Non-zero when the status bit is set.
euint8 file_getAttr(File* file, euint8 attribute)
{
    if (attribute >= 8)
        return 0;
    return file->FileStatus & static_cast<euint8>(1u << attribute);
}

// Moves the position, which may not pass the end of the file.
esint16 file_setpos(File* file, euint32 pos)
{
    if (pos > file->FileSize)
        return -1;
    file->FilePtr = pos;
    return 0;
}

// Grows the chain by the shortfall for a transfer (see file_growChain). The allocation may walk
// the cursor to the chain's end; the hold survives where it did not.
FILE_GROWTH static esint8 file_growFor(File* file, euint32 shortfall)
{
    const esint32 logicWas = file->Cache.LogicCluster;
    const euint32 discWas = file->Cache.DiscCluster;
    const esint8 grown = file_growChain(file, shortfall);
    if (file->Cache.LogicCluster != logicWas || file->Cache.DiscCluster != discWas)
        file_dropHold(file);
    return grown;
}

// The volume sector of the file's byte o, and the first sector of its cluster (start), the cursor
// moved onto that cluster; -1 when the chain does not reach it (see file_clusterStart).
static inline esint8 file_sectorOf(File* file, euint32 o, euint32* start, euint32* sector)
{
    const euint32 fsec = o / kSectorSize;
    const euint32 spc = file->fs->volumeId.SectorsPerCluster;
    if (file_clusterStart(file, fsec / spc, start) != 0)
        return -1;
    *sector = *start + fsec % spc;
    return 0;
}

// A partial step through the cache: the n bytes at offset o, inside the volume sector `sector` of
// the cluster that starts at `start` (the cursor's), moved between the caller's bytes at `at` and
// the sector's bytes in the cache, in the cache's mode; the sector is held after. False when the
// cache could not lend the sector.
static inline bool file_cachedStep(File* file, Partition* part, euint32 o, euint32 n, euint8* at, euint8 mode,
                                   euint32 start, euint32 sector)
{
    // A write into a sector wholly at or past the file's end: none of its bytes on the card are
    // the file's, so the cache takes it without reading it, cleared.
    const bool fresh = mode == IOMAN_MODE_WRITE && o - o % kSectorSize >= file->FileSize;
    euint8* const lent = part_getSect(part, sector, fresh ? IOMAN_MODE_WRITE | IOMAN_MODE_FRESH : mode);
    if (lent == nullptr)
        return false;
    // The borrow went through the partition's cache, which takes it back directly.
    IOManager* const ioman = part->disc->ioman;
    file_holdSector(file, ioman, o, start, lent);
    file_copy(at, lent + o % kSectorSize, n, mode);
    ioman_releaseSector(ioman, lent);
    return true;
}

// A partial step that does not go through the hold (see file_cachedStep), its sector mapped
// first. 0 done; -1 the chain does not reach it; -2 the cache could not lend the sector.
static inline esint8 file_partialStep(File* file, Partition* part, euint32 o, euint32 n, euint8* at,
                                      euint8 mode)
{
    euint32 start, sector;
    if (file_sectorOf(file, o, &start, &sector) != 0)
        return -1;
    return file_cachedStep(file, part, o, n, at, mode, start, sector) ? 0 : -2;
}

// The count a transfer yields once `done` of its size bytes at offset have moved, in the cache's
// mode. A write counts towards the size only what really reached the volume; one that stopped
// where the chain ends (unmapped) stores the size reached in the entry; one that a failed transfer
// stopped keeps no more clusters than the data that made it grow need, plus the one spare, and
// never fewer than the file had (clustersBefore).
static inline euint32 file_transferred(File* file, euint32 offset, euint32 size, euint32 done, euint8 mode,
                                       euint32 shortfall, euint32 clustersBefore, bool unmapped)
{
    if (mode != IOMAN_MODE_WRITE)
        return done; // what the chain holds is read
    if (offset + done > file->FileSize)
        file->FileSize = offset + done;
    if (unmapped) {
        dir_setFileSize(file->fs, &file->Location, file->FileSize);
        return done;
    }
    if (done != size && shortfall != 0) {
        euint32 keep = fs_clustersFor(file->fs, file->FileSize) + 1;
        if (keep < clustersBefore)
            keep = clustersBefore;
        fat_cutClusterChain(file->fs, &file->Cache, keep);
        file_dropHold(file);
    }
    return done;
}

// Moves size bytes between buf and the file from offset on, step by step, in the cache's mode:
// into buf (IOMAN_MODE_READ, the bytes inside the file) or out of it (IOMAN_MODE_WRITE), a write
// growing the chain first when the data go past it.
// Yields the count moved. A read stops where the chain ends, keeping what it holds; a write that
// stops there (a chain shorter than the size says, or a FAT the card would not give) stores the
// size reached in the entry. A failed transfer stops without.
FILE_SHORT_WAY static euint32 file_transfer(File* file, euint32 offset, euint32 size, euint8* buf,
                                            euint8 mode)
{
    // A write may not end beyond what a size field holds.
    if (!file_onVolume(file) || size == 0 || size > 0xFFFFFFFFu - offset)
        return 0;
    Partition* const part = file->fs->part;
    const bool write = mode == IOMAN_MODE_WRITE;
    const euint32 end = offset + size;
    const euint32 shortfall = end <= file->FileSize ? 0 : file_shortfall(file, end); // a read: 0
    const euint32 clustersBefore = file->Cache.ClusterCount;
    if (shortfall != 0 && file_growFor(file, shortfall) != 0)
        return 0;

    euint8* at = buf; // the step's bytes in the caller's buffer
    bool unmapped = false;
    for (euint32 o = offset, left = size, step; left > 0; o += step, at += step, left -= step) {
        step = file_stepLength(o, left);
        // Only the first step can lie in the held sector: every partial step takes a new hold.
        if (o == offset && file_heldCopy(file, o, step, at, mode))
            continue;
        euint32 start, sector;
        if (file_sectorOf(file, o, &start, &sector) != 0) {
            unmapped = true;
            break;
        }
        if (step == kSectorSize) {
            // A whole sector, straight between the caller's buffer and the volume.
            if ((write ? part_directSectorWrite(part, sector, at)
                       : part_directSectorRead(part, sector, at)) != 0)
                break;
        } else if (!file_cachedStep(file, part, o, step, at, mode, start, sector)) {
            break;
        }
    }
    return file_transferred(file, offset, size, static_cast<euint32>(at - buf), mode, shortfall,
                            clustersBefore, unmapped);
}

// The long way of a transfer. Where the build asks for speed, each direction has a copy of its
// own, its mode known inside and its registers kept out of the short way; the board's build keeps
// one, inside its only caller.
#if FILE_LONG_WAY_BY_DIRECTION
[[gnu::noinline]] static euint32 file_readSteps(File* file, euint32 offset, euint32 size, euint8* buf)
{
    return file_transfer(file, offset, size, buf, IOMAN_MODE_READ);
}

[[gnu::noinline]] static euint32 file_writeSteps(File* file, euint32 offset, euint32 size, euint8* buf)
{
    return file_transfer(file, offset, size, buf, IOMAN_MODE_WRITE);
}

// A call that ends in the sector after the held one and starts inside the held sector or at the
// next one's first byte, as a series of 100-byte calls meets at every sector's end: the transfer's
// work (the growth the data need, the touch of the held sector, the partial step into the next
// sector, the count) without its loop of steps, in its order and with its calls. False, with
// nothing changed, for any other call, and where the transfer would count the chain or take the
// first step the long way without growing the chain. The caller has checked the handle and its
// volume record (the partition is checked here); a read's size is cut to the end of the file.
FILE_SHORT_WAY static bool file_crossing(File* file, euint32 o, euint32 n, euint8* buf, euint8 mode,
                                         euint32* moved)
{
    // Held.Start is a sector's first byte on every handle, held or not (file_initFile clears it,
    // file_holdSector sets it).
    const euint32 at = o - file->Held.Start; // o's byte in the held sector, when it lies there
    const euint32 first = kSectorSize - at;  // the bytes to the held sector's end
    // o from the held sector's second byte (a step from its first may be a whole sector) to the
    // next sector's first, from 1 to 511 bytes in the next sector, and an end that does not wrap
    // (as the transfer requires; a read's ends inside the file).
    const bool write = mode == IOMAN_MODE_WRITE;
    if (at - 1 >= kSectorSize || n <= first || n - first >= kSectorSize || (write && n > 0xFFFFFFFFu - o))
        return false;
    FileSystem* const fs = file->fs;
    Partition* const part = fs->part;
    if (part == nullptr)
        return false;
    const euint32 next = o + first; // the next sector's first byte in the file
    // Past the end of the file the chain grows by the clusters it lacks. A chain not counted yet
    // (a count of 0, which lacks them all) is left to the transfer, which counts it first.
    const euint32 clustersBefore = file->Cache.ClusterCount;
    const euint32 shortfall = write && o + n > file->FileSize ? file_lacking(file, o + n) : 0;
    esint8 moving = 0; // the last step's outcome, as file_partialStep gives it
    if (shortfall == 0) {
        if (first != 0 && !file_heldCopy(file, o, first, buf, mode))
            return false;
    } else {
        if (clustersBefore == 0)
            return false;
        if (file_growFor(file, shortfall) != 0) {
            *moved = 0;
            return true;
        }
        // The growth may have ended the hold: the first step then goes the long way.
        if (first != 0 && !file_heldCopy(file, o, first, buf, mode))
            moving = file_partialStep(file, part, o, first, buf, mode);
    }
    euint32 done = 0;
    if (moving == 0) {
        moving = file_partialStep(file, part, next, n - first, buf + first, mode);
        done = moving == 0 ? n : first;
    }
    *moved = file_transferred(file, o, n, done, mode, shortfall, clustersBefore, moving == -1);
    return true;
}

// The long way of each direction in the speed build: the crossing where it applies, the
// transfer otherwise.
[[gnu::noinline]] static euint32 file_crossWrite(File* file, euint32 offset, euint32 size, euint8* buf)
{
    euint32 moved;
    if (file_crossing(file, offset, size, buf, IOMAN_MODE_WRITE, &moved))
        return moved;
    return file_writeSteps(file, offset, size, buf);
}

[[gnu::noinline]] static euint32 file_crossRead(File* file, euint32 offset, euint32 size, euint8* buf)
{
    euint32 moved;
    if (file_crossing(file, offset, size, buf, IOMAN_MODE_READ, &moved))
        return moved;
    return file_readSteps(file, offset, size, buf);
}

FILE_SHORT_WAY static euint32 file_longWay(File* file, euint32 offset, euint32 size, euint8* buf, euint8 mode)
{
    return mode == IOMAN_MODE_WRITE ? file_crossWrite(file, offset, size, buf)
                                    : file_crossRead(file, offset, size, buf);
}
#else
inline static euint32 file_longWay(File* file, euint32 offset, euint32 size, euint8* buf, euint8 mode)
{
    return file_transfer(file, offset, size, buf, mode);
}
#endif

// size bytes between buf and the file at offset o (at the handle's position, which then advances
// by the count moved, when o is null), in the cache's mode, when the handle allows: open (and
// writing, to write), buf there, o inside the file to read and no further than its end to write
// (no holes); a read is cut to the end of the file. A partial step inside the held sector is one
// copy; anything else goes the long way. Yields the count moved.
FILE_SHORT_WAY static euint32 file_move(File* file, const euint32* at, euint32 size, euint8* buf, euint8 mode)
{
    if (file == nullptr)
        return 0;
    const euint32 o = at != nullptr ? *at : file->FilePtr;
    const euint8 needed = mode == IOMAN_MODE_WRITE ? kOpenBit | kWriteBit : kOpenBit;
    // A held sector outlives a mount, also one that refused the volume. A refusal of the cluster
    // size leaves no sectors a cluster, which ends the transfers here as in the long way. (A
    // handle that held a sector has a volume record with a partition: no mount takes one away.)
    const FileSystem* const fs = file->fs;
    if ((file->FileStatus & needed) != needed || buf == nullptr || fs == nullptr ||
        fs->volumeId.SectorsPerCluster == 0)
        return 0;
    if (mode == IOMAN_MODE_READ) {
        if (o >= file->FileSize)
            return 0;
        if (size > file->FileSize - o)
            size = file->FileSize - o;
    } else if (o > file->FileSize) {
        return 0;
    }
    if (!file_heldCopy(file, o, size, buf, mode))
        size = file_longWay(file, o, size, buf, mode);
    if (at == nullptr)
        file->FilePtr += size;
    return size;
}

// Reads up to size bytes at offset into buf; yields the count copied.
euint32 file_fread(File* file, euint32 offset, euint32 size, euint8* buf)
{
    return file_move(file, &offset, size, buf, IOMAN_MODE_READ);
}

// Reads at the handle's position and advances it.
euint32 file_read(File* file, euint32 size, euint8* buf)
{
    return file_move(file, nullptr, size, buf, IOMAN_MODE_READ);
}

// Writes size bytes from buf at offset (at most the size of the file), growing the chain first
// when the data go past it; yields the count written.
euint32 file_fwrite(File* file, euint32 offset, euint32 size, euint8* buf)
{
    return file_move(file, &offset, size, buf, IOMAN_MODE_WRITE);
}

// Writes at the handle's position and advances it.
euint32 file_write(File* file, euint32 size, euint8* buf)
{
    return file_move(file, nullptr, size, buf, IOMAN_MODE_WRITE);
}

// Number of clusters the chain lacks to hold the bytes up to offset + size.
euint32 file_requiredCluster(File* file, euint32 offset, euint32 size)
{
    if (!file_isUsable(file))
        return 0;
    const euint32 end = size > 0xFFFFFFFFu - offset ? 0xFFFFFFFFu : offset + size;
    return end <= file->FileSize ? 0 : file_shortfall(file, end);
}
