// Paths on the card as the card tool accepts them: 8.3 names only, each exactly as the card will
// store it. The library quietly shortens long names, turns unusual characters into X and splits
// a name at a space; a tool that removes or overwrites files must not act on another name than
// the one it was given, so such paths are refused instead.
#pragma once

#include <string>

namespace cardtool
{

// Checks a path ("/DIR/FILE.TXT", "dir/file.txt"; "/" and "" are the root): every component is
// a name of 1 to 8 characters with an optional extension of 1 to 3, of letters (either case),
// digits, "-", "_" and "~", or (not last, when a file is named) "." or "..". Returns an empty
// string when the path is fine, else what is wrong with it.
std::string pathProblem(const std::string& path, bool namesFile);

// The 11-byte name field of a directory entry as a person writes it: "LOGSAM_7.TXT", "SUB".
std::string shownName(const unsigned char* field);

} // namespace cardtool
