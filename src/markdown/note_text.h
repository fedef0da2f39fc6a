// The text functions of the note parser: the key under which notes, aliases
// and link targets are compared, and the wikilinks, embeds, Markdown links
// and inline tags of a note body. All are pure; the two patterns are
// compiled once per process and shared by all threads.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin::markdown {

// True for the Unicode White_Space characters.
bool is_white_space(char32_t cp);
// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

// The key form of a name: trimmed, each run of separators (space, "-", "_",
// other white space) one "-", every other character lower-cased on its own
// (no context rule) under a pinned Unicode version, trailing "-" removed.
// Possibly empty. Bytes that are not UTF-8 read as U+FFFD.
std::string note_key(std::string_view text);
// The key of a link text ("Folder/Name#heading|display"), or empty when it
// names no target.
std::string link_target_key(std::string_view text);

// Keys in first-seen order without repeats: the set makes each add constant
// time, so a note of many links is read in time linear in them.
class UniqueKeys {
 public:
  // False when the key was there already.
  bool add(std::string key);
  std::vector<std::string> take() { return std::move(items_); }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

// Where the CommonMark reading cuts a body into pieces read one by one. The
// parser's inline pass over one paragraph takes time in the product of the
// paragraph's lines and its brackets, and memory in its length, so a
// paragraph longer than this is read in pieces: cut at a line start once
// the run of non-blank lines reaches `max_lines` lines or `max_bytes`
// bytes (a single longer line at white space), never inside a fenced code
// block and not before an indented line (that would turn a continuation
// line into code). A construct that spans a cut (a code span or a link
// over the cut line) is lost; bodies without such a paragraph read as one.
struct PieceLimits {
  size_t max_lines = 256;
  size_t max_bytes = size_t{1} << 20;
};

// One CommonMark reading of a body: the body with every code span and code
// block overwritten by spaces (same byte length, offsets kept), and the
// destinations of its links (not images) in document order, after
// reference resolution and with escapes and entities decoded.
struct BodyScan {
  std::string masked;
  std::vector<std::string> destinations;
};
BodyScan scan_body(std::string_view body, const PieceLimits& limits = {});
// The [begin, end) ranges scan_body reads one by one, covering the body.
std::vector<std::pair<size_t, size_t>> body_pieces(std::string_view body,
                                                   const PieceLimits& limits = {});

// The body with its code masked (scan_body's `masked`).
std::string mask_code(std::string_view body);

struct Wikilinks {
  std::vector<std::string> links;
  std::vector<std::string> embeds;
};
// Wikilinks and embeds of an already masked body, keys in first-seen order.
Wikilinks wikilinks_of_masked(std::string_view masked);
// The Markdown link key of one destination, or empty when it names no note.
std::string markdown_link_key(std::string_view destination);
// The wikilink keys followed by the Markdown link keys, each key once.
std::vector<std::string> merge_links(const std::vector<std::string>& wikilinks,
                                     const std::vector<std::string>& destinations);
// Inline tags of an already masked body, without "#", first-seen order.
std::vector<std::string> tags_of_masked(std::string_view masked);

Wikilinks extract_wikilinks(std::string_view body);
std::vector<std::string> extract_links(std::string_view body);
std::vector<std::string> inline_tags(std::string_view body);

// Appends the key of `value` to `out` (and `seen`) when the trimmed value
// is exactly one wikilink whose key is new.
void frontmatter_wikilink(std::string_view value, std::unordered_set<std::string>& seen,
                          std::vector<std::string>& out);

}  // namespace tavrin::markdown
