/*
 * Runs library calls against the RAM card and aborts at the first result that contradicts what the
 * run knows. A Session loads one base image, clears the library's state and takes operations
 * either directly from its caller or decoded from input bytes by step(). Writes record their bytes
 * in known_, and later reads are compared with them while sound_ holds; once false, sound_ stays
 * false. finish() unmounts before the audit reads the card. Program encodes the records that
 * step() decodes, so both must change together. Card, library state and buffers are shared by the
 * process, so sessions must not overlap.
 */
#include "harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audit.h"
#include "tovi.h"

namespace fuzz
{

namespace
{

// The base images in the order make-bases.sh numbers them.
const char* const kBaseNames[] = {"0-fat12.img",      "1-fat12-full.img", "2-fat16.img",
                                  "3-fat16-full.img", "4-fat32.img",      "5-fat32-full.img"};

// The largest length a 16-bit argument can give; write() clamps to it, so g_data covers a full
// write from any of its starting places.
const std::uint32_t kMaxWrite = 0xFFFF;
const unsigned kMaxReads = 64;                // file_read calls of one read record
const unsigned kMaxListed = 70000;            // more entries than any directory can hold
const unsigned kDataShifts = 61;              // writes start at different places of g_data
std::uint8_t g_data[kMaxWrite + kDataShifts]; // what writes write
std::uint8_t g_readBuf[kMaxWrite + 1];        // what reads read into

ToviFileSystem g_tovi; // as the firmware's: one static aggregate

// Aborting makes the fuzzing engine keep the input as a crash. Unusable base images end here too.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz: %s\n", what.c_str());
    std::abort();
}

// The attribute lets the compiler check the arguments against the format.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...)
{
    if (!tracing())
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

// Makes fuzzed paths fit for a terminal: a newline becomes \x0a. The loop variable is unsigned so
// that bytes from 0x80 up do not turn negative and print as more than two digits.
std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace

bool tracing()
{
    // Looked up once per process; any value turns tracing on, even an empty one.
    static const bool on = std::getenv("TOVI_FUZZ_TRACE") != nullptr;
    return on;
}

const std::vector<Base>& bases()
{
    // Built on the first call and kept, mappings included, until the process ends. The same call
    // fills g_data, so it has to come before any write.
    static const std::vector<Base> all = [] {
        const char* dir = std::getenv("TOVI_FUZZ_BASES");
        const std::filesystem::path folder = dir ? dir : TOVI_FUZZ_BASES;
        std::vector<Base> v;
        for (const char* name : kBaseNames) {
            const std::filesystem::path file = folder / name;
            const int fd = ::open(file.c_str(), O_RDONLY);
            struct stat st {
            };
            if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 512)
                fail("cannot read base image " + file.string() + " (made by fuzz/make-bases.sh)");
            // The mapping stays valid after the descriptor is closed.
            void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            ::close(fd);
            if (p == MAP_FAILED)
                fail("cannot map base image " + file.string());
            Base b;
            b.name = name;
            b.bytes = static_cast<const std::uint8_t*>(p);
            b.size = static_cast<std::uint64_t>(st.st_size);
            // Counts whole sectors only; a trailing part of a sector is left out.
            b.areas = decodeAreas(b.size / 512, [&b](std::uint64_t s) { return b.bytes + s * 512; });
            if (!b.areas.volume)
                fail("base image " + file.string() + " holds no FAT volume");
            v.push_back(b);
        }
        // 251 does not divide the sector size, so neighbouring sectors differ: the first begins
        // with 0, the next with 10, then 20. A sector delivered from the wrong place therefore
        // shows up in compare().
        for (std::uint32_t i = 0; i < sizeof g_data; i++)
            g_data[i] = static_cast<std::uint8_t>(i % 251);
        return v;
    }();
    return all;
}

// Stops at the end of the input, so the result can be shorter than n, whereas u8() would go on
// giving zeros.
std::string Input::bytes(std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n && !done(); i++)
        s += static_cast<char>(u8());
    return s;
}

// The position of a name is its code in saved inputs: reordering or adding names changes what
// those inputs do. The table must stay below 0xE0 entries, where the codes for spelled-out paths
// begin.
const std::vector<std::string>& pathTable()
{
    static const std::vector<std::string> t = {
        "/",
        "/LOG.TXT",
        "/README.TXT",
        "/EMPTY.TXT",
        "/FRAG.BIN",
        "/BIG.BIN",
        "/SUB",
        "/SUB/A.TXT",
        "/SUB/DEEP",
        "/SUB/DEEP/B.TXT",
        "/SUB/K3.TXT",
        "/SUB/M7.TXT",
        "/R9.TXT",
        "/LONGNA~1.TXT",
        "/TOVIFUZZ",
        "/NEW.TXT",
        "/SUB/NEW.TXT",
        "/SUB/DEEP/NEW.TXT",
        "/bm2.txt",
        "logSAM_7.txt",
        "/MISSING/X.TXT",
        "/LOG.TXT/X",
        "/SUB/..",
        "/SUB/DEEP/../A.TXT",
        "/SUB/DEEP/..",
        "/SUB/.",
        "/.",
        "/..",
        "/...",
        "",
        "/sub/a.txt",
        "SUB/DEEP/B.TXT",
        "/NOEXT",
        "/Long name here.txt",
        "/H1.TMP",
        "/SUB /A.TXT",
    };
    return t;
}

// ---------------------------------------------------------------------------------------------

Session::Session(const Base& base) : base_(base)
{
    // Each run starts from the unchanged image and a zeroed library state, so an input gives the
    // same result whatever ran before it.
    card().insert(base.bytes, base.size);
    std::memset(&g_tovi, 0, sizeof g_tovi); // as the firmware's static aggregate at start-up
    trace("base %s: %s\n", base.name.c_str(), base.areas.describe().c_str());
}

Session::~Session()
{
    // Does not unmount: data still in the library's cache is dropped unless finish() ran.
    card().remove();
}

// Called straight after each library call, so that a slot left in use is blamed on the call that
// left it.
void Session::check(const char* call)
{
    const IOManager& io = g_tovi.myIOman;
    for (int s = 0; s < IOMAN_NUMBUFFER; s++) {
        if (io.usage[s] != 0 || io.itptr[s] != 0) {
            char what[160];
            std::snprintf(what, sizeof what,
                          "%s left cache slot %d (sector %lu) borrowed: use count %d, %d set aside", call, s,
                          static_cast<unsigned long>(io.sector[s]), io.usage[s], io.itptr[s]);
            fail(what);
        }
    }
}

std::string Session::path(Input& in)
{
    const std::uint8_t b = in.u8();
    // A spelled-out path has at most 39 bytes, fewer if the input ends early.
    if (b >= 0xE0)
        return in.bytes(in.u8() % 40);
    const auto& t = pathTable();
    // With 36 names, byte 40 selects index 4, "/FRAG.BIN".
    return t[b % t.size()];
}

void Session::patch(Region region, std::uint32_t index, std::uint32_t offset, const std::string& bytes)
{
    const Areas& a = base_.areas;
    std::uint64_t sector = index;
    // Wraps index into the region: in a span of 9 sectors from sector 1, index 20 lands on sector
    // 3. An empty span falls back to the boot sector, which also avoids a modulo by zero.
    auto within = [&](const Span& s) {
        const std::uint64_t n = s.end - s.first;
        return n == 0 ? a.volumeStart : s.first + index % n;
    };
    switch (region) {
    case RegCard:
        break;
    case RegVolume:
        sector = a.volumeStart + index;
        break;
    case RegFat:
        sector = within(a.fat);
        break;
    case RegRoot:
        // FAT32 has no separate root area, so these patches go to the data clusters.
        sector = a.fatBits == 32 ? within(a.data) : within(a.root);
        break;
    default:
        sector = within(a.data);
        break;
    }
    // From here on the library may meet damaged structures, so content checks end and the audit
    // can no longer fail the run. This holds for a patch of no bytes too.
    sound_ = false;
    trace("patch sector %llu + %u: %zu bytes\n", static_cast<unsigned long long>(sector), offset % 512,
          bytes.size());
    card().patch(sector * 512 + offset % 512, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                 bytes.size());
}

void Session::mount()
{
    // A mount over a mounted volume drops what the cache has not written back, as a power cut
    // would: what the card holds then is not the library's to answer for.
    if (mounted_)
        sound_ = false;
    const esint8 r = tovi_init(&g_tovi, nullptr);
    check("tovi_init");
    mounted_ = r == 0;
    const Partition& part = g_tovi.myPart;
    // The arguments of trace() are evaluated even with tracing off, so the index into partitions
    // has to be checked every time.
    const bool chosen = part.activePartition >= 0 && part.activePartition < 4;
    trace("mount: %d (library: partition %d from sector %lu; card: %s)\n", r, part.activePartition,
          chosen ? static_cast<unsigned long>(g_tovi.myDisc.partitions[part.activePartition].LBA_begin) : 0ul,
          card().areas().describe().c_str());
}

void Session::unmount()
{
    if (!mounted_)
        return;
    const esint8 r = fs_umount(&g_tovi.myFs);
    check("fs_umount");
    // Cleared whatever fs_umount returned; later operations do nothing until the next successful
    // mount.
    mounted_ = false;
    trace("unmount: %d\n", r);
}

void Session::list(const std::string& p)
{
    if (!mounted_)
        return;
    static DirList dl;
    // The library takes a writable char pointer; the copy keeps it away from the caller's string,
    // which may be the path table's own.
    std::string name = p;
    const esint8 r = ls_openDir(&dl, &g_tovi.myFs, name.data());
    check("ls_openDir");
    trace("list %s: %d\n", printable(p).c_str(), r);
    if (r != 0)
        return;
    for (unsigned n = 0;; n++) {
        // On a damaged card a directory chain can loop; this turns an endless listing into a
        // finding.
        if (n > kMaxListed)
            fail("ls_getNext does not come to an end");
        const esint8 g = ls_getNext(&dl);
        check("ls_getNext");
        if (g != 0)
            break;
        // The name field has no terminator, so the format limits it to 11 characters.
        trace("  %.11s %u\n", reinterpret_cast<const char*>(dl.currentEntry.FileName),
              static_cast<unsigned>(dl.currentEntry.FileSize));
    }
}

// Gives null when nothing can be compared: the run is no longer sound, or the file's content came
// from the base image. The pointer leads into known_ and is valid until that entry is erased.
const std::vector<std::uint8_t>* Session::knownContent(const File& f) const
{
    if (!sound_)
        return nullptr;
    const auto it =
        known_.find(std::make_pair(static_cast<std::uint32_t>(f.Location.Sector), f.Location.Offset));
    if (it == known_.end())
        return nullptr;
    if (it->second.size() != f.FileSize)
        fail("file_fopen: the size of a file differs from what the run wrote to it");
    return &it->second;
}

void Session::compare(const std::vector<std::uint8_t>& want, std::uint64_t at, std::uint32_t got,
                      std::uint32_t asked, const char* call) const
{
    // A read must give exactly what is left, up to the amount asked. For a 700-byte file in chunks
    // of 513, that is 513 at 0, then 187 at 513, then 0 at 700. A start beyond the end expects 0.
    const std::uint64_t left = at < want.size() ? want.size() - at : 0;
    if (got != std::min<std::uint64_t>(left, asked))
        fail(std::string(call) + " gave " + std::to_string(got) + " bytes at " + std::to_string(at) +
             " of a file of " + std::to_string(want.size()) + " (asked for " + std::to_string(asked) + ")");
    if (got != 0 && std::memcmp(g_readBuf, want.data() + at, got) != 0)
        fail(std::string(call) + " gave other bytes than the run wrote, at " + std::to_string(at));
}

void Session::read(const std::string& p, std::uint32_t chunk)
{
    if (!mounted_)
        return;
    static File f;
    std::string name = p;
    const esint8 r = file_fopen(&f, &g_tovi.myFs, name.data(), MODE_READ);
    check("file_fopen");
    trace("read %s (chunks of %u): open %d\n", printable(p).c_str(), chunk, r);
    if (r != 0)
        return;
    // Maps the argument to 1 up to 65535, so 512 becomes 513 and 0 becomes 1. A chunk of zero
    // would look like the end of the file.
    chunk = chunk % kMaxWrite + 1;
    const std::vector<std::uint8_t>* want = knownContent(f);
    std::uint64_t total = 0;
    // Caps the time spent on one record; a long file read in small chunks is compared only at its
    // start.
    for (unsigned i = 0; i < kMaxReads; i++) {
        const euint32 n = file_read(&f, chunk, g_readBuf);
        check("file_read");
        if (n > chunk)
            fail("file_read gave more bytes than asked for");
        if (want)
            compare(*want, total, n, chunk, "file_read");
        total += n;
        // Tested after compare(), so a read that stops early is reported instead of passing for
        // the end.
        if (n == 0)
            break;
    }
    trace("  %llu bytes\n", static_cast<unsigned long long>(total));
    file_fclose(&f);
    check("file_fclose");
}

// Mode 'w' creates, 'a' appends, and 'o' opens for append but writes at a chosen offset through
// file_fwrite.
void Session::write(const std::string& p, char mode, std::uint32_t offset, std::uint32_t length)
{
    if (!mounted_)
        return;
    static File f;
    std::string name = p;
    const char openMode = mode == 'w' ? MODE_WRITE : MODE_APPEND;
    const esint8 r = file_fopen(&f, &g_tovi.myFs, name.data(), openMode);
    check("file_fopen");
    trace("%c %s: open %d", mode, printable(p).c_str(), r);
    if (r != 0) {
        trace("\n");
        return;
    }
    length = std::min(length, kMaxWrite);
    // Files are told apart by the place of their directory entry, so different spellings of one
    // path share a record. It is known only after the open.
    const auto key = std::make_pair(static_cast<std::uint32_t>(f.Location.Sector), f.Location.Offset);
    if (mode == 'w' || f.FileSize == 0)
        known_[key].clear(); // a new or empty file: its whole content is what this run writes
    // Stays null for files whose earlier bytes came from the base image, since their full content
    // is not recorded.
    std::vector<std::uint8_t>* model = sound_ && known_.count(key) ? &known_[key] : nullptr;
    if (model && model->size() != f.FileSize)
        fail("file_fopen: the size of a file differs from what the run wrote to it");
    // Shifts the pattern by the step number, so that writes of nearby steps differ and stale data
    // is noticed. Only step() advances the number.
    const std::uint8_t* data = g_data + stepNo_ % kDataShifts;
    euint32 n;
    euint32 at = f.FileSize;
    if (mode == 'o') {
        // Keeps the start within the file or at its end: for 700 bytes, offset 1500 becomes 1500 %
        // 701 = 98. At the largest size the + 1 would wrap to zero, hence the separate case.
        at = f.FileSize == 0xFFFFFFFF ? offset : offset % (f.FileSize + 1);
        n = file_fwrite(&f, at, length, const_cast<std::uint8_t*>(data));
        check("file_fwrite");
        trace(", %u bytes at %u: %u", length, at, n);
    } else {
        n = file_write(&f, length, const_cast<std::uint8_t*>(data));
        check("file_write");
        trace(", %u bytes: %u", length, n);
    }
    if (n > length)
        fail("file_write wrote more bytes than asked for");
    if (model) {
        // Records only the n bytes reported as written, so a short write is modelled too. An
        // overwrite inside the file leaves the size alone; 700 bytes at 98 extend a 700-byte file
        // to 798.
        if (model->size() < at + n)
            model->resize(at + n);
        std::copy(data, data + n, model->begin() + at);
    }
    const esint8 c = file_fclose(&f);
    check("file_fclose");
    trace(", close %d\n", c);
    // After a failed close the content on the card is uncertain, so the file is no longer
    // compared.
    if (c != 0)
        known_.erase(key);
}

void Session::remove(const std::string& p)
{
    if (!mounted_)
        return;
    std::string name = p;
    FileLocation loc;
    // The place must be looked up before rmfile, which takes the entry away.
    const bool found = fs_findFile(&g_tovi.myFs, name.data(), &loc, nullptr) == 1;
    check("fs_findFile");
    const esint16 r = rmfile(&g_tovi.myFs, reinterpret_cast<euint8*>(name.data()));
    check("rmfile");
    // A new file can reuse this directory place and must not be held against the old content.
    if (found && r == 0)
        known_.erase(std::make_pair(static_cast<std::uint32_t>(loc.Sector), loc.Offset));
    trace("remove %s: %d\n", printable(p).c_str(), r);
}

void Session::step(Input& in)
{
    stepNo_++;
    // The modulo gives every byte a meaning: with 12 kinds, 13 is a mount again.
    const std::uint8_t kind = in.u8() % OpCount;
    switch (kind) {
    case OpPatch: {
        const Region region = static_cast<Region>(in.u8() % RegionCount);
        const std::uint32_t index = in.u16();
        const std::uint32_t offset = in.u16();
        // Gives 1 to 64 bytes; Program::patch stores the length minus one to match.
        const std::size_t n = in.u8() % 64 + 1u;
        patch(region, index, offset, in.bytes(n));
        break;
    }
    case OpMount:
        mount();
        break;
    case OpUnmount:
        unmount();
        break;
    case OpFlush:
        if (mounted_) {
            const esint8 r = fs_flushFs(&g_tovi.myFs);
            check("fs_flushFs");
            trace("flush: %d\n", r);
        }
        break;
    case OpList:
        list(path(in));
        break;
    case OpRead: {
        // Read into a local first, because C++ does not fix the order in which call arguments are
        // evaluated and the path precedes the number in the record.
        const std::string p = path(in);
        read(p, in.u16());
        break;
    }
    case OpReadAt: {
        const std::string p = path(in);
        const std::uint32_t off = in.u32();
        const std::uint32_t n = in.u16();
        // Tested after the arguments are consumed, so the next record starts at the same byte
        // whether or not a volume is mounted.
        if (!mounted_)
            break;
        static File f;
        std::string name = p;
        const esint8 r = file_fopen(&f, &g_tovi.myFs, name.data(), MODE_READ);
        check("file_fopen");
        trace("readat %s %u %u: open %d\n", printable(p).c_str(), off, n, r);
        if (r != 0)
            break;
        const euint32 got = file_fread(&f, off, n, g_readBuf);
        check("file_fread");
        if (got > n)
            fail("file_fread gave more bytes than asked for");
        if (const std::vector<std::uint8_t>* want = knownContent(f))
            compare(*want, off, got, n, "file_fread");
        file_fclose(&f);
        check("file_fclose");
        break;
    }
    case OpAppend: {
        const std::string p = path(in);
        write(p, 'a', 0, in.u16());
        break;
    }
    case OpCreate: {
        const std::string p = path(in);
        write(p, 'w', 0, in.u16());
        break;
    }
    case OpOverwrite: {
        const std::string p = path(in);
        const std::uint32_t off = in.u32();
        write(p, 'o', off, in.u16());
        break;
    }
    case OpRemove:
        remove(path(in));
        break;
    case OpFault: {
        const std::uint8_t what = in.u8();
        const unsigned n = in.u8() % 16;
        // A count of zero refuses nothing and leaves the run sound; any other count gives up the
        // soundness checks, even if neither bit of what is set.
        sound_ = sound_ && n == 0;
        if (what & 1)
            card().failReads(n);
        if (what & 2)
            card().failWrites(n);
        trace("fault %s%s: next %u refused\n", what & 1 ? "reads " : "", what & 2 ? "writes" : "", n);
        break;
    }
    default:
        break;
    }
}

void Session::finish()
{
    // Pending refusals are cancelled first so that the unmount can write the cache back; the audit
    // needs the card complete.
    card().failReads(0);
    card().failWrites(0);
    unmount();
    // With tracing on, an unsound run is audited as well, but only for the printout.
    if (sound_ || tracing()) {
        const std::string problem = auditVolume(card());
        trace("audit: %s\n", problem.empty() ? "sound" : problem.c_str());
        if (sound_ && !problem.empty())
            fail("the volume is unsound after the run: " + problem);
    }
}

// ---------------------------------------------------------------------------------------------

Program& Program::path(const std::string& p)
{
    // A path in the table becomes its index; any other is written as 0xFF, its length and its
    // bytes. Such a path must be shorter than 40 bytes, because Session::path takes the length
    // modulo 40.
    const auto& t = pathTable();
    const auto it = std::find(t.begin(), t.end(), p);
    if (it != t.end())
        return put(static_cast<std::uint8_t>(it - t.begin()));
    put(0xFF).put(static_cast<std::uint8_t>(p.size()));
    for (char c : p)
        put(static_cast<std::uint8_t>(c));
    return *this;
}

Program& Program::patch(Region r, std::uint16_t index, std::uint16_t offset,
                        const std::vector<std::uint8_t>& data)
{
    // data must hold 1 to 64 bytes: 65 would be stored as 64, which step() reads back as a length
    // of 1.
    put(OpPatch).put(r).u16(index).u16(offset).put(static_cast<std::uint8_t>(data.size() - 1));
    for (std::uint8_t b : data)
        put(b);
    return *this;
}

} // namespace fuzz
