// Registry of the peripheral models.
#include "chip.h"

#include "trace.h"

#include <vector>

namespace chip
{
namespace
{
std::vector<Peripheral*>& models()
{
    static std::vector<Peripheral*> all;
    return all;
}
} // namespace

Peripheral::Peripheral()
{
    models().push_back(this);
}

void powerOn()
{
    trace().clear();
    for (Peripheral* p : models())
        p->reset();
}

} // namespace chip
