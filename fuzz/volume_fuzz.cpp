// Fuzz target: a base card image, damaged by the input's patches, under the series of library
// operations the input chooses (see harness.h for the input's records).
#include <cstddef>
#include <cstdint>

#include "harness.h"

const char* const fuzz::kTargetAbout =
    "Fuzz target: a base card image, damaged by the input, under a series of library operations\n"
    "that the input chooses (mount, list, read, append, create, overwrite, remove, unmount).";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto& all = fuzz::bases();
    fuzz::Input in(data, size);
    fuzz::Session s(all[in.u8() % all.size()]);
    for (unsigned records = 0; !in.done() && records < 64; records++)
        s.step(in);
    s.finish();
    return 0;
}
