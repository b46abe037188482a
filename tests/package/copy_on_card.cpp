// Copies a file on a FAT card image with the tovi library on the host file block device.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "interfaces/file_if.h"
#include "tovi.h"

static ToviFileSystem tovi; // one mounted card; stays at this address while mounted
static File src;
static File dst;
static euint8 chunk[512];

static int usage(FILE* to, int status)
{
    fprintf(to, "usage: copy_on_card IMAGE FROM TO\n"
                "Copies the file FROM to TO (created or overwritten) on the FAT volume in IMAGE.\n");
    return status;
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        return usage(stdout, 0);
    // A leading dash marks an unknown option, so an image whose name starts with one must be given
    // with a path, as in ./-card.img. Wrong usage returns 2, while a failed copy returns 1.
    if (argc != 4 || argv[1][0] == '-')
        return usage(stderr, 2);

    if (if_fileOpen(argv[1], 0, 0, 1) != 0) {
        fprintf(stderr, "copy_on_card: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (tovi_init(&tovi, nullptr) != 0) {
        fprintf(stderr, "copy_on_card: %s: no FAT volume\n", argv[1]);
        return 1;
    }
    if (file_fopen(&src, &tovi.myFs, argv[2], MODE_READ) != 0) {
        fprintf(stderr, "copy_on_card: %s: no such file on the card\n", argv[2]);
        return 1;
    }
    if (file_fopen(&dst, &tovi.myFs, argv[3], MODE_WRITE) != 0) {
        fprintf(stderr, "copy_on_card: %s: cannot create\n", argv[3]);
        return 1;
    }
    bool ok = true;
    euint32 n;
    // Only the n bytes just read are written, so a file of 1100 bytes passes as 512, 512 and 76. A
    // short write clears ok, which is tested first and stops the loop before another read.
    while (ok && (n = file_read(&src, sizeof chunk, chunk)) > 0)
        ok = file_write(&dst, n, chunk) == n;
    file_fclose(&src);
    // The call stands left of && so that it runs even after ok has turned false. With the operands
    // swapped, a failed write would skip the unmount and the closing of the image.
    ok = file_fclose(&dst) == 0 && ok;
    ok = fs_umount(&tovi.myFs) == 0 && ok;
    ok = if_fileClose() == 0 && ok;
    if (!ok) {
        fprintf(stderr, "copy_on_card: %s: the copy did not reach the card\n", argv[3]);
        return 1;
    }
    return 0;
}
