// ELF32 reader for the board's firmware: program headers into a flash image, the symbol table.
#include "elf_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim
{
namespace
{

// Turns an ELF executable into a flash image and two address-sorted symbol tables, then answers
// lookups between names and addresses. The loader reads the whole file into memory, checks its
// identity, copies the loadable segments, gathers the symbols and sorts them last. The address
// lookups are binary searches, so they depend on that final sort. A failed check throws, so no
// partly filled image reaches the caller.
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint8_t kSttFunc = 2, kSttSection = 3, kSttFile = 4;

// Little-endian fields of the file, bounds-checked: a truncated file is an error, not a crash.
class Reader
{
  public:
    Reader(const std::vector<std::uint8_t>& bytes, const std::string& file) : b_(bytes), file_(file) {}

    // Assembles size bytes, lowest first: 28 00 gives 0x28, which is 40. Callers ask for at most
    // four bytes, what the result can hold.
    std::uint32_t u(std::uint64_t at, unsigned size) const
    {
        if (at + size > b_.size())
            fail("is cut short (a header or table ends past the end of the file)");
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i)
            v |= std::uint32_t(b_[at + i]) << (8 * i);
        return v;
    }
    std::uint32_t u32(std::uint64_t at) const { return u(at, 4); }
    std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(u(at, 2)); }
    std::uint8_t u8(std::uint64_t at) const { return static_cast<std::uint8_t>(u(at, 1)); }

    // Ends at a zero byte, at end or at the end of the file, whichever comes first. Unlike u it
    // does not throw: a start outside the file gives an empty string, and load skips such a
    // symbol.
    std::string str(std::uint64_t at, std::uint64_t end) const
    {
        std::string s;
        while (at < end && at < b_.size() && b_[at] != 0)
            s.push_back(static_cast<char>(b_[at++]));
        return s;
    }

    [[noreturn]] void fail(const std::string& why) const { throw Error(file_ + ": " + why); }

  private:
    // Both members are references, so the byte vector and the file name must outlive the reader;
    // load declares them before it.
    const std::vector<std::uint8_t>& b_;
    const std::string& file_;
};

} // namespace

ElfImage ElfImage::load(const std::filesystem::path& path)
{
    const std::string file = path.string();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw Error(file + ": no such firmware image (build it with `make firmware`)");
    if (std::filesystem::is_directory(path, ec))
        throw Error(file + ": is a directory, not a firmware image");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Error(file + ": cannot be read");
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (in.bad())
        throw Error(file + ": cannot be read");
    const Reader r(bytes, file);

    // An ELF32 header has 52 bytes, so the header fields read below are all present once this
    // passes. The literal is split because E is a hex digit and would otherwise join the \x7F
    // escape.
    if (bytes.size() < 52 || std::memcmp(bytes.data(),
                                         "\x7F"
                                         "ELF",
                                         4) != 0)
        r.fail("is not an ELF executable");
    // Byte 4 is the word size and byte 5 the byte order. They are tested before any multi-byte
    // field, since those are decoded as little-endian.
    if (bytes[4] != 1 || bytes[5] != 1)
        r.fail("is not a 32-bit little-endian ELF file, as the ARM7TDMI's images are");
    if (r.u16(18) != kEmArm)
        r.fail("is an ELF file for another machine (e_machine " + std::to_string(r.u16(18)) +
               "), not for ARM");
    if (r.u16(16) != kEtExec)
        r.fail("is not a linked executable (an object file or a library?)");

    ElfImage img;
    img.flash_.assign(kFlashSize, 0xFF); // erased flash
    img.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    const std::uint16_t shentsize = r.u16(46), shnum = r.u16(48);

    bool loaded = false;
    for (unsigned i = 0; i < phnum; ++i) {
        // Widened to 64 bits so that a large table offset cannot wrap back into the file; the
        // bounds check in u then rejects it.
        const std::uint64_t ph = phoff + std::uint64_t(i) * phentsize;
        if (r.u32(ph) != kPtLoad)
            continue;
        // The physical address is used, not the virtual one at ph + 8: initialised data that runs
        // in RAM has its stored copy in flash.
        const std::uint32_t offset = r.u32(ph + 4), paddr = r.u32(ph + 12), filesz = r.u32(ph + 16);
        if (filesz == 0)
            continue; // zero-initialised data: nothing is stored for it
        if (paddr < kFlashBase || paddr >= kFlashBase + kFlashSize)
            r.fail("has contents to load at " + hex(paddr) + ", outside the flash (" + hex(kFlashBase) +
                   " to " + hex(kFlashBase + kFlashSize - 1) + "): the board starts from flash alone");
        // The sum needs 64 bits, or a huge filesz would wrap below the limit. With paddr
        // 0x0013FF00 and filesz 0x200 the end is 0x00140100, past the flash end of 0x00140000.
        const std::uint64_t end = std::uint64_t(paddr) + filesz;
        if (end > kFlashBase + kFlashSize)
            r.fail("runs past the end of flash: " + std::to_string(filesz) + " bytes at " + hex(paddr) +
                   " end at " + hex(end - 1) + ", flash ends at " + hex(kFlashBase + kFlashSize - 1));
        if (std::uint64_t(offset) + filesz > bytes.size())
            r.fail("is cut short (a segment ends past the end of the file)");
        // copy_n checks no bounds itself; the tests above have confined both the source and the
        // destination range.
        std::copy_n(bytes.begin() + offset, filesz, img.flash_.begin() + (paddr - kFlashBase));
        // Segments may come in any address order, hence the maximum. One of 0x80 bytes at
        // 0x00100100 gives 0x180, counting the gap below it.
        img.flashUsed_ = std::max(img.flashUsed_, static_cast<std::uint32_t>(end - kFlashBase));
        loaded = true;
    }
    if (!loaded)
        r.fail("has nothing to load into the flash");

    // An image without a symbol table still loads; its lookups then find nothing.
    for (unsigned i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + std::uint64_t(i) * shentsize;
        if (r.u32(sh + 4) != kShtSymtab)
            continue;
        const std::uint32_t off = r.u32(sh + 16), size = r.u32(sh + 20), link = r.u32(sh + 24);
        // A zero entry size falls back to 16, the size of an ELF32 symbol, which also keeps the
        // loop below advancing.
        const std::uint32_t entsize = r.u32(sh + 36) ? r.u32(sh + 36) : 16;
        if (link >= shnum)
            r.fail("has a symbol table without its string table");
        const std::uint64_t strsh = shoff + std::uint64_t(link) * shentsize;
        const std::uint32_t stroff = r.u32(strsh + 16), strsize = r.u32(strsh + 20);
        // A partial entry at the end is left out: 40 bytes of 16-byte entries yield two symbols.
        for (std::uint64_t at = off; at + entsize <= std::uint64_t(off) + size; at += entsize) {
            const std::uint8_t type = r.u8(at + 12) & 0xF;
            if (type == kSttSection || type == kSttFile || r.u16(at + 14) == 0)
                continue; // undefined, section and file symbols name no address
            std::string name = r.str(std::uint64_t(stroff) + r.u32(at), std::uint64_t(stroff) + strsize);
            if (name.empty() || name[0] == '$')
                continue; // the ARM mapping symbols mark code and data, they name nothing
            // A function goes into both tables. Its start loses the Thumb bit here, while the
            // symbol keeps its value as stored. This copy of name must come before the move below.
            if (type == kSttFunc)
                img.functions_.push_back({r.u32(at + 4) & ~1u, r.u32(at + 8), name});
            img.symbols_.push_back({r.u32(at + 4), std::move(name)});
        }
    }
    // Symbols of equal value keep their file order, so nameAt picks the last of them.
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
    std::stable_sort(img.functions_.begin(), img.functions_.end(),
                     [](const Function& a, const Function& b) { return a.start < b.start; });
    return img;
}

// Tests just the nearest function starting at or below the address. For start 0x00100200 and size
// 0x20, 0x0010021F is inside and 0x00100220 is not. A function of size 0 still matches its own
// start.
std::optional<std::size_t> ElfImage::functionAt(std::uint32_t address) const
{
    const std::uint32_t a = address & ~1u;
    auto it = std::upper_bound(functions_.begin(), functions_.end(), a,
                               [](std::uint32_t v, const Function& f) { return v < f.start; });
    // The address lies below the first function, or there are none; stepping back would leave the
    // vector.
    if (it == functions_.begin())
        return std::nullopt;
    --it;
    if (a - it->start >= std::max<std::uint32_t>(it->size, 1))
        return std::nullopt;
    return static_cast<std::size_t>(it - functions_.begin());
}

// Scans in address order, so of several symbols with one name the lowest value wins. A Thumb bit
// in the value is returned too.
std::optional<std::uint32_t> ElfImage::symbol(const std::string& name) const
{
    for (const Symbol& s : symbols_)
        if (s.name == name)
            return s.value;
    return std::nullopt;
}

std::string ElfImage::nameAt(std::uint32_t address) const
{
    const std::uint32_t a = address & ~1u;
    // Comparing masked values fits a table sorted by raw ones, because clearing the lowest bit
    // never reverses their order.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), a,
                               [](std::uint32_t v, const Symbol& s) { return v < (s.value & ~1u); });
    if (it == symbols_.begin())
        return "";
    --it;
    const std::uint32_t base = it->value & ~1u;
    if (a - base > 0x10000)
        return ""; // too far from any symbol to mean anything
    if (a == base)
        return it->name;
    // The distance is at most 0x10000 here, so the text takes at most eight characters and its
    // terminator.
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%X", a - base);
    return it->name + offset;
}

// Eight digits are a minimum: a larger value widens to as many as sixteen, which the buffer still
// holds.
std::string hex(std::uint64_t v)
{
    char s[24];
    std::snprintf(s, sizeof s, "0x%08llX", static_cast<unsigned long long>(v));
    return s;
}

} // namespace sim
