#include "workloads.h"

#include <cstring>
#include <set>

#include "fat.h"
#include "tovi.h"

namespace bench
{

const std::vector<BenchLayout>& layouts()
{
    static const std::vector<BenchLayout> all = {
        {"fat12", ts::Fat::F12, 4 * 1024, 4},
        {"fat16-1spc", ts::Fat::F16, 16 * 1024, 1},
        {"fat16-4spc", ts::Fat::F16, 32 * 1024, 4},
        {"fat32", ts::Fat::F32, 34 * 1024, 1},
    };
    return all;
}

BenchCard::BenchCard(const BenchLayout& layout) : layout_(layout)
{
    ts::ImageParams p;
    p.fat = layout.fat;
    p.sizeKiB = layout.sizeKiB;
    p.sectorsPerCluster = layout.sectorsPerCluster;
    const auto image = tmp_ / "card.img";
    ts::makeImage(image, p);
    ram_ = std::make_unique<RamCard>(image);
}

BenchCard::~BenchCard() = default;

namespace
{

const char* kFile = "bench.dat";
const char* kAppendFile = "append.txt";

// A mounted card: the aggregate as the firmware's static one is before its first mount.
struct Mount {
    ToviFileSystem tovi;
    bool ok;
    Mount()
    {
        std::memset(&tovi, 0, sizeof tovi);
        ok = tovi_init(&tovi, nullptr) == 0;
    }
    FileSystem* fs() { return &tovi.myFs; }
    bool unmount() { return fs_umount(&tovi.myFs) == 0; }
};

esint8 openFile(File* f, FileSystem* fs, const char* name, char mode)
{
    std::string n = name;
    return file_fopen(f, fs, n.data(), static_cast<eint8>(mode));
}

// Deterministic file content.
std::vector<euint8> content(std::uint32_t n)
{
    std::vector<euint8> v(n);
    std::uint32_t x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<euint8>(x >> 16);
    }
    return v;
}

// The least a phase's data need, from the file as it lies on the volume.
struct FileShape {
    std::uint32_t first = 0, size = 0;
};

FileShape shapeOf(Mount& m, const char* name)
{
    File f{};
    FileShape s;
    if (openFile(&f, m.fs(), name, 'r') == 0) {
        s.first = static_cast<std::uint32_t>(f.DirEntry.FirstClusterHigh) << 16 | f.DirEntry.FirstClusterLow;
        s.size = f.FileSize;
        file_fclose(&f);
    }
    return s;
}

// Sectors read by a mount that any mount needs: the boot sector, and the partition table
// before it when the volume lies in a partition.
std::uint64_t mountSectors(Mount& m)
{
    return m.tovi.myPart.activePartition >= 0 && m.tovi.myDisc.partitions[0].LBA_begin != 0 ? 2 : 1;
}

std::uint32_t clusterBytes(Mount& m)
{
    return 512u * m.tovi.myFs.volumeId.SectorsPerCluster;
}

// FAT sectors holding the entries of the first `clusters` clusters of the file's chain, which the
// write phases lay out contiguously from its first cluster.
std::uint64_t fatSectors(Mount& m, std::uint32_t first, std::uint32_t clusters)
{
    std::set<euint32> s;
    for (std::uint32_t c = first; c < first + clusters; c++)
        s.insert(fat_getSectorAddressFatEntry(m.fs(), c));
    return s.size();
}

std::uint32_t ceilDiv(std::uint32_t a, std::uint32_t b)
{
    return (a + b - 1) / b;
}

} // namespace

PhaseResult writeFile(BenchCard& card, std::uint32_t total, std::uint32_t chunk)
{
    PhaseResult r;
    std::vector<euint8> data = content(total);
    card.ram().insert();
    card.ram().resetCounts();
    {
        Mount m;
        if (!m.ok)
            return r;
        File f{};
        if (openFile(&f, m.fs(), kFile, 'w') != 0)
            return r;
        bool ok = true;
        for (std::uint32_t at = 0; at < total && ok; at += chunk) {
            const std::uint32_t n = total - at < chunk ? total - at : chunk;
            ok = file_write(&f, n, data.data() + at) == n;
        }
        r.ok = file_fclose(&f) == 0 && m.unmount() && ok;
        r.bytes = total;
    }
    r.card = {card.ram().reads, card.ram().writes};
    return r;
}

Traffic leastToWrite(BenchCard& card)
{
    card.ram().insert();
    Mount m;
    const FileShape s = shapeOf(m, kFile);
    const std::uint64_t fat = fatSectors(m, s.first, ceilDiv(s.size, clusterBytes(m)));
    // Whole data sectors need no reading; the FAT sectors and the directory sector change.
    return {mountSectors(m) + 1 + fat, ceilDiv(s.size, 512) + fat + 1};
}

Traffic leastToRead(BenchCard& card)
{
    card.ram().insert();
    Mount m;
    const FileShape s = shapeOf(m, kFile);
    return {mountSectors(m) + 1 + fatSectors(m, s.first, ceilDiv(s.size, clusterBytes(m))) +
                ceilDiv(s.size, 512),
            0};
}

PhaseResult readFile(BenchCard& card, std::uint32_t chunk)
{
    PhaseResult r;
    std::vector<euint8> block(chunk);
    card.ram().insert();
    card.ram().resetCounts();
    std::uint64_t got = 0;
    {
        Mount m;
        if (!m.ok)
            return r;
        File f{};
        if (openFile(&f, m.fs(), kFile, 'r') != 0)
            return r;
        for (;;) {
            const euint32 n = file_read(&f, chunk, block.data());
            if (n == 0)
                break;
            got += n;
        }
        const std::uint64_t size = f.FileSize;
        r.ok = file_fclose(&f) == 0 && m.unmount() && got == size;
        r.bytes = got;
    }
    r.card = {card.ram().reads, card.ram().writes};
    return r;
}

bool prepareAppend(BenchCard& card)
{
    card.ram().insert();
    Mount m;
    if (!m.ok)
        return false;
    File f{};
    if (openFile(&f, m.fs(), kAppendFile, 'w') != 0)
        return false;
    std::vector<euint8> data = content(1000);
    const bool ok = file_write(&f, 1000, data.data()) == 1000;
    return file_fclose(&f) == 0 && m.unmount() && ok;
}

PhaseResult appendLines(BenchCard& card, int times, std::uint32_t length)
{
    PhaseResult r;
    std::vector<euint8> line = content(length);
    card.ram().insert();
    card.ram().resetCounts();
    r.ok = true;
    for (int i = 0; i < times && r.ok; i++) {
        Mount m;
        File f{};
        if (!m.ok || openFile(&f, m.fs(), kAppendFile, 'a') != 0) {
            r.ok = false;
            break;
        }
        r.ok = file_write(&f, length, line.data()) == length;
        r.ok = file_fclose(&f) == 0 && m.unmount() && r.ok;
        r.bytes += length;
    }
    r.card = {card.ram().reads, card.ram().writes};
    return r;
}

Traffic leastToAppend(BenchCard& card, int times, std::uint32_t length)
{
    card.ram().insert();
    Mount m;
    const FileShape s = shapeOf(m, kAppendFile);
    const std::uint32_t cs = clusterBytes(m);
    Traffic t;
    // Each round needs the boot sector, the directory sector, the FAT sectors of the chain to
    // find its last cluster, and the last data sector when the file ends inside one; it writes
    // the data sectors the line lands in and the directory sector. The FAT sectors that take
    // the new clusters (and the old last one's new link) change once over the whole phase.
    std::uint32_t size = s.size;
    for (int i = 0; i < times; i++) {
        t.reads +=
            mountSectors(m) + 1 + fatSectors(m, s.first, ceilDiv(size, cs)) + (size % 512 != 0 ? 1 : 0);
        t.writes += (size + length - 1) / 512 - size / 512 + 1 + 1;
        size += length;
    }
    const std::uint32_t before = ceilDiv(s.size, cs), after = ceilDiv(size, cs);
    if (after > before)
        t.writes += fatSectors(m, s.first + before - 1, after - before + 1);
    return t;
}

} // namespace bench
