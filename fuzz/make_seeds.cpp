// Writes the seed corpora of the fuzz targets: for every base image, inputs that run the
// library's everyday work over it (listing, reading, appending, creating, overwriting, removing,
// a directory that grows, a full volume, a card that refuses writes for a while).
//   fuzz_make_seeds DIR    writes DIR/volume/* and DIR/boot/*
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace
{

// A stream that failed to open stays failed through the write, so the one check after it covers
// both. main does not catch the exception, so a failure ends the run.
void save(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

} // namespace

int main(int argc, char** argv)
{
    const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
    // The count is tested before argv[1] is looked at, so a call without arguments never reads it.
    // Of the two usage cases only --help exits with 0.
    if (help || argc != 2 || argv[1][0] == '-') {
        std::fprintf(help ? stdout : stderr,
                     "usage: fuzz_make_seeds DIR\n"
                     "Writes the seed corpora of the fuzz targets into DIR/volume and DIR/boot.\n");
        return help ? 0 : 2;
    }
    using fuzz::Program;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir / "volume");
    std::filesystem::create_directories(dir / "boot");
    const auto& bases = fuzz::bases();
    for (std::size_t b = 0; b < bases.size(); b++) {
        // The index becomes the first byte of the input. The volume target takes that byte modulo
        // the number of bases to pick its image, so the seeds depend on the order of the bases.
        const auto n = static_cast<std::uint8_t>(b);
        // Drops the last four characters, the length of an extension with its dot: fat16.img would
        // give fat16.
        const std::string tag = bases[b].name.substr(0, bases[b].name.size() - 4);
        std::vector<std::pair<std::string, Program>> seeds;
        seeds.emplace_back("read", Program(n)
                                       .op(fuzz::OpMount)
                                       .list("/")
                                       .list("/SUB")
                                       .list("/SUB/DEEP")
                                       .read("/README.TXT", 512)
                                       .read("/FRAG.BIN", 100)
                                       .read("/LONGNA~1.TXT", 4096)
                                       .readAt("/SUB/DEEP/B.TXT", 1000, 600)
                                       .op(fuzz::OpUnmount));
        // The second mount makes the listing and the read of NEW.TXT work from what the first one
        // left on the card.
        seeds.emplace_back("write", Program(n)
                                        .op(fuzz::OpMount)
                                        .append("/LOG.TXT", 25)
                                        .create("/NEW.TXT", 5000)
                                        .overwrite("/README.TXT", 10, 20)
                                        .remove("/FRAG.BIN")
                                        .create("/SUB/NEW.TXT", 700)
                                        .append("/EMPTY.TXT", 1500)
                                        .op(fuzz::OpUnmount)
                                        .op(fuzz::OpMount)
                                        .list("/")
                                        .read("/NEW.TXT", 512)
                                        .op(fuzz::OpUnmount));
        // A directory grows by several clusters; on the nearly full volumes a few files fill it.
        Program grow(n);
        grow.op(fuzz::OpMount);
        const int files = bases[b].name.find("full") != std::string::npos ? 4 : 24;
        // With 24 files the sizes run from 0 to 2300, so F0 is empty and the cast loses nothing. A
        // directory entry takes 32 bytes, so 24 names need at least 768 bytes, more than one
        // sector.
        for (int i = 0; i < files; i++)
            grow.create("/SUB/DEEP/F" + std::to_string(i) + ".TXT", static_cast<std::uint16_t>(100 * i));
        // F23 is the last of 24 files; with only 4 the names end at F3, and this read asks for a
        // file the seed has not created.
        grow.op(fuzz::OpUnmount).op(fuzz::OpMount).list("/SUB/DEEP").read("/SUB/DEEP/F23.TXT", 512);
        seeds.emplace_back("grow", grow);
        // Each count fits in 16 bits, so NEW.TXT asks for its 120000 bytes in two steps. BIG.BIN
        // goes before bm2.txt is created, so that the space it held can be used again.
        seeds.emplace_back("fill", Program(n)
                                       .op(fuzz::OpMount)
                                       .append("/BIG.BIN", 60000)
                                       .create("/NEW.TXT", 60000)
                                       .append("/NEW.TXT", 60000)
                                       .remove("/BIG.BIN")
                                       .create("/bm2.txt", 30000)
                                       .op(fuzz::OpFlush)
                                       .remove("/bm2.txt")
                                       .op(fuzz::OpUnmount));
        seeds.emplace_back("faults", Program(n)
                                         .op(fuzz::OpMount)
                                         .fault(2, 2)
                                         .append("/LOG.TXT", 3000)
                                         .create("/NEW.TXT", 2000)
                                         .op(fuzz::OpUnmount)
                                         .fault(3, 0)
                                         .op(fuzz::OpMount)
                                         .list("/")
                                         .fault(1, 3)
                                         .read("/LOG.TXT", 512)
                                         .op(fuzz::OpUnmount));
        for (const auto& [name, p] : seeds)
            save(dir / "volume" / ("seed-" + tag + "-" + name), p.bytes());

        // The boot target: the image's own parameter block and partition table.
        const fuzz::Base& base = bases[b];
        // The input is the index byte, then bytes 11 to 89 of the boot sector, then on a
        // partitioned card the four 16-byte partition entries: 80 or 144 bytes in all.
        std::vector<std::uint8_t> boot{n};
        const std::uint8_t* bs = base.bytes + base.areas.volumeStart * 512;
        boot.insert(boot.end(), bs + 11, bs + 90);
        // A volume that starts at sector 0 has no partition table ahead of it. The range stops
        // before byte 510, where the sector's signature begins.
        if (base.areas.volumeStart != 0)
            boot.insert(boot.end(), base.bytes + 446, base.bytes + 510);
        save(dir / "boot" / ("seed-" + tag), boot);
    }
    return 0;
}
