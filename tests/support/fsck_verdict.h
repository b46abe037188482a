// The verdict on what fsck.fat -n says of a volume: clean, but for the findings a caller allows
// because the library leaves them on purpose.
#pragma once

#include <string>

#include "images.h"

namespace ts
{

// Deliberate findings a caller accepts; everything else fsck.fat reports is a fault.
struct FsckAllowed {
    bool staleSecondFat = false; // "FATs differ but appear to be intact." / "  Using first FAT."
    // A file whose chain is longer than its size needs ("  Truncating file to ..."). fsck.fat does
    // not say by how much: a caller allowing it bounds the spare clusters on the FAT itself.
    bool spareCluster = false;
    bool staleFreeCount = false; // the FAT32 FSInfo free count: "Free cluster summary wrong (...)"
    // Not the library's: a FAT32 volume that mkfs.fat -F 32 made on a small card, with fewer
    // clusters than FAT32 usually has ("Warning: Filesystem is FAT32 according to ...").
    bool fewFat32Clusters = false;
};

// The findings in fsck.fat's exit status and output beyond the allowed ones and its own banner,
// closing and summary lines, followed by the full output; empty when there are none.
std::string fsckVerdict(int status, const std::string& output, const FsckAllowed& allowed);

// Runs fsck.fat -n on the volume and gives the verdict on what it says.
std::string fsckFindings(const Volume& vol, const FsckAllowed& allowed);

} // namespace ts
