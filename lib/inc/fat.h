// FAT entries, cluster chains and allocation.
#pragma once

#include "fs.h"
#include "types.h"

// FAT entries (first FAT copy only)
euint32 fat_getSectorAddressFatEntry(FileSystem* fs, euint32 cluster_addr);
euint32 fat_getNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint16* linear);
void fat_setNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint32 next_cluster_addr);
eint16 fat_isEocMarker(FileSystem* fs, euint32 fat_entry);
euint32 fat_giveEocMarker(FileSystem* fs);
euint32 fat_getNextClusterAddressWBuf(FileSystem* fs, euint32 cluster_addr, euint8* buf);
void fat_setNextClusterAddressWBuf(FileSystem* fs, euint32 cluster_addr, euint32 next_cluster_addr,
                                   euint8* buf);

// Cluster chains
void fs_initClusterChain(FileSystem* fs, ClusterChain* cache, euint32 cluster_addr);
esint16 fat_getNextClusterChain(FileSystem* fs, ClusterChain* Cache);
esint16 fat_LogicToDiscCluster(FileSystem* fs, ClusterChain* Cache, euint32 logiccluster);
euint32 fs_getLastCluster(FileSystem* fs, ClusterChain* Cache);
euint32 fat_countClustersInChain(FileSystem* fs, euint32 firstcluster);
eint16 fat_allocClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 num_clusters);
eint16 fat_unlinkClusterChain(FileSystem* fs, ClusterChain* Cache);
euint32 fs_getNextFreeCluster(FileSystem* fs, euint32 startingcluster);
euint32 fs_giveFreeClusterHint(FileSystem* fs);
esint8 fs_clearCluster(FileSystem* fs, euint32 cluster);
