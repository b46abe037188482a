// Write and read benchmark of the file layer on the card model: 1,000,000 bytes written to a
// new file in 100-byte writes, closed and unmounted, then mounted again and read back in 100-byte
// reads. For each phase it reports the card's sector reads and writes (by region: FAT, directory,
// file data, other) beside the least such a workload needs (the file's data sectors, the FAT
// sectors that hold its chain, and its directory sector), and the host's throughput.
//
//   file_bench            every layout
//   file_bench fat16      only the layouts whose name contains the word
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "card.h"
#include "files_judge.h"
#include "images.h"
#include "layout.h"
#include "tovi.h"

namespace
{

using ts::Layout;

// Must stay a multiple of kBlock: the write loop copies whole blocks, so 1,000,000 / 100 gives
// 10,000 calls and the last copy ends exactly at the end of the data.
const std::uint32_t kTotal = 1'000'000;
const std::uint32_t kBlock = 100;

const Layout kLayouts[] = {
    {"fat16-1spc", ts::Fat::F16, 16 * 1024, 1, false},     {"fat16-4spc", ts::Fat::F16, 32 * 1024, 4, false},
    {"fat16-4spc-mbr", ts::Fat::F16, 32 * 1024, 4, true},  {"fat32-1spc", ts::Fat::F32, 34 * 1024, 1, false},
    {"fat32-4spc-mbr", ts::Fat::F32, 140 * 1024, 4, true},
};

struct Phase {
    std::uint64_t reads = 0, writes = 0;
    std::map<std::string, std::uint64_t> readsBy, writesBy;
    double seconds = 0;
    bool ok = true;
};

// Which region of the volume a card sector lies in, for a file owning `fileClusters`.
std::string region(const files::FatImage& img, std::uint64_t volumeSector0,
                   const std::set<std::uint32_t>& fileClusters, std::uint32_t cardSector)
{
    // Sectors before the volume, such as a partition table. This test must come before the
    // subtraction below, which is unsigned and would wrap to a huge sector number.
    if (cardSector < volumeSector0)
        return "other";
    const std::uint32_t s = cardSector - static_cast<std::uint32_t>(volumeSector0);
    if (s < img.reservedSectors())
        return "other";
    // Every FAT copy counts as "fat", so writes to a second copy show up here although the minimum
    // counts the chain's sectors in one copy only.
    if (s < img.reservedSectors() + img.numberOfFats() * img.fatSectors())
        return "fat";
    // On FAT16 the root directory has its own area between the FATs and the first cluster. On
    // FAT32 it lies in clusters and is caught by the last return instead.
    if (s < img.firstDataSector())
        return "dir";
    // Cluster numbers start at 2. With 4 sectors a cluster, the sector 9 past the first data
    // sector is in cluster 2 + 9 / 4 = 4.
    const std::uint32_t c = 2 + (s - img.firstDataSector()) / img.sectorsPerCluster();
    return fileClusters.count(c) ? "data" : "dir";
}

// Runs only after both phases, because the file's clusters are known once its chain has been read
// from the finished image. A sector logged twice counts twice.
void classify(Phase& p, const hostcard::Counters& c, const files::FatImage& img, std::uint64_t volumeSector0,
              const std::set<std::uint32_t>& fileClusters)
{
    for (std::uint32_t s : c.readLog)
        ++p.readsBy[region(img, volumeSector0, fileClusters, s)];
    for (std::uint32_t s : c.writeLog)
        ++p.writesBy[region(img, volumeSector0, fileClusters, s)];
}

std::string byRegion(const std::map<std::string, std::uint64_t>& m)
{
    std::string s;
    // The fixed list keeps the column order the same in every report and prints 0 for a region
    // that was not touched.
    for (const char* r : {"data", "fat", "dir", "other"}) {
        auto it = m.find(r);
        s += std::string(r) + " " + std::to_string(it == m.end() ? 0 : it->second) + "  ";
    }
    return s;
}

bool runLayout(const Layout& l)
{
    ts::TempDir tmp;
    ts::Volume vol;
    vol.image = tmp / "card.img";
    vol.offset = ts::makeImage(vol.image, l.params());

    const std::string data = files::pattern(kTotal, 42);
    Phase wr, rd;
    hostcard::Counters wrCounters, rdCounters;
    {
        // The inner scope destroys this mount before the second one opens the image, so the read
        // phase starts with nothing cached from the writing.
        files::Mounted m(vol.image);
        if (!m.ok()) {
            std::printf("%s: mount failed\n", l.name);
            return false;
        }
        // Cleared after the mount, so the mount's own sector traffic is not charged to the phase.
        // The unmount is charged, since the counters are copied after it.
        m.card().counters = hostcard::Counters{};
        const auto t0 = std::chrono::steady_clock::now();
        std::string name = "bm2.txt";
        rmfile(m.fs(), reinterpret_cast<euint8*>(name.data()));
        File f{};
        if (file_fopen(&f, m.fs(), name.data(), 'w') != 0) {
            std::printf("%s: open for writing failed\n", l.name);
            return false;
        }
        std::vector<euint8> block(kBlock);
        for (std::uint32_t at = 0; at < kTotal; at += kBlock) {
            std::memcpy(block.data(), data.data() + at, kBlock);
            // A short write ends the loop but not the phase: the file is still closed and the
            // volume unmounted, and the line is printed as FAILED.
            if (file_write(&f, kBlock, block.data()) != kBlock) {
                wr.ok = false;
                break;
            }
        }
        file_fclose(&f);
        // The unmount stands first in the condition so that it runs even after a failed write; the
        // other way round, && would skip it.
        wr.ok = m.unmount() == 0 && wr.ok;
        wr.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        wrCounters = m.card().counters;
    }
    std::string back;
    {
        files::Mounted m(vol.image);
        if (!m.ok()) {
            std::printf("%s: second mount failed\n", l.name);
            return false;
        }
        m.card().counters = hostcard::Counters{};
        const auto t0 = std::chrono::steady_clock::now();
        std::string name = "bm2.txt";
        File f{};
        rd.ok = file_fopen(&f, m.fs(), name.data(), 'r') == 0;
        std::vector<euint8> block(kBlock);
        back.reserve(kTotal);
        // A return of 0 ends the loop. Appending n bytes rather than a whole block keeps a short
        // last read correct.
        for (;;) {
            const euint32 n = file_read(&f, kBlock, block.data());
            if (n == 0)
                break;
            back.append(reinterpret_cast<char*>(block.data()), n);
        }
        file_fclose(&f);
        rd.ok = m.unmount() == 0 && rd.ok && back == data;
        rd.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rdCounters = m.card().counters;
    }

    // The least the workload needs, from the file's own chain as it lies on the volume.
    files::FatImage img(vol.image, vol.offset);
    files::FatImage::Entry e;
    // The file was opened as bm2.txt, but its directory entry is looked up under the upper-case
    // short name.
    if (!img.find("/BM2.TXT", &e)) {
        std::printf("%s: file not found afterwards\n", l.name);
        return false;
    }
    const auto chain = img.chain(e.first);
    const std::set<std::uint32_t> clusters(chain.begin(), chain.end());
    std::set<std::uint32_t> fatSectors;
    for (std::uint32_t c : chain) {
        // Byte position of a cluster's entry in the FAT: 1.5 bytes each on FAT12, 2 on FAT16, 4 on
        // FAT32. On FAT16, cluster 256 is at byte 512, so in FAT sector 1.
        const std::uint32_t bytePos = img.type() == 12 ? c + c / 2 : img.type() == 16 ? 2 * c : 4 * c;
        fatSectors.insert(bytePos / 512);
        // A FAT12 entry can straddle two sectors: cluster 341 starts at byte 341 + 170 = 511 and
        // ends in the next sector.
        if (img.type() == 12)
            fatSectors.insert((bytePos + 1) / 512);
    }
    // Rounded up: 1953 sectors hold 999,936 bytes, and the remaining 64 need one more, giving
    // 1954.
    const std::uint64_t dataSectors = (kTotal + 511) / 512;
    // With 2048-byte clusters on FAT16 the file needs 489 of them. A chain from cluster 2 to 490
    // has its entries in 2 FAT sectors, so the minimum is 1954 + 2 + 1 = 1957.
    const std::uint64_t minimum = dataSectors + fatSectors.size() + 1;
    const std::uint64_t volumeSector0 = vol.offset / 512;
    classify(wr, wrCounters, img, volumeSector0, clusters);
    classify(rd, rdCounters, img, volumeSector0, clusters);
    wr.reads = wrCounters.sectorReads;
    wr.writes = wrCounters.sectorWrites;
    rd.reads = rdCounters.sectorReads;
    rd.writes = rdCounters.sectorWrites;
    // Gathers complaints as text; an empty string means that every check passed, and anything else
    // makes the layout fail.
    std::string findings = files::volumeFindings(vol);
    if (vol.mtype("::/BM2.TXT") != data)
        findings += "mtools reads other bytes\n";

    std::printf("%s (cluster %u bytes, file owns %zu clusters, chain in %zu FAT sectors)\n", l.name,
                img.clusterBytes(), chain.size(), fatSectors.size());
    std::printf("  minimum: %llu sectors (%llu data + %zu FAT + 1 directory)\n",
                static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(dataSectors),
                fatSectors.size());
    std::printf("  write: %6llu sector writes (%s) %6llu reads (%s) %8.1f KiB/s host %s\n",
                static_cast<unsigned long long>(wr.writes), byRegion(wr.writesBy).c_str(),
                static_cast<unsigned long long>(wr.reads), byRegion(wr.readsBy).c_str(),
                kTotal / 1024.0 / wr.seconds, wr.ok ? "" : "FAILED");
    std::printf("  read:  %6llu sector reads  (%s) %6llu writes %8.1f KiB/s host %s\n",
                static_cast<unsigned long long>(rd.reads), byRegion(rd.readsBy).c_str(),
                static_cast<unsigned long long>(rd.writes), kTotal / 1024.0 / rd.seconds,
                rd.ok ? "" : "FAILED");
    std::printf("  judges: %s\n", findings.empty()
                                      ? "mtools reads the same bytes, fsck.fat and the FAT are clean"
                                      : findings.c_str());
    return wr.ok && rd.ok && findings.empty();
}

} // namespace

int main(int argc, char** argv)
{
    bool all = true;
    for (const Layout& l : kLayouts) {
        if (argc > 1 && std::string(l.name).find(argv[1]) == std::string::npos)
            continue;
        // runLayout stands before && so that a failed layout does not keep the later ones from
        // running.
        all = runLayout(l) && all;
    }
    return all ? 0 : 1;
}
