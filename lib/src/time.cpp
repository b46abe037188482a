// Time stamps: the board has no real-time clock.
#include "fs.h"

// Whether directory entries get dates and times: never, there is no clock.
euint8 fs_hasTimeSupport()
{
    return 0;
}
