// Block device on a file of the host (a card image or a block device): the worked example of a
// port that provides the block device itself rather than the SPI byte exchange under the card
// protocol. Sector n of the card is the 512 bytes at offset + n * 512 of the file.
#include "interfaces/file_if.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "interfaces/arm_spi.h"

namespace
{
const euint32 kSectorSize = 512;

// The one open image: its descriptor (-1 for none), where the card starts and how many sectors
// it has, and whether it may be written.
struct FileCard {
    int fd = -1;
    uint64_t offset = 0;
    euint32 sectors = 0;
    bool writable = false;
};
FileCard card;

// Byte position of a sector in the file.
off_t sectorPosition(euint32 address)
{
    return static_cast<off_t>(card.offset + static_cast<uint64_t>(address) * kSectorSize);
}
} // namespace

esint8 if_fileOpen(const char* path, uint64_t offset, uint64_t size, euint8 writable)
{
    if_fileClose();

    int fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // A directory opens for reading, and its end says nothing of a card.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    // The end, not the status, gives the size: a block device's status says 0 bytes.
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    uint64_t fileSize = static_cast<uint64_t>(end);
    if (offset > fileSize || (size != 0 && size > fileSize - offset)) {
        close(fd);
        errno = EINVAL;
        return -2;
    }
    uint64_t sectors = (size != 0 ? size : fileSize - offset) / kSectorSize;
    if (sectors > 0xFFFFFFFF) {
        close(fd);
        errno = EFBIG;
        return -3;
    }

    card.fd = fd;
    card.offset = offset;
    card.sectors = static_cast<euint32>(sectors);
    card.writable = writable != 0;
    return 0;
}

esint8 if_fileClose(void)
{
    if (card.fd < 0)
        return 0;
    bool failed = card.writable && fsync(card.fd) != 0;
    int err = errno;
    if (close(card.fd) != 0) {
        failed = true;
        err = errno;
    }
    card = FileCard{};
    errno = err;
    return failed ? -1 : 0;
}

// Block device

// The card is ready whenever an image is open; its size is the image's whole sectors.
esint8 if_initInterface(hwInterface* file, eint8* opts)
{
    (void)opts;
    if (card.fd < 0)
        return -1;
    file->sectorCount = card.sectors;
    return 0;
}

// Reads one whole sector into buf[0..511]; 0 done, -1 outside the image or the read failed
// (buf is then left as it was).
esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    if (card.fd < 0 || address >= card.sectors)
        return -1;
    euint8 sector[kSectorSize];
    size_t done = 0;
    while (done < kSectorSize) {
        ssize_t n = pread(card.fd, sector + done, kSectorSize - done, sectorPosition(address) + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) // an error, or the file ended early: it was cut short while open
            return -1;
        done += static_cast<size_t>(n);
    }
    memcpy(buf, sector, kSectorSize);
    return 0;
}

// Writes buf[0..511] to one sector; 0 done, -1 outside the image, image opened for reading
// only, or the write failed.
esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    if (card.fd < 0 || address >= card.sectors)
        return -1;
    if (!card.writable) {
        errno = EROFS;
        return -1;
    }
    size_t done = 0;
    while (done < kSectorSize) {
        ssize_t n = pwrite(card.fd, buf + done, kSectorSize - done, sectorPosition(address) + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}
