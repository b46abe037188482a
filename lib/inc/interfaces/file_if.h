// Block device on a file of the host: a card image or a block device such as /dev/sdb, seen as
// the one card of the library. It provides if_initInterface, if_readBuf and if_writeBuf in place
// of the SD card stack (link tovi::file instead of tovi::tovi and a chip port).
//
// Use: if_fileOpen(path, 0, 0, 1), then tovi_init, the file operations and fs_umount as on the
// board, then if_fileClose. One image is open at a time.
#pragma once

#include <stdint.h>

#include "types.h"

// if_fileOpen  Opens an image or block device as the card
//   path      file to open
//   offset    byte of the file that becomes the card's first byte (a partition's start, or 0)
//   size      bytes of the card from there on; 0 for everything up to the end of the file.
//             Only whole sectors count: a partial one at the end is left out.
//   writable  1 opens for reading and writing, 0 for reading only (sector writes then fail)
// Result:  0  open; if_initInterface will report the card's size
//         -1  the file could not be opened or its size not learnt (errno says why)
//         -2  offset or offset + size lies past the end of the file (errno EINVAL)
//         -3  more sectors than the card handle counts (2^32 - 1) (errno EFBIG)
// An image that is open already is closed first (as if_fileClose does).
esint8 if_fileOpen(const char* path, uint64_t offset, uint64_t size, euint8 writable);

// if_fileClose  Closes the image; what was written reaches the file first (fsync)
// Result:  0  closed, or nothing was open
//         -1  flushing or closing failed (errno says why): written sectors may be lost
esint8 if_fileClose(void);
