// String and list built-ins. Positions and lengths count characters
// (Unicode scalar values), never bytes.
#include <algorithm>

#include "core/text_format.h"
#include "core/utf8.h"
#include "query/exec/builtins.h"
#include "query/exec/expr.h"
#include "storage/text/unicode.h"

namespace tavrin {

namespace {

// These signatures fill the {} in the messages below, so that functions sharing a message still
// name themselves.
constexpr std::string_view kLeftSig = "left(string, length)";
constexpr std::string_view kRightSig = "right(string, length)";
constexpr std::string_view kSubstringSig = "substring(string, start[, length])";
constexpr std::string_view kExpectsStringInt = "{} expects a string and an integer";
constexpr std::string_view kExpectsStringOffsets = "{} expects a string and integer offsets";
constexpr std::string_view kLengthNegative = "{}: length must be non-negative";
constexpr std::string_view kStartNegative = "{}: start must be non-negative";
constexpr std::string_view kReplaceExpects =
    "replace(string, search, replacement) expects three strings";
constexpr std::string_view kSplitExpects = "split(string, delimiter) expects two strings";

// Length of the character at text[i]; a malformed byte counts as one.
size_t char_len(std::string_view text, size_t i) {
  size_t n = utf8_char_length(text, i);
  // Never returning 0 matters, because loops that advance by this length would otherwise not end
  // on malformed text.
  return n == 0 ? 1 : n;
}

// Byte offsets of every character start, plus the end.
std::vector<size_t> char_offsets(std::string_view text) {
  std::vector<size_t> out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); i += char_len(text, i)) out.push_back(i);
  out.push_back(text.size());
  return out;
}

// Malformed input yields U+FFFD with a length of 1. A genuine U+FFFD in the text yields the same
// code point, so callers that must tell them apart also ask utf8_char_length. The index must lie
// inside the text.
char32_t code_point_at(std::string_view text, size_t i, size_t* len) {
  size_t n = utf8_char_length(text, i);
  if (n == 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  return decode_utf8_char(text, i).code_point;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Returns a view into the caller's text, so it is valid only as long as that text is. Text made up
// of white space alone becomes empty when either side is trimmed.
std::string_view trim_white_space(std::string_view text, bool left, bool right) {
  size_t begin = 0, end = text.size();
  if (left) {
    while (begin < end) {
      size_t len;
      if (!is_unicode_white_space(code_point_at(text, begin, &len))) break;
      begin += len;
    }
  }
  if (right) {
    while (end > begin) {
      // Walks back over continuation bytes (10xxxxxx) to the start of the last character. U+3000
      // is the bytes E3 80 80, so from the final 80 it steps back two bytes. It does not go below
      // begin, which the left pass may have moved.
      size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      size_t len;
      char32_t cp = code_point_at(text, start, &len);
      // If the decoded character does not end exactly at end, the tail is malformed, and trimming
      // stops rather than cut into it.
      if (start + len != end || !is_unicode_white_space(cp)) break;
      end = start;
    }
  }
  return text.substr(begin, end - begin);
}

// Case mapping from the pinned tables, never the host's locale, so that a
// query answers alike on every machine.
std::string unicode_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t cp = code_point_at(text, i, &len);
    // Malformed bytes are copied through unchanged; a real U+FFFD takes the other branch. Mapping
    // appends to the output instead of replacing in place, since one character may become several.
    if (cp == 0xFFFD && utf8_char_length(text, i) == 0) {
      out.append(text.substr(i, len));
    } else {
      push_uppercase_chars(out, cp);
    }
    i += len;
  }
  return out;
}

// Works like unicode_upper, except that capital sigma depends on its neighbours: it becomes the
// final form only at the end of a word. "ΣΑΣ" gives "σας", and a sigma standing alone gives "σ".
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t cp = code_point_at(text, i, &len);
    if (cp == 0xFFFD && utf8_char_length(text, i) == 0) {
      out.append(text.substr(i, len));
    } else if (cp == 0x03A3) {
      // Final sigma: preceded by a cased letter and not followed by one.
      bool before = false, after = false;
      if (i > 0) {
        // Steps back to the start of the previous character, as the right-hand trim does. Only the
        // characters directly next to the sigma are looked at, and they are read from the original
        // text, not from the output.
        size_t p = i - 1;
        while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
        size_t l2;
        before = is_cased_char(code_point_at(text, p, &l2));
      }
      if (i + len < text.size()) {
        size_t l2;
        after = is_cased_char(code_point_at(text, i + len, &l2));
      }
      out += (before && !after) ? "\u03C2" : "\u03C3";
    } else {
      push_lowercase_chars(out, cp);
    }
    i += len;
  }
  return out;
}

// Counts whatever the kind is made of: characters, list items, map entries, vector components or,
// for a path, its relationships.
RuntimeValue fn_size(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeKind::String: {
      int64_t n = 0;
      // Continuation bytes are left out, so each well-formed character counts once however many
      // bytes it has: "é" is two bytes and adds 1.
      for (unsigned char c : v.as_string()) n += (c & 0xC0) != 0x80;
      return RuntimeValue::integer(n);
    }
    case RuntimeKind::List:
      return RuntimeValue::integer(static_cast<int64_t>(v.as_list().size()));
    case RuntimeKind::Map:
      return RuntimeValue::integer(static_cast<int64_t>(v.as_map().size()));
    case RuntimeKind::Path:
      // An empty path must leave before the subtraction below, which would wrap around in unsigned
      // arithmetic. A path of 5 elements, three nodes and two relationships, gives (5 - 1) / 2 =
      // 2.
      if (v.as_path().empty()) return RuntimeValue::null();
      return RuntimeValue::integer(static_cast<int64_t>((v.as_path().size() - 1) / 2));
    case RuntimeKind::Vector:
      return RuntimeValue::integer(static_cast<int64_t>(v.as_vector().size()));
    case RuntimeKind::Vector8:
      return RuntimeValue::integer(static_cast<int64_t>(v.as_vector8().codes.size()));
    default:
      return RuntimeValue::null();
  }
}

// An empty list and a value that is not a list both give null, so the two cannot be told apart
// from the result.
RuntimeValue fn_head(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::List) || v.as_list().empty()) return RuntimeValue::null();
  return v.as_list().front();
}

RuntimeValue fn_last(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::List) || v.as_list().empty()) return RuntimeValue::null();
  return v.as_list().back();
}

RuntimeValue fn_tail(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::List)) return RuntimeValue::null();
  const auto& l = v.as_list();
  // Unlike fn_head and fn_last, an empty list gives an empty list. The early return is also needed
  // because begin() + 1 is not valid on one.
  if (l.empty()) return RuntimeValue::list({});
  return RuntimeValue::list(RuntimeValue::List(l.begin() + 1, l.end()));
}

RuntimeValue fn_reverse(const RuntimeValue& v) {
  if (v.is(RuntimeKind::List)) {
    return RuntimeValue::list(RuntimeValue::List(v.as_list().rbegin(), v.as_list().rend()));
  }
  if (v.is(RuntimeKind::String)) {
    const std::string& s = v.as_string();
    auto offs = char_offsets(s);
    std::string out;
    out.reserve(s.size());
    // Copies whole characters from last to first, which keeps the bytes inside each one in order.
    // For "aé" with offsets 0, 1, 3 it appends bytes 1 to 2 and then byte 0, giving "éa".
    for (size_t k = offs.size() - 1; k > 0; --k) out.append(s, offs[k - 1], offs[k] - offs[k - 1]);
    return RuntimeValue::string(std::move(out));
  }
  return RuntimeValue::null();
}

// The two flags choose the sides, so one function serves trimming at the left, the right or both.
RuntimeValue fn_trim(const RuntimeValue& v, bool left, bool right) {
  if (!v.is(RuntimeKind::String)) return RuntimeValue::null();
  return RuntimeValue::string(std::string(trim_white_space(v.as_string(), left, right)));
}

RuntimeValue fn_to_lower(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::String)) return RuntimeValue::null();
  return RuntimeValue::string(unicode_lower(v.as_string()));
}

RuntimeValue fn_to_upper(const RuntimeValue& v) {
  if (!v.is(RuntimeKind::String)) return RuntimeValue::null();
  return RuntimeValue::string(unicode_upper(v.as_string()));
}

// Arguments are checked from left to right, and the first null or wrong kind decides: a null
// string gives null whatever the length is, while a number in its place is an error even if the
// length is null.
EvalResult<RuntimeValue> fn_left_right(bool left, Args& args, Span span) {
  const std::string_view sig = left ? kLeftSig : kRightSig;
  if (args.size() != 2) return std::unexpected(eval_error(fill(kExpectsStringInt, {sig}), span));
  if (args[0].is_null()) return RuntimeValue::null();
  if (!args[0].is(RuntimeKind::String)) {
    return std::unexpected(eval_error(fill(kExpectsStringInt, {sig}), span));
  }
  if (args[1].is_null()) return RuntimeValue::null();
  if (!args[1].is(RuntimeKind::Integer)) {
    return std::unexpected(eval_error(fill(kFnExpectsInteger, {sig, args[1].type_name()}), span));
  }
  const int64_t len = args[1].as_integer();
  if (len < 0) return std::unexpected(eval_error(fill(kLengthNegative, {sig}), span));
  const std::string& s = args[0].as_string();
  auto offs = char_offsets(s);
  const uint64_t n = offs.size() - 1;
  // A length beyond the text takes all of it. For "héllo" the offsets are 0, 1, 3, 4, 5, 6, so
  // with a length of 2 left cuts at offset 3 for "hé" and right starts at offs[5 - 2] = 4 for
  // "lo".
  const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(len), n);
  if (left) return RuntimeValue::string(s.substr(0, offs[take]));
  return RuntimeValue::string(s.substr(offs[n - take]));
}

EvalResult<RuntimeValue> fn_substring(Args& args, Span span) {
  auto bad = [&] {
    return std::unexpected(eval_error(fill(kExpectsStringOffsets, {kSubstringSig}), span));
  };
  if (args.empty()) return bad();
  // This stands before the argument count check, so a null string gives null even when the other
  // arguments are missing or too many.
  if (args[0].is_null()) return RuntimeValue::null();
  if (args.size() > 3 || args.size() < 2 || !args[0].is(RuntimeKind::String)) return bad();
  if (args[1].is_null()) return RuntimeValue::null();
  if (!args[1].is(RuntimeKind::Integer)) {
    return std::unexpected(
        eval_error(fill(kFnExpectsInteger, {kSubstringSig, args[1].type_name()}), span));
  }
  if (args[1].as_integer() < 0)
    return std::unexpected(eval_error(fill(kStartNegative, {kSubstringSig}), span));
  const std::string& s = args[0].as_string();
  auto offs = char_offsets(s);
  const uint64_t n = offs.size() - 1;
  // A start past the end is clamped to it, which gives an empty string and not an error.
  const uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(args[1].as_integer()), n);
  uint64_t end = n;
  if (args.size() == 3) {
    if (args[2].is_null()) return RuntimeValue::null();
    if (!args[2].is(RuntimeKind::Integer)) {
      return std::unexpected(
          eval_error(fill(kFnExpectsInteger, {kSubstringSig, args[2].type_name()}), span));
    }
    if (args[2].as_integer() < 0)
      return std::unexpected(eval_error(fill(kLengthNegative, {kSubstringSig}), span));
    // The length is clamped to n before the addition, so that even the largest integer cannot
    // overflow the sum. For "hello" with start 1 and length 3, end is 4 and the result is "ell".
    end = std::min<uint64_t>(
        n, start + std::min<uint64_t>(static_cast<uint64_t>(args[2].as_integer()), n));
  }
  return RuntimeValue::string(s.substr(offs[start], offs[end] - offs[start]));
}

EvalResult<RuntimeValue> fn_replace(Args& args, Span span) {
  if (args.size() != 3) return std::unexpected(eval_error(std::string(kReplaceExpects), span));
  if (args[0].is(RuntimeKind::String) && args[1].is(RuntimeKind::String) &&
      args[2].is(RuntimeKind::String)) {
    const std::string& s = args[0].as_string();
    const std::string& from = args[1].as_string();
    const std::string& to = args[2].as_string();
    std::string out;
    // An empty search text matches before each character and at the end, so replacing it in "ab"
    // with "-" gives "-a-b-". That is one insertion per entry of offs, the count used in the size
    // check. It needs its own branch because the search loops below would never advance.
    if (from.empty()) {
      auto offs = char_offsets(s);
      TRY(check_built_text_bytes("replace()", s.size() + to.size() * offs.size(), span));
      for (size_t k = 0; k + 1 < offs.size(); ++k) {
        out += to;
        out.append(s, offs[k], offs[k + 1] - offs[k]);
      }
      out += to;
      return RuntimeValue::string(std::move(out));
    }
    // A first pass counts the matches so that the final size can be checked before any output is
    // built. Both passes resume after the whole match, so matches do not overlap: "aa" occurs once
    // in "aaa", and replacing it with "b" gives 3 - 2 + 1 = 2 bytes, "ba".
    uint64_t matches = 0;
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + from.size()))
      ++matches;
    TRY(check_built_text_bytes("replace()", s.size() - matches * from.size() + matches * to.size(),
                               span));
    size_t pos = 0;
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, pos)) {
      out.append(s, pos, p - pos);
      out += to;
      pos = p + from.size();
    }
    out.append(s, pos);
    return RuntimeValue::string(std::move(out));
  }
  // Reached only when some argument is not a string. A null among them wins over another wrong
  // kind, so replace(null, 1, 'a') is null and not an error.
  if (args[0].is_null() || args[1].is_null() || args[2].is_null()) return RuntimeValue::null();
  return std::unexpected(eval_error(std::string(kReplaceExpects), span));
}

EvalResult<RuntimeValue> fn_split(Args& args, Span span) {
  if (args.size() != 2) return std::unexpected(eval_error(std::string(kSplitExpects), span));
  if (args[0].is(RuntimeKind::String) && args[1].is(RuntimeKind::String)) {
    const std::string& s = args[0].as_string();
    const std::string& d = args[1].as_string();
    RuntimeValue::List out;
    // An empty delimiter splits into single characters, and an empty text then gives an empty
    // list. Finding an empty string would succeed without moving pos, so the general loop cannot
    // handle this case.
    if (d.empty()) {
      for (size_t i = 0; i < s.size();) {
        size_t n = char_len(s, i);
        out.push_back(RuntimeValue::string(s.substr(i, n)));
        i += n;
      }
      return RuntimeValue::list(std::move(out));
    }
    size_t pos = 0;
    for (size_t p = s.find(d); p != std::string::npos; p = s.find(d, pos)) {
      out.push_back(RuntimeValue::string(s.substr(pos, p - pos)));
      pos = p + d.size();
    }
    // The rest after the last delimiter is added even when it is empty, so "a,b," split at ","
    // gives "a", "b" and "". A text without the delimiter comes back as the only item.
    out.push_back(RuntimeValue::string(s.substr(pos)));
    return RuntimeValue::list(std::move(out));
  }
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
  return std::unexpected(eval_error(std::string(kSplitExpects), span));
}

}  // namespace tavrin
