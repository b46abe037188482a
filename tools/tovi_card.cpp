// tovi_card: the files on a card image or an SD card in a reader, through the tovi library itself
// (the same code that runs on the board), over the library's file-backed block device.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "card_image.h"
#include "card_path.h"

namespace
{

using namespace cardtool;

constexpr const char* kHelp =
    "usage: tovi_card [--partition N | --offset BYTES] IMAGE COMMAND [ARGUMENTS]\n"
    "The files on a FAT12/16/32 card image or block device, through the tovi library.\n"
    "\n"
    "commands:\n"
    "  ls [PATH]             list a directory (default the root): name, then size or <DIR>\n"
    "  cat PATH              write a file's content to standard output\n"
    "  put LOCAL PATH        copy the host file LOCAL (- for standard input) to PATH, replacing\n"
    "                        a file of that name\n"
    "  append PATH TEXT      add TEXT and a line feed to the end of PATH, creating it if missing\n"
    "  rm PATH               remove a file\n"
    "  mkdir PATH            make a directory\n"
    "  rmdir PATH            remove an empty directory\n"
    "  df                    the card's size, FAT type, cluster size, total, used and free space\n"
    "  bench [BYTES [BLOCK]] write BYTES (default 1000000) in BLOCK-byte calls (default 100) to a\n"
    "                        scratch file, read it back, remove it; speeds of this PC, not the board\n"
    "\n"
    "options:\n"
    "  --partition N         the volume in MBR partition N (1 to 4); by default the first FAT\n"
    "                        partition, or a volume without a partition table\n"
    "  --offset BYTES        the card starts BYTES into IMAGE (a number, or sectors with the\n"
    "                        suffix s: --offset 2048s)\n"
    "  --help                this text\n"
    "\n"
    "Paths are 8.3 names with \"/\" between them (/LOGS/DAY1.TXT); case does not matter. Names\n"
    "that a card cannot store as given (long, with spaces or other characters) are refused.\n"
    "Exit status: 0 done; 1 the command failed (missing file, full volume, write refused);\n"
    "2 wrong use (command, option, value or name); 3 the image cannot be opened or holds no FAT\n"
    "volume.\n";

// The name given to the benchmark's scratch file; it must not exist beforehand.
constexpr const char* kBenchFile = "/TOVIBNCH.TMP";
// The most bytes handed to the library in one call, and the largest block size that bench accepts.
constexpr euint32 kChunk = 64 * 1024;

// Ends the command with status 2, and main adds the short usage text. It never returns, so callers
// need no code after it.
[[noreturn]] void usageError(const std::string& message)
{
    throw Failure(kUsage, message);
}

// Reads a plain decimal number; what names the value in the messages. With sectorsAllowed a
// trailing s multiplies by 512, so "2048s" gives 1048576. Signs, blanks and hex are refused before
// strtoull sees them, because it would take "-1" and wrap it to a huge value.
std::uint64_t number(const std::string& what, const std::string& text, bool sectorsAllowed)
{
    std::string digits = text;
    std::uint64_t unit = 1;
    if (sectorsAllowed && !digits.empty() && digits.back() == 's') {
        digits.pop_back();
        unit = 512;
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        usageError(what + " '" + text + "' is not a number");
    // strtoull sets errno on overflow but does not clear it otherwise, so it must be zero
    // beforehand. The division finds a product that would not fit in 64 bits before it is
    // computed.
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno != 0 || v > UINT64_MAX / unit)
        usageError(what + " '" + text + "' is too large");
    return v * unit;
}

// The library takes paths as writable strings.
struct CardPath {
    // Holds its own copy, so the pointer from get() is good only while this object lives, and a
    // write through it cannot reach the caller's string.
    explicit CardPath(const std::string& p) : text(p) {}
    eint8* get() { return text.data(); }
    std::string text;
};

// Turns pathProblem's answer into a usage failure. The commands call it with the card already
// mounted, so an image that cannot be opened is reported before a bad path.
void checkPath(const std::string& path, bool namesFile)
{
    const std::string problem = pathProblem(path, namesFile);
    if (!problem.empty())
        usageError(problem);
}

// What a path names on the volume: 0 nothing, 1 a file, 2 a directory, with its entry.
struct Found {
    int kind = 0;
    // Stays zeroed when nothing was found and for the root, which has no directory entry of its
    // own.
    FileRecord entry{};
};

// Takes the kind straight from fs_findFile, then reads the entry at the location which that call
// filled in. Callers test kind before they use entry. The commands also call it again after a
// failed removal, to learn whether the name is still there.
Found find(FileSystem* fs, const std::string& path)
{
    CardPath p(path);
    FileLocation loc{};
    Found f;
    f.kind = fs_findFile(fs, p.get(), &loc, nullptr);
    if (f.kind != 0 && !(path.empty() || path == "/"))
        dir_getFileStructure(fs, &f.entry, &loc);
    return f;
}

// Joins the two halves of the cluster number: high 1 and low 2 give 65538. The cast stands before
// the shift so that the shift is done on the wide unsigned type.
euint32 firstCluster(const FileRecord& r)
{
    return static_cast<euint32>(r.FirstClusterHigh) << 16 | r.FirstClusterLow;
}

// Counts with 512-byte sectors: 8 sectors per cluster give 4096 bytes.
euint32 clusterBytes(FileSystem* fs)
{
    return static_cast<euint32>(fs->volumeId.SectorsPerCluster) * 512;
}

euint32 freeClusters(FileSystem* fs)
{
    return fat_countFreeClusters(fs, 1, 0xFFFFFFFF); // the whole volume, reads only
}

std::string bytesText(std::uint64_t bytes)
{
    return std::to_string(bytes) + " bytes";
}

// ---------------------------------------------------------------------------------------------
// Commands

int list(CardImage& card, const std::string& path)
{
    checkPath(path, false);
    // Looked up before opening, so that a file and a missing name get different messages.
    const Found f = find(card.fs(), path);
    if (f.kind == 1)
        throw Failure(kFailed, path + ": not a directory");
    CardPath p(path.empty() ? "/" : path);
    DirList dir{};
    if (f.kind != 2 || ls_openDir(&dir, card.fs(), p.get()) != 0)
        throw Failure(kFailed, path + ": no such directory");
    while (ls_getNext(&dir) == 0) {
        const ListDirEntry& e = dir.currentEntry;
        // Entries of long names carry the volume bit without the directory bit too, so this test
        // would also pass over them.
        if ((e.Attribute & ATTR_VOLUME_ID) && !(e.Attribute & ATTR_DIRECTORY))
            continue; // the volume label
        const std::string name = shownName(e.FileName);
        if (e.Attribute & ATTR_DIRECTORY)
            std::printf("%-12s %10s\n", name.c_str(), "<DIR>");
        else
            std::printf("%-12s %10lu\n", name.c_str(), static_cast<unsigned long>(e.FileSize));
    }
    // Commands that only read call finish() as well: a failed unmount or close then reaches the
    // exit status, where the destructor would drop it.
    card.finish();
    return kDone;
}

int cat(CardImage& card, const std::string& path)
{
    checkPath(path, true);
    if (find(card.fs(), path).kind == 2)
        throw Failure(kFailed, path + ": is a directory");
    CardPath p(path);
    File file{};
    if (file_fopen(&file, card.fs(), p.get(), MODE_READ) != 0)
        throw Failure(kFailed, path + ": no such file");
    std::vector<euint8> buf(kChunk);
    std::uint64_t total = 0;
    // A zero ends the loop, whether the end of the file was reached or not. That is why the bytes
    // are added up and compared with the file's size below.
    for (euint32 n; (n = file_read(&file, kChunk, buf.data())) != 0;) {
        total += n;
        if (std::fwrite(buf.data(), 1, n, stdout) != n)
            throw Failure(kFailed, "standard output: " + std::string(std::strerror(errno)));
    }
    // Taken while the file is still open, for the comparison after the card is closed.
    const euint32 size = file.FileSize;
    file_fclose(&file);
    std::fflush(stdout);
    card.finish();
    // Judged last, so that a file which can be read only in part still has that part written to
    // standard output before the command fails.
    if (total != size)
        throw Failure(kFailed,
                      path + ": only " + std::to_string(total) + " of " + bytesText(size) + " could be read");
    return kDone;
}

// Writes bytes through an open handle; false when the volume took fewer.
bool writeAll(File* file, std::vector<euint8>& bytes, std::uint64_t* written)
{
    *written = 0;
    // An empty vector skips the loop and counts as success, which is how an empty file gets
    // through.
    while (*written < bytes.size()) {
        // The limit of kChunk also makes the narrowing to 32 bits lossless. 150000 bytes go out as
        // 65536, 65536 and 18928.
        const euint32 n = static_cast<euint32>(std::min<std::uint64_t>(kChunk, bytes.size() - *written));
        const euint32 took = file_write(file, n, bytes.data() + *written);
        *written += took;
        // The short count has been added already, so *written tells the caller exactly how far the
        // file got.
        if (took != n)
            return false;
    }
    return true;
}

// Returns the whole content in memory, so that put knows the size and has met any open error
// before it changes the card.
std::vector<euint8> readLocal(const std::string& local)
{
    if (local == "-")
        return std::vector<euint8>(std::istreambuf_iterator<char>(std::cin),
                                   std::istreambuf_iterator<char>());
    // With an error code is_directory does not throw: a missing file gives false and is reported
    // by the open below. Directories need their own test because opening one as a stream can
    // succeed on Linux.
    std::error_code ec;
    if (std::filesystem::is_directory(local, ec))
        throw Failure(kFailed, local + ": is a directory");
    std::ifstream in(local, std::ios::binary);
    if (!in)
        throw Failure(kFailed, local + ": " + std::strerror(errno));
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<euint8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw Failure(kFailed, local + ": read error");
    return bytes;
}

// Replaces or creates a file. Everything that can be checked is checked before the old file
// goes: the whole local file is read first, the name, the directory and the room on the volume
// (its free clusters and the old file's). The library creates files only under names that are
// free, so the old file is removed and the new one created in its entry. Should the card fail
// in between (an I/O error), the old content is gone and the message says how much of the new
// one the card holds.
int put(CardImage& card, const std::string& local, const std::string& path)
{
    checkPath(path, true);
    std::vector<euint8> bytes = readLocal(local);
    // A directory entry holds the size in 32 bits, so 4294967295 bytes is the most it can state.
    if (bytes.size() > 0xFFFFFFFFull)
        throw Failure(kFailed, local + ": larger than a FAT file can be (4 GiB - 1)");
    FileSystem* fs = card.fs();
    const Found old = find(fs, path);
    if (old.kind == 2)
        throw Failure(kFailed, path + ": is a directory");
    const euint32 cs = clusterBytes(fs);
    // Rounds up to whole clusters: with 4096-byte clusters 5000 bytes need 2. An empty file is
    // still reckoned as 1.
    const std::uint64_t need = std::max<std::uint64_t>(1, (bytes.size() + cs - 1) / cs);
    std::uint64_t room = freeClusters(fs);
    // Removing the old file will free its chain, so with 3 clusters free and 2 in the old file
    // there is room for 5. Data clusters are numbered from 2; a lower number means that the file
    // has no chain to count.
    if (old.kind == 1 && firstCluster(old.entry) >= 2)
        room += fat_countClustersInChain(fs, firstCluster(old.entry));
    // Nothing has been written up to this point, and the message relies on that: a step that
    // changes the card must not move above it.
    if (need > room)
        throw Failure(kFailed, path + ": no room for " + bytesText(bytes.size()) + " (" +
                                   bytesText(room * cs) + " free" +
                                   (old.kind == 1 ? " counting the old file" : "") +
                                   "); the card is unchanged");

    CardPath p(path);
    if (old.kind == 1 && rmfile(fs, reinterpret_cast<euint8*>(p.get())) != 0) {
        // A failed rmfile can leave two states, and a second lookup tells them apart: the name is
        // still there, or the entry is gone and only the freeing of clusters failed.
        if (find(fs, path).kind == 1)
            throw Failure(kFailed, path + ": the old file could not be removed; the card is unchanged");
        throw Failure(kFailed, path + ": the old file is removed, but not all its clusters could be freed "
                                      "(some may be lost); the new file was not written");
    }
    File file{};
    const esint8 opened = file_fopen(&file, fs, p.get(), MODE_WRITE);
    const std::string lost = old.kind == 1 ? " (the old file is gone)" : "";
    // This message does not mention a lost file: had there been an old one, its directory would
    // exist.
    if (opened == -4)
        throw Failure(kFailed, path + ": no such directory");
    if (opened != 0)
        throw Failure(kFailed, path + ": could not be created (the directory or the volume is full)" + lost);
    std::uint64_t written = 0;
    // The file is closed and the card finished even after a short write, so that the part which
    // was taken reaches the image. The verdict comes afterwards; if finish() itself throws, its
    // message is the one shown.
    const bool whole = writeAll(&file, bytes, &written);
    const bool closed = file_fclose(&file) == 0;
    card.finish();
    if (!whole || !closed)
        throw Failure(kFailed, path + ": the card took " + std::to_string(written) + " of " +
                                   bytesText(bytes.size()) + lost);
    return kDone;
}

int append(CardImage& card, const std::string& path, const std::string& text)
{
    checkPath(path, true);
    if (find(card.fs(), path).kind == 2)
        throw Failure(kFailed, path + ": is a directory");
    CardPath p(path);
    File file{};
    // A missing file is created by this mode, so find() above only has to rule out a directory.
    const esint8 opened = file_fopen(&file, card.fs(), p.get(), MODE_APPEND);
    if (opened == -4)
        throw Failure(kFailed, path + ": no such directory");
    if (opened != 0)
        throw Failure(kFailed,
                      path + ": could not be opened for appending (the directory or the volume is full)");
    std::vector<euint8> bytes(text.begin(), text.end());
    // The line feed is part of the count: "abc" appends 4 bytes, and an empty text still appends
    // 1.
    bytes.push_back('\n');
    std::uint64_t written = 0;
    const bool whole = writeAll(&file, bytes, &written);
    const bool closed = file_fclose(&file) == 0;
    card.finish();
    if (!whole || !closed)
        throw Failure(kFailed, path + ": only " + std::to_string(written) + " of " + bytesText(bytes.size()) +
                                   " were appended (volume full?)");
    return kDone;
}

int remove(CardImage& card, const std::string& path)
{
    checkPath(path, true);
    const Found f = find(card.fs(), path);
    if (f.kind == 2)
        throw Failure(kFailed, path + ": is a directory (directories are not removed)");
    CardPath p(path);
    if (f.kind != 1)
        throw Failure(kFailed, path + ": no such file");
    // As in put, a second lookup decides whether the card is unchanged or the entry is already
    // gone.
    if (rmfile(card.fs(), reinterpret_cast<euint8*>(p.get())) != 0) {
        if (find(card.fs(), path).kind == 1)
            throw Failure(kFailed, path + ": could not be removed; the card is unchanged");
        // The entry is gone at this point, so the change is brought onto the image before the
        // failure is reported.
        card.finish();
        throw Failure(kFailed,
                      path + ": removed, but not all its clusters could be freed (some may be lost)");
    }
    card.finish();
    return kDone;
}

int diskFree(CardImage& card)
{
    FileSystem* fs = card.fs();
    // The order must follow the numbers in fs->type, 1 for FAT12 to 3 for FAT32; a number above 3
    // is shown as "?".
    const char* types[] = {"?", "FAT12", "FAT16", "FAT32"};
    const euint32 cs = clusterBytes(fs);
    // The cluster counts are held in 64 bits so that their products with the cluster size do not
    // wrap. Only data clusters are counted, so the total lies below the card's size.
    const std::uint64_t total = fs->DataClusterCount;
    const std::uint64_t free = freeClusters(fs);
    // Widened before multiplying: 8388608 sectors make 4294967296 bytes, one more than 32 bits can
    // hold.
    std::printf("card     %llu bytes (%lu sectors)\n",
                static_cast<unsigned long long>(card.cardSectors()) * 512,
                static_cast<unsigned long>(card.cardSectors()));
    std::printf("type     %s\n", types[fs->type <= 3 ? fs->type : 0]);
    std::printf("cluster  %lu bytes\n", static_cast<unsigned long>(cs));
    std::printf("total    %llu bytes (%llu clusters)\n", static_cast<unsigned long long>(total * cs),
                static_cast<unsigned long long>(total));
    std::printf("used     %llu bytes (%llu clusters)\n", static_cast<unsigned long long>((total - free) * cs),
                static_cast<unsigned long long>(total - free));
    std::printf("free     %llu bytes (%llu clusters)\n", static_cast<unsigned long long>(free * cs),
                static_cast<unsigned long long>(free));
    card.finish();
    return kDone;
}

// A KB is 1024 bytes here: 1000000 bytes in half a second print as 500.0 ms and 1953 KB/s. A
// duration of zero prints a rate of 0 instead of dividing by it.
void rate(const char* what, std::uint64_t bytes, std::chrono::steady_clock::duration took)
{
    const double s = std::chrono::duration<double>(took).count();
    std::printf("%-5s %llu bytes in %.1f ms (%.0f KB/s)\n", what, static_cast<unsigned long long>(bytes),
                s * 1000, s > 0 ? bytes / 1024.0 / s : 0.0);
}

int makeDirectory(CardImage& card, const std::string& path)
{
    checkPath(path, false);
    CardPath p(path);
    // Each result of fs_mkdir gets its own message. The failures throw past finish() and leave
    // unmounting and closing to the card's destructor.
    switch (fs_mkdir(card.fs(), p.get())) {
    case 0:
        break;
    case -1:
        throw Failure(kFailed, path + ": exists");
    case -2:
        throw Failure(kFailed, path + ": no such directory on the way");
    case -3:
        throw Failure(kFailed, path + ": no room (the directory or the volume is full)");
    default:
        throw Failure(kFailed, path + ": could not be made");
    }
    card.finish();
    return kDone;
}

int removeDirectory(CardImage& card, const std::string& path)
{
    checkPath(path, false);
    CardPath p(path);
    // checkPath lets the root through, so it is refused only here, by the result -3.
    switch (fs_rmdir(card.fs(), p.get())) {
    case 0:
        break;
    case -1:
        // The library gives -1 both for a file and for a missing name; the lookup is made only to
        // word the message.
        throw Failure(kFailed,
                      path + (find(card.fs(), path).kind == 1 ? ": not a directory" : ": no such directory"));
    case -2:
        throw Failure(kFailed, path + ": not empty");
    case -3:
        throw Failure(kFailed, path + ": the root directory is not removed");
    default:
        throw Failure(kFailed, path + ": could not be removed (card error)");
    }
    card.finish();
    return kDone;
}

int bench(CardImage& card, std::uint64_t size, std::uint64_t block)
{
    FileSystem* fs = card.fs();
    CardPath p(kBenchFile);
    // Refusing an existing file matters because the scratch file is removed at the end, and a
    // user's file of that name would go with it. The + 1 leaves the leading slash out of the
    // message.
    if (find(fs, kBenchFile).kind != 0)
        throw Failure(kFailed, std::string(kBenchFile + 1) + " exists on the card: remove it first");
    // runTool has limited block to 1 to kChunk. A block of 0 would keep the write loop below
    // running forever, as each call would ask for 0 bytes and make no progress.
    std::vector<euint8> buf(block);
    // Fills the block with the alphabet over and over. The pass that reads back compares only the
    // number of bytes, not their content.
    for (std::size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<euint8>('a' + i % 26);
    std::printf("%s: speeds of this PC through the file device, not the board (the simulator has "
                "the board's)\n",
                card.where().image.c_str());

    File file{};
    if (file_fopen(&file, fs, p.get(), MODE_WRITE) != 0)
        throw Failure(kFailed, std::string(kBenchFile + 1) + ": could not be created (volume full?)");
    auto start = std::chrono::steady_clock::now();
    std::uint64_t written = 0;
    while (written < size) {
        // The last call may be shorter: 250 bytes in blocks of 100 go out as 100, 100 and 50.
        const euint32 n = static_cast<euint32>(std::min(block, size - written));
        if (file_write(&file, n, buf.data()) != n)
            break;
        written += n;
    }
    file_fclose(&file);
    // Flushed with the clock still running, so that the time of sectors waiting in the cache
    // counts as writing.
    fs_flushFs(fs);
    rate("write", written, std::chrono::steady_clock::now() - start);

    if (file_fopen(&file, fs, p.get(), MODE_READ) != 0)
        throw Failure(kFailed, std::string(kBenchFile + 1) + ": could not be opened again");
    start = std::chrono::steady_clock::now();
    std::uint64_t read = 0;
    for (euint32 n; (n = file_read(&file, static_cast<euint32>(block), buf.data())) != 0;)
        read += n;
    file_fclose(&file);
    rate("read", read, std::chrono::steady_clock::now() - start);

    // The removal comes before the results are judged, so it is also tried after a run that filled
    // the volume.
    rmfile(fs, reinterpret_cast<euint8*>(p.get()));
    card.finish();
    if (written != size)
        throw Failure(kFailed, "only " + std::to_string(written) + " of " + bytesText(size) +
                                   " fitted on the card (volume full)");
    if (read != written)
        throw Failure(kFailed, "read back " + std::to_string(read) + " of " + bytesText(written));
    return kDone;
}

// ---------------------------------------------------------------------------------------------
// Command line

struct Command {
    // Compared exactly as typed, so command names are case-sensitive.
    const char* name;
    // Both limits are inclusive and count the words after the command name.
    std::size_t minArgs, maxArgs;
    // Becomes the writable argument of CardImage, so a command marked false gets its image opened
    // without write access.
    bool writes;
};
// A command needs a row here and a branch at the end of runTool. bench is what remains there after
// the other names, so a row without a branch would run the benchmark. The argument limits are what
// lets those branches index args without checking.
constexpr Command kCommands[] = {
    {"ls", 0, 1, false},    {"cat", 1, 1, false}, {"put", 2, 2, true},
    {"append", 2, 2, true}, {"rm", 1, 1, true},   {"mkdir", 1, 1, true},
    {"rmdir", 1, 1, true},  {"df", 0, 0, false},  {"bench", 0, 2, true},
};

// Sorts the arguments into options and words, checks all of them except the card paths, and only
// then opens the card, so a mistake in the options or the command never touches the image. Options
// may stand anywhere, even after the command.
int runTool(int argc, char** argv)
{
    Where where;
    // Optional rather than 0 by default, so that an explicit "--offset 0" still counts as given
    // when it meets --partition.
    std::optional<std::uint64_t> offset;
    std::vector<std::string> words;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument, whatever it looks like, and moves the loop past it through the
        // captured i.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError(arg + " wants a value");
            return argv[++i];
        };
        // A lone "-" is a word, which lets put name standard input. After "--" everything is a
        // word, so "append /A.TXT -- -x" can add a text that starts with a dash.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            // Returns at once, so an image or a command is not needed, and later arguments are not
            // looked at.
            return kDone;
        } else if (arg == "--partition") {
            const std::string v = value();
            const std::uint64_t n = number("partition", v, false);
            if (n < 1 || n > 4)
                usageError("partition '" + v + "' is not 1, 2, 3 or 4");
            where.partition = static_cast<int>(n);
        } else if (arg == "--offset") {
            offset = number("offset", value(), true);
        } else {
            usageError("unknown option '" + arg + "'");
        }
    }
    // Partition 0 can only mean that none was given, because the option itself refuses 0.
    if (where.partition != 0 && offset)
        usageError("--partition and --offset exclude each other");
    where.offset = offset.value_or(0);
    if (words.size() < 2)
        usageError(words.empty() ? "no image given" : "no command given");
    where.image = words[0];
    const std::string name = words[1];
    // The check for two words above is what makes begin() + 2 valid.
    const std::vector<std::string> args(words.begin() + 2, words.end());
    const Command* cmd = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return name == c.name; });
    if (cmd == std::end(kCommands))
        usageError("unknown command '" + name + "'");
    if (args.size() < cmd->minArgs || args.size() > cmd->maxArgs)
        usageError(name + ": wrong number of arguments");

    std::uint64_t benchSize = 1000000, benchBlock = 100;
    if (name == "bench") {
        if (args.size() > 0)
            benchSize = number("size", args[0], false);
        if (args.size() > 1)
            benchBlock = number("block size", args[1], false);
        // The block limit bounds bench's buffer and rules out 0; the size limit is the largest
        // that a FAT file can have.
        if (benchBlock == 0 || benchBlock > kChunk || benchSize > 0xFFFFFFFFull)
            usageError("bench: the block size is 1 to " + std::to_string(kChunk) +
                       " bytes and the size below 4 GiB");
    }

    // Lives until the command returns or throws. A command that succeeds has called finish(); on a
    // failure the destructor unmounts and closes.
    CardImage card(where, cmd->writes);
    if (name == "ls")
        return list(card, args.empty() ? "/" : args[0]);
    if (name == "cat")
        return cat(card, args[0]);
    if (name == "put")
        return put(card, args[0], args[1]);
    if (name == "append")
        return append(card, args[0], args[1]);
    if (name == "rm")
        return remove(card, args[0]);
    if (name == "mkdir")
        return makeDirectory(card, args[0]);
    if (name == "rmdir")
        return removeDirectory(card, args[0]);
    if (name == "df")
        return diskFree(card);
    return bench(card, benchSize, benchBlock);
}

} // namespace

int main(int argc, char** argv)
{
    // Failure is caught before std::exception, its base class; the other way round its exit status
    // would be lost.
    try {
        return runTool(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "tovi_card: %s\n", f.what());
        // The usage text follows only when the command line was wrong; for a missing file or a
        // full volume it would hide the message.
        if (f.exit() == kUsage)
            std::fprintf(stderr, "usage: tovi_card [--partition N | --offset BYTES] IMAGE COMMAND "
                                 "[ARGUMENTS] (--help for more)\n");
        return f.exit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovi_card: %s\n", e.what());
        // Other exceptions, such as running out of memory while reading a large local file, also
        // end with status 1.
        return kFailed;
    }
}
