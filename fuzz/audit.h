// The card's own check of a volume after a run that started from an undamaged image and met no
// card fault: the library then must leave a sound volume behind. Read with the card's decoding,
// not the library's: every cluster a directory entry names is in use and owned once, every chain
// ends, stays inside the volume and holds the file's size, and no cluster is in use unowned.
#pragma once

#include <string>

#include "ram_card.h"

namespace fuzz
{

// Empty when the volume is sound, else what is wrong with it.
std::string auditVolume(const RamCard& card);

} // namespace fuzz
