// Fuzz target: the volume's geometry. The input's first byte chooses a base card image; the
// next bytes replace the boot sector's parameter block (from byte 11 on, up to the boot
// signature) and then the partition table, if the image has one. A fixed series of operations
// then runs over whatever volume that describes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "harness.h"

namespace
{
const std::size_t kBpbStart = 11;
const std::size_t kBpbEnd = 90; // the FAT32 extension ends here
const std::size_t kTableStart = 446;
const std::size_t kTableEnd = 510;
} // namespace

const char* const fuzz::kTargetAbout =
    "Fuzz target: a base card image whose boot sector parameters and partition table come from the\n"
    "input, under a fixed series of library operations.";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto& all = fuzz::bases();
    fuzz::Input in(data, size);
    const fuzz::Base& base = all[in.u8() % all.size()];
    fuzz::Session s(base);
    const std::string bpb = in.bytes(kBpbEnd - kBpbStart);
    s.patch(fuzz::RegVolume, 0, kBpbStart, bpb);
    if (base.areas.volumeStart != 0)
        s.patch(fuzz::RegCard, 0, kTableStart, in.bytes(kTableEnd - kTableStart));

    s.mount();
    s.list("/");
    s.list("/SUB");
    s.read("/README.TXT", 512);
    s.read("/SUB/DEEP/B.TXT", 100);
    s.write("/LOG.TXT", 'a', 0, 700);
    s.write("/NEW.TXT", 'w', 0, 3000);
    s.write("/SUB/NEW.TXT", 'w', 0, 100);
    s.remove("/FRAG.BIN");
    s.unmount();
    s.mount();
    s.list("/");
    s.read("/NEW.TXT", 1000);
    s.finish();
    return 0;
}
