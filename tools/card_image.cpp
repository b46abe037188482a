// Opening and mounting a card image for the card tool.
#include "card_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interfaces/file_if.h"
#include "interfaces/tovi_dbg_printf_arm.h"

namespace cardtool
{
namespace
{

// The library's diagnostics go to standard error, with plain line ends.
int diagnostic(int c)
{
    // Only the carriage return is dropped, so "\r\n" arrives as "\n". The character is handed back
    // either way, as putchar does.
    if (c != '\r')
        std::fputc(c, stderr);
    return c;
}

// Refuses what cannot be a card with what it is: a directory, a device that is no disk, an empty
// file or one smaller than a sector, one whose first sector cannot be read.
void checkImage(const Where& where)
{
    const std::string& image = where.image;
    struct stat st;
    if (stat(image.c_str(), &st) != 0)
        return; // the open says why
    if (S_ISDIR(st.st_mode))
        throw Failure(kImage, image + ": is a directory");
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        throw Failure(kImage, image + ": is neither a file nor a block device");
    if (S_ISREG(st.st_mode) && st.st_size == 0)
        throw Failure(kImage, image + ": is empty");
    // The first comparison keeps the unsigned subtraction from wrapping. In a 1300-byte file an
    // offset of 1024 leaves 276 bytes and is refused here; an offset of 2000 passes on to the
    // open, whose -2 gives the message about the offset.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= where.offset &&
        static_cast<std::uint64_t>(st.st_size) - where.offset < 512)
        throw Failure(kImage, image + ": holds no whole 512-byte sector" +
                                  (where.offset ? " after the offset" : std::string()));
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char sector[512];
    const ssize_t n = pread(fd, sector, sizeof sector, static_cast<off_t>(where.offset));
    // Saved before close(), which may overwrite errno.
    const int err = errno;
    close(fd);
    if (n < 0)
        throw Failure(kImage, image + ": cannot be read: " + std::strerror(err));
    if (n == 0 && S_ISBLK(st.st_mode))
        throw Failure(kImage, image + ": the device holds no sector (no medium?)");
}

} // namespace

CardImage::CardImage(const Where& where, bool writable)
    : where_(where), tovi_(std::make_unique<ToviFileSystem>())
{
    tovi_debug_devopen_arm(diagnostic);
    checkImage(where);
    const esint8 opened = if_fileOpen(where.image.c_str(), where.offset, 0, writable ? 1 : 0);
    if (opened == -2)
        throw Failure(kImage, where.image + ": the offset " + std::to_string(where.offset) +
                                  " lies past the end of the image");
    if (opened != 0)
        throw Failure(kImage, where.image + ": " + std::strerror(errno));
    open_ = true;
    // A constructor that throws gets no destructor call, so a failed mount has to close the image
    // here.
    try {
        mount();
    } catch (...) {
        if_fileClose();
        open_ = false;
        throw;
    }
}

CardImage::~CardImage()
{
    // Unmounting comes first because it writes through the still open image. Results are dropped,
    // since a destructor has nobody to tell; after finish() both flags are false and nothing is
    // done twice.
    if (mounted_)
        fs_umount(&tovi_->myFs);
    if (open_)
        if_fileClose();
}

// As tovi_init mounts a card, but with the partition the user named when there is one.
void CardImage::mount()
{
    ToviFileSystem& t = *tovi_;
    if (where_.partition == 0) {
        const esint8 res = tovi_init(&t, nullptr);
        if (res == -1)
            throw Failure(kImage, where_.image + ": the block device did not come up");
        if (res != 0)
            throw Failure(kImage, where_.image + ": no FAT volume (neither a FAT partition nor a FAT "
                                                 "boot sector at the start; --partition or --offset?)");
        mounted_ = true;
        return;
    }
    // The layers are built from the bottom up, each on a pointer to the one below it. The
    // partition table can be looked at only once disc_initDisc has run.
    if (if_initInterface(&t.myCard, nullptr) != 0)
        throw Failure(kImage, where_.image + ": the block device did not come up");
    ioman_init(&t.myIOman, &t.myCard, nullptr);
    disc_initDisc(&t.myDisc, &t.myIOman);
    part_initPartition(&t.myPart, &t.myDisc);
    const PartitionField& entry = t.myDisc.partitions[where_.partition - 1];
    const std::string which = where_.image + ": partition " + std::to_string(where_.partition);
    if (entry.type == 0 || entry.numSectors == 0)
        throw Failure(kImage, which + " is empty");
    // Set after part_initPartition, so that the user's choice is the one that stands, and before
    // fs_initFs, which mounts through myPart. Partition 3 is index 2.
    t.myPart.activePartition = static_cast<esint8>(where_.partition - 1);
    if (fs_initFs(&t.myFs, &t.myPart) != 0)
        throw Failure(kImage, which + " holds no FAT volume");
    mounted_ = true;
}

void CardImage::finish()
{
    // Both steps are tried before either failure is thrown, so a failed unmount still closes the
    // image. The flags are cleared whatever the outcome, which keeps the destructor from trying
    // again, and a step that has nothing to do counts as done.
    const bool flushed = !mounted_ || fs_umount(&tovi_->myFs) == 0;
    mounted_ = false;
    const bool closed = !open_ || if_fileClose() == 0;
    // Kept for the message below, before building strings can change it.
    const int err = errno;
    open_ = false;
    if (!flushed)
        throw Failure(kFailed, where_.image + ": writing the changes back failed; the volume may be "
                                              "inconsistent (fsck.fat can tell)");
    if (!closed)
        throw Failure(kFailed, where_.image + ": " + std::strerror(err) + " while closing");
}

} // namespace cardtool
