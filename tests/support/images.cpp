/*
 * Builds FAT card images with mkfs.fat and sfdisk, and reads, changes and checks their volumes
 * with mtools and fsck.fat. The tools run through the shell: run() collects output and status,
 * mustRun() turns a failure into an exception, and shq() quotes what goes into a command.
 * makeImage returns the volume's byte offset, which a Volume needs to find it again. copySparse
 * moves volumes into and out of images without filling their holes.
 */
#include "images.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ts
{

TempDir::TempDir()
{
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() / ("tovi-test-" + std::to_string(rd()));
        // False means that the name is already taken, so a folder of someone else is never adopted
        // and later deleted; the next random number is tried.
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string shq(const std::string& s)
{
    // Within single quotes only the quote itself is special. It closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

int run(const std::string& command, std::string* output)
{
    std::string cmd = command + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::array<char, 4096> chunk{};
    std::string text;
    size_t n;
    // Reads to the end before pclose, so that a command with much output is not stuck on a full
    // pipe.
    while ((n = fread(chunk.data(), 1, chunk.size(), p)) > 0)
        text.append(chunk.data(), n);
    int status = pclose(p);
    if (output)
        *output = text;
    // A command killed by a signal gives -1, as does a pipe that could not be opened.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static void mustRun(const std::string& command, std::string* output = nullptr)
{
    // Kept here even when the caller wants no output, because the exception quotes it.
    std::string out;
    int rc = run(command, &out);
    if (output)
        *output = out;
    if (rc != 0)
        throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command + "\n" + out);
}

std::vector<std::uint8_t> readBytes(const fs::path& file, std::uint64_t offset, std::size_t count)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + file.string());
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<std::uint8_t> bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    // Cut to what was there: 100 bytes asked for 60 bytes before the file's end give 60, and an
    // offset beyond the end gives none.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void writeBytes(const fs::path& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes)
{
    // Opening for both reading and writing keeps the bytes around the written ones, and needs a
    // file that exists.
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    if (!io)
        throw std::runtime_error("cannot open " + file.string());
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Copies bytes [from, from + size) of one file to byte `to` of another, made when missing and
// grown to hold them; the source's holes are not written, so that a fresh or sparse target keeps
// them: a card of 256 GiB copies in what it holds.
static void copySparse(const fs::path& source, std::uint64_t from, std::uint64_t size, const fs::path& target,
                       std::uint64_t to)
{
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // Not truncated: makeImage copies a volume into a card that already holds its partition table.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        throw std::runtime_error("cannot copy " + source.string() + ": " + std::strerror(errno));
    std::vector<char> buf(1 << 20);
    const std::uint64_t end = from + size;
    for (off_t pos = static_cast<off_t>(from); static_cast<std::uint64_t>(pos) < end;) {
        // Jumps to the next data at or after pos, and fails when none is left.
        const off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0 || static_cast<std::uint64_t>(data) >= end)
            break; // only a hole is left
        // The file's end counts as a hole, so a file without any still ends the run. The cut to
        // `end` keeps bytes behind the range out of the copy.
        const off_t hole = std::min<off_t>(::lseek(in, data, SEEK_HOLE), static_cast<off_t>(end));
        for (off_t at = data; at < hole;) {
            const ssize_t n =
                ::pread(in, buf.data(), std::min<std::size_t>(buf.size(), std::size_t(hole - at)), at);
            // Keeps the distance from the range's start: with from 32256 and to 0, byte 33000
            // lands at 744.
            const off_t dest = static_cast<off_t>(to + (static_cast<std::uint64_t>(at) - from));
            if (n <= 0 || ::pwrite(out, buf.data(), std::size_t(n), dest) != n)
                throw std::runtime_error("cannot copy " + source.string() + ": " + std::strerror(errno));
            // A read may return less than asked, so the position moves by what was really copied.
            at += n;
        }
        pos = hole;
    }
    struct stat st {
    };
    // A hole at the end of the range wrote nothing, so the size is set here. It only grows: a
    // whole card that receives a smaller volume keeps its length.
    if (::fstat(out, &st) != 0 || (static_cast<std::uint64_t>(st.st_size) < to + size &&
                                   ::ftruncate(out, static_cast<off_t>(to + size)) != 0))
        throw std::runtime_error("cannot size the copy of " + source.string());
    ::close(in);
    ::close(out);
}

std::uint64_t makeImage(const fs::path& file, const ImageParams& params)
{
    const std::uint64_t total = std::uint64_t(params.sizeKiB) * 1024;
    std::uint64_t volStart = params.partitioned ? std::uint64_t(params.partitionStart) * 512 : 0;
    if (volStart >= total)
        throw std::runtime_error("partition starts beyond the card");
    // mkfs.fat takes the size in KiB, so an odd sector at the end stays unused: a 16 MiB card with
    // its partition at sector 63 has 16352.5 KiB left and gets a volume of 16352.
    const std::uint64_t volBytes = (total - volStart) / 1024 * 1024;

    // Invariant: the label's time stamps too are the same on every run, so that an image's bytes
    // (and what the wire carries of them) depend on the parameters alone.
    std::string opts =
        "--invariant -F " + std::to_string(static_cast<int>(params.fat)) + " -i 1234ABCD -n TOVITEST";
    int spc = params.sectorsPerCluster;
    if (spc == 0 && params.fat != Fat::F12) {
        // mkfs.fat's own choice can leave a small FAT16 or FAT32 volume with too few clusters
        // for its type; pick a cluster size that keeps the count well inside the range.
        const std::uint64_t sectors = volBytes / 512;
        spc = 1;
        // FAT16 doubles until at most 65000 clusters' worth of sectors remain: 64 MiB has 131072
        // sectors and ends at 4 per cluster, or 32768. FAT32 doubles only while more than 70000
        // would be left afterwards: 128 MiB stops at 2 per cluster, or 131072. Both stop at 64
        // sectors.
        if (params.fat == Fat::F16)
            while (spc < 64 && sectors / spc > 65000)
                spc *= 2;
        else
            while (spc < 64 && sectors / (spc * 2) > 70000)
                spc *= 2;
    }
    if (spc > 0)
        opts += " -s " + std::to_string(spc);
    if (params.rootEntries > 0)
        opts += " -r " + std::to_string(params.rootEntries);
    if (!params.extraArgs.empty())
        opts += " " + params.extraArgs;

    // mkfs.fat -C creates the file itself and refuses one that exists.
    fs::remove(file);
    if (!params.partitioned) {
        mustRun("mkfs.fat " + opts + " -C " + shq(file.string()) + " " + std::to_string(volBytes / 1024));
        if (fs::file_size(file) < total)
            fs::resize_file(file, total);
        return 0;
    }

    // The volume is made on its own, then placed behind a one-entry partition table.
    fs::path vol = file;
    vol += ".vol";
    fs::remove(vol);
    // -h records the sectors in front of the partition in the boot sector, which mkfs.fat cannot
    // know from a separate file.
    mustRun("mkfs.fat " + opts + " -h " + std::to_string(params.partitionStart) + " -C " + shq(vol.string()) +
            " " + std::to_string(volBytes / 1024));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(file, total);
    // sfdisk reads the type as hexadecimal without a prefix: 0x06 is written as 6.
    char type[8];
    std::snprintf(type, sizeof type, "%x", params.partitionType);
    std::string script = "label: dos\nunit: sectors\nstart=" + std::to_string(params.partitionStart) +
                         ", size=" + std::to_string(volBytes / 512) + ", type=" + type + "\n";
    mustRun("printf %s " + shq(script) + " | sfdisk --no-reread --no-tell-kernel -q " + shq(file.string()));
    // The table is already in sector 0 and lies in front of the target range, so it survives the
    // copy.
    copySparse(vol, 0, fs::file_size(vol), file, std::uint64_t(params.partitionStart) * 512);
    fs::remove(vol);
    return volStart;
}

std::string Volume::mtoolsImage() const
{
    std::string arg = shq(image.string());
    // The offset is part of the file argument and is quoted with it, as in 'card.img@@32256'.
    if (offset)
        arg = shq(image.string() + "@@" + std::to_string(offset));
    return arg;
}

static std::string mtools(const std::string& tool, const Volume& v, const std::string& args)
{
    std::string out;
    // Long names are switched off here; the methods that need them build their own command.
    mustRun("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 " + tool + " -i " + v.mtoolsImage() + " " + args, &out);
    return out;
}

std::string Volume::mdir(const std::string& dir) const
{
    return mtools("mdir", *this, shq(dir));
}

std::string Volume::mdirLongNames(const std::string& dir) const
{
    std::string out;
    mustRun("MTOOLS_SKIP_CHECK=1 mdir -i " + mtoolsImage() + " " + shq(dir), &out);
    return out;
}

long long Volume::fsInfoFreeClusters() const
{
    const std::string out = mtools("minfo", *this, "::");
    std::smatch m;
    // The newline in front ties the match to the start of a line.
    if (!std::regex_search(out, m, std::regex(R"(\nfree clusters=(\d+))")))
        return -1;
    return std::stoll(m[1]);
}

std::string Volume::mtype(const std::string& path) const
{
    // mtype may translate text; mcopy to standard output gives the bytes as stored.
    std::string out;
    mustRun("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + mtoolsImage() + " " + shq(path) + " - 2>/dev/null", &out);
    return out;
}

void Volume::mcopyIn(const fs::path& host, const std::string& path) const
{
    // -o replaces an existing file without asking.
    mtools("mcopy", *this, "-o " + shq(host.string()) + " " + shq(path));
}

void Volume::mputBytes(const std::string& path, const std::string& bytes) const
{
    TempDir tmp;
    fs::path f = tmp / "data";
    {
        // The block closes the stream, so all bytes are in the file before mcopy opens it.
        std::ofstream out(f, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    mcopyIn(f, path);
}

void Volume::mputLongName(const std::string& path, const std::string& bytes) const
{
    TempDir tmp;
    fs::path f = tmp / "data";
    {
        std::ofstream out(f, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    mustRun("MTOOLS_SKIP_CHECK=1 mcopy -i " + mtoolsImage() + " " + shq(f.string()) + " " + shq(path));
}

void Volume::mmd(const std::string& dir) const
{
    mtools("mmd", *this, shq(dir));
}

void Volume::mdel(const std::string& path) const
{
    mtools("mdel", *this, shq(path));
}

int Volume::fsck(std::string* output) const
{
    TempDir tmp;
    fs::path copy = tmp / "vol.img";
    const std::uint64_t size = fs::file_size(image) - offset;
    // fsck.fat expects the boot sector at the start of its file, so the volume is copied to byte 0
    // of one. The copy takes whole sectors up to the image's end.
    copySparse(image, offset / 512 * 512, size / 512 * 512, copy, 0);
    return run("fsck.fat -n " + shq(copy.string()), output);
}

} // namespace ts
