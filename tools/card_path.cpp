// Checking paths before the library sees them, and showing stored names.
#include "card_path.h"

#include <cctype>
#include <vector>

namespace cardtool
{
namespace
{

// The characters the library stores unchanged (a lower-case letter as its capital).
bool nameCharacter(char c)
{
    // The cast comes first because isalnum is undefined for a negative char, which bytes above 127
    // are where char is signed.
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '-' || c == '_' || c == '~';
}

std::string componentProblem(const std::string& name)
{
    const std::size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty())
        return "'" + name + "' has no name before the dot";
    // The split is at the first dot, so "A.B.C" has the extension "B.C": three characters, which
    // passes here, and the second dot is then refused by the character check. "README." has a dot
    // but an empty extension and fails here.
    if (base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty()))
        return "'" + name + "' is not an 8.3 name (1 to 8 characters, then a dot and 1 to 3)";
    for (char c : base + ext)
        if (!nameCharacter(c))
            return "'" + name + "' holds '" + std::string(1, c) +
                   "': names take letters, digits, '-', '_' and '~' only";
    return "";
}

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    // Skipping one leading slash makes "/A/B" and "A/B" the same list; "/" and "" give an empty
    // list, which pathProblem takes as the root.
    std::size_t at = path.empty() || path[0] != '/' ? 0 : 1;
    while (at < path.size()) {
        const std::size_t end = path.find('/', at);
        out.push_back(path.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
        // Without this empty part "FILE.TXT/" would look like "FILE.TXT" and pass as a file name.
        if (at == path.size())
            out.push_back(""); // a trailing "/"
    }
    return out;
}

} // namespace

std::string pathProblem(const std::string& path, bool namesFile)
{
    const std::vector<std::string> parts = components(path);
    if (parts.empty())
        return namesFile ? "'" + path + "' names the root directory, not a file" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool last = i + 1 == parts.size();
        if (part.empty()) {
            if (last && !namesFile)
                continue; // "dir/" is the directory dir
            return "'" + path + "' has an empty name in it";
        }
        // These two skip componentProblem, which would refuse them for having nothing before the
        // dot.
        if (part == "." || part == "..") {
            if (last && namesFile)
                return "'" + path + "' names a directory, not a file";
            continue;
        }
        std::string problem = componentProblem(part);
        if (!problem.empty())
            return problem;
    }
    return "";
}

std::string shownName(const unsigned char* field)
{
    std::string base(reinterpret_cast<const char*>(field), 8);
    std::string ext(reinterpret_cast<const char*>(field) + 8, 3);
    // For a field of spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

} // namespace cardtool
