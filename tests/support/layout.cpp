#include "layout.h"

namespace ts
{

ImageSpec Layout::spec() const
{
    ImageSpec s;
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
