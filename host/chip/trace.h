// A record of every register write the firmware makes to the clock, pin and SPI blocks, so that
// tests can check a set-up sequence write by write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace chip
{

struct TraceEntry {
    std::string_view peripheral; // "PMC", "PIOA", "SPI0"
    std::string_view reg;        // register name as in the register header, e.g. "SPI_CSR[0]"
    std::uint32_t value;

    bool operator==(const TraceEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TraceEntry& e)
{
    return os << e.peripheral << '.' << e.reg << "=0x" << std::hex << e.value << std::dec;
}

// The trace is bounded so that a long test run cannot eat the memory; once full it stops
// recording and says so through overflowed().
class Trace
{
  public:
    static constexpr std::size_t kCapacity = 1u << 18; // some 500 sector transfers

    void record(std::string_view peripheral, std::string_view reg, std::uint32_t value);
    void clear();
    void setEnabled(bool on) { enabled_ = on; }
    bool enabled() const { return enabled_ && !overflowed_; } // still recording
    bool overflowed() const { return overflowed_; }
    const std::vector<TraceEntry>& entries() const { return entries_; }

    // The writes to one peripheral only, in order.
    std::vector<TraceEntry> of(std::string_view peripheral) const;

  private:
    std::vector<TraceEntry> entries_;
    bool enabled_ = true;
    bool overflowed_ = false;
};

// The chip's one trace; chip::powerOn() clears it.
Trace& trace();

} // namespace chip

struct HostReg;

namespace chip
{

// Name of a register of a block, for the trace and for messages.
struct RegName {
    HostReg* reg;
    std::string_view name;
};

// Looks a register up in a block's name table ("?" when it is not there).
inline std::string_view nameOf(const std::vector<RegName>& table, const HostReg& r)
{
    for (const RegName& n : table)
        if (n.reg == &r)
            return n.name;
    return "?";
}

} // namespace chip
