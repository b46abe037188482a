// FAT entries, cluster chains and allocation.
#pragma once

#include "fs.h"
#include "types.h"

// FAT entries, in the FAT copy that is read ("the first FAT" below: the first copy, or a FAT32
// volume's active one); the cache writes every changed FAT sector to the other copies too.
//
// An entry whose sector cannot be read reads as the bad-cluster value (0xFF7, 0xFFF7,
// 0x0FFFFFF7), never as free nor as a link; the plain reader gives 0 for an entry outside the
// first FAT, and a FAT12 entry whose second byte would lie past the FAT counts as outside it.
// On FAT32 the reserved top four bits are kept by the readers and ignored when a link is
// followed or a cluster is tested for free.
// Partition sector of the first FAT holding a cluster's entry; 0 beyond the FAT.
euint32 fat_getSectorAddressFatEntry(FileSystem* fs, euint32 cluster_addr);
// Value of a cluster's entry (see above for unreadable and outside entries); linear not used.
euint32 fat_getNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint16* linear);
// Stores a value in a cluster's entry; an entry beyond the FAT is reported and left alone.
void fat_setNextClusterAddress(FileSystem* fs, euint32 cluster_addr, euint32 next_cluster_addr);
// 1 when an entry value ends a chain, else 0; the end marker this library writes.
eint16 fat_isEocMarker(FileSystem* fs, euint32 fat_entry);
euint32 fat_giveEocMarker(FileSystem* fs);
// Value of a cluster's entry read from the caller's borrowed FAT sector buf.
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
// Sets a cursor up at the start of the chain that begins at cluster_addr.
void fs_initClusterChain(FileSystem* fs, ClusterChain* cache, euint32 cluster_addr);
// Moves the cursor one cluster on. Result: 0 moved, -1 at the end (or damage, see above).
esint16 fat_getNextClusterChain(FileSystem* fs, ClusterChain* Cache);
// Puts the cursor on the chain's logiccluster-th cluster (from 0). Result: 0, or -1 when the
// chain is shorter or damaged.
esint16 fat_LogicToDiscCluster(FileSystem* fs, ClusterChain* Cache, euint32 logiccluster);
// Last cluster of the chain; 0 for no chain or a damaged one.
euint32 fs_getLastCluster(FileSystem* fs, ClusterChain* Cache);
// Number of clusters in the chain from firstcluster.
euint32 fat_countClustersInChain(FileSystem* fs, euint32 firstcluster);
// Appends num_clusters free clusters behind the chain's end (first fit, one wrap-around).
// Result: 0 all appended, else the number not appended (the volume is full, or a write failed).
eint16 fat_allocClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 num_clusters);
// Frees every cluster of the chain, or its first count clusters: what lies behind them is left
// alone (past a file's size a link may lead into another file). Result: 0, or -1 for a damaged
// chain or a failed write.
eint16 fat_unlinkClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 count = 0);
// Keeps the first keep clusters and frees the rest, so that the card never shows a link into a
// freed cluster. Result: 0, or -1 when the chain is shorter than keep, damaged or unreadable.
eint16 fat_cutClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 keep);
// Keeps the first keep clusters and leaves what lay behind alone, neither freed nor followed (a
// link found past a file's size may lead into another file). Result: 0, or -1 as above.
eint16 fat_endClusterChain(FileSystem* fs, ClusterChain* Cache, euint32 keep);
// First free cluster at or after startingcluster; 0 when none or the FAT cannot be read. Where
// a search starts.
euint32 fs_getNextFreeCluster(FileSystem* fs, euint32 startingcluster);
// Free clusters behind `after` in allocation order (wrapping to cluster 2), counted up to `limit`;
// reads only.
euint32 fat_countFreeClusters(FileSystem* fs, euint32 after, euint32 limit);
euint32 fs_giveFreeClusterHint(FileSystem* fs);
// Fills a data cluster with zeros. Result: 0, or -1 outside the data area or a sector not had.
esint8 fs_clearCluster(FileSystem* fs, euint32 cluster);
