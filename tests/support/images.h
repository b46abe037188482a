// Card images made by the real tools (mkfs.fat, sfdisk) and judged by them (fsck.fat, mtools).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ts
{

enum class Fat { F12 = 12, F16 = 16, F32 = 32 };

struct ImageParams {
    Fat fat = Fat::F16;
    std::uint32_t sizeKiB = 16 * 1024; // whole card
    bool partitioned = false;          // MBR with one partition, else a bare volume at sector 0
    std::uint32_t partitionStart = 63; // first sector of the partition
    std::uint8_t partitionType = 0x06; // type code written into the table
    int sectorsPerCluster = 0;         // 0: mkfs.fat chooses
    int rootEntries = 0;               // 0: mkfs.fat chooses (FAT12/16)
    std::string extraArgs;             // further mkfs.fat options
};

// A folder that is removed with everything in it when the object goes.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Runs a shell command; returns its exit status and, when asked, what it printed (stdout and
// stderr together).
int run(const std::string& command, std::string* output = nullptr);

// Quotes a string for the shell.
std::string shq(const std::string& s);

// Makes a card image; returns the byte offset of the FAT volume inside it.
std::uint64_t makeImage(const std::filesystem::path& file, const ImageParams& params);

// A FAT volume inside an image file, for the tools.
struct Volume {
    std::filesystem::path image;
    std::uint64_t offset = 0; // byte offset of the boot sector in the image

    std::string mtoolsImage() const; // the -i argument of mtools ("file@@offset")

    // mtools; paths on the volume are written as "::/dir/file". Each throws on failure.
    std::string mdir(const std::string& dir = "::/") const;
    std::string mtype(const std::string& path) const; // file content, byte exact
    void mcopyIn(const std::filesystem::path& host, const std::string& path) const;
    void mputBytes(const std::string& path, const std::string& bytes) const;
    // As mputBytes, under the long name a PC gives the file (mtools with long names on).
    void mputLongName(const std::string& path, const std::string& bytes) const;
    void mmd(const std::string& dir) const;
    void mdel(const std::string& path) const;
    // mdir with long names shown, as a PC lists the directory.
    std::string mdirLongNames(const std::string& dir = "::/") const;
    // The free-cluster count of the FAT32 FSInfo sector as minfo reads it; -1 when it shows none.
    long long fsInfoFreeClusters() const;

    // fsck.fat -n on a copy of the volume; returns its exit status and output.
    int fsck(std::string* output = nullptr) const;
};

// Reads or writes raw bytes of a file.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& file, std::uint64_t offset,
                                    std::size_t count);
void writeBytes(const std::filesystem::path& file, std::uint64_t offset,
                const std::vector<std::uint8_t>& bytes);

} // namespace ts
