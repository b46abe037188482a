// FAT entries, cluster-chain cursors, allocation, freeing and clearing. "The first FAT" here is
// the copy that is read: the first one, or the active one of a FAT32 volume that does not mirror;
// the cache writes each FAT sector to the other copies as well (fs_initFs names them).
//
// Everything read from the FAT is untrusted: a link is followed only when it names a cluster
// that exists in the data area and whose own entry lies wholly inside the first FAT, and a walk
// never takes more steps than the volume has such clusters, so a damaged or cyclic FAT ends a
// walk instead of sending it to a wrong place or round in circles.
#include "fat.h"

#include "extract.h"
#include "interfaces/tovi_dbg_printf_arm.h"
#include "partition.h"
#include "plibc.h"

// Where the build asks for speed, the FAT16 and FAT32 steps of an entry's access are built into
// their callers and the FAT12 steps (entries at odd offsets, straddling sectors) are calls of
// their own, so that the common path keeps its values in few registers. Where it asks for size
// (the board's build), the compiler decides.
#if defined(__OPTIMIZE_SIZE__)
#define FAT_HOT_STEP static inline
#define FAT_FAT12_STEP
#define FAT_RARE_STEP
#else
#define FAT_HOT_STEP [[gnu::always_inline]] static inline
#define FAT_FAT12_STEP [[gnu::noinline]]
#define FAT_RARE_STEP [[gnu::noinline]]
#endif

// The FAT width a step works with: W where its caller was built for one width (FAT16 or FAT32,
// see fat_allocClusterChain), otherwise 0 and the volume's own.
template <euint8 W> static inline euint8 fat_width(const FileSystem* fs)
{
    return W != 0 ? W : fs->type;
}

// ---------------------------------------------------------------------------------------------
// Geometry of the first FAT
// ---------------------------------------------------------------------------------------------

// Marker that FAT uses for a bad cluster; it doubles as the "cannot be read" value of the readers.
// It lies 8 below the end marker this library writes; 0 for an unknown FAT width.
static euint32 fat_badMarker(FileSystem* fs)
{
    const euint32 eoc = fat_giveEocMarker(fs);
    return eoc != 0 ? eoc - 8 : 0;
}

// The link part of an entry: FAT32 keeps four reserved bits above the 28-bit cluster number.
template <euint8 W = 0> static euint32 fat_linkOf(FileSystem* fs, euint32 entry)
{
    return fat_width<W>(fs) == FAT32 ? (entry & 0x0FFFFFFF) : entry;
}

// Highest cluster number that is both inside the data area and described by the first FAT;
// below 2 when there is none. Boot sectors are untrusted, so nothing here may overflow.
template <euint8 W = 0> FAT_HOT_STEP euint32 fat_maxCluster(FileSystem* fs)
{
    // Cluster numbers from 0x0FFFFFF7 up collide with the bad and end markers.
    euint32 top = fs->DataClusterCount > 0x0FFFFFF5 ? 0x0FFFFFF6 : fs->DataClusterCount + 1;
    const euint32 fsc = fs->FatSectorCount;
    if (fsc == 0)
        return 1; // a FAT of no sectors describes no cluster
    euint32 described;
    switch (fat_width<W>(fs)) {
    case FAT12:
        // 16 sectors describe more clusters than FAT12 can number.
        if (fsc >= 16)
            return top;
        // The entry of c takes bytes 3c/2 and 3c/2 + 1; both must lie in fsc * 512 bytes. The
        // division by 3 as a multiplication, exact below 2^16: the ARM7TDMI has no divider.
        described = ((2 * fsc * 512 - 3) * 0xAAAB) >> 17;
        break;
    case FAT16:
        if (fsc >= 0x10000)
            return top;
        described = fsc * 256 - 1;
        break;
    case FAT32:
        if (fsc >= 0x200000)
            return top;
        described = fsc * 128 - 1;
        break;
    default:
        return 1;
    }
    return described < top ? described : top;
}

// Whether an entry at this offset runs into the following sector: only a FAT12 entry can, as
// FAT16 and FAT32 entries start at even offsets.
static bool fat_straddles(euint32 offset)
{
    return offset == 511;
}

// Value of a FAT12 entry from its two bytes: an even cluster owns the low byte and the low nibble
// of the high one, an odd cluster the high nibble of the low byte and the high byte.
static euint32 fat12_value(euint32 cluster, euint32 lo, euint32 hi)
{
    return (cluster & 1) ? (lo >> 4) + 16 * hi : lo + 256 * (hi & 0x0F);
}

// One entry of the first FAT, located once and then read or written as often as needed.
struct FatEntry {
    euint32 cluster; // whose entry it is
    euint32 sector;  // partition sector holding its first byte; 0 when any byte lies outside
    euint32 offset;  // of the first byte in that sector
    euint32 value;   // as fat_readIn found it
    bool onChain;    // a chain on the card may reach it: a straddling entry's halves keep their order
};

// Index in the first FAT of the sector that holds the first byte of a FAT12 entry, and its offset
// there: 3c/2 repeats its pattern every 1024 clusters, which fill exactly three sectors.
FAT_FAT12_STEP static euint32 fat12_firstByteIndex(euint32 cluster, euint32* offset)
{
    *offset = (cluster % 1024 * 3 / 2) % 512;
    return cluster / 1024 * 3 + (cluster % 1024 * 3) / 1024;
}

// First partition sector of the FAT that is read (the first copy, or a FAT32 volume's active one).
static inline euint32 fat_firstSector(const FileSystem* fs)
{
    return fs->volumeId.ReservedSectorCount + fs->ActiveFatOffset;
}

// Partition sector of the FAT that holds a cluster's entry (its first byte for FAT12) and
// the byte offset inside it; 0 when that sector lies beyond the FAT or the FAT width is unknown.
// Written so that no cluster value can overflow the arithmetic.
template <euint8 W = 0>
FAT_HOT_STEP euint32 fat_firstByteSector(FileSystem* fs, euint32 cluster, euint32* offset)
{
    euint32 index;
    switch (fat_width<W>(fs)) {
    case FAT16:
        index = cluster / 256;
        *offset = (cluster % 256) * 2;
        break;
    case FAT32:
        index = cluster / 128;
        *offset = (cluster % 128) * 4;
        break;
    case FAT12:
        index = fat12_firstByteIndex(cluster, offset);
        break;
    default:
        return 0;
    }
    if (index >= fs->FatSectorCount)
        return 0;
    return fat_firstSector(fs) + index;
}

// Locates the entry of cluster. Result: its sector, 0 when any byte of the entry lies outside the
// first FAT.
template <euint8 W = 0> FAT_HOT_STEP euint32 fat_locate(FileSystem* fs, FatEntry* e, euint32 cluster)
{
    e->cluster = cluster;
    e->onChain = false;
    euint32 sector = fat_firstByteSector<W>(fs, cluster, &e->offset);
    if (sector != 0 && fat_width<W>(fs) == FAT12 && fat_straddles(e->offset) &&
        sector + 1 - fat_firstSector(fs) >= fs->FatSectorCount)
        sector = 0;
    e->sector = sector;
    return sector;
}

// Whether a link names a cluster that a chain may contain; max is fat_maxCluster, worked out
// once by the caller for all the links it tests.
static bool fat_isLink(euint32 link, euint32 max)
{
    return link >= 2 && link <= max;
}

// Whether position pos of a chain can exist: a chain cannot hold more clusters than the volume.
static bool fat_positionFits(euint32 pos, euint32 max)
{
    return max >= 2 && pos < max - 1;
}

// ---------------------------------------------------------------------------------------------
// Entry access with status
// ---------------------------------------------------------------------------------------------

// fat_readIn for FAT12 (and an unknown width, read as FAT12).
FAT_FAT12_STEP static esint8 fat12_readIn(FileSystem* fs, FatEntry* e, euint8* buf, euint8 nextMode)
{
    const euint32 offset = e->offset;
    euint32 lo = buf[offset];
    euint32 hi;
    if (fat_straddles(offset)) {
        euint8* next = part_getSect(fs->part, e->sector + 1, nextMode);
        if (!next)
            return -1;
        hi = next[0];
        part_relSect(fs->part, next);
    } else {
        hi = buf[offset + 1];
    }
    e->value = fat12_value(e->cluster, lo, hi);
    return 0;
}

// Decodes a located entry into e->value from buf, the held sector that holds its first byte (a
// located straddling entry's next sector is still one of the FAT); a straddling FAT12 entry
// borrows that next sector for its second byte, in nextMode. 0 read, -1 that sector is missing.
template <euint8 W = 0>
FAT_HOT_STEP esint8 fat_readIn(FileSystem* fs, FatEntry* e, euint8* buf, euint8 nextMode = IOMAN_MODE_READ)
{
    if (fat_width<W>(fs) == FAT16) {
        e->value = ex_getb16(buf, e->offset);
        return 0;
    }
    if (fat_width<W>(fs) == FAT32) {
        e->value = ex_getb32(buf, e->offset);
        return 0;
    }
    return fat12_readIn(fs, e, buf, nextMode);
}

// Bits of a FAT12 entry's value that its first byte holds: an even cluster's low byte, an odd
// one's low nibble. The rest, its second half, lie in the second byte, in the next sector for a
// straddling entry.
static euint32 fat12_firstHalf(euint32 cluster)
{
    return (cluster & 1) ? 0x00F : 0x0FF;
}
static euint32 fat12_secondHalf(euint32 cluster)
{
    return 0xFFF & ~fat12_firstHalf(cluster);
}

// Whether a value of the entry of cluster has the bits of its second half all set, as every end
// marker has.
static bool fat12_secondHalfEnds(euint32 cluster, euint32 value)
{
    return (value & fat12_secondHalf(cluster)) == fat12_secondHalf(cluster);
}

// Whether a cut can leave a cluster number in a chain's end, a straddling FAT12 entry of cluster,
// while a link is written into it: its two sectors go to the card first half first
// (fat12_orderHalves), so the cut leaves the link's first half over the second of the marker,
// whose bits there are all set. On volumes of fewer than 3839 clusters that lies above them all.
static bool fat12_tearCanLink(euint32 cluster, euint32 max)
{
    return fat12_secondHalf(cluster) <= max;
}

// Whether a link to `link` may go into such an end that holds the marker `old`: when that mix lies
// above the cluster numbers, or when the link keeps one of the marker's halves, so that the entry
// changes in one sector.
static bool fat12_linkTearsSafely(euint32 cluster, euint32 old, euint32 link, euint32 max)
{
    const euint32 first = fat12_firstHalf(cluster), second = fat12_secondHalf(cluster);
    return ((link & first) | (old & second)) > max || (link & first) == (old & first) ||
           (link & second) == (old & second);
}

// A straddling entry reaches the card in two writes, one sector each, ordered so that a cut in
// between leaves no link where a chain can reach it, and a cluster number where none can:
// - a chain's end that gets a link (the chain grows) writes its first half first, and a link that
//   becomes the end marker (the chain is cut there) its second half first: the mix holds the
//   marker's high bits, a marker or a value above the cluster numbers (0xFF0 up, 0xF00 up: every
//   volume of fewer than 3839 clusters), never a link;
// - a free entry taken writes its first half first and an entry freed its second half first (no
//   chain on the card reaches either: the link to a new cluster follows its marker, the marker
//   before freed clusters precedes them): the mix is a small cluster number, which no PC tool
//   calls bad, where the other order would leave 0xF00 or 0xFF0 in a lost cluster.
// An order the two sectors already have the other way is kept where no chain on the card can reach
// the entry yet (a cluster just taken: the link to it waits for both halves). Where one may
// (e->onChain), the sector that must go second is written back now, before the change, so that the
// order holds whatever other links ordered the two sectors. The words are the entry's two bytes
// before and after.
static esint8 fat12_orderHalves(FileSystem* fs, const FatEntry* e, euint32 wasWord, euint32 nowWord)
{
    auto value = [e](euint32 word) { return (e->cluster & 1) ? word >> 4 : word & 0x0FFF; };
    const bool taken = value(wasWord) == 0, freed = value(nowWord) == 0;
    const bool ended = fat12_secondHalfEnds(e->cluster, value(wasWord));
    const bool ends = fat12_secondHalfEnds(e->cluster, value(nowWord));
    if ((wasWord >> 8) == (nowWord >> 8) || (!taken && !freed && ended == ends))
        return 0; // the second half keeps its bits, or no order is safer than the other
    const bool secondFirst = !taken && (freed || ends);
    const bool keep = !e->onChain;
    return secondFirst ? part_writeBefore(fs->part, e->sector + 1, e->sector, keep)
                       : part_writeBefore(fs->part, e->sector, e->sector + 1, keep);
}

// fat_writeIn for FAT12 (and an unknown width, written as FAT12).
FAT_FAT12_STEP static esint8 fat12_writeIn(FileSystem* fs, const FatEntry* e, euint32 value, euint8* buf)
{
    const euint32 offset = e->offset;
    euint8* hiByte;
    euint8* next = 0;
    if (fat_straddles(offset)) {
        next = part_getSect(fs->part, e->sector + 1, IOMAN_MODE_WRITE);
        if (!next)
            return -1;
        hiByte = &next[0];
    } else {
        hiByte = &buf[offset + 1];
    }
    // The two bytes as one little-endian word: the entry's 12 bits and the neighbour's nibble.
    const euint32 pair = buf[offset] | (*hiByte << 8);
    const euint32 word =
        (e->cluster & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0x0FFF);
    if (next && fat12_orderHalves(fs, e, pair, word) != 0) {
        part_relSect(fs->part, next);
        return -1;
    }
    buf[offset] = static_cast<euint8>(word);
    *hiByte = static_cast<euint8>(word >> 8);
    if (next)
        part_relSect(fs->part, next);
    return 0;
}

// Keeps the FSInfo free count and next-free hint (fs.h) in step with a FAT32 cluster that was
// just taken or given back (`freed`). Every entry write that changes whether a cluster is free
// passes here, so no path that allocates or frees can miss it. An unknown count stays unknown;
// one that would leave what the volume can have was wrong from the start and becomes unknown.
FAT_RARE_STEP static void fat32_noteFreeChange(FileSystem* fs, euint32 cluster, bool freed)
{
    if (cluster < 2 || cluster - 2 >= fs->DataClusterCount)
        return;
    const euint32 unknown = 0xFFFFFFFF;
    euint32& count = fs->FreeClusterCount;
    euint32& hint = fs->NextFreeCluster; // the last cluster taken: searches start behind it
    if (freed) {
        if (count != unknown)
            count = count < fs->DataClusterCount ? count + 1 : unknown;
        // Behind the hint a search would pass the cluster given back; one before it finds it.
        if (hint != unknown && cluster <= hint)
            hint = cluster > 2 ? cluster - 1 : unknown;
    } else {
        if (count != unknown)
            count = count > 0 ? count - 1 : unknown;
        hint = cluster;
    }
    fs->FsInfoChanged = 1;
}

// Encodes value into a located entry in buf, the held sector that holds its first byte; a
// straddling FAT12 entry is written only when the next sector can be had too, its two writes
// ordered (fat12_orderHalves). 0 or -1.
template <euint8 W = 0>
FAT_HOT_STEP esint8 fat_writeIn(FileSystem* fs, const FatEntry* e, euint32 value, euint8* buf)
{
    if (fat_width<W>(fs) == FAT16) {
        ex_setb16(buf, e->offset, static_cast<euint16>(value));
        return 0;
    }
    if (fat_width<W>(fs) == FAT32) {
        // A link rewritten as another link (the usual write of a growing chain) changes nothing.
        const bool freed = fat_linkOf<FAT32>(fs, value) == 0;
        if (fs->FsInfoSector != 0 && (fat_linkOf<FAT32>(fs, ex_getb32(buf, e->offset)) == 0) != freed)
            fat32_noteFreeChange(fs, e->cluster, freed);
        ex_setb32(buf, e->offset, value);
        return 0;
    }
    return fat12_writeIn(fs, e, value, buf);
}

// Reads one entry, borrowing its sector. 0 read, -1 the card could not supply a sector,
// -2 the entry lies outside the first FAT.
static esint8 fat_readEntry(FileSystem* fs, euint32 cluster, euint32* value)
{
    FatEntry e;
    const euint32 sector = fat_locate(fs, &e, cluster);
    if (sector == 0)
        return -2;
    euint8* buf = part_getSect(fs->part, sector, IOMAN_MODE_READ);
    if (!buf)
        return -1;
    if (fat_straddles(e.offset)) {
        // Hand the first sector back before the second is borrowed: one slot at a time.
        euint32 lo = buf[e.offset];
        part_relSect(fs->part, buf);
        buf = part_getSect(fs->part, sector + 1, IOMAN_MODE_READ);
        if (!buf)
            return -1;
        *value = fat12_value(cluster, lo, buf[0]);
    } else {
        fat_readIn(fs, &e, buf); // cannot fail within one sector
        *value = e.value;
    }
    part_relSect(fs->part, buf);
    return 0;
}

template <euint8 W> static esint8 fat_orderLink(FileSystem* fs, const FatEntry* from, const FatEntry* to);

// Writes a located entry, borrowing its sector. 0 written, -1 the card could not supply a sector,
// -2 the entry lies outside the first FAT. Where the build asks for speed, a caller that holds a
// borrow of FAT sector heldSector at `held` has an entry of that sector written through it: the
// second borrow and its return are marked on the held slot at once (ioman_lendAgain), as
// borrowing the sector again marks it. The board's build borrows again, in less code.
// With linkTo, value is a link to the cluster whose entry that is, just given its marker: the
// entry's sector is ordered after linkTo's (fat_orderLink) once it is borrowed, before the write.
template <euint8 W = 0>
FAT_HOT_STEP esint8 fat_writeAt(FileSystem* fs, const FatEntry* e, euint32 value, euint8* held = nullptr,
                                euint32 heldSector = 0, const FatEntry* linkTo = nullptr)
{
    if (e->sector == 0)
        return -2;
    euint8* buf = nullptr;
#if !defined(__OPTIMIZE_SIZE__)
    if (held != nullptr && e->sector == heldSector)
        buf = ioman_lendAgain(fs->part->disc->ioman, held, IOMAN_MODE_WRITE);
#else
    (void)held;
    (void)heldSector;
#endif
    const bool again = buf != nullptr;
    if (!again)
        buf = part_getSect(fs->part, e->sector, IOMAN_MODE_WRITE);
    if (!buf)
        return -1;
    esint8 r = linkTo != nullptr ? fat_orderLink<W>(fs, e, linkTo) : 0;
    if (r == 0)
        r = fat_writeIn<W>(fs, e, value, buf);
    if (!again)
        part_relSect(fs->part, buf);
    return r;
}

// Writes one entry, borrowing its sector. 0 written, -1 the card could not supply a sector,
// -2 the entry lies outside the first FAT.
static esint8 fat_writeEntry(FileSystem* fs, euint32 cluster, euint32 value)
{
    FatEntry e;
    fat_locate(fs, &e, cluster);
    return fat_writeAt(fs, &e, value);
}

// ---------------------------------------------------------------------------------------------
// FAT entries
// ---------------------------------------------------------------------------------------------

// Partition sector of the FAT copy read that holds a cluster's entry; 0 beyond the FAT.
euint32 fat_getSectorAddressFatEntry(FileSystem* fs, euint32 cluster_addr)
{
    euint32 offset;
    return fs ? fat_firstByteSector(fs, cluster_addr, &offset) : 0;
}

// Value of a cluster's entry: 0 beyond the FAT, the bad-cluster value when unreadable.
euint32 fat_getNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint16* linear)
{
    (void)linear; // kept for the interface; nothing is reported through it
    euint32 value = 0;
    if (!fs)
        return 0;
    esint8 r = fat_readEntry(fs, cluster_addr, &value);
    if (r == -2)
        return 0;
    if (r != 0)
        return fat_badMarker(fs);
    return value;
}

// Stores a value in a cluster's entry; an entry beyond the FAT is reported and left alone.
void fat_setNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint32 next_cluster_addr)
{
    if (!fs)
        return;
    if (fat_writeEntry(fs, cluster_addr, next_cluster_addr) == -2)
        tovi_debug_printf_arm("HARDERROR:::fat_getNextClusterAddress READ PAST FAT BOUNDARY\n");
}

// Whether an entry value ends a chain.
eint16 fat_isEocMarker(FileSystem* fs, euint32 fat_entry)
{
    // Every value above the bad-cluster one; for an unknown FAT width every value.
    const euint32 bad = fat_badMarker(fs);
    return bad == 0 || fat_linkOf(fs, fat_entry) > bad ? 1 : 0;
}

// The end-of-chain marker this library writes on a FAT of a width; 0 for an unknown width.
static constexpr euint32 fat_eocOf(euint8 width)
{
    switch (width) {
    case FAT12:
        return 0xFFF;
    case FAT16:
        return 0xFFFF;
    case FAT32:
        return 0x0FFFFFFF;
    }
    return 0;
}

// The end-of-chain marker written by this library.
euint32 fat_giveEocMarker(FileSystem* fs)
{
    return fat_eocOf(fs->type);
}

// fat_giveEocMarker for a volume of width W (0: the volume's own, see fat_width; a call there,
// which the board's build keeps shorter than the marker's choice built in).
template <euint8 W> static euint32 fat_eocMarker(FileSystem* fs)
{
    return W != 0 ? fat_eocOf(W) : fat_giveEocMarker(fs);
}

// Value of a cluster's entry read from the caller's borrowed FAT sector.
euint32 fat_getNextClusterAddressWBuf(FileSystem* fs, euint32 cluster_addr, euint8* buf)
{
    if (!fs)
        return 0;
    FatEntry e;
    if (buf && fat_locate(fs, &e, cluster_addr) != 0 && fat_readIn(fs, &e, buf) == 0)
        return e.value;
    return fat_badMarker(fs);
}

// Stores a value in a cluster's entry inside the caller's borrowed FAT sector.
void fat_setNextClusterAddressWBuf(FileSystem* fs, euint32 cluster_addr, euint32 next_cluster_addr,
                                   euint8* buf)
{
    FatEntry e;
    if (fs && buf && fat_locate(fs, &e, cluster_addr) != 0)
        fat_writeIn(fs, &e, next_cluster_addr, buf);
}

// ---------------------------------------------------------------------------------------------
// Cluster-chain cursor
// ---------------------------------------------------------------------------------------------

// Sets up a cursor at the start of the chain that begins at cluster_addr.
void fs_initClusterChain(FileSystem* fs, ClusterChain* cache, euint32 cluster_addr)
{
    (void)fs;
    cache->FirstCluster = cluster_addr;
    cache->DiscCluster = cluster_addr;
    cache->LogicCluster = 0;
    cache->LastCluster = 0;
    cache->Linear = 0;
    cache->ClusterCount = 0;
}

// Puts the cursor back on the chain's first cluster.
static void fat_rewind(ClusterChain* Cache)
{
    Cache->LogicCluster = 0;
    Cache->DiscCluster = Cache->FirstCluster;
    Cache->Linear = 0;
}

// Marks the walk as stopped by a damaged or unreadable FAT.
static esint16 fat_chainDamaged(ClusterChain* Cache)
{
    Cache->LastCluster = 0;
    return -1;
}

// Moves the cursor n clusters on through its known run without FAT access. false, with the walk
// marked damaged, when that would take it past what the volume can hold (max: fat_maxCluster).
static bool fat_crossRun(ClusterChain* Cache, euint32 n, euint32 max)
{
    if (!fat_positionFits(static_cast<euint32>(Cache->LogicCluster) + n, max) ||
        !fat_isLink(Cache->DiscCluster + n, max)) {
        fat_chainDamaged(Cache);
        return false;
    }
    Cache->Linear = static_cast<euint8>(Cache->Linear - n);
    Cache->LogicCluster += static_cast<esint32>(n);
    Cache->DiscCluster += n;
    return true;
}

// Number of links read from buf, the held FAT16 or FAT32 sector that holds the entry of cluster
// `here` and so the entries of the 256 or 128 clusters around it, walking from `first` while each
// link names the next number: the last link read may be the one that breaks the run. The offset of
// an entry follows from its cluster, so none is located on its own. Clusters past max are not
// looked at.
static euint32 fat_linksIn(FileSystem* fs, euint8* buf, euint32 here, euint32 first, euint32 max)
{
    const bool fat16 = fs->type == FAT16;
    const euint32 last = fat16 ? 255 : 127; // of the sector's entries, aligned
    const euint32 base = here & ~last;
    euint32 end = base + last;
    if (end > max)
        end = max;
    euint32 k = 0;
    if (first < base)
        return 0; // a link into an earlier sector: the run is not in buf
    // No cluster number wraps: end is at most max, far below 2^32.
    for (euint32 cur = first; cur <= end; cur++) {
        k++;
        const euint32 offset = cur - base;
        const euint32 link = fat16 ? ex_getb16(buf, offset * 2) : ex_getb32(buf, offset * 4) & 0x0FFFFFFF;
        if (link != cur + 1)
            break;
    }
    return k;
}

// Number of clusters after `first` that the FAT sector of entry `here`, held in buf, shows
// following it as consecutive numbers, kept to 8 bits. Only that sector is read: no further
// borrow but the second sector of a straddling FAT12 entry.
static euint8 fat_runIn(FileSystem* fs, const FatEntry* here, euint8* buf, euint32 first, euint32 max)
{
    euint32 k; // links read, each from cur to cur + 1 but maybe the last
    if (fs->type != FAT12) {
        k = fat_linksIn(fs, buf, here->cluster, first, max);
    } else {
        k = 0;
        for (euint32 cur = first;; cur++) {
            FatEntry e;
            if (cur > max || fat_locate(fs, &e, cur) != here->sector || fat_readIn(fs, &e, buf) != 0)
                break;
            k++;
            if (e.value != cur + 1)
                break;
        }
    }
    return static_cast<euint8>(k > 0 ? k - 1 : 0);
}

// Moves the cursor one cluster on through the FAT and measures the run of consecutive clusters
// behind it within the same FAT sector.
esint16 fat_getNextClusterChain(FileSystem* fs, ClusterChain* Cache)
{
    if (!fs || !Cache || Cache->DiscCluster == 0)
        return -1;
    const euint32 max = fat_maxCluster(fs);
    const euint32 here = Cache->DiscCluster;
    if (!fat_isLink(here, max))
        return fat_chainDamaged(Cache);

    FatEntry e;
    euint8* buf = part_getSect(fs->part, fat_locate(fs, &e, here), IOMAN_MODE_READ);
    if (!buf)
        return fat_chainDamaged(Cache);
    esint16 result = -1;
    if (fat_readIn(fs, &e, buf) != 0) {
        fat_chainDamaged(Cache);
    } else if (fat_isEocMarker(fs, e.value)) {
        Cache->LastCluster = here;
    } else {
        const euint32 next = fat_linkOf(fs, e.value);
        if (!fat_isLink(next, max) || !fat_positionFits(static_cast<euint32>(Cache->LogicCluster) + 1, max)) {
            fat_chainDamaged(Cache);
        } else {
            Cache->DiscCluster = next;
            Cache->LogicCluster++;
            Cache->Linear = fat_runIn(fs, &e, buf, next, max);
            result = 0;
        }
    }
    part_relSect(fs->part, buf);
    return result;
}

// The walk of fat_LogicToDiscCluster from a cursor before logiccluster: known runs are crossed
// without FAT access, the FAT is read where no run is known.
FAT_RARE_STEP static esint16 fat_walkTo(FileSystem* fs, ClusterChain* Cache, euint32 logiccluster,
                                        euint32 max)
{
    while (static_cast<euint32>(Cache->LogicCluster) != logiccluster) {
        if (Cache->Linear > 0) {
            if (!fat_crossRun(Cache, 1, max))
                return -1;
        } else if (fat_getNextClusterChain(fs, Cache) != 0) {
            return -1;
        }
    }
    return 0;
}

// Positions the cursor on a logical cluster, stepping over known runs without FAT access.
esint16 fat_LogicToDiscCluster(FileSystem* fs, ClusterChain* Cache, euint32 logiccluster)
{
    if (!fs || !Cache)
        return -1;
    // Already there: a position past the first is only ever reached by a walk from a first
    // cluster that was checked.
    if (logiccluster != 0 && static_cast<euint32>(Cache->LogicCluster) == logiccluster &&
        Cache->DiscCluster != 0)
        return 0;
    const euint32 max = fat_maxCluster(fs);
    if (!fat_isLink(Cache->FirstCluster, max))
        return fat_chainDamaged(Cache); // no chain, or one that starts outside the volume
#if !defined(__OPTIMIZE_SIZE__)
    // The usual move, one cluster on from a positioned cursor within a known run, needs neither
    // a call nor a saved register (a cursor that would have to be rewound never qualifies).
    if (logiccluster != 0 && static_cast<euint32>(Cache->LogicCluster) + 1 == logiccluster &&
        Cache->DiscCluster != 0 && Cache->Linear > 0)
        return fat_crossRun(Cache, 1, max) ? 0 : -1;
#endif
    if (static_cast<euint32>(Cache->LogicCluster) > logiccluster || Cache->DiscCluster == 0)
        fat_rewind(Cache);
    return fat_walkTo(fs, Cache, logiccluster, max);
}

// Last cluster of the chain; 0 for no chain or a damaged one.
euint32 fs_getLastCluster(FileSystem* fs, ClusterChain* Cache)
{
    if (!fs || !Cache)
        return 0;
    if (Cache->DiscCluster == 0)
        fat_rewind(Cache);
    if (Cache->LastCluster != 0)
        return Cache->LastCluster;
    while (fat_getNextClusterChain(fs, Cache) == 0) {
        if (Cache->Linear != 0 && !fat_crossRun(Cache, Cache->Linear, fat_maxCluster(fs)))
            return 0;
    }
    return Cache->LastCluster;
}

// Number of clusters in a chain (of its readable part when the FAT is damaged).
euint32 fat_countClustersInChain(FileSystem* fs, euint32 firstcluster)
{
    if (!fs || firstcluster < 2)
        return 0;
    ClusterChain c;
    fs_initClusterChain(fs, &c, firstcluster);
    euint32 n = 0;
    while (fat_LogicToDiscCluster(fs, &c, n) == 0)
        n++;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Allocation, freeing, free search, clearing
// ---------------------------------------------------------------------------------------------

// A count for an eint16 result that stays non-zero whenever the count is.
static eint16 fat_shortfall(euint32 n)
{
    return n > 0x7FFF ? static_cast<eint16>(0x7FFF) : static_cast<eint16>(n);
}

// Orders a link about to be written into entry `from` after the marker just written into `to`,
// the new cluster's, when the two lie in different sectors: the link's sector waits for the
// sectors of `to`'s entry. For a straddling FAT12 entry that is the second, where the link becomes
// whole, unless the link keeps the marker's bits there (fat12_linkTearsSafely): then the first.
template <euint8 W> static esint8 fat_orderLink(FileSystem* fs, const FatEntry* from, const FatEntry* to)
{
    const bool fat12 = fat_width<W>(fs) != FAT16 && fat_width<W>(fs) != FAT32;
    const bool inSecond =
        fat12 && fat_straddles(from->offset) && !fat12_secondHalfEnds(from->cluster, to->cluster);
    const euint32 whole = from->sector + (inSecond ? 1 : 0);
    if (to->sector != whole && part_writeBefore(fs->part, to->sector, whole, false) != 0)
        return -1;
    if (fat12 && fat_straddles(to->offset) && to->sector + 1 != whole)
        return part_writeBefore(fs->part, to->sector + 1, whole, false);
    return 0;
}

// Moves a free-cluster search behind the end of a chain at `start` on to its next candidate: up
// to the last cluster, then from cluster 2 up to start. false once it has come round: everything
// from the old end on has then been seen, and an allocation would find the entry of its newest
// cluster, not yet written, still free and link that cluster to itself.
static bool fat_nextCandidate(euint32 max, euint32 start, euint32* candidate, bool* wrapped)
{
    if (++*candidate > max) {
        if (*wrapped)
            return false;
        *candidate = 2;
        *wrapped = true;
    }
    return !(*wrapped && *candidate >= start);
}

// fat_allocClusterChain for a volume of width W (0: the volume's own, see fat_width).
template <euint8 W> static eint16 fat_allocFor(FileSystem* fs, ClusterChain* Cache, euint32 num_clusters)
{
    if (!fs || !Cache || Cache->FirstCluster < 2)
        return fat_shortfall(num_clusters);
    const euint32 max = fat_maxCluster<W>(fs);
    // A positioned cursor that knows its end needs no walk: the usual case of a growing file.
    euint32 last = Cache->LastCluster;
    if (last == 0 || Cache->DiscCluster == 0)
        last = fs_getLastCluster(fs, Cache);
    if (!fat_isLink(last, max))
        return fat_shortfall(num_clusters); // damaged chain: never grow it
    if (num_clusters == 0)
        return 0;

    // The entry of the chain's newest cluster; every cluster taken is one whose entry was just
    // located as a candidate, so no entry is located twice.
    FatEntry end;
    fat_locate<W>(fs, &end, last);
    end.onChain = true; // the card may reach the end; what is taken here, only through its links
    const euint32 eoc = fat_eocMarker<W>(fs);
    euint32 endValue = eoc;
    if (fat_width<W>(fs) == FAT12 && fat_straddles(end.offset) && fat12_tearCanLink(last, max) &&
        fat_readEntry(fs, last, &endValue) != 0)
        return fat_shortfall(num_clusters);
    const euint32 start = last;
    euint32 candidate = last;
    euint32 appended = 0;
    euint32 run = 0; // appended clusters that follow the old end as consecutive numbers
    bool wrapped = false;
    IOManager* const ioman =
        fs->part != nullptr && fs->part->disc != nullptr ? fs->part->disc->ioman : nullptr;
    euint32 seenSector = 0; // the sector the last candidate was borrowed from, its slot then
    euint32 seenSlot = IOMAN_NUMBUFFER;
    uint64_t seenGeneration = 0;
    while (appended < num_clusters) {
        if (!fat_nextCandidate(max, start, &candidate, &wrapped))
            break;
        FatEntry cand;
        const euint32 sector = fat_locate<W>(fs, &cand, candidate);
        // A candidate in that sector is read through its slot first: a taken one gets the marks
        // of its borrow and return at once (ioman_touchSector) and is passed over, which leaves
        // the cache as its own borrow would, without a cache search an entry.
        if (sector == seenSector && !fat_straddles(cand.offset)) {
            const euint8* seen = ioman_peekSector(ioman, seenSlot, seenGeneration);
            if (seen != nullptr) {
                fat_readIn<W>(fs, &cand, const_cast<euint8*>(seen));
                if (fat_linkOf<W>(fs, cand.value) != 0) {
                    ioman_touchSector(ioman, seenSlot, seenGeneration, IOMAN_MODE_READ);
                    continue;
                }
            }
        }
        euint8* cbuf = part_getSect(fs->part, sector, IOMAN_MODE_READ);
        if (!cbuf)
            break;
        bool stop = fat_readIn<W>(fs, &cand, cbuf) != 0;
        const bool fits = fat_width<W>(fs) != FAT12 || !fat_straddles(end.offset) ||
                          fat12_linkTearsSafely(end.cluster, endValue, candidate, max);
        if (!stop && fits && fat_linkOf<W>(fs, cand.value) == 0) {
            // The new cluster's marker first, then the link to it, written after that marker
            // whatever sends the two to the card: the chain ends in a marker at every moment. The
            // candidate's sector is still held: its entry is written through it.
            if (fat_writeAt<W>(fs, &cand, eoc, cbuf, cand.sector) != 0) {
                stop = true;
            } else if (fat_writeAt<W>(fs, &end, candidate, cbuf, cand.sector, &cand) != 0) {
                fat_writeAt<W>(fs, &cand, 0, cbuf, cand.sector); // not linked: free again
                stop = true;
            } else {
                if (candidate == last + 1 && run == appended)
                    run++;
                last = candidate;
                end = cand;
                endValue = eoc;
                appended++;
            }
        }
        seenSector = sector;
        seenSlot = static_cast<euint32>(ioman_slotAt(ioman, cbuf));
        seenGeneration = ioman->generation; // read while the loan is out, as the touch wants
        part_relSect(fs->part, cbuf);
        if (stop)
            break;
    }

    Cache->LastCluster = last;
    if (Cache->ClusterCount != 0)
        Cache->ClusterCount += appended;
    // A cursor whose known run reaches the old end may step on into the consecutive part of
    // what was appended without reading the links just written.
    if (run > appended)
        run = appended;
    if (Cache->LastCluster != 0 && Cache->DiscCluster != 0 && Cache->DiscCluster + Cache->Linear == start) {
        const euint32 linear = Cache->Linear + run;
        Cache->Linear = static_cast<euint8>(linear > 0xFF ? 0xFF : linear);
    }
    return fat_shortfall(num_clusters - appended);
}

// Appends num_clusters free clusters behind the chain's end, first fit with one wrap-around.
// 0 when all were appended, else how many were not. Where the build asks for speed the work is
// built once for each width whose entries lie at aligned offsets, so that its loop tests no width.
eint16 fat_allocClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 num_clusters)
{
#if !defined(__OPTIMIZE_SIZE__)
    if (fs && fs->type == FAT16)
        return fat_allocFor<FAT16>(fs, Cache, num_clusters);
    if (fs && fs->type == FAT32)
        return fat_allocFor<FAT32>(fs, Cache, num_clusters);
#endif
    return fat_allocFor<0>(fs, Cache, num_clusters);
}

// Frees a cluster's entry: writes 0 there, the sector(s) of the entry after sector `after` when
// that is not 0 (the marker that cut the chain before it). 0, or -1 when not written.
static esint8 fat_freeEntry(FileSystem* fs, euint32 cluster, euint32 after)
{
    FatEntry e;
    if (fat_locate(fs, &e, cluster) == 0)
        return -1;
    if (after != 0) {
        if (part_writeBefore(fs->part, after, e.sector, false) != 0)
            return -1;
        if (fs->type == FAT12 && fat_straddles(e.offset) &&
            part_writeBefore(fs->part, after, e.sector + 1, false) != 0)
            return -1;
    }
    return fat_writeAt(fs, &e, 0);
}

// fat_unlinkClusterChain, each entry freed after sector `after` (0: in any order), of the first
// `count` clusters (0: all).
static eint16 fat_freeChain(FileSystem* fs, ClusterChain* Cache, euint32 after, euint32 count = 0)
{
    if (!fs || !Cache || Cache->FirstCluster < 2)
        return 0;
    fat_rewind(Cache);
    eint16 result = 0;
    euint32 behind = 0;
    euint32 p = 0;
    while ((count == 0 || p < count) && fat_LogicToDiscCluster(fs, Cache, p) == 0) {
        // Each link is read before the entry that holds it is cleared.
        if (p++ != 0 && fat_freeEntry(fs, behind, after) != 0)
            result = -1;
        behind = Cache->DiscCluster;
    }
    if (p == 0)
        return -1; // the chain starts outside the volume: nothing of it is ours to free
    if (Cache->LastCluster == 0 && p != count)
        result = -1;
    // The cluster the walk stopped on is freed too, unless FAT marks it bad.
    euint32 entry;
    esint8 r = fat_readEntry(fs, behind, &entry);
    if (r != 0 || fat_linkOf(fs, entry) != fat_badMarker(fs)) {
        if (fat_freeEntry(fs, behind, after) != 0)
            result = -1;
    }
    return result;
}

// Frees the chain's first count clusters (every cluster for 0), first to last; a link behind them
// is neither followed nor freed. 0, or -1 when the chain was damaged or a FAT sector could not be
// written (what could be freed is freed).
eint16 fat_unlinkClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 count)
{
    return fat_freeChain(fs, Cache, 0, count);
}

// Writes the end marker into the entry of the chain's keep-th cluster, leaving the cursor there.
// 0 done, with *tail the link the entry held (the end marker when nothing lay behind) and *sector
// the sector where the new end becomes whole on the card; -1 the chain is shorter than keep,
// damaged or unreadable, or the entry could not be written.
static esint8 fat_endAt(FileSystem* fs, ClusterChain* Cache, euint32 keep, euint32* tail, euint32* sector)
{
    if (!fs || !Cache || keep == 0 || fat_LogicToDiscCluster(fs, Cache, keep - 1) != 0)
        return -1;
    const euint32 last = Cache->DiscCluster;
    if (fat_readEntry(fs, last, tail) != 0)
        return -1;
    Cache->LastCluster = last;
    Cache->ClusterCount = keep;
    // A run measured earlier may reach into the part cut off.
    Cache->Linear = 0;
    FatEntry e;
    *sector = fat_locate(fs, &e, last); // a straddling entry gains the marker there last
    e.onChain = true;
    if (fat_isEocMarker(fs, *tail))
        return 0; // nothing behind it
    return fat_writeAt(fs, &e, fat_giveEocMarker(fs));
}

// Keeps the first keep clusters of a chain and frees the rest, leaving the cursor on the new
// last cluster. 0 done (also when nothing lies behind), -1 the chain is shorter than keep, damaged
// or unreadable. The rest is freed after the new end marker, whatever sends either to the card.
eint16 fat_cutClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 keep)
{
    euint32 next, sector;
    if (fat_endAt(fs, Cache, keep, &next, &sector) != 0)
        return -1;
    if (fat_isEocMarker(fs, next))
        return 0;
    // Freeing refuses a tail that starts outside the volume (a damaged link).
    ClusterChain tail;
    fs_initClusterChain(fs, &tail, fat_linkOf(fs, next));
    return fat_freeChain(fs, &tail, sector);
}

// Ends the chain after its first keep clusters and leaves whatever lay behind alone (it may be
// another file's). 0 done (also when nothing lay behind), -1 as fat_cutClusterChain.
eint16 fat_endClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 keep)
{
    euint32 next, sector;
    return fat_endAt(fs, Cache, keep, &next, &sector) != 0 ? -1 : 0;
}

// Counts the free clusters in the order the allocation looks at them behind cluster `after` (up
// to the last cluster, then from cluster 2 up to `after`), stopping once `limit` are found: how a
// write learns in advance whether its clusters can be had. It only reads, one borrow per FAT
// sector, and its borrows count no reference, so the cache's choice of what to keep stays as it
// was. A sector that cannot be read ends the count.
euint32 fat_countFreeClusters(FileSystem* fs, euint32 after, euint32 limit)
{
    if (!fs)
        return 0;
    // A volume without clusters ends the search at its first candidate, before any borrow.
    const euint32 max = fat_maxCluster(fs);
    if (after < 2 || after > max)
        after = 1; // no chain end to start behind: the whole volume, from cluster 2
    const euint8 mode = IOMAN_MODE_READ | IOMAN_MODE_NOREF;
    euint32 found = 0;
    euint32 heldSector = 0;
    euint8* buf = nullptr;
    euint32 c = after;
    bool wrapped = false;
    while (found < limit) {
        if (!fat_nextCandidate(max, after, &c, &wrapped))
            break;
        FatEntry e;
        const euint32 sector = fat_locate(fs, &e, c);
        if (sector != heldSector) {
            if (buf)
                part_relSect(fs->part, buf);
            buf = part_getSect(fs->part, sector, mode);
            heldSector = sector;
            if (!buf)
                break;
        }
        if (fat_readIn(fs, &e, buf, mode) != 0)
            break;
        if (fat_linkOf(fs, e.value) == 0)
            found++;
    }
    if (buf)
        part_relSect(fs->part, buf);
    return found;
}

// First free cluster at or after startingcluster that the first FAT describes; 0 when there is
// none or the FAT cannot be read. Each entry is a borrow of its sector and its return; after the
// first of a sector, the others are read through that slot with the marks a borrow and its return
// leave (ioman_touchSector), which spares a cache search per entry: the cache and the card see
// what an entry-by-entry search shows them.
euint32 fs_getNextFreeCluster(FileSystem* fs, euint32 startingcluster)
{
    if (!fs)
        return 0;
    IOManager* const ioman =
        fs->part != nullptr && fs->part->disc != nullptr ? fs->part->disc->ioman : nullptr;
    euint32 max = fat_maxCluster(fs);
    euint32 heldSector = 0;
    euint32 slot = IOMAN_NUMBUFFER;
    uint64_t generation = 0;
    for (euint32 r = startingcluster < 2 ? 2 : startingcluster; r <= max && r >= 2; r++) {
        FatEntry e;
        const euint32 sector = fat_locate(fs, &e, r);
        if (sector == 0)
            return 0;
        euint8* buf = nullptr;
        if (sector == heldSector && !fat_straddles(e.offset))
            buf = ioman_touchSector(ioman, slot, generation, IOMAN_MODE_READ);
        if (buf != nullptr) {
            fat_readIn(fs, &e, buf);
        } else if (fat_straddles(e.offset)) {
            heldSector = 0;
            if (fat_readEntry(fs, r, &e.value) != 0)
                return 0;
        } else {
            buf = part_getSect(fs->part, sector, IOMAN_MODE_READ);
            if (!buf)
                return 0;
            fat_readIn(fs, &e, buf);
            heldSector = sector;
            slot = static_cast<euint32>(ioman_slotAt(ioman, buf));
            generation = ioman->generation;
            part_relSect(fs->part, buf);
        }
        if (fat_linkOf(fs, e.value) == 0)
            return r;
    }
    return 0;
}

// Where a free-cluster search starts: the low end of the volume.
euint32 fs_giveFreeClusterHint(FileSystem* fs)
{
    (void)fs;
    return 2;
}

// Fills every sector of a data cluster with zeros through the cache. 0, or -1 when the cluster
// lies outside the data area or a sector could not be had.
esint8 fs_clearCluster(FileSystem* fs, euint32 cluster)
{
    if (!fs || cluster < 2 || cluster - 2 >= fs->DataClusterCount)
        return -1;
    euint32 first = fs_clusterToSector(fs, cluster);
    for (euint32 i = 0; i < fs->volumeId.SectorsPerCluster; i++) {
        euint8* buf = part_getSect(fs->part, first + i, IOMAN_MODE_WRITE);
        if (!buf)
            return -1;
        memClr(buf, 512);
        part_relSect(fs->part, buf);
    }
    return 0;
}
