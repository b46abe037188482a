// File removal: the entry is marked deleted, then the file's clusters return to the free pool.
#include "ui.h"

#include "dir.h"
#include "extract.h"
#include "fat.h"
#include "fs.h"
#include "ioman.h"
#include "partition.h"

namespace
{

const euint8 kDeletedMarker = 0xE5;

} // namespace

// Removes the file that the path names; -1 when it names no file or its entry cannot be read.
esint16 rmfile(FileSystem* fs, const eint8* filename)
{
    if (fs == nullptr || filename == nullptr)
        return -1;
    FileLocation loc;
    if (fs_findFile(fs, filename, &loc, nullptr) != 1)
        return -1;
    if (loc.Offset >= 16)
        return -1;

    euint8* buf = part_getSect(fs->part, loc.Sector, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
    if (buf == nullptr)
        return -1; // nothing was changed
    const euint32 e = 32u * loc.Offset;
    const euint32 first = static_cast<euint32>(ex_getb16(buf, e + 20)) * 65536u + ex_getb16(buf, e + 26);
    const euint8 nameByte = buf[e];
    buf[e] = kDeletedMarker;
    part_relSect(fs->part, buf);

    // The deleted entry reaches the card before the FAT frees the chain: a power cut between the
    // two then leaves clusters that nobody owns, never an entry on clusters the next file takes.
    if (part_flushPart(fs->part, loc.Sector, loc.Sector) != 0) {
        buf = part_getSect(fs->part, loc.Sector, IOMAN_MODE_WRITE | IOMAN_MODE_ENTRIES);
        if (buf != nullptr) {
            buf[e] = nameByte; // the file stays, whole
            part_relSect(fs->part, buf);
        }
        return -1;
    }

    // Freeing refuses a first cluster outside the volume (a damaged entry), so no FAT entry of a
    // cluster the file never owned is cleared; an empty file owns none.
    ClusterChain chain;
    fs_initClusterChain(fs, &chain, first);
    fat_unlinkClusterChain(fs, &chain);
    return 0;
}
