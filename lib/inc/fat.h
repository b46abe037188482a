// FAT entries, cluster chains and allocation.
#pragma once

#include "fs.h"
#include "types.h"

// FAT entries (first FAT copy only)
//
// An entry whose sector cannot be read reads as the bad-cluster value (0xFF7, 0xFFF7,
// 0x0FFFFFF7), never as free nor as a link; the plain reader gives 0 for an entry outside the
// first FAT, and a FAT12 entry whose second byte would lie past the FAT counts as outside it.
// On FAT32 the reserved top four bits are kept by the readers and ignored when a link is
// followed or a cluster is tested for free.
euint32 fat_getSectorAddressFatEntry(FileSystem* fs, euint32 cluster_addr);
euint32 fat_getNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint16* linear);
void fat_setNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint32 next_cluster_addr);
eint16 fat_isEocMarker(FileSystem* fs, euint32 fat_entry);
euint32 fat_giveEocMarker(FileSystem* fs);
euint32 fat_getNextClusterAddressWBuf(FileSystem* fs, euint32 cluster_addr, euint8* buf);
void fat_setNextClusterAddressWBuf(FileSystem* fs, euint32 cluster_addr, euint32 next_cluster_addr,
                                   euint8* buf);

// Cluster chains
//
// A damaged chain, or one whose FAT sector cannot be read, shows as the end of the chain with
// LastCluster left at 0: fat_getNextClusterChain and fat_LogicToDiscCluster return -1 (a real
// end sets LastCluster to the chain's last cluster), fs_getLastCluster returns 0,
// fat_countClustersInChain counts the positions reached (for a cycle, as many as the volume has
// clusters), fat_allocClusterChain appends nothing (non-zero result) and fat_unlinkClusterChain
// frees what it reached (a cluster marked bad stays marked) and returns -1.
// Damage is a link to 0, 1, the bad-cluster value or a cluster beyond DataClusterCount + 1 (or
// beyond what the first FAT describes), or a chain longer than the volume has clusters (a cycle).
// A cursor whose FirstCluster is below 2 has no chain: no position maps. Entries the first FAT
// cannot hold are never read or written; such clusters are neither free nor allocatable.
void fs_initClusterChain(FileSystem* fs, ClusterChain* cache, euint32 cluster_addr);
esint16 fat_getNextClusterChain(FileSystem* fs, ClusterChain* Cache);
esint16 fat_LogicToDiscCluster(FileSystem* fs, ClusterChain* Cache, euint32 logiccluster);
euint32 fs_getLastCluster(FileSystem* fs, ClusterChain* Cache);
euint32 fat_countClustersInChain(FileSystem* fs, euint32 firstcluster);
eint16 fat_allocClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 num_clusters);
eint16 fat_unlinkClusterChain(FileSystem* fs, ClusterChain* Cache);
eint16 fat_cutClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 keep);
euint32 fs_getNextFreeCluster(FileSystem* fs, euint32 startingcluster);
euint32 fs_giveFreeClusterHint(FileSystem* fs);
esint8 fs_clearCluster(FileSystem* fs, euint32 cluster);
