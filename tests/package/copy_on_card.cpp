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

// Lists the root directory as "NAME EXT size", one entry a line. The path parameters take
// string literals as they are (the consumer builds with -Wwrite-strings -Werror).
static int list_root(const char* image)
{
    if (if_fileOpen(image, 0, 0, 0) != 0 || tovi_init(&tovi, nullptr) != 0)
        return 1;
    DirList dir;
    File probe;
    bool ok = ls_openDir(&dir, &tovi.myFs, "/") == 0;
    // Neither of these may find anything: no file has these names, "/" is no file.
    ok = ok && file_fopen(&probe, &tovi.myFs, "/NONE.TXT", MODE_READ) != 0;
    ok = ok && file_fopen(&probe, &tovi.myFs, "/", MODE_READ) != 0 && rmfile(&tovi.myFs, "/NONE.TXT") != 0;
    while (ok && ls_getNext(&dir) == 0)
        printf("%.8s %.3s %lu\n", reinterpret_cast<const char*>(dir.currentEntry.FileName),
               reinterpret_cast<const char*>(dir.currentEntry.FileName + 8),
               static_cast<unsigned long>(dir.currentEntry.FileSize));
    ok = fs_umount(&tovi.myFs) == 0 && ok;
    ok = if_fileClose() == 0 && ok;
    return ok ? 0 : 1;
}

static int usage(FILE* to, int status)
{
    fprintf(to, "usage: copy_on_card IMAGE FROM TO\n"
                "Copies the file FROM to TO (created or overwritten) on the FAT volume in IMAGE,\n"
                "then lists the root directory.\n");
    return status;
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        return usage(stdout, 0);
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
    // Overwriting: mode 'w' wants a free name.
    rmfile(&tovi.myFs, argv[3]);
    if (file_fopen(&dst, &tovi.myFs, argv[3], MODE_WRITE) != 0) {
        fprintf(stderr, "copy_on_card: %s: cannot create\n", argv[3]);
        return 1;
    }
    bool ok = true;
    euint32 n;
    while (ok && (n = file_read(&src, sizeof chunk, chunk)) > 0)
        ok = file_write(&dst, n, chunk) == n;
    file_fclose(&src);
    ok = file_fclose(&dst) == 0 && ok;
    ok = fs_umount(&tovi.myFs) == 0 && ok;
    ok = if_fileClose() == 0 && ok;
    if (!ok) {
        fprintf(stderr, "copy_on_card: %s: the copy did not reach the card\n", argv[3]);
        return 1;
    }
    return list_root(argv[1]);
}
