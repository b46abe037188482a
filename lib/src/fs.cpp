// FAT volume recognition: boot-sector check, geometry, FAT width, root directory, cluster
// mapping, and write-back of the volume's dirty sectors.
#include "fs.h"

#include "extract.h"
#include "interfaces/tovi_dbg_printf_arm.h"

// Reads the boot signature of partition sector 0: 1 present, 0 absent, -1 sector unreadable.
static int fs_readSignature(Partition* part)
{
    euint8* buf = part_getSect(part, 0, IOMAN_MODE_READ | IOMAN_MODE_NOREF);
    if (buf == nullptr)
        return -1;
    const euint16 signature = ex_getb16(buf, 510);
    part_relSect(part, buf);
    return signature == 0xAA55 ? 1 : 0;
}

// First sector of the FAT copy this library reads (and writes first).
static euint32 fs_firstFatSector(const FileSystem* fs)
{
    return fs->volumeId.ReservedSectorCount + fs->ActiveFatOffset;
}

// Chooses the FAT copies: the first one read and every one written, unless a FAT32 volume's
// ExtFlags say that only its active FAT is in use (bit 7) and name it (bits 0-3). 0, or -1 for an
// active FAT the volume does not have.
static esint8 fs_chooseFats(FileSystem* fs)
{
    const VolumeId& v = fs->volumeId;
    fs->ActiveFatOffset = 0;
    if (fs->type != FAT32 || (v.ExtFlags & 0x80) == 0)
        return 0;
    const euint32 active = v.ExtFlags & 0x0F;
    if (active >= v.NumberOfFats)
        return -1;
    fs->ActiveFatOffset = active * fs->FatSectorCount;
    return 0;
}

// Names the FAT to the cache: written back before anything else and, when the volume mirrors its
// FATs, to each copy after the first.
static void fs_announceFat(FileSystem* fs)
{
    const euint32 first = fs_firstFatSector(fs);
    const euint32 last = first + fs->FatSectorCount - 1;
    part_setWriteFirst(fs->part, first, last);
    const bool mirrored = fs->type != FAT32 || (fs->volumeId.ExtFlags & 0x80) == 0;
    const euint8 copies = mirrored ? static_cast<euint8>(fs->volumeId.NumberOfFats - 1) : 0;
    part_setMirrors(fs->part, first, last, copies, fs->FatSectorCount);
}

// Gives the size of the fixed root area in sectors (0 when there is none, as on FAT32).
static euint32 fs_rootAreaSectors(const VolumeId& v)
{
    const euint32 bytes = static_cast<euint32>(v.RootEntryCount) * 32;
    // A mounted volume has 512-byte sectors: 16 entries a sector, and no division, which the
    // ARM7TDMI does in software, on every cluster mapped.
    if (v.BytesPerSector == 512)
        return (bytes + 511) >> 9;
    if (v.BytesPerSector == 0)
        return 0;
    return (bytes + v.BytesPerSector - 1) / v.BytesPerSector;
}

// First sector of the data area (cluster 2), behind the reserved sectors, the FAT copies and the
// root area. The data area follows the root area whatever the FAT width; on a FAT32 volume that
// area is empty, and counting it always keeps the mapping inside the clusters counted.
static euint32 fs_firstDataSector(const FileSystem* fs)
{
    const VolumeId& v = fs->volumeId;
    return v.ReservedSectorCount + v.NumberOfFats * fs->FatSectorCount + fs_rootAreaSectors(v);
}

// ---------------------------------------------------------------------------------------------
// FSInfo (FAT32): the free-cluster count and next-free hint that PCs show and start from
// ---------------------------------------------------------------------------------------------

static const euint32 kFsInfoUnknown = 0xFFFFFFFF; // count or hint not known
static const euint32 kFsInfoCountAt = 488;
static const euint32 kFsInfoHintAt = 492;

// Whether a sector carries the three signatures of an FSInfo record.
static bool fs_isFsInfo(euint8* buf)
{
    return ex_getb32(buf, 0) == 0x41615252 && ex_getb32(buf, 484) == 0x61417272 &&
           ex_getb32(buf, 508) == 0xAA550000;
}

// Reads the FSInfo sector of a FAT32 volume once: its count and hint are kept from then on. A
// volume without a valid one (no such sector, a wrong signature, a card read that fails) keeps
// none, and that sector is never written.
static void fs_loadFsInfo(FileSystem* fs)
{
    fs->FsInfoSector = 0;
    fs->FsInfoChanged = 0;
    fs->FreeClusterCount = kFsInfoUnknown;
    fs->NextFreeCluster = kFsInfoUnknown;
    const euint16 at = fs->volumeId.FsInfoSector;
    // It lies among the reserved sectors, behind the boot sector.
    if (fs->type != FAT32 || at == 0 || at >= fs->volumeId.ReservedSectorCount)
        return;
    euint8* buf = part_getSect(fs->part, at, IOMAN_MODE_READ | IOMAN_MODE_NOREF);
    if (buf == nullptr)
        return;
    if (fs_isFsInfo(buf)) {
        fs->FsInfoSector = at;
        fs->FreeClusterCount = ex_getb32(buf, kFsInfoCountAt);
        fs->NextFreeCluster = ex_getb32(buf, kFsInfoHintAt);
    }
    part_relSect(fs->part, buf);
    // A count the volume cannot have is no count: PCs count afresh for an unknown one.
    if (fs->FreeClusterCount > fs->DataClusterCount)
        fs->FreeClusterCount = kFsInfoUnknown;
}

// Writes the kept count and hint into the FSInfo sector, and that sector to the card, when they
// changed: 0, or -1 when the sector could not be had or written.
static esint8 fs_flushFsInfo(FileSystem* fs)
{
    if (fs->FsInfoSector == 0 || !fs->FsInfoChanged)
        return 0;
    euint8* buf = part_getSect(fs->part, fs->FsInfoSector, IOMAN_MODE_WRITE);
    if (buf == nullptr)
        return -1;
    ex_setb32(buf, kFsInfoCountAt, fs->FreeClusterCount);
    ex_setb32(buf, kFsInfoHintAt, fs->NextFreeCluster);
    part_relSect(fs->part, buf);
    if (part_flushPart(fs->part, fs->FsInfoSector, fs->FsInfoSector) != 0)
        return -1;
    fs->FsInfoChanged = 0;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Mount
// ---------------------------------------------------------------------------------------------

// The table entry of the chosen partition; null when none is chosen.
static const PartitionField* fs_chosenEntry(const Partition* part)
{
    if (part == nullptr || part->disc == nullptr || part->activePartition < 0 || part->activePartition > 3)
        return nullptr;
    return &part->disc->partitions[part->activePartition];
}

// Whether `sectors` sectors from the chosen partition's start end on the card; when not, says so
// with both sizes (what: the partition or the volume). A volume larger than its card would mount
// and fail only at its first write past the card's end.
static bool fs_endsOnCard(const Partition* part, euint32 sectors, const char* what)
{
    const PartitionField* entry = fs_chosenEntry(part);
    const IOManager* ioman = entry != nullptr ? part->disc->ioman : nullptr;
    if (ioman == nullptr || ioman->iface == nullptr)
        return true; // nothing to measure by; the borrows refuse such a partition
    const euint32 card = ioman->iface->sectorCount;
    if (sectors <= card && entry->LBA_begin <= card - sectors)
        return true;
    tovi_debug_printf_arm("%s of %lu sectors at sector %lu ends past the card's %lu sectors\n", what, sectors,
                          entry->LBA_begin, card);
    return false;
}

// Mounts the FAT volume of a partition: 0 mounted, -1 no boot signature, -2 unusable.
eint16 fs_initFs(FileSystem* fs, Partition* part)
{
    const PartitionField* entry = fs_chosenEntry(part);
    if (entry != nullptr && !fs_endsOnCard(part, entry->numSectors, "Partition"))
        return -2;
    const int signature = fs_readSignature(part);
    if (signature < 0)
        return -2; // unreadable boot sector: nothing is known about the volume
    if (signature == 0)
        return -1;
    fs->part = part;
    fs_loadVolumeId(fs, part);
    if (!fs_verifySanity(fs))
        return -2;
    fs_countDataSectors(fs);
    if (!fs_endsOnCard(part, fs->SectorCount, "FAT volume"))
        return -2;
    fs_determineFatType(fs);
    if (fs_chooseFats(fs) != 0)
        return -2;
    fs_findFirstSectorRootDir(fs);
    fs_initCurrentDir(fs);
    fs_loadFsInfo(fs);
    fs_announceFat(fs); // the sanity rules leave no FAT of 0 sectors
    return 0;
}

// Whether partition sector 0 carries the boot signature 0x55 0xAA.
eint16 fs_isValidFat(Partition* part)
{
    return fs_readSignature(part) == 1 ? 1 : 0;
}

// Copies the boot-sector fields this library uses into the volume record.
void fs_loadVolumeId(FileSystem* fs, Partition* part)
{
    VolumeId& v = fs->volumeId;
    euint8* buf = part_getSect(part, 0, IOMAN_MODE_READ | IOMAN_MODE_NOREF);
    if (buf == nullptr) {
        // All zero fails the sanity rules, so an unreadable sector never passes for a volume.
        v = VolumeId{};
        return;
    }
    v.BytesPerSector = ex_getb16(buf, 0x0B);
    v.SectorsPerCluster = buf[0x0D];
    v.ReservedSectorCount = ex_getb16(buf, 0x0E);
    v.NumberOfFats = buf[0x10];
    v.RootEntryCount = ex_getb16(buf, 0x11);
    v.SectorCount16 = ex_getb16(buf, 0x13);
    v.FatSectorCount16 = ex_getb16(buf, 0x16);
    v.SectorCount32 = ex_getb32(buf, 0x20);
    v.FatSectorCount32 = ex_getb32(buf, 0x24);
    v.ExtFlags = ex_getb16(buf, 0x28);
    v.RootCluster = ex_getb32(buf, 0x2C);
    v.FsInfoSector = ex_getb16(buf, 0x30);
    part_relSect(part, buf);
}

// Whether the boot-sector geometry is one this library can use (1) or not (0).
esint16 fs_verifySanity(FileSystem* fs)
{
    const VolumeId& v = fs->volumeId;
    const PartitionField* entry = fs_chosenEntry(fs->part);
    if (entry == nullptr)
        return 0;
    const euint32 partSectors = entry->numSectors;
    // Every rule refuses on its own, and nothing here has an effect, so the first one found
    // decides.
    const euint32 spc = v.SectorsPerCluster; // a power of two up to 64
    if (v.BytesPerSector != 512 || spc == 0 || spc > 64 || (spc & (spc - 1)) != 0 ||
        v.ReservedSectorCount == 0)
        return 0;
    // Without a FAT copy the FAT would be looked for where the root area or the data lie; a FAT
    // of no sectors describes no cluster, so no chain of the volume could be read.
    const euint32 fatSectors = v.FatSectorCount16 != 0 ? v.FatSectorCount16 : v.FatSectorCount32;
    if (fatSectors > partSectors || v.NumberOfFats == 0 || fatSectors == 0)
        return 0;

    // Reserved, FAT and root-area sectors beyond the volume leave no data area; counting
    // clusters would wrap. The FAT copies are measured against the room the rest leaves, as
    // their size may not fit 32 bits.
    const euint32 total = v.SectorCount16 != 0 ? v.SectorCount16 : v.SectorCount32;
    const euint32 rest = v.ReservedSectorCount + (static_cast<euint32>(v.RootEntryCount) * 32 + 511) / 512;
    if (rest > total || fatSectors > (total - rest) / v.NumberOfFats)
        return 0;

    // A FAT32 volume (so many clusters) has no fixed root area, and its root directory must be
    // one of its clusters.
    const euint32 clusters = (total - rest - v.NumberOfFats * fatSectors) / spc;
    if (clusters >= 65525 && (v.RootEntryCount != 0 || v.RootCluster < 2 || v.RootCluster > clusters + 1))
        return 0;
    return 1;
}

// Works out the FAT size, the volume size and the number of data clusters.
void fs_countDataSectors(FileSystem* fs)
{
    VolumeId& v = fs->volumeId;
    if (v.FatSectorCount16 != 0) {
        fs->FatSectorCount = v.FatSectorCount16;
        v.FatSectorCount32 = 0;
    } else {
        fs->FatSectorCount = v.FatSectorCount32;
    }
    if (v.SectorCount16 != 0) {
        fs->SectorCount = v.SectorCount16;
        v.SectorCount32 = 0;
    } else {
        fs->SectorCount = v.SectorCount32;
    }
    const euint32 dataSectors = fs->SectorCount - fs_firstDataSector(fs);
    fs->DataClusterCount = v.SectorsPerCluster != 0 ? dataSectors / v.SectorsPerCluster : 0;
}

// Whether the boot sector's own fields make a FAT32 volume: no 16-bit FAT size, no fixed root
// area, and a root directory that is one of the volume's clusters. mkfs.fat -F 32 on a card
// below about 32 MiB makes such a volume with fewer clusters than FAT32 usually has, and PCs
// read it as FAT32.
static bool fs_hasFat32Fields(const VolumeId& v, euint32 clusters)
{
    return v.FatSectorCount16 == 0 && v.RootEntryCount == 0 && v.RootCluster >= 2 &&
           v.RootCluster - 2 < clusters;
}

// Decides FAT12, FAT16 or FAT32: FAT32 by its fields whatever the cluster count, otherwise by
// the number of data clusters.
void fs_determineFatType(FileSystem* fs)
{
    if (fs_hasFat32Fields(fs->volumeId, fs->DataClusterCount)) {
        fs->type = FAT32;
    } else if (fs->DataClusterCount < 4085) {
        fs->type = FAT12;
        fs->volumeId.RootCluster = 0;
        fs->volumeId.ExtFlags = 0; // those bytes belong to other fields there
    } else if (fs->DataClusterCount < 65525) {
        fs->type = FAT16;
        fs->volumeId.RootCluster = 0;
        fs->volumeId.ExtFlags = 0;
    } else {
        fs->type = FAT32;
    }
}

// Finds the first sector of the root directory.
void fs_findFirstSectorRootDir(FileSystem* fs)
{
    const VolumeId& v = fs->volumeId;
    // The FAT size in use (16- or 32-bit field, whichever the boot sector filled) places the
    // root, as it places the data clusters; the two can then never disagree.
    if (fs->type == FAT32)
        fs->FirstSectorRootDir = fs_clusterToSector(fs, v.RootCluster);
    else
        fs->FirstSectorRootDir = v.ReservedSectorCount + v.NumberOfFats * fs->FatSectorCount;
}

// Makes the root the directory that relative paths start from.
void fs_initCurrentDir(FileSystem* fs)
{
    fs->FirstClusterCurrentDir = fs_getFirstClusterRootDir(fs);
}

// Gives the first sector of a data cluster (2 and above).
euint32 fs_clusterToSector(FileSystem* fs, euint32 cluster)
{
    return fs_firstDataSector(fs) + (cluster - 2) * fs->volumeId.SectorsPerCluster;
}

// Gives the first cluster of the root directory: its real cluster on FAT32, 1 for the fixed
// root area of FAT12/16.
euint32 fs_getFirstClusterRootDir(FileSystem* fs)
{
    return fs->type == FAT32 ? fs->volumeId.RootCluster : 1;
}

// Writes every dirty cached sector of the volume back to the card: 0, or -1 when a write fails.
// The FAT goes first, each sector after those it must follow (a link after the marker it links
// to), so that a power cut never leaves a directory entry on the card that names a cluster the
// card's FAT calls free, nor a chain that runs into one. Sectors of changed directory entries go
// last, in every directory: the cache writes every other dirty sector before one of them, so a
// cut never leaves a size on the card without the bytes it counts.
esint8 fs_flushFs(FileSystem* fs)
{
    if (part_flushWriteFirst(fs->part) != 0) // the FAT, named as such at mount
        return -1;
    // What PCs show as free follows the FAT on the card, never runs ahead of it.
    if (fs_flushFsInfo(fs) != 0)
        return -1;
    return part_flushPart(fs->part, 0, fs->SectorCount);
}

// Ends work on the volume: its dirty cached sectors go to the card; the record stays as it is.
esint8 fs_umount(FileSystem* fs)
{
    return fs_flushFs(fs);
}
