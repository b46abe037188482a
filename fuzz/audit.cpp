/*
 * Walks the directory tree of a FAT12, FAT16 or FAT32 volume straight from the card's sectors and
 * compares it with the allocation table. Each file or directory found claims its cluster chain in
 * owner_, directories before their own entries are read, so sharing shows up as a second claim.
 * When the tree is done, a pass over the table looks for used clusters that nobody claimed. The
 * first problem found fills problem_, which stops the loops and becomes the result.
 */
#include "audit.h"

#include <cstdio>
#include <vector>

namespace fuzz
{

namespace
{

// Good for a single check(): the claims in owner_ are not reset, so a second walk would report
// clusters as owned twice.
class Volume
{
  public:
    explicit Volume(const RamCard& card) : card_(card), a_(card.areas())
    {
        const std::uint8_t* b = card.sector(a_.volumeStart);
        spc_ = b[13];
        rootCluster_ = detail::le32(b + 44);
        // Indexed by cluster number, which starts at 2, hence the two extra places. Zero means
        // unclaimed.
        owner_.assign(a_.clusters + 2, 0);
    }

    std::string check()
    {
        // On FAT32 the root directory is an ordinary cluster chain and must be claimed like one;
        // on FAT12 and FAT16 it is a fixed run of sectors outside the data clusters.
        if (a_.fatBits == 32)
            walkDir(rootCluster_, 1, "/");
        else
            walkRootArea();
        // Has to follow the walk, which makes the claims. Clusters marked bad are in use without
        // an owner by design.
        for (std::uint32_t c = 2; problem_.empty() && c < a_.clusters + 2; c++) {
            if (owner_[c] == 0 && entry(c) != 0 && !isBad(entry(c)))
                problem_ = "cluster " + std::to_string(c) + " is in use but no entry owns it";
        }
        return problem_;
    }

  private:
    std::uint32_t entry(std::uint32_t c) const
    {
        const std::uint64_t fat = a_.fat.first;
        auto byte = [&](std::uint64_t at) { return card_.sector(fat + at / 512)[at % 512]; };
        switch (a_.fatBits) {
        case 12: {
            // Two 12-bit entries share three bytes: cluster 5 starts at byte 7 and takes the upper
            // 12 bits. Bytes are fetched singly because an entry can straddle sectors, as cluster
            // 341 does with bytes 511 and 512.
            const std::uint64_t at = c + c / 2;
            const std::uint32_t v = byte(at) | byte(at + 1) << 8;
            return c & 1 ? v >> 4 : v & 0xFFF;
        }
        case 16:
            return byte(2ull * c) | byte(2ull * c + 1) << 8;
        default:
            // A sector holds 128 four-byte entries; the top four bits are not part of the cluster
            // number.
            return detail::le32(card_.sector(fat + c / 128) + c % 128 * 4) & 0x0FFFFFFF;
        }
    }
    bool isEnd(std::uint32_t v) const
    {
        return v >= (a_.fatBits == 12 ? 0xFF8u : a_.fatBits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
    }
    bool isBad(std::uint32_t v) const
    {
        return v == (a_.fatBits == 12 ? 0xFF7u : a_.fatBits == 16 ? 0xFFF7u : 0x0FFFFFF7u);
    }

    // Claims the chain from first for owner; its clusters, or empty after a problem.
    std::vector<std::uint32_t> chain(std::uint32_t first, std::uint32_t owner, const std::string& name)
    {
        std::vector<std::uint32_t> cs;
        std::uint32_t c = first;
        for (;;) {
            // The range test comes first because entry() and owner_ are indexed with c.
            if (c < 2 || c >= a_.clusters + 2) {
                problem_ = name + ": chain reaches cluster " + std::to_string(c) + ", outside the volume";
                return {};
            }
            const std::uint32_t v = entry(c);
            if (v == 0) {
                problem_ = name + ": cluster " + std::to_string(c) + " of its chain is free in the FAT";
                return {};
            }
            // Also catches a chain that loops back on itself, so the loop ends after at most one
            // round per cluster.
            if (owner_[c] != 0) {
                problem_ = name + ": cluster " + std::to_string(c) + " is owned by another entry too";
                return {};
            }
            owner_[c] = owner;
            cs.push_back(c);
            if (isEnd(v))
                return cs;
            c = v;
        }
    }

    // Every used entry of one directory sector.
    void walkEntries(const std::uint8_t* s, int depth, const std::string& dir)
    {
        for (int i = 0; i < 16 && problem_.empty(); i++) {
            const std::uint8_t* e = s + 32 * i;
            // Dot entries must be skipped, as they point at chains that are claimed already;
            // long-name parts and volume labels own no clusters.
            if (e[0] == 0 || e[0] == 0xE5 || e[0] == '.' || (e[11] & 0x0F) == 0x0F || (e[11] & 0x08))
                continue;
            const std::string name = dir + std::string(reinterpret_cast<const char*>(e), 11);
            const std::uint32_t first = detail::le16(e + 20) << 16 | detail::le16(e + 26);
            const std::uint32_t size = detail::le32(e + 28);
            if (e[11] & 0x10) {
                if (first != 0)
                    walkDir(first, depth + 1, name + "/");
                continue;
            }
            if (first == 0) {
                if (size != 0)
                    problem_ = name + ": " + std::to_string(size) + " bytes and no cluster";
                continue;
            }
            const auto cs = chain(first, ++owners_, name);
            // A chain may be longer than needed but not shorter: 3 clusters of 4 sectors hold up
            // to 6144 bytes.
            if (problem_.empty() && static_cast<std::uint64_t>(cs.size()) * spc_ * 512 < size)
                problem_ = name + ": " + std::to_string(size) + " bytes in a chain of " +
                           std::to_string(cs.size()) + " clusters";
        }
    }

    void walkRootArea()
    {
        for (std::uint64_t s = a_.root.first; s < a_.root.end && problem_.empty(); s++)
            walkEntries(card_.sector(s), 0, "/");
    }

    void walkDir(std::uint32_t first, int depth, const std::string& name)
    {
        // Bounds the recursion between walkDir and walkEntries.
        if (depth > 32) {
            problem_ = name + ": directories nested too deep";
            return;
        }
        const auto cs = chain(first, ++owners_, name);
        for (std::uint32_t c : cs) {
            // The data area begins with cluster 2: with 4 sectors per cluster, cluster 5 starts 12
            // sectors in.
            const std::uint64_t s0 = a_.data.first + static_cast<std::uint64_t>(c - 2) * spc_;
            for (std::uint32_t i = 0; i < spc_ && problem_.empty(); i++)
                walkEntries(card_.sector(s0 + i), depth, name);
        }
    }

    const RamCard& card_;
    const Areas& a_;
    std::uint32_t spc_ = 1, rootCluster_ = 0;
    std::vector<std::uint32_t> owner_;
    std::uint32_t owners_ = 0;
    std::string problem_;
};

} // namespace

std::string auditVolume(const RamCard& card)
{
    if (!card.areas().volume)
        return "";
    return Volume(card).check();
}

} // namespace fuzz
