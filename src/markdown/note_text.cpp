/*
 * Turns names and link texts into comparable keys and pulls links, embeds and tags out of a note
 * body. scan_body is the base of the body functions: body_pieces cuts the text, md4c reads each
 * piece, and the callbacks share one ScanState to blank code in a masked copy and to gather link
 * destinations. The patterns then run over the masked copy, so they do not match inside blanked
 * code. Wikilink and Markdown targets both end in note_key, which makes them comparable with note
 * names. Code is located by pointer differences, so the body must stay in place during a scan.
 */
#include "markdown/note_text.h"

#include <md4c.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/hex.h"
#include "core/utf8.h"

namespace tavrin::markdown {

namespace {

// One row of the lower-casing table. The rows must be in ascending order of cp, as lower_of
// searches by halves. `lower` is a zero-terminated UTF-8 string rather than a code point, which
// leaves room for forms of several characters.
struct LowerEntry {
  char32_t cp;
  const char* lower;
};
#include "markdown/lower_table.inc"

// Null means the table has no row for the character; note_key then keeps it as it is.
const char* lower_of(char32_t cp) {
  const LowerEntry* end = kLowerTable + std::size(kLowerTable);
  const LowerEntry* it = std::lower_bound(kLowerTable, end, cp,
                                          [](const LowerEntry& e, char32_t c) { return e.cp < c; });
  return it != end && it->cp == cp ? it->lower : nullptr;
}

// The character at `i`: its code point and length, U+FFFD over one byte when
// the bytes there are not UTF-8.
Utf8Char char_at(std::string_view text, size_t i) {
  if (utf8_char_length(text, i) == 0) return {0xFFFD, 1};
  return decode_utf8_char(text, i);
}

// The Unicode White_Space class, spelled out: RE2's \s is ASCII only.
constexpr char kWhiteSpaceClass[] =
    "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}";

// Group 1 is "!" for an embed and empty for a link; group 2 is the inner text, which holds no
// bracket or line break. The object is never deleted, so it stays usable while static objects are
// destroyed at exit.
const RE2& wikilink_re() {
  static const RE2* re = [] {
    auto* r = new RE2("(!?)\\[\\[([^\\[\\]\\r\\n]+?)\\]\\]");
    if (!r->ok()) {
      std::fputs("valid wikilink regex\n", stderr);
      std::abort();
    }
    return r;
  }();
  return *re;
}

// A tag starts at the beginning of the text or after white space, and needs at least one character
// that is not a number: "#2024" is no tag, "#2024-plan" gives "2024-plan". Tag characters exclude
// white space, so in "#a #b" the space is still there to introduce the second tag.
const RE2& tag_re() {
  static const RE2* re = [] {
    std::string pattern = std::string("(?:^|[") + kWhiteSpaceClass +
                          "])#([\\p{L}\\p{N}_/-]*[\\p{L}_/-][\\p{L}\\p{N}_/-]*)";
    auto* r = new RE2(pattern);
    if (!r->ok()) {
      std::fputs("valid tag regex\n", stderr);
      std::abort();
    }
    return r;
  }();
  return *re;
}

// ---- the CommonMark reading ----

struct ScanState {
  std::string_view body;
  BodyScan* out = nullptr;
  size_t cursor = 0;  // end of the last text seen that lies in the body
  // The code span or code block being read: the body range its text covers.
  int code = 0;  // 0 none, 1 span, 2 block
  // The fence character md4c reports for a code block, or 0 for an indented one.
  char fence = 0;
  size_t block_cursor = 0;
  // The range [lo, hi) grows with each piece of code text; lo at SIZE_MAX means none has been
  // seen. One range is enough because code spans and code blocks do not nest.
  size_t lo = SIZE_MAX, hi = 0;
  int link_depth = 0;
};

// md4c passes some text from its own storage, such as the line breaks of a code block. Such text
// has no offset in the body and must not move the cursor or the code range.
bool in_body(const ScanState& s, const char* p, size_t n) {
  return p >= s.body.data() && p + n <= s.body.data() + s.body.size();
}

// Writes one space per byte, line breaks included, so offsets in the masked copy still match the
// body.
void blank(ScanState& s, size_t from, size_t to) {
  to = std::min(to, s.out->masked.size());
  for (size_t i = from; i < to; ++i) s.out->masked[i] = ' ';
}

// On a last line without a break this is the body's size, so "line_end + 1" can pass the end; the
// loops that step this way test against the size first.
size_t line_end(std::string_view b, size_t i) {
  size_t n = b.find('\n', i);
  return n == std::string_view::npos ? b.size() : n;
}

// The fence run opening the line at `start` (after indentation, block
// quote and list item markers), as [from, to), or from == to when the line is not a
// fence of `fence` characters at least `min_len` long. A closing fence
// must be followed by white space only; a backtick fence's info string
// holds no backtick.
std::pair<size_t, size_t> fence_run(std::string_view b, size_t start, char fence, size_t min_len,
                                    bool closing) {
  size_t end = line_end(b, start);
  size_t i = start;
  // Container prefixes: block quote markers and list item markers.
  while (i < end && std::strchr(" \t>-*+.)0123456789", b[i])) ++i;
  // For "> - ```cpp" the four prefix characters are skipped and the run is [4, 7).
  size_t from = i;
  while (i < end && b[i] == fence) ++i;
  if (i - from < min_len) return {from, from};
  std::string_view rest = b.substr(i, end - i);
  if (closing && rest.find_first_not_of(" \t\r") != std::string_view::npos) return {from, from};
  if (!closing && fence == '`' && rest.find('`') != std::string_view::npos) return {from, from};
  return {from, i};
}

bool blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Four columns of leading white space make a line that opens a block an
// indented code line.
bool indented(std::string_view line) {
  size_t columns = 0;
  for (char c : line) {
    if (c == ' ')
      ++columns;
    else if (c == '\t')
      columns += 4;
    else
      break;
    // A tab counts as four columns wherever it stands, so one tab among the leading white space is
    // enough.
    if (columns >= 4) return true;
  }
  return false;
}

// md4c reports only the inner text of a span, so the range is widened over the delimiters. With
// "`` a` ``" the text covers [3, 5); the space and two backticks on each side widen it to [0, 8).
void finish_span(ScanState& s) {
  if (s.lo == SIZE_MAX) return;
  std::string_view b = s.body;
  size_t l = s.lo, r = s.hi;
  // One stripped space (or line break) on each side, then the backtick runs.
  if (l >= 2 && (b[l - 1] == ' ' || b[l - 1] == '\n') && b[l - 2] == '`') --l;
  while (l > 0 && b[l - 1] == '`') --l;
  if (r + 1 < b.size() && (b[r] == ' ' || b[r] == '\n') && b[r + 1] == '`') ++r;
  while (r < b.size() && b[r] == '`') ++r;
  blank(s, l, r);
}

// md4c gives no position for the fences, so they are searched for in the lines around the content.
// An indented block has none, and its text range alone is blanked.
void finish_block(ScanState& s) {
  std::string_view b = s.body;
  if (s.fence == 0) {
    if (s.lo != SIZE_MAX) blank(s, s.lo, s.hi);
    return;
  }
  // The opening fence: the first fence line after the text before the block.
  size_t line = s.block_cursor;
  // The cursor usually stands inside or at the end of a line of earlier text; the search must
  // begin at a line start.
  if (line > 0 && b[line - 1] != '\n') line = line_end(b, line - 1) + 1;
  size_t open_from = SIZE_MAX, open_to = 0;
  while (line < b.size()) {
    auto [f, t] = fence_run(b, line, s.fence, 3, false);
    if (t > f) {
      open_from = f;
      open_to = t;
      break;
    }
    line = line_end(b, line) + 1;
  }
  // No fence found before the content: mask the content alone.
  if (open_from == SIZE_MAX || (s.lo != SIZE_MAX && open_from > s.lo)) {
    if (s.lo != SIZE_MAX) blank(s, s.lo, s.hi);
    return;
  }
  size_t from = open_from;
  // Covers the info string of an empty block as well as the content of a filled one.
  size_t to = std::max(line_end(b, open_from), s.lo == SIZE_MAX ? 0 : s.hi);
  // The closing fence: the first fence line after the content.
  size_t next = s.lo == SIZE_MAX || s.hi <= open_to ? line_end(b, open_from) + 1
                : (s.hi > 0 && b[s.hi - 1] == '\n') ? s.hi
                                                    : line_end(b, s.hi) + 1;
  // A closing run must be at least this long: a block opened with four backticks is not closed by
  // three.
  size_t open_len = open_to - open_from;
  while (next < b.size()) {
    auto [f, t] = fence_run(b, next, s.fence, open_len, true);
    if (t > f) {
      to = t;
      break;
    }
    // Only blank lines lie between the content and its closing fence.
    std::string_view l = b.substr(next, line_end(b, next) - next);
    // A line of ">" alone is a blank line inside a block quote, so the search goes on past it.
    if (l.find_first_not_of(" \t\r>") != std::string_view::npos) break;
    next = line_end(b, next) + 1;
  }
  // Without a closing fence, as when the block runs to the end of the body, `to` is still the end
  // of the content.
  blank(s, from, to);
}

// Resets the range for the block's text, which on_text then fills until on_leave_block masks it.
// The callbacks return 0 because any other value would stop md_parse.
int on_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& s = *static_cast<ScanState*>(user);
  if (type == MD_BLOCK_CODE) {
    s.code = 2;
    s.fence = static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->fence_char;
    // Saved now, since on_text moves the cursor on through the block's own content.
    s.block_cursor = s.cursor;
    s.lo = SIZE_MAX;
    s.hi = 0;
  }
  return 0;
}

int on_leave_block(MD_BLOCKTYPE type, void*, void* user) {
  auto& s = *static_cast<ScanState*>(user);
  if (type == MD_BLOCK_CODE) {
    finish_block(s);
    s.code = 0;
  }
  return 0;
}

uint32_t decode_entity(std::string_view e, std::string& out) {
  // "&#123;", "&#x7B;" or a few common names; others stay as written.
  if (e.size() >= 4 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    uint32_t v = 0;
    // Stops before the closing ";". For "&#x7B;" the value goes 7, then 7 * 16 + 11 = 123, which
    // is "{".
    for (size_t i = hex ? 3 : 2; i + 1 < e.size(); ++i) {
      int d = hex ? hex_digit_value(e[i]) : (e[i] >= '0' && e[i] <= '9' ? e[i] - '0' : -1);
      if (d < 0) return 0;
      // The cap keeps a long run of digits from overflowing 32 bits, and a capped value still
      // fails the range check below.
      v = std::min<uint32_t>(v * (hex ? 16 : 10) + d, 0x110000);
    }
    // Zero, surrogates and values past the last code point cannot stand as characters, so they
    // become U+FFFD.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    append_utf8(out, v);
    return 1;
  }
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"&amp;", "&"},   {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\xc2\xa0"}};
  for (auto& [name, text] : kNames)
    if (e == name) {
      out += text;
      return 1;
    }
  out += e;
  return 1;
}

int on_enter_span(MD_SPANTYPE type, void* detail, void* user) {
  auto& s = *static_cast<ScanState*>(user);
  if (type == MD_SPAN_CODE) {
    s.code = 1;
    s.lo = SIZE_MAX;
    s.hi = 0;
  } else if (type == MD_SPAN_A) {
    // md4c splits the address into substrings by type, with entities and null characters apart,
    // and ends the offsets with the total size, which stops the loop. Images are another span type
    // and are not collected.
    const MD_ATTRIBUTE& href = static_cast<MD_SPAN_A_DETAIL*>(detail)->href;
    std::string dest;
    for (int i = 0; href.substr_offsets[i] < href.size; ++i) {
      std::string_view part(href.text + href.substr_offsets[i],
                            href.substr_offsets[i + 1] - href.substr_offsets[i]);
      if (href.substr_types[i] == MD_TEXT_ENTITY)
        decode_entity(part, dest);
      else if (href.substr_types[i] == MD_TEXT_NULLCHAR)
        dest += "\xef\xbf\xbd";
      else
        dest += part;
    }
    s.out->destinations.push_back(std::move(dest));
  }
  return 0;
}

int on_leave_span(MD_SPANTYPE type, void*, void* user) {
  auto& s = *static_cast<ScanState*>(user);
  if (type == MD_SPAN_CODE) {
    finish_span(s);
    s.code = 0;
  }
  return 0;
}

// Moves the cursor past each text that lies in the body and, while code is open, widens the code
// range. The minimum and maximum join content that arrives in several calls.
int on_text(MD_TEXTTYPE, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& s = *static_cast<ScanState*>(user);
  if (size == 0 || !in_body(s, text, size)) return 0;
  size_t from = static_cast<size_t>(text - s.body.data());
  s.cursor = std::max(s.cursor, from + size);
  if (s.code != 0) {
    s.lo = std::min(s.lo, from);
    s.hi = std::max(s.hi, from + size);
  }
  return 0;
}

}  // namespace

// The set keeps a copy and the list takes the moved original, so the order of first adds is
// preserved.
bool UniqueKeys::add(std::string key) {
  if (!seen_.insert(key).second) return false;
  items_.push_back(std::move(key));
  return true;
}

// Walks the body line by line and counts the current run of non-blank lines; blank lines and
// fences reset the count. With the default limits, 600 short unindented lines in one paragraph
// give pieces of 256, 256 and 88 lines.
std::vector<std::pair<size_t, size_t>> body_pieces(std::string_view b, const PieceLimits& limits) {
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t piece_start = 0, run_lines = 0, run_bytes = 0;
  char fence = 0;
  size_t fence_len = 0;
  auto cut = [&](size_t at) {
    if (at > piece_start) pieces.emplace_back(piece_start, at);
    piece_start = at;
    run_lines = run_bytes = 0;
  };
  for (size_t start = 0; start < b.size();) {
    const size_t end = line_end(b, start);
    const size_t next = end < b.size() ? end + 1 : end;
    const std::string_view line = b.substr(start, end - start);
    if (fence != 0) {
      // Until a run of the same character at least as long as the opening one closes the fence,
      // lines are neither counted nor cut.
      if (auto [f, t] = fence_run(b, start, fence, fence_len, true); t > f) fence = 0;
      start = next;
      continue;
    }
    if (blank_line(line)) {
      run_lines = run_bytes = 0;
      start = next;
      continue;
    }
    bool opened = false;
    for (char c : {'`', '~'})
      if (auto [f, t] = fence_run(b, start, c, 3, false); t > f) {
        fence = c;
        fence_len = t - f;
        run_lines = run_bytes = 0;
        opened = true;
        break;
      }
    if (opened) {
      start = next;
      continue;
    }
    const bool over =
        run_lines >= limits.max_lines || run_bytes + (next - start) > limits.max_bytes;
    // A cut before an indented line is put off, but only until the run has twice the line limit,
    // so a run of indented lines cannot grow without bound.
    if (over && run_lines > 0 && (!indented(line) || run_lines >= 2 * limits.max_lines)) cut(start);
    size_t at = start;
    while (next - at > limits.max_bytes) {
      // A line longer than the limit on its own: cut after white space in
      // its second half, else at a character boundary.
      size_t pos = at + limits.max_bytes;
      // The search starts at pos - 1, so a cut after the white space found never passes the limit.
      // With max_bytes 100, a 250-byte ASCII line at the start without white space is cut at 100
      // and 200.
      size_t space = b.find_last_of(" \t", pos - 1);
      if (space != std::string_view::npos && space >= at + limits.max_bytes / 2) {
        pos = space + 1;
      } else {
        while (pos > at + 1 && (static_cast<unsigned char>(b[pos]) & 0xC0) == 0x80) --pos;
      }
      cut(pos);
      at = pos;
    }
    ++run_lines;
    run_bytes += next - at;
    start = next;
  }
  // An empty body still gives one piece, [0, 0).
  if (piece_start < b.size() || pieces.empty()) pieces.emplace_back(piece_start, b.size());
  return pieces;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Scans forward once, noting the first character that is not white space and the end of the last.
// The result is a view into `text`; if all is white space, begin stays past end and the view is
// empty.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = char_at(text, i);
    if (!is_white_space(c.code_point)) {
      begin = std::min(begin, i);
      end = i + c.length;
    }
    i += c.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// "My_Note -- Draft-" becomes "my-note-draft": the "_" and the run " -- " give one "-" each, and
// the last one is removed at the end. Leading separators add nothing because `out` is still empty.
std::string note_key(std::string_view text) {
  text = trim_white_space(text);
  std::string out;
  out.reserve(text.size());
  bool last_sep = false;
  for (size_t i = 0; i < text.size();) {
    Utf8Char c = char_at(text, i);
    if (c.code_point == '-' || c.code_point == '_' || is_white_space(c.code_point)) {
      if (!out.empty() && !last_sep) out += '-';
      last_sep = true;
    } else {
      if (const char* low = lower_of(c.code_point))
        out += low;
      else
        append_utf8(out, c.code_point);
      last_sep = false;
    }
    i += c.length;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// "Folder/My Note#Part|shown" is cut to "Folder/My Note", then to "My Note", and gives "my-note".
// The heading goes before the folder is removed, or a "/" in the heading would be taken for the
// path's.
std::string link_target_key(std::string_view text) {
  text = text.substr(0, text.find('|'));
  text = text.substr(0, text.find('#'));
  text = trim_white_space(text);
  if (text.empty()) return {};
  if (size_t slash = text.rfind('/'); slash != std::string_view::npos)
    text = text.substr(slash + 1);
  return note_key(text);
}

BodyScan scan_body(std::string_view body, const PieceLimits& limits) {
  BodyScan out;
  out.masked.assign(body);
  ScanState state;
  state.body = body;
  state.out = &out;
  // Flags of 0 mean plain CommonMark with no extensions, so wikilinks are left to the pattern.
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = 0;
  parser.enter_block = on_enter_block;
  parser.leave_block = on_leave_block;
  parser.enter_span = on_enter_span;
  parser.leave_span = on_leave_span;
  parser.text = on_text;
  // Each piece is parsed on its own, with its code range reset, while the cursor carries on.
  // Parsing from body.data() + from lets on_text turn pointers into offsets of the whole body.
  for (auto [from, to] : body_pieces(body, limits)) {
    state.code = 0;
    state.lo = SIZE_MAX;
    state.hi = 0;
    state.link_depth = 0;
    // md4c sizes are 32-bit: a larger piece is read up to that size.
    MD_SIZE size = static_cast<MD_SIZE>(std::min<size_t>(to - from, UINT32_MAX));
    (void)md_parse(body.data() + from, size, &parser, &state);
  }
  return out;
}

std::string mask_code(std::string_view body) { return scan_body(body).masked; }

Wikilinks wikilinks_of_masked(std::string_view masked) {
  UniqueKeys links, embeds;
  const RE2& re = wikilink_re();
  re2::StringPiece input(masked.data(), masked.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos <= masked.size() && re.Match(input, pos, masked.size(), RE2::UNANCHORED, groups, 3)) {
    // The groups are views into `masked`, so their pointers give the offset to go on from. A match
    // is at least five bytes long, so the loop always advances.
    pos = static_cast<size_t>(groups[0].data() - masked.data()) + groups[0].size();
    std::string key = link_target_key(std::string_view(groups[2].data(), groups[2].size()));
    if (key.empty()) continue;
    (groups[1].empty() ? links : embeds).add(std::move(key));
  }
  return {links.take(), embeds.take()};
}

// "sub/My%20Note.md#Part" loses its fragment and folder, is decoded to "My Note.md", loses the
// extension and gives "my-note". Only destinations ending in ".md" or ".markdown" count as notes.
std::string markdown_link_key(std::string_view destination) {
  std::string_view d = trim_white_space(destination);
  if (d.empty() || d[0] == '#') return {};
  if (d.size() > 1 && (d.starts_with("//") || d.find("://") != std::string_view::npos)) return {};
  // Text before the first colon that reads as a URI scheme, as in "mailto:x", marks an address
  // outside the vault.
  if (size_t colon = d.find(':'); colon != std::string_view::npos && colon > 0) {
    auto ascii_alpha = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    bool scheme = ascii_alpha(d[0]);
    for (size_t i = 0; scheme && i < colon; ++i)
      scheme = ascii_alpha(d[i]) || (d[i] >= '0' && d[i] <= '9') || d[i] == '+' || d[i] == '-' ||
               d[i] == '.';
    if (scheme) return {};
  }
  // Query, fragment and folders are cut before decoding, so an escaped "%23" or "%2F" is not taken
  // for a separator here.
  d = d.substr(0, d.find_first_of("?#"));
  if (size_t cut = d.find_last_of("/\\"); cut != std::string_view::npos) d = d.substr(cut + 1);
  // Escapes are decoded to bytes first because one character can span several: "%C3%A9" is a
  // single letter. An incomplete escape such as "%2" stays as written.
  std::string bytes;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '%' && i + 2 < d.size() + 0 && hex_digit_value(d[i + 1]) >= 0 &&
        hex_digit_value(d[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(d[i + 1]) * 16 + hex_digit_value(d[i + 2]));
      i += 2;
    } else {
      bytes += d[i];
    }
  }
  // Reads the decoded bytes again as characters, turning those that are not UTF-8 into U+FFFD.
  std::string text;
  for (size_t i = 0; i < bytes.size();) {
    Utf8Char c = char_at(bytes, i);
    append_utf8(text, c.code_point);
    i += c.length;
  }
  // Folds ASCII letters of the text only, so the suffix must be given in lower case.
  auto ends_with_ci = [&](std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
      char c = text[text.size() - suffix.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
      if (c != suffix[i]) return false;
    }
    return true;
  };
  if (ends_with_ci(".md"))
    text.resize(text.size() - 3);
  else if (ends_with_ci(".markdown"))
    text.resize(text.size() - 9);
  else
    return {};
  // Any of these still present at this point is part of the decoded name, and such a name gives no
  // key.
  if (text.find_first_of("#/:?\\") != std::string::npos) return {};
  return note_key(text);
}

// A Markdown link to a note already named by a wikilink adds nothing, as both give the same key.
std::vector<std::string> merge_links(const std::vector<std::string>& wikilinks,
                                     const std::vector<std::string>& destinations) {
  UniqueKeys out;
  for (const std::string& k : wikilinks) out.add(k);
  for (const std::string& d : destinations)
    if (std::string k = markdown_link_key(d); !k.empty()) out.add(std::move(k));
  return out.take();
}

// Collects group 1, which leaves out the "#" and the white space before it. Tags are compared as
// written, so "#A" and "#a" are two tags.
std::vector<std::string> tags_of_masked(std::string_view masked) {
  UniqueKeys out;
  const RE2& re = tag_re();
  re2::StringPiece input(masked.data(), masked.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= masked.size() && re.Match(input, pos, masked.size(), RE2::UNANCHORED, groups, 2)) {
    pos = static_cast<size_t>(groups[0].data() - masked.data()) + groups[0].size();
    out.add(std::string(groups[1].data(), groups[1].size()));
  }
  return out.take();
}

// The masked string is a temporary that lives until the call returns; the result owns its keys, so
// none refer to it.
Wikilinks extract_wikilinks(std::string_view body) { return wikilinks_of_masked(mask_code(body)); }

// One scan supplies both the masked text and the destinations, so the body is parsed once.
std::vector<std::string> extract_links(std::string_view body) {
  BodyScan scan = scan_body(body);
  return merge_links(wikilinks_of_masked(scan.masked).links, scan.destinations);
}

std::vector<std::string> inline_tags(std::string_view body) {
  return tags_of_masked(mask_code(body));
}

// "[[a]] and [[b]]" also starts and ends with brackets, but its inner text "a]] and [[b" holds a
// pair, so it is rejected. The size check comes first so that size - 4 cannot wrap around.
void frontmatter_wikilink(std::string_view value, std::unordered_set<std::string>& seen,
                          std::vector<std::string>& out) {
  std::string_view v = trim_white_space(value);
  if (v.size() < 4 || !v.starts_with("[[") || !v.ends_with("]]")) return;
  std::string_view inner = v.substr(2, v.size() - 4);
  if (inner.find("[[") != std::string_view::npos || inner.find("]]") != std::string_view::npos ||
      inner.find_first_of("\r\n") != std::string_view::npos)
    return;
  std::string key = link_target_key(inner);
  if (key.empty()) return;
  if (seen.insert(key).second) out.push_back(std::move(key));
}

}  // namespace tavrin::markdown
