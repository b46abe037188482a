// Time stamps: the board has no real-time clock, so new entries get one fixed, valid date.
#include "fs.h"

// Whether directory entries get dates and times: never, there is no clock.
euint8 fs_hasTimeSupport()
{
    return 0;
}

// Date written into new entries, in FAT's packing (years since 1980 << 9 | month << 5 | day):
// 1980-01-01, the first day FAT can store. A PC shows an all-zero date as 1980-00-00.
euint16 fs_entryDate()
{
    return (0 << 9) | (1 << 5) | 1;
}

// Time written into new entries (hours << 11 | minutes << 5 | seconds / 2): midnight.
euint16 fs_entryTime()
{
    return 0;
}
