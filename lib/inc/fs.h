// One mounted FAT12/16/32 volume: boot-sector fields, geometry and the cluster-chain cursor.
#pragma once

#include "partition.h"
#include "types.h"

struct VolumeId {
    euint16 BytesPerSector;
    euint8 SectorsPerCluster;
    euint16 ReservedSectorCount;
    euint8 NumberOfFats;
    euint16 RootEntryCount;
    euint16 SectorCount16;
    euint16 FatSectorCount16;
    euint32 SectorCount32;
    euint32 FatSectorCount32;
    euint16 ExtFlags; // FAT32: bit 7 set, only FAT number (bits 0-3) is used; else the FATs mirror
    euint32 RootCluster;
    euint16 FsInfoSector; // FAT32: reserved sector of the FSInfo record (0 or 0xFFFF: none)
};

struct FileSystem {
    Partition* part;
    VolumeId volumeId;
    euint32 DataClusterCount;
    euint32 FatSectorCount;
    euint32 SectorCount;
    euint32 FirstSectorRootDir;
    euint32 FirstClusterCurrentDir;
    euint32 FreeClusterCount; // as the FSInfo sector keeps it; 0xFFFFFFFF unknown
    euint32 NextFreeCluster;  // the FSInfo hint: free clusters are looked for behind it; 0xFFFFFFFF none
    euint8 type;              // 1 = FAT12, 2 = FAT16, 3 = FAT32
    euint8 FsInfoChanged;     // the two fields above differ from the card's FSInfo sector
    euint16 FsInfoSector;     // the FSInfo sector whose fields are kept; 0 when there is none
    // Sectors from the first FAT copy to the one read and written: 0, unless a FAT32 volume says
    // that it does not mirror its FATs and names another. The others are written as mirrors.
    euint32 ActiveFatOffset;
};

// Cursor over one cluster chain.
struct ClusterChain {
    euint8 Linear;        // clusters after DiscCluster known to follow consecutively
    esint32 LogicCluster; // position of DiscCluster in the chain
    euint32 DiscCluster;  // 0 = not positioned
    euint32 FirstCluster; // below 2: no chain
    euint32 LastCluster;  // 0 = not known yet
    euint32 ClusterCount; // 0 = not counted yet
};

#define FAT12 1
#define FAT16 2
#define FAT32 3

// ---------------------------------------------------------------------------------------------
// Mount and unmount (tovi_init calls fs_initFs; applications end with fs_umount)

// fs_initFs  Mounts the FAT volume of a partition
//   fs    volume record to fill
//   part  the chosen partition (its numSectors bounds the volume)
// The FAT width comes from the number of data clusters (FAT12 < 4085 <= FAT16 < 65525 <=
// FAT32), but for a boot sector with no 16-bit FAT size, no fixed root area and a root cluster
// inside the volume, which is FAT32 whatever its cluster count (mkfs.fat -F 32 on a small card).
// A partition or volume that ends past the card's last sector is refused with a message naming
// both sizes.
// Every FAT sector the library writes goes to each FAT copy, the one it reads first; a FAT32
// volume whose ExtFlags turn mirroring off has only its active FAT read and written.
// Result:  0  mounted
//         -1  partition sector 0 lacks the boot signature 0x55 0xAA (fs untouched)
//         -2  the boot sector is unreadable or its geometry unusable, or it names an active FAT
//             that does not exist, or the partition or volume ends past the card (fs partly set)
eint16 fs_initFs(FileSystem* fs, Partition* part);

// fs_flushFs  Writes every dirty cached sector of the volume back to the card: the FAT first (a
// link after the end marker it links to), then file data, then the sectors of changed directory
// entries, in every directory, so that a power cut in between never leaves an entry naming a
// cluster the card's FAT calls free, nor a size counting bytes the card lacks.
// On FAT32 with a valid FSInfo sector, its free count and next-free hint follow the FAT: the
// sector is written right after the FAT when they changed.
// Result:  0  the card has everything written so far
//         -1  a sector could not be written (it stays dirty in the cache; try again or report)
esint8 fs_flushFs(FileSystem* fs);

// fs_umount  Ends the work on a volume: fs_flushFs. The record stays as it is; mount again with
// tovi_init. Close writing files first (file_fclose writes their sizes).
// Result:  0  everything reached the card;  -1  a sector did not (as fs_flushFs)
esint8 fs_umount(FileSystem* fs);

// ---------------------------------------------------------------------------------------------
// Boot sector and geometry (steps of fs_initFs)

// 1 when partition sector 0 carries the boot signature, else 0 (also when unreadable).
eint16 fs_isValidFat(Partition* part);
// Copies the boot-sector fields the library uses into fs->volumeId.
void fs_loadVolumeId(FileSystem* fs, Partition* part);
// 1 when the boot-sector geometry is usable, 0 when not.
esint16 fs_verifySanity(FileSystem* fs);
// Works out FatSectorCount, SectorCount and DataClusterCount.
void fs_countDataSectors(FileSystem* fs);
// Sets type (FAT12, FAT16, FAT32) from the FAT32 fields or DataClusterCount (see fs_initFs).
void fs_determineFatType(FileSystem* fs);
// Sets FirstSectorRootDir.
void fs_findFirstSectorRootDir(FileSystem* fs);
// Makes the root the directory relative paths start from.
void fs_initCurrentDir(FileSystem* fs);
// Partition sector of the first sector of data cluster `cluster` (2 and above).
euint32 fs_clusterToSector(FileSystem* fs, euint32 cluster);
// Clusters that hold `bytes` bytes of a file (0 for none).
inline euint32 fs_clustersFor(const FileSystem* fs, euint32 bytes)
{
    const euint32 cs = 512u * fs->volumeId.SectorsPerCluster;
    return bytes / cs + (bytes % cs != 0 ? 1 : 0);
}
// First cluster of the root: RootCluster on FAT32, 1 (the fixed root area) on FAT12/16.
euint32 fs_getFirstClusterRootDir(FileSystem* fs);
// 0: the library keeps no time stamps (the board has no clock).
euint8 fs_hasTimeSupport();
// Date and time of new entries in FAT's packing: 1980-01-01 00:00 until a clock exists.
euint16 fs_entryDate();
euint16 fs_entryTime();
