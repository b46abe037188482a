// The file layer on the FAT32 volumes of SDHC and SDXC cards (mkfs.fat on sparse images, filled
// by test code to 0, 50 and 99 %): per operation and fill, the card's sector reads and writes,
// what they would take on the board, and this PC's time for the library's own work (the median
// of several runs). The free-cluster count (the card tool's df) and search read each FAT sector
// once a pass; their cost per FAT entry on this PC is shown beside them.
//
//   tovi_large_bench               every volume and fill, the median of 5 runs
//   tovi_large_bench --quick       one run on the 32 GiB volume of 64 sectors a cluster
//   tovi_large_bench --runs N      N runs of each operation
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "fat.h"
#include "fat_fill.h"
#include "images.h"
#include "interfaces/arm_spi.h"
#include "tovi.h"

namespace
{

// Board time of one sector transfer at the fast clock: sd_readSector's 90 and sd_writeSector's
// 89.4 master-clock cycles a data byte on the simulated board (make bench-spi), 47,923,200 Hz.
// A write's busy time is the card's own and is not counted.
double gReadUs = 512 * 90.0 / 47.9232;
double gWriteUs = 512 * 89.4 / 47.9232;

// The card: a sparse image behind the library's block-device calls, counting its transfers.
struct SparseCard {
    int fd = -1;
    euint32 sectors = 0;
    std::uint64_t reads = 0, writes = 0;
} gCard;

} // namespace

esint8 if_initInterface(hwInterface* file, eint8* opts)
{
    (void)opts;
    if (gCard.fd < 0)
        return -1;
    file->sectorCount = gCard.sectors;
    return 0;
}

esint8 if_readBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    if (address >= gCard.sectors || ::pread(gCard.fd, buf, 512, off_t(address) * 512) != 512)
        return -1;
    ++gCard.reads;
    return 0;
}

esint8 if_writeBuf(hwInterface* file, euint32 address, euint8* buf)
{
    (void)file;
    if (address >= gCard.sectors || ::pwrite(gCard.fd, buf, 512, off_t(address) * 512) != 512)
        return -1;
    ++gCard.writes;
    return 0;
}

namespace
{

struct Volume {
    const char* name;
    std::uint64_t sectors;
    int spc;
};

struct Result {
    std::uint64_t reads = 0, writes = 0;
    std::vector<double> hostMs;
    std::uint64_t entries = 0; // FAT entries the operation looked at, for the cost per entry
};

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "tovi_large_bench: %s\n", why.c_str());
    std::exit(1);
}

ToviFileSystem gTovi;

// One operation: its card traffic (the same on every run) and this PC's time for it.
void measure(Result& r, const std::function<bool()>& op)
{
    const std::uint64_t reads = gCard.reads, writes = gCard.writes;
    const auto t0 = std::chrono::steady_clock::now();
    if (!op())
        die("an operation failed: the library refused or lost data");
    r.hostMs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    r.reads = gCard.reads - reads;
    r.writes = gCard.writes - writes;
}

bool openFile(File* f, const char* path, char mode)
{
    std::string p = path;
    return file_fopen(f, &gTovi.myFs, p.data(), static_cast<eint8>(mode)) == 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int usage(std::FILE* to, int code)
{
    std::fputs("usage: tovi_large_bench [--runs N] [--quick] [--dir DIR]\n"
               "The file layer on FAT32 volumes of SDHC and SDXC cards (sparse images, 0, 50 and 99 %\n"
               "full): per operation, the card's sector reads and writes, their time on the board and\n"
               "this PC's time for the library's work (median of the runs).\n"
               "  --runs N    runs of each operation (default 5)\n"
               "  --quick     one run on the 32 GiB volume of 64 sectors a cluster (a smoke run)\n"
               "  --dir DIR   where the images are made (default: a folder in the temporary folder)\n"
               "  --help      this text\n",
               to);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    bool quick = false;
    std::string where;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
            return usage(stdout, 0);
        if (a == "--quick") {
            quick = true;
        } else if (a == "--runs" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || n < 1 || n > 1000) {
                std::fprintf(stderr, "tovi_large_bench: --runs wants 1 to 1000, not '%s'\n", argv[i]);
                return usage(stderr, 2);
            }
            runs = static_cast<int>(n);
        } else if (a == "--dir" && i + 1 < argc) {
            where = argv[++i];
        } else {
            std::fprintf(stderr, "tovi_large_bench: unknown option '%s'\n", a.c_str());
            return usage(stderr, 2);
        }
    }
    if (quick)
        runs = 1;

    const Volume all[] = {{"32 GiB SDHC, 1 sector a cluster", 32ull << 21, 1},
                          {"32 GiB SDHC, 8 sectors a cluster", 32ull << 21, 8},
                          {"32 GiB SDHC, 64 sectors a cluster", 32ull << 21, 64},
                          {"256 GiB SDXC, 64 sectors a cluster", 256ull << 21, 64}};
    std::vector<Volume> volumes(std::begin(all), std::end(all));
    if (quick)
        volumes = {all[2]};
    std::vector<int> fills = {0, 50, 99};

    ts::TempDir tmp;
    const std::filesystem::path image =
        (where.empty() ? tmp.path() : std::filesystem::path(where)) / "large.img";
    std::printf("card time on the board: %.0f us a sector read, %.0f us a sector written (busy time not "
                "counted); PC time: the median of %d runs\n",
                gReadUs, gWriteUs, runs);
    std::printf("%-36s %5s  %-10s %9s %8s %12s %10s %12s\n", "volume", "fill", "operation", "reads", "writes",
                "board ms", "PC ms", "PC ns/entry");
    const std::string data(64 * 1024, 'd');
    const std::string line = "one more line\r\n";
    for (const Volume& v : volumes) {
        for (int fill : fills) {
            try {
                ts::makeFilledVolume(image, v.sectors, v.spc, fill);
            } catch (const std::exception& e) {
                die(e.what());
            }
            gCard = {};
            gCard.fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
            gCard.sectors = static_cast<euint32>(std::min<std::uint64_t>(v.sectors, 0xFFFFFFFF));
            if (gCard.fd < 0)
                die("cannot open " + image.string() + ": " + std::strerror(errno));

            const char* names[] = {"mount",      "list",   "create",  "append",   "read",
                                   "count free", "remove", "unmount", "grow file"};
            Result results[9];
            for (int run = 0; run < runs; ++run) {
                measure(results[0], [] {
                    gTovi = ToviFileSystem{};
                    return tovi_init(&gTovi, nullptr) == 0;
                });
                measure(results[1], [] {
                    DirList dl;
                    std::string root = "/";
                    if (ls_openDir(&dl, &gTovi.myFs, root.data()) != 0)
                        return false;
                    while (ls_getNext(&dl) == 0) {
                    }
                    return true;
                });
                // The new file's first cluster is searched for from the volume's start: on a full
                // volume the search passes over every taken cluster.
                measure(results[2], [&] {
                    File f{};
                    std::string copy = data;
                    if (!openFile(&f, "/NEW.BIN", 'w'))
                        return false;
                    const bool ok = file_write(&f, euint32(copy.size()),
                                               reinterpret_cast<euint8*>(copy.data())) == copy.size();
                    return file_fclose(&f) == 0 && ok;
                });
                measure(results[3], [&] {
                    File f{};
                    std::string copy = line;
                    if (!openFile(&f, "/NEW.BIN", 'a'))
                        return false;
                    const bool ok = file_write(&f, euint32(copy.size()),
                                               reinterpret_cast<euint8*>(copy.data())) == copy.size();
                    return file_fclose(&f) == 0 && ok;
                });
                measure(results[4], [&] {
                    File f{};
                    std::vector<euint8> buf(data.size() + line.size() + 1);
                    if (!openFile(&f, "/NEW.BIN", 'r'))
                        return false;
                    const euint32 n = file_read(&f, euint32(buf.size()), buf.data());
                    file_fclose(&f);
                    return n == data.size() + line.size();
                });
                measure(results[5], [] { return fat_countFreeClusters(&gTovi.myFs, 1, 0xFFFFFFFF) > 0; });
                results[5].entries = gTovi.myFs.DataClusterCount;
                results[2].entries = std::uint64_t(gTovi.myFs.DataClusterCount) * unsigned(fill) / 100;
                measure(results[6], [] {
                    std::string p = "/NEW.BIN";
                    return rmfile(&gTovi.myFs, reinterpret_cast<euint8*>(p.data())) == 0;
                });
                // A file whose end the next file's clusters follow grows into the first free cluster
                // behind them, passing over every one between: once, on the last run, as it changes
                // the volume (its PC time is that run's).
                if (fill > 0 && run + 1 == runs) {
                    measure(results[8], [&] {
                        File f{};
                        std::string copy = line;
                        if (!openFile(&f, "/FILL0002.BIN", 'a'))
                            return false;
                        const bool ok = file_write(&f, euint32(copy.size()),
                                                   reinterpret_cast<euint8*>(copy.data())) == copy.size();
                        return file_fclose(&f) == 0 && ok;
                    });
                    results[8].entries = results[8].reads * 128; // FAT32 entries a FAT sector
                }
                measure(results[7], [] { return fs_umount(&gTovi.myFs) == 0; });
            }
            ::close(gCard.fd);
            for (int k = 0; k < 9; ++k) {
                const Result& r = results[k];
                if (r.hostMs.empty())
                    continue;
                const double boardMs = (double(r.reads) * gReadUs + double(r.writes) * gWriteUs) / 1000;
                const double ms = median(r.hostMs);
                char perEntry[32] = "";
                if (r.entries)
                    std::snprintf(perEntry, sizeof perEntry, "%.2f", ms * 1e6 / double(r.entries));
                std::printf("%-36s %4d%%  %-10s %9llu %8llu %12.1f %10.3f %12s\n", v.name, fill, names[k],
                            static_cast<unsigned long long>(r.reads),
                            static_cast<unsigned long long>(r.writes), boardMs, ms, perEntry);
            }
        }
    }
    std::filesystem::remove(image);
    return 0;
}
