// What the fuzz targets share: the base card images, the reading of an input, and the run of a
// series of library operations on the RAM card with the checks after every library call.
//
// An input of the volume target is a base image number and a list of records, each a kind byte
// and its arguments (missing bytes read as 0):
//   patch   region index16 offset16 length data...   bytes of the card changed (a damaged card)
//   mount | unmount | flush
//   list    path                                     ls_openDir, then ls_getNext to the end
//   read    path chunk16                             file_read in chunks, up to 64 of them
//   readat  path offset32 length16                   file_fread at an offset
//   append  path length16 | create path length16    mode 'a' / 'w', one file_write, close
//   overwrite path offset32 length16                 mode 'a', file_fwrite inside the file, close
//   remove  path                                     rmfile
//   fault   what count                               the card refuses the next reads/writes
// A path is one byte: an index into a table of names that the base images hold (and a few that
// they do not), or, from 0xE0 up, a length byte and that many bytes of path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "file.h"
#include "ram_card.h"

namespace fuzz
{

// One base card image, mapped read-only.
struct Base {
    std::string name;
    const std::uint8_t* bytes = nullptr;
    std::uint64_t size = 0;
    Areas areas; // the card's decoding of the unchanged image: where patch regions lie
};

// The base images of make-bases.sh, from $TOVI_FUZZ_BASES or the build's own folder.
const std::vector<Base>& bases();

// The input, read front to back; past its end every byte reads as 0.
class Input
{
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    std::string bytes(std::size_t n);

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

enum Op : std::uint8_t {
    OpPatch,
    OpMount,
    OpUnmount,
    OpFlush,
    OpList,
    OpRead,
    OpReadAt,
    OpAppend,
    OpCreate,
    OpOverwrite,
    OpRemove,
    OpFault,
    OpCount
};

// Regions a patch addresses, by the base image's geometry.
enum Region : std::uint8_t { RegCard, RegVolume, RegFat, RegRoot, RegData, RegionCount };

// The paths an input can name with one byte.
const std::vector<std::string>& pathTable();

// Runs the library over the RAM card: one object per input.
class Session
{
  public:
    explicit Session(const Base& base);
    ~Session();

    // Runs one record of the input.
    void step(Input& in);
    // The end of a series: a mounted volume is unmounted, as every caller does; a run on an
    // undamaged card without card faults must leave a sound volume.
    void finish();

    // The fixed operations, for targets that choose only the card's bytes.
    void mount();
    void unmount();
    void list(const std::string& path);
    void read(const std::string& path, std::uint32_t chunk);
    void write(const std::string& path, char mode, std::uint32_t offset, std::uint32_t length);
    void remove(const std::string& path);

    void patch(Region region, std::uint32_t index, std::uint32_t offset, const std::string& bytes);

  private:
    std::string path(Input& in);
    const std::vector<std::uint8_t>* knownContent(const File& f) const;
    void compare(const std::vector<std::uint8_t>& want, std::uint64_t at, std::uint32_t got,
                 std::uint32_t asked, const char* call) const;
    void check(const char* call); // no cache slot may stay borrowed after a library call

    const Base& base_;
    bool mounted_ = false;
    bool sound_ = true; // no patch, card fault or mount over a mounted volume: it must stay sound
    // What the run wrote to each file whose whole content it knows, by the place of its
    // directory entry (sector, index): reads of a sound run must give these bytes back.
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<std::uint8_t>> known_;
    unsigned stepNo_ = 0;
};

// What a target does, for its --help (each target defines it).
extern const char* const kTargetAbout;

// Whether runs print what they do (TOVI_FUZZ_TRACE set): for reading a finding.
bool tracing();

// Builds inputs of the volume target: for seed corpora and focused regression inputs.
class Program
{
  public:
    explicit Program(std::uint8_t base) { bytes_.push_back(base); }
    Program& op(Op o) { return put(o); }
    Program& list(const std::string& p) { return put(OpList).path(p); }
    Program& read(const std::string& p, std::uint16_t chunk) { return put(OpRead).path(p).u16(chunk); }
    Program& readAt(const std::string& p, std::uint32_t off, std::uint16_t n)
    {
        return put(OpReadAt).path(p).u32(off).u16(n);
    }
    Program& append(const std::string& p, std::uint16_t n) { return put(OpAppend).path(p).u16(n); }
    Program& create(const std::string& p, std::uint16_t n) { return put(OpCreate).path(p).u16(n); }
    Program& overwrite(const std::string& p, std::uint32_t off, std::uint16_t n)
    {
        return put(OpOverwrite).path(p).u32(off).u16(n);
    }
    Program& remove(const std::string& p) { return put(OpRemove).path(p); }
    Program& fault(std::uint8_t what, std::uint8_t n) { return put(OpFault).put(what).put(n); }
    Program& patch(Region r, std::uint16_t index, std::uint16_t offset,
                   const std::vector<std::uint8_t>& data);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    Program& put(std::uint8_t b)
    {
        bytes_.push_back(b);
        return *this;
    }
    Program& u16(std::uint16_t v) { return put(v & 0xFF).put(v >> 8); }
    Program& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Program& path(const std::string& p);
    std::vector<std::uint8_t> bytes_;
};

} // namespace fuzz
