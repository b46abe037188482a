// The bytes on the SPI wire of every sector transfer of the card-traffic workload, against a
// stored reference (tests/wire_trace/<layout>.txt): what the port and the card protocol clock
// out, what the card answers and the chip-select level of each byte, transfer by transfer. Faster
// loops in the port or the protocol must leave all of it as it was.
//
// A transfer runs from its command byte (CMD17 or CMD24) to the byte before the next command;
// the mount's bring-up comes before the first and is not part of the trace. One difference from
// the reference is allowed and reported: a read that no longer happens of a sector that is
// written later on (a sector lying wholly past a file's end is taken without reading it before a
// partial write). Every transfer that remains must match byte for byte.
//
// To rewrite the references from the library as it is now:
//   TOVI_UPDATE_REFERENCE=1 ctest --preset host -R WireTrace
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "card_traffic_workload.h"
#include "chip.h"

namespace
{

using ts::Layout;

// One sector transfer as the wire carried it.
struct Transfer {
    char kind = '?';                            // 'R' CMD17, 'W' CMD24
    std::uint32_t argument = 0;                 // the command's argument (a byte address)
    std::uint32_t bytes = 0;                    // bytes clocked
    std::uint32_t selected = 0;                 // of those, with chip select low
    std::uint32_t edges = 0;                    // chip-select changes from one byte to the next
    std::uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a over MOSI, MISO and the select level

    std::string line() const
    {
        char b[96];
        std::snprintf(b, sizeof b, "%c %u bytes %u select %u/%u %016llx", kind, argument / 512, bytes,
                      selected, edges, static_cast<unsigned long long>(hash));
        return b;
    }
};

// Sits between the SPI controller and the card: passes every byte on and cuts the stream into
// transfers at each command byte. Command bytes are found as the card finds them: a byte of the
// form 01xxxxxx outside a write's data block (the port sends only 0xFF while it reads).
class WireTap final : public chip::SpiDevice
{
  public:
    explicit WireTap(chip::SpiDevice& card) : card_(card) {}

    std::uint8_t transfer(std::uint8_t mosi, bool selected, std::uint32_t hz) override
    {
        const std::uint8_t miso = card_.transfer(mosi, selected, hz);
        if (dataLeft_ > 0) {
            --dataLeft_;
        } else if (frameLeft_ > 0) {
            if (--frameLeft_ >= 1)
                transfers.back().argument = (transfers.back().argument << 8) | mosi;
        } else if (awaitToken_ && mosi == 0xFE) {
            awaitToken_ = false;
            dataLeft_ = 512 + 2; // the block and its CRC
        } else if ((mosi & 0xC0) == 0x40 && selected) {
            const unsigned cmd = mosi & 0x3F;
            transfers.push_back({});
            transfers.back().kind = cmd == 24 ? 'W' : cmd == 17 ? 'R' : 'C';
            frameLeft_ = 5; // four argument bytes and the CRC
            awaitToken_ = cmd == 24;
        }
        if (!transfers.empty()) {
            Transfer& t = transfers.back();
            if (t.bytes > 0 && selected != lastSelected_)
                ++t.edges;
            ++t.bytes;
            t.selected += selected ? 1 : 0;
            for (std::uint8_t v : {mosi, miso, static_cast<std::uint8_t>(selected)}) {
                t.hash ^= v;
                t.hash *= 0x100000001b3ull;
            }
        }
        lastSelected_ = selected;
        return miso;
    }

    std::vector<Transfer> transfers;

  private:
    chip::SpiDevice& card_;
    int frameLeft_ = 0;       // argument and CRC bytes of the command still to come
    bool awaitToken_ = false; // a CMD24 was sent: its data block follows the start token
    int dataLeft_ = 0;        // bytes of a write's data block still to come
    bool lastSelected_ = false;
};

class WireTrace : public ::testing::TestWithParam<Layout>
{
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty() && l[0] != '#')
            out.push_back(l);
    return out;
}

// "R 123 ..." -> kind and sector.
std::pair<char, std::string> head(const std::string& l)
{
    return {l[0], l.substr(2, l.find(' ', 2) - 2)};
}

// Whether line r of a trace reads a sector that a later line writes with no read of it between:
// a read before a write that a write of the whole sector can do without.
bool writtenLater(const std::vector<std::string>& trace, std::size_t r)
{
    const auto [kind, sector] = head(trace[r]);
    if (kind != 'R')
        return false;
    for (std::size_t j = r + 1; j < trace.size(); ++j)
        if (head(trace[j]).second == sector)
            return head(trace[j]).first == 'W';
    return false;
}

TEST_P(WireTrace, EachSectorTransferMatchesReference)
{
    const Layout& l = GetParam();
    ts::TempDir tmp;
    const std::filesystem::path image = tmp / "card.img";
    ts::makeImage(image, l.params());

    std::string text;
    {
        ts::Mounted m(image);
        ASSERT_TRUE(m.ok());
        WireTap tap(m.card());
        chip::spi0Attach(&tap);
        ts::runTrafficWorkload(m, [](const std::string&) {});
        const bool failed = HasFatalFailure();
        const esint8 unmounted = m.unmount();
        chip::spi0Attach(&m.card());
        ASSERT_FALSE(failed);
        ASSERT_EQ(unmounted, 0);
        ASSERT_TRUE(m.card().protocolFaults().empty()) << m.card().protocolFaults().front();
        ASSERT_FALSE(tap.transfers.empty());
        for (const Transfer& t : tap.transfers) {
            ASSERT_NE(t.kind, 'C') << "a command other than a sector transfer after the mount";
            text += t.line() + "\n";
        }
    }

    const std::filesystem::path ref =
        std::filesystem::path(TOVI_TESTS_DIR) / "wire_trace" / (std::string(l.name) + ".txt");
    const std::optional<std::string> want = ts::trafficReference(
        ref, "# SPI wire of each sector transfer of the card-traffic workload on the layout " +
                 std::string(l.name) +
                 ":\n# kind, sector, bytes clocked, bytes with chip select low / select changes, hash of the "
                 "bytes both ways.\n# Rewrite: TOVI_UPDATE_REFERENCE=1 ctest --preset host -R WireTrace\n" +
                 text);
    if (!want)
        return;

    const std::vector<std::string> got = lines(text), ref_ = lines(*want);
    std::size_t g = 0, r = 0, removedReads = 0;
    while (g < got.size() && r < ref_.size()) {
        if (got[g] == ref_[r]) {
            ++g, ++r;
            continue;
        }
        // A read of a sector that is written later on, before any other read of it, gone.
        if (writtenLater(ref_, r)) {
            ++removedReads, ++r;
            continue;
        }
        FAIL() << "transfer " << g << " differs from " << ref << " line " << r << ": got \"" << got[g]
               << "\", want \"" << ref_[r] << "\"";
    }
    EXPECT_EQ(g, got.size()) << "transfers beyond the reference, from \"" << got[g] << "\"";
    EXPECT_EQ(r, ref_.size()) << "transfers of the reference missing, from \"" << ref_[r] << "\"";
    RecordProperty("removed_reads", static_cast<int>(removedReads));
    std::printf("%zu sector transfers as in the reference, %zu reads before a write no longer made\n", g,
                removedReads);
}

INSTANTIATE_TEST_SUITE_P(, WireTrace, ::testing::ValuesIn(ts::kTrafficLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

} // namespace
