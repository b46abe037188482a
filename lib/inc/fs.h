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
    euint32 RootCluster;
};

struct FileSystem {
    Partition* part;
    VolumeId volumeId;
    euint32 DataClusterCount;
    euint32 FatSectorCount;
    euint32 SectorCount;
    euint32 FirstSectorRootDir;
    euint32 FirstClusterCurrentDir;
    euint32 FreeClusterCount;
    euint32 NextFreeCluster;
    euint8 type; // 1 = FAT12, 2 = FAT16, 3 = FAT32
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

eint16 fs_initFs(FileSystem* fs, Partition* part);
eint16 fs_isValidFat(Partition* part);
void fs_loadVolumeId(FileSystem* fs, Partition* part);
esint16 fs_verifySanity(FileSystem* fs);
void fs_countDataSectors(FileSystem* fs);
void fs_determineFatType(FileSystem* fs);
void fs_findFirstSectorRootDir(FileSystem* fs);
void fs_initCurrentDir(FileSystem* fs);
euint32 fs_clusterToSector(FileSystem* fs, euint32 cluster);
euint32 fs_getFirstClusterRootDir(FileSystem* fs);
esint8 fs_flushFs(FileSystem* fs);
esint8 fs_umount(FileSystem* fs);
euint8 fs_hasTimeSupport();
