// A named kind of card, for tests and benchmarks that run the same work over several layouts.
#pragma once

#include <cstdint>
#include <ostream>

#include "images.h"

namespace ts
{

struct Layout {
    const char* name; // names the test case or the benchmark row
    Fat fat;
    std::uint32_t sizeKiB;
    int sectorsPerCluster;
    bool partitioned; // MBR with one partition at the default start

    ImageParams params() const; // what makeImage is told
};

// Shows a layout by its name in GoogleTest's messages.
void PrintTo(const Layout& l, std::ostream* os);

} // namespace ts
