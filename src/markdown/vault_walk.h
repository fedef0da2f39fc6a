// Finding the notes of a vault: every Markdown file under the root, read
// whole, outside hidden and "_templates" directories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "markdown/note_parse.h"

namespace tavrin::markdown {

// The context of a file that cannot be read as UTF-8 text: its full path.
inline constexpr std::string_view kReadingFile = "reading {}";
// The context of a directory below the root that cannot be listed.
inline constexpr std::string_view kListingDirectory = "listing {}";

// Appends every Markdown file under `root` (extension "md" or "markdown",
// case-sensitive) to `out` in the order met, with its path relative to the
// root. Directories named "_templates" or beginning with "." are skipped.
// A symbolic link is followed only when its canonical target lies under
// the canonical root (others are skipped, so vault content never pulls in
// files from elsewhere); each directory is walked once, by device and
// inode, so a link cycle ends. Any failure ends the walk with its text: a
// root that cannot be read (the system's text alone), a directory below it
// that cannot be listed ("listing {}" with its full path, then the cause),
// or a file that cannot be read, is not a regular file (a FIFO would block
// the load) or is not UTF-8 ("reading {}" with the full path, then the
// cause).
Result<void, std::string> walk_vault(const std::string& root, std::vector<VaultFile>& out);

}  // namespace tavrin::markdown
