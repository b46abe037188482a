/*
 * Turns a layout into makeImage parameters, with defaults for the rest, and prints its name.
 */
#include "layout.h"

namespace ts
{

ImageParams Layout::params() const
{
    ImageParams s;
    s.fat = fat;
    s.sizeKiB = sizeKiB;
    s.sectorsPerCluster = sectorsPerCluster;
    s.partitioned = partitioned;
    return s;
}

void PrintTo(const Layout& l, std::ostream* os)
{
    *os << l.name;
}

} // namespace ts
