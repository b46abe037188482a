// The demo: bring-up, the menu on the console, and the five commands that exercise the card.
#include "main.h"

#include <stdio.h>
#include <string.h>

#include "dbgu.h"
#include "interfaces/tovi_dbg_printf_arm.h"
#include "lib_AT91SAM7X256.h"
#include "swi.h"
#include "systime.h"
#include "tovi_config.h"
#include "ui.h"

#define PMC_PIOA_AND_US0 ((1u << AT91C_ID_PIOA) | (1u << AT91C_ID_US0))
#define RSTC_USER_RESET 0xA5000001u // key 0xA5, user reset on NRST enabled

#define READ_CHUNK 512    // bytes per read when printing the test file
#define BM_BLOCK 100      // bytes per call in the benchmark
#define BM_WINDOW_MS 4999 // the write loop goes on while the elapsed time is at most this

ToviFileSystem tovi;
ToviFile filer;
ToviFile filew;
euint8 buf[513];
DirList list;
euint16 e;

static eint8 LogFileName[13] = TOVI_TEST_FILE;

// Ends a command's work on the card: the cached sectors are written back. A failure means
// that what the command changed did not reach the card, which the operator must learn.
static void unmount(void)
{
    esint8 res = fs_umount(&tovi.myFs);
    if (res != 0)
        printf("fs_umount failed with %i: changes did not reach the card\n", res);
}

// Mounts the card into tovi; prints the verdict of the mount. Returns its result.
static esint8 mount(void)
{
    printf("CARD init...");
    esint8 res = tovi_init(&tovi, 0);
    if (res != 0) {
        printf("failed with %i\n", res);
        return res;
    }
    printf("ok\n");
    return 0;
}

// Mounts the card and unmounts it again: 0, or -1 when the mount failed.
esint8 initcard(void)
{
    if (mount() != 0)
        return -1;
    unmount();
    return 0;
}

// Lists the root directory: each entry's 8.3 name as stored and its size.
void listrootdir(void)
{
    if (mount() != 0)
        return;
    printf("\nDirectory of 'root':\n");
    ls_openDir(&list, &tovi.myFs, "/");
    while (ls_getNext(&list) == 0) {
        // The field holds the 11 name bytes and then the attribute byte.
        list.currentEntry.FileName[11] = 0;
        printf("%s ( %li bytes )\n", (char*)list.currentEntry.FileName, (long)list.currentEntry.FileSize);
    }
    unmount();
}

// Prints the test file raw, in chunks of up to 512 bytes.
void listfilecontent(void)
{
    if (mount() != 0)
        return;
    if (file_fopen(&filer, &tovi.myFs, LogFileName, MODE_READ) == 0) {
        printf("\nFile %s open. Content:\n", LogFileName);
        for (;;) {
            e = (euint16)file_read(&filer, READ_CHUNK, buf);
            if (e == 0)
                break;
            buf[e] = 0;
            AT91F_DBGU_Printk((char*)buf);
        }
        printf("\n");
        file_fclose(&filer);
    }
    unmount();
}

// Appends the fixed line to the test file, creating the file when it is missing.
void append(void)
{
    if (mount() != 0)
        return;
    if (file_fopen(&filew, &tovi.myFs, LogFileName, MODE_APPEND) == 0) {
        printf("\nFile %s open for append. Appending...", LogFileName);
        memcpy(buf, "Keltor hat's angehaengt\r\n", 26);
        euint32 written = file_write(&filew, strlen((char*)buf), buf);
        if (written == strlen((char*)buf))
            printf("ok\n");
        else
            printf("failed\n");
        file_fclose(&filew);
    }
    unmount();
}

// Kilobytes per second in the order that drops the fraction of a byte per millisecond.
static euint32 kbytes_per_sec(euint32 bytes, euint32 ms)
{
    euint32 per_ms = ms != 0 ? bytes / ms : 0;
    return (per_ms * 1000) >> 10;
}

// Writes bm2.txt in 100-byte blocks for five seconds, reads it back, reports both rates.
void benchmark(void)
{
    eint8 bmfile[8] = "bm2.txt";
    euint16 l = BM_BLOCK;
    esint8 res;
    euint32 starttime;
    euint32 deltat;
    euint32 bytes;
    int error;

    res = tovi_init(&tovi, 0);
    if (res != 0) {
        printf("tovi_init failed with %i\n", res);
        return;
    }
    // Opening for writing refuses an existing file: the previous run's goes first.
    rmfile(&tovi.myFs, bmfile);
    if (file_fopen(&filew, &tovi.myFs, bmfile, MODE_WRITE) != 0) {
        printf("\nfile_open for %s failed", bmfile);
        unmount();
        return;
    }
    printf("Write benchmark start - write to file %s (%i bytes/write)\n", bmfile, l);

    bytes = 0;
    error = 0;
    starttime = systime_get();
    do {
        if (file_write(&filew, l, buf) == l)
            bytes += l;
        else
            error = 1;
        deltat = systime_get() - starttime;
    } while (deltat <= BM_WINDOW_MS && error == 0);
    file_fclose(&filew);
    fs_flushFs(&tovi.myFs);
    deltat = systime_get() - starttime;

    if (error == 1)
        printf("An error occured during write!\n");
    printf("%lu bytes written in %lu ms (%lu KBytes/sec)\n", (unsigned long)bytes, (unsigned long)deltat,
           (unsigned long)kbytes_per_sec(bytes, deltat));
    printf("Read benchmark start - from file %s (in %i bytes blocks)\n", bmfile, l);

    if (file_fopen(&filer, &tovi.myFs, bmfile, MODE_READ) != 0) {
        printf("\nfile_open for %s failed", bmfile);
        unmount();
        return;
    }
    bytes = 0;
    starttime = systime_get();
    for (;;) {
        e = (euint16)file_read(&filer, l, buf);
        if (e == 0)
            break;
        bytes += e;
    }
    file_fclose(&filer);
    deltat = systime_get() - starttime;

    printf("%lu bytes read in %lu ms (%lu KBytes/sec)\n", (unsigned long)bytes, (unsigned long)deltat,
           (unsigned long)kbytes_per_sec(bytes, deltat));
    unmount();
}

// Bring-up, then the menu loop forever.
int main(void)
{
    int drawmenu;
    unsigned int choice = 0; // an empty first line shows the menu
    char number[] = "%i";

    AT91C_BASE_PMC->PMC_PCER = PMC_PIOA_AND_US0;
    AT91C_BASE_RSTC->RSTC_RMR = RSTC_USER_RESET;
    systime_init();
    AT91F_DBGU_Init();
    IntEnable();

    printf("\n\nAT91SAM7 Filesystem-Demo (P:AT91SAM7S L:tovi)\n"
           "tovi AT91-Interface and this Demo-Application\n"
           "SD card on SPI0, FAT12/16/32, 8.3 names\n"
           "\n");
    tovi_debug_devopen_arm(AT91F_DBGU_putc);

    drawmenu = 1;
    for (;;) {
        if (drawmenu) {
            printf("** Test Menu ** (testfile: %s)\n", LogFileName);
            printf("(1) Card-init\n");
            printf("(2) List root directory\n");
            printf("(3) List content of testfile\n");
            printf("(4) Append line to testfile\n");
            printf("(5) Benchmark (a simple one...)\n");
            printf("Select > ");
            drawmenu = 0;
        } else {
            printf("Select (0 shows menu) > ");
        }
        // The prompt has no line end: it must reach the port before the wait for input.
        fflush(stdout);

        // A line that lost characters is not what was typed: running it, or repeating the last
        // choice for what is left of it, could change the card unasked.
        if (AT91F_DBGU_scanf(number, &choice) != 0) {
            printf("Input lost: line discarded, nothing run\n");
            continue;
        }
        printf("Selected %i\n", (int)choice);

        switch (choice) {
        case 0:
            drawmenu = 1;
            break;
        case 1:
            initcard();
            break;
        case 2:
            listrootdir();
            break;
        case 3:
            listfilecontent();
            break;
        case 4:
            append();
            break;
        case 5:
            benchmark();
            break;
        default:
            printf("Invalid Choice\n");
            break;
        }
    }
    return 0;
}
