// Register-write trace of the chip model.
#include "trace.h"

namespace chip
{

void Trace::record(std::string_view peripheral, std::string_view reg, std::uint32_t value)
{
    if (!enabled_)
        return;
    // The flag stays set until clear() and makes enabled() false, so callers that test that first
    // stop recording too.
    if (entries_.size() >= kCapacity) {
        overflowed_ = true;
        return;
    }
    // Only views are stored, so the text behind both names must outlive the entry.
    entries_.push_back({peripheral, reg, value});
}

// The on/off switch keeps its setting.
void Trace::clear()
{
    entries_.clear();
    overflowed_ = false;
}

std::vector<TraceEntry> Trace::of(std::string_view peripheral) const
{
    std::vector<TraceEntry> out;
    for (const TraceEntry& e : entries_)
        if (e.peripheral == peripheral)
            out.push_back(e);
    return out;
}

Trace& trace()
{
    static Trace t;
    return t;
}

} // namespace chip
