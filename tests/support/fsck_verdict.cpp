/*
 * Sorts what fsck.fat prints into its routine lines, findings the caller accepts, and everything
 * else, which becomes the verdict. fsckFindings runs the check and hands status and text to
 * fsckVerdict, which walks the lines and asks allowedFinding whether an accepted finding starts at
 * each. Matching follows the tool's exact wording, so a line in unknown words counts against the
 * volume.
 */
#include "fsck_verdict.h"

#include <regex>
#include <sstream>
#include <vector>

namespace ts
{

namespace
{

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// How many lines from `i` on form a finding that the caller allows (0: none).
std::size_t allowedFinding(const std::vector<std::string>& lines, std::size_t i, const FsckAllowed& allowed)
{
    static const std::regex freeCount(R"(^Free cluster summary wrong \(\d+ vs\. really \d+\)$)");
    const std::string& l = lines[i];
    // Past the last line this is empty, which matches none of the second lines below, so a finding
    // cut short is not accepted.
    const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
    if (allowed.staleSecondFat && l == "FATs differ but appear to be intact." && next == "  Using first FAT.")
        return 2;
    if (allowed.staleFreeCount && std::regex_match(l, freeCount) && next == "  Auto-correcting.")
        return 2;
    if (allowed.fewFat32Clusters &&
        l == "Warning: Filesystem is FAT32 according to fat_length and fat32_length fields," &&
        startsWith(next, "  but has only ") && i + 2 < lines.size() &&
        lines[i + 2] == "  This may lead to problems on some systems.")
        return 3;
    // The path alone proves nothing, since other faults may name a file too; all three lines must
    // fit.
    if (allowed.spareCluster && startsWith(l, "/") && i + 2 < lines.size() &&
        startsWith(next, "  File size is ") &&
        next.find(" bytes, cluster chain length is > ") != std::string::npos &&
        startsWith(lines[i + 2], "  Truncating file to "))
        return 3;
    return 0;
}

} // namespace

std::string fsckVerdict(int status, const std::string& output, const FsckAllowed& allowed)
{
    static const std::regex summary(R"(^.+: \d+ files, \d+/\d+ clusters$)");
    std::string bad;
    // 1 only says that fsck.fat found something; the lines tell what.
    if (status != 0 && status != 1)
        bad += "fsck.fat exit status " + std::to_string(status) + "\n";
    std::istringstream in(output);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.empty() || startsWith(l, "fsck.fat ") || l == "Leaving filesystem unchanged." ||
            std::regex_match(l, summary))
            continue;
        if (const std::size_t n = allowedFinding(lines, i, allowed)) {
            // The loop adds the last step: a finding of three lines at index 4 sets i to 6, and
            // the walk goes on at 7.
            i += n - 1;
            continue;
        }
        bad += l + "\n";
    }
    return bad.empty() ? "" : bad + "--- full output ---\n" + output;
}

std::string fsckFindings(const Volume& vol, const FsckAllowed& allowed)
{
    std::string out;
    // A run that ended abnormally gives -1, which the verdict reports even when nothing was
    // printed.
    const int status = vol.fsck(&out);
    return fsckVerdict(status, out, allowed);
}

} // namespace ts
