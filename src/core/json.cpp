/*
 * Writes JSON values onto a string and tokenizes JSON text on demand, without building a tree. A
 * typed read calls peek(), which skips whitespace and classifies the first byte, and then the
 * scanner for that token, which moves p_ past it. Arrays and objects share depth_ and after_open_:
 * enter() sets both, and next_element(), next_key() or a closing call must follow in matching
 * order. Line and column are worked out from p_ when a failure is reported, so the scanners step
 * over a bad byte before they build the error.
 */
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/hex.h"
#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin {

namespace {

// Escape class of each byte inside a written string: 0 copies it, 'u' writes
// \u00xx, any other value writes a backslash and that character.
constexpr auto kWriteEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Bytes that end the fast scan of a string being read: the quote, the
// backslash, control characters and every non-ASCII byte (UTF-8 checked).
constexpr auto kReadStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Eight bytes at a time: whether a word holds a byte that needs attention.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// memcpy permits a load at any alignment. Eight readable bytes must remain at p, which both
// callers check first.
uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
// Subtracting 1 from a zero byte borrows into its high bit. The borrow may also flag a byte above
// a real zero, so the result answers whether there is a zero byte, not which byte it is.
uint64_t has_zero_byte(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// The same borrow trick with 0x20 as the bound. ~x drops bytes from 0x80 up, so non-ASCII text
// alone does not count as needing an escape.
uint64_t has_byte_below_0x20(uint64_t x) { return (x - kOnes * 0x20) & ~x & kHighs; }
// A quote, a backslash or a control byte.
bool word_needs_escape(uint64_t x) {
  // XOR with a repeated character turns each match into a zero byte, which reduces the search for
  // a quote or backslash to the zero test.
  return (has_byte_below_0x20(x) | has_zero_byte(x ^ (kOnes * '"')) |
          has_zero_byte(x ^ (kOnes * '\\'))) != 0;
}

// Appends the shortest round-trip text of a finite float or double, with ".0"
// added when the text would otherwise read as an integer.
template <class F>
void append_shortest(std::string& out, F v) {
  // The value must be finite: "inf" has neither a point nor an "e" and would gain ".0". 32 bytes
  // hold the longest shortest form of a double, such as -2.2250738585072014e-308 with 24
  // characters.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  for (const char* c = buf; c != r.ptr; ++c) {
    if (*c == '.' || *c == 'e') return;
  }
  out.append(".0", 2);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string json_error_text(JsonErrorCode code, std::initializer_list<std::string_view> args) {
  // The code is used directly as an index, so the enumerators and kJsonErrorTexts must stay in the
  // same order.
  return fill(kJsonErrorTexts[static_cast<size_t>(code)], args);
}

std::string json_expected_one_of(std::span<const std::string_view> names, std::string_view none) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out.push_back('`');
    out.append(n);
    out.push_back('`');
  };
  switch (names.size()) {
    case 0:
      out.assign(none);
      break;
    case 1:
      quoted(names[0]);
      break;
    case 2:
      quoted(names[0]);
      out.append(" or ");
      quoted(names[1]);
      break;
    default:
      out.append("one of ");
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out.append(", ");
        quoted(names[i]);
      }
  }
  return out;
}

bool json_text_is_utf8(std::string_view text) { return is_utf8(text); }

// ---------------------------------------------------------------------------
// Writing

void append_json_u64(std::string& out, uint64_t v) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not consulted.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void append_json_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  append_shortest(out, v);
}

void append_json_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  // The float overload has to be chosen here: 0.1f is written as 0.1, but widened to double first
  // it would become 0.10000000149011612.
  append_shortest(out, v);
}

// Copies clean stretches in bulk. run marks the first byte not yet written and p the scan
// position; for a, line feed, b the loop writes "a", then the escape, and the final append after
// the loop writes "b".
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (;;) {
    while (end - p >= 8 && !word_needs_escape(load8(p))) p += 8;
    while (p < end && kWriteEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p == end) break;
    char e = kWriteEscape[static_cast<unsigned char>(*p)];
    out.append(run, static_cast<size_t>(p - run));
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(u, 6);
    } else {
      char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    // Steps over the escaped byte so that it is not copied again with the next run.
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Numbers

std::string JsonNumber::describe() const {
  std::string out;
  switch (kind) {
    case Kind::U64:
      out = "integer `";
      append_json_u64(out, u);
      break;
    case Kind::I64:
      out = "integer `";
      append_json_i64(out, i);
      break;
    case Kind::F64:
      // This prints f, so a token scanned with parse_double off would show as 0.0. Callers that
      // may report the number need it fully parsed.
      out = "floating point `";
      if (std::isfinite(f)) {
        append_shortest(out, f);
      } else {
        out.append(std::isnan(f) ? "NaN" : f > 0 ? "inf" : "-inf");
      }
      break;
  }
  out.push_back('`');
  return out;
}

// ---------------------------------------------------------------------------
// Reading

JsonReader::JsonReader(std::string_view text, uint32_t max_depth)
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      max_depth_(std::min(max_depth, kMaxMaxDepth)) {}

JsonError JsonReader::error_at(size_t consumed, JsonErrorCode code,
                               std::initializer_list<std::string_view> args) const {
  return error_message_at(consumed, json_error_text(code, args));
}

JsonError JsonReader::error_message_at(size_t consumed, std::string message) const {
  consumed = std::min(consumed, static_cast<size_t>(end_ - begin_));
  uint64_t line = 1;
  size_t line_start = 0;
  for (const char* q = begin_; q < begin_ + consumed;) {
    const void* nl = std::memchr(q, '\n', static_cast<size_t>(begin_ + consumed - q));
    if (nl == nullptr) break;
    ++line;
    q = static_cast<const char*>(nl) + 1;
    line_start = static_cast<size_t>(q - begin_);
  }
  return JsonError{std::move(message), line, consumed - line_start};
}

JsonError JsonReader::error(JsonErrorCode code,
                            std::initializer_list<std::string_view> args) const {
  return error_at(offset(), code, args);
}

// key_end_ holds only the latest key. Reading a value that contains an object with members
// overwrites it, so report a key error before reading such a value, or save key_end() and use
// error_at().
JsonError JsonReader::key_error(JsonErrorCode code,
                                std::initializer_list<std::string_view> args) const {
  return error_at(key_end_, code, args);
}

// Looks at one byte only: "txyz" is reported as Bool here and fails later in read_literal(). On
// success p_ rests on the first byte of the value, which the scanners rely on.
JsonResult<JsonType> JsonReader::peek() {
  skip_ws();
  if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingValue));
  switch (*p_) {
    case 'n':
      return JsonType::Null;
    case 't':
    case 'f':
      return JsonType::Bool;
    case '"':
      return JsonType::String;
    case '[':
      return JsonType::Array;
    case '{':
      return JsonType::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return JsonType::Number;
    default:
      ++p_;
      return std::unexpected(error(JsonErrorCode::ExpectedValue));
  }
}

// Each byte is consumed before it is compared, so "nulx" fails at column 4. The byte after the
// word is not examined; in "nullx" the "x" is left for the next call to refuse.
JsonResult<void> JsonReader::read_literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingValue));
    if (*p_++ != c) return std::unexpected(error(JsonErrorCode::InvalidLiteral));
  }
  return {};
}

JsonResult<void> JsonReader::enter() {
  ++p_;  // the bracket, counted in the position of a depth error
  // Tested before the increment, so depth_ never exceeds max_depth_: with a limit of 1 the first
  // bracket passes at depth 0 and a nested one fails.
  if (depth_ >= max_depth_) return std::unexpected(error(JsonErrorCode::RecursionLimitExceeded));
  ++depth_;
  // One flag serves all levels because next_element() and next_key() clear it before an inner
  // container can be opened by the value read that follows.
  after_open_ = true;
  return {};
}

// Expects p_ on the opening quote. start marks the first content byte not yet moved to scratch;
// while no escape is met nothing is copied and the result is a view into the text.
JsonResult<std::string_view> JsonReader::scan_string(std::string& scratch) {
  ++p_;  // opening quote
  const char* start = p_;
  bool decoded = false;  // true once content lives in scratch
  for (;;) {
    while (end_ - p_ >= 8) {
      uint64_t x = load8(p_);
      // The high-bit test is needed here but not in the writer, because non-ASCII bytes must drop
      // to the byte loop to have their UTF-8 checked.
      if ((x & kHighs) != 0 || word_needs_escape(x)) break;
      p_ += 8;
    }
    while (p_ < end_ && !kReadStop[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view out;
      if (decoded) {
        scratch.append(start, static_cast<size_t>(p_ - start));
        out = scratch;
      } else {
        out = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      ++p_;
      return out;
    }
    if (c >= 0x80) {
      // A length of 0 is treated as malformed. Otherwise p_ jumps the whole sequence, so
      // continuation bytes are not examined as if they began a character; the bytes stay in the
      // pending run.
      size_t n = utf8_char_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      if (n == 0) {
        ++p_;
        return std::unexpected(error(JsonErrorCode::InvalidUnicode));
      }
      p_ += n;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return std::unexpected(error(JsonErrorCode::ControlCharacterInString));
    }
    // Backslash: move what we have into scratch, decode the escape.
    if (!decoded) {
      // scratch is cleared only at the first escape. A string without escapes leaves old content
      // in it, so callers must use the returned view and not scratch.
      scratch.clear();
      decoded = true;
    }
    scratch.append(start, static_cast<size_t>(p_ - start));
    ++p_;
    if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingString));
    char e = *p_++;
    switch (e) {
      case 'u': {
        // Digits are consumed one at a time, so an error points at the first bad digit and not at
        // the start of the escape.
        auto read_hex4 = [&](uint32_t& cp) -> JsonResult<void> {
          cp = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingString));
            int h = hex_digit_value(*p_++);
            if (h < 0) return std::unexpected(error(JsonErrorCode::InvalidEscape));
            cp = (cp << 4) | static_cast<uint32_t>(h);
          }
          return {};
        };
        uint32_t cp;
        TRY(read_hex4(cp));
        // A trailing surrogate cannot come first; a valid one is consumed together with its
        // leading half below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error(JsonErrorCode::LoneSurrogate));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by an escaped trailing one.
          for (char want : {'\\', 'u'}) {
            if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingString));
            if (*p_++ != want) return std::unexpected(error(JsonErrorCode::LoneSurrogate));
          }
          uint32_t lo;
          TRY(read_hex4(lo));
          if (lo < 0xDC00 || lo > 0xDFFF)
            return std::unexpected(error(JsonErrorCode::LoneSurrogate));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default: {
        const char c = json_short_escape(e);
        if (c == 0) return std::unexpected(error(JsonErrorCode::InvalidEscape));
        scratch.push_back(c);
      }
    }
    // The escape is already decoded in scratch, so the next run begins after it.
    start = p_;
  }
}

// Requires p_ on "-" or a digit, as peek() guarantees for Number, since the first byte is read
// without an end check. Checks the grammar and gathers the integer magnitude in one pass, then
// picks the narrowest kind that holds the value.
JsonResult<JsonNumber> JsonReader::scan_number(bool parse_double) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  // Leaves a good digit in place for the loops to consume, but steps over a wrong byte so the
  // error column includes it.
  auto need_digit = [&]() -> JsonResult<void> {
    if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingValue));
    if (!is_digit(*p_)) {
      ++p_;
      return std::unexpected(error(JsonErrorCode::InvalidNumber));
    }
    return {};
  };
  TRY(need_digit());
  uint64_t mag = 0;
  bool overflow = false;
  // A leading zero must stand alone in the integer part: "0.5" goes on, "01" fails with the "1"
  // consumed.
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) {
      ++p_;
      return std::unexpected(error(JsonErrorCode::InvalidNumber));
    }
  } else {
    while (p_ < end_ && is_digit(*p_)) {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      constexpr uint64_t kTenth = UINT64_MAX / 10;  // 1844674407370955161, last digit 5
      // Checks before multiplying: 18446744073709551615 reaches mag == kTenth with d = 5 and fits,
      // while a last digit of 6 sets overflow. mag may then wrap, but it is not used once the flag
      // is set, and scanning goes on because the token may still be a double.
      if (mag >= kTenth && (mag > kTenth || d > UINT64_MAX % 10)) overflow = true;
      mag = mag * 10 + d;
      ++p_;
    }
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    // At least one digit must follow the point, so "1." is refused even though from_chars would
    // accept it.
    TRY(need_digit());
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    TRY(need_digit());
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  JsonNumber n;
  n.text = std::string_view(start, static_cast<size_t>(p_ - start));
  if (!is_float && !overflow) {
    if (!negative || mag == 0) {
      n.kind = JsonNumber::Kind::U64;
      n.u = mag;
      return n;
    }
    // The bound includes 2^63 itself, so -9223372036854775808 stays an integer; one further below
    // falls through to F64.
    if (mag <= (uint64_t{1} << 63)) {
      n.kind = JsonNumber::Kind::I64;
      n.i = static_cast<int64_t>(0 - mag);
      return n;
    }
  }
  n.kind = JsonNumber::Kind::F64;
  if (!parse_double) return n;  // the caller converts n.text itself
  auto r = std::from_chars(start, p_, n.f, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Either too large (an error) or too small (rounds to zero). Decide by the
    // decimal exponent of the first significant digit.
    int64_t point = 0;  // position of the first non-zero digit relative to the point
    bool seen_nonzero = false, in_fraction = false;
    int64_t int_digits = 0, leading_frac_zeros = 0;
    const char* q = start + (negative ? 1 : 0);
    for (; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) {
        if (seen_nonzero || *q != '0') {
          seen_nonzero = true;
          ++int_digits;
        }
      } else if (!seen_nonzero) {
        if (*q == '0') {
          ++leading_frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
    // Places the value between 0.1 and 1 times ten to the power of point: "123" gives 3 and
    // "0.001" gives -2. Adding the exponent tells the two failures apart: 1e400 gives 401 and is
    // an error, 1e-400 gives -399 and becomes zero.
    point = int_digits > 0 ? int_digits : -leading_frac_zeros;
    int64_t exp = 0;
    if (q < p_) {
      ++q;
      bool exp_neg = false;
      if (*q == '+' || *q == '-') exp_neg = *q++ == '-';
      // The cap keeps an exponent of any length from overflowing int64_t, as 2^40 * 10 + 9 still
      // fits.
      for (; q < p_; ++q) exp = std::min<int64_t>(exp * 10 + (*q - '0'), int64_t{1} << 40);
      if (exp_neg) exp = -exp;
    }
    if (point + exp > 0) return std::unexpected(error(JsonErrorCode::NumberOutOfRange));
    // from_chars leaves n.f untouched when out of range, so the zero is stored explicitly and
    // keeps its sign.
    n.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != p_) {
    return std::unexpected(error(JsonErrorCode::InvalidNumber));
  }
  return n;
}

// Meant for a number read_int() could not fit. An integer token beyond 64 bits arrives as F64 and
// so is reported as a type error, not a value error.
JsonError JsonReader::int_range_error(const JsonNumber& n, std::string_view expected) const {
  if (n.kind == JsonNumber::Kind::F64)
    return error(JsonErrorCode::InvalidType, {n.describe(), expected});
  return error(JsonErrorCode::InvalidValue, {n.describe(), expected});
}

// Consumes the found token so the error is positioned after it. If that token is itself malformed,
// its own error is returned instead, so "nulx" where a string is wanted gives an invalid literal.
JsonError JsonReader::invalid_type(std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t).error();
  std::string found;
  switch (*t) {
    case JsonType::Null: {
      auto r = read_literal("null");
      if (!r) return std::move(r).error();
      found = "null";
      break;
    }
    case JsonType::Bool: {
      bool v = *p_ == 't';
      auto r = read_literal(v ? "true" : "false");
      if (!r) return std::move(r).error();
      found = v ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonType::Number: {
      auto n = scan_number();
      if (!n) return std::move(n).error();
      found = n->describe();
      break;
    }
    case JsonType::String: {
      std::string scratch;
      auto s = scan_string(scratch);
      if (!s) return std::move(s).error();
      found = "string ";
      append_json_string(found, *s);
      break;
    }
    case JsonType::Array:
      // Only the bracket is consumed, and depth_ is not raised because reading ends with this
      // error.
      ++p_;
      found = "sequence";
      break;
    case JsonType::Object:
      ++p_;
      found = "map";
      break;
  }
  return error(JsonErrorCode::InvalidType, {found, expected});
}

JsonResult<void> JsonReader::read_null(std::string_view expected) {
  TRY_ASSIGN(JsonType t, peek());
  if (t != JsonType::Null) return std::unexpected(invalid_type(expected));
  return read_literal("null");
}

JsonResult<bool> JsonReader::read_bool(std::string_view expected) {
  TRY_ASSIGN(JsonType t, peek());
  if (t != JsonType::Bool) return std::unexpected(invalid_type(expected));
  bool v = *p_ == 't';
  TRY(read_literal(v ? "true" : "false"));
  return v;
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expected) {
  TRY_ASSIGN(JsonType t, peek());
  if (t != JsonType::Number) return std::unexpected(invalid_type(expected));
  return scan_number();
}

JsonResult<double> JsonReader::read_f64(std::string_view expected) {
  TRY_ASSIGN(JsonNumber n, read_number(expected));
  // A 64-bit integer beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  return n.as_double();
}

JsonResult<float> JsonReader::read_f32(std::string_view expected) {
  TRY_ASSIGN(JsonType t, peek());
  if (t != JsonType::Number) return std::unexpected(invalid_type(expected));
  // Skips the double conversion, since the float is converted straight from the token text below.
  TRY_ASSIGN(JsonNumber n, scan_number(false));
  if (n.kind == JsonNumber::Kind::F64) {
    float f = 0;
    auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f,
                             std::chars_format::general);
    if (r.ec == std::errc() && std::isfinite(f)) [[likely]]
      return f;
    // Out of range one way or the other: decide with the double.
    p_ = n.text.data();
    TRY_ASSIGN(n, scan_number(true));
  }
  return narrow_to_f32(n);
}

JsonResult<float> JsonReader::narrow_to_f32(const JsonNumber& n) const {
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      return static_cast<float>(n.u);  // at most 2^64: always in range
    case JsonNumber::Kind::I64:
      return static_cast<float>(n.i);
    case JsonNumber::Kind::F64:
      break;
  }
  float f = 0;
  auto r =
      std::from_chars(n.text.data(), n.text.data() + n.text.size(), f, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The double shows which way the float failed: 1e39 is refused, 1e-50 rounds to zero. This
    // needs n.f filled in, so a number scanned without parse_double must not be passed in.
    if (std::fabs(n.f) > 1) {
      return std::unexpected(error(JsonErrorCode::InvalidValue, {n.describe(), "f32"}));
    }
    // The text is checked as well because -1e-400 is already -0.0 as a double, for which n.f < 0
    // is false.
    return n.f < 0 || n.text.starts_with('-') ? -0.0f : 0.0f;
  }
  if (r.ec != std::errc() || !std::isfinite(f)) {
    return std::unexpected(error(JsonErrorCode::InvalidValue, {n.describe(), "f32"}));
  }
  return f;
}

JsonResult<std::string_view> JsonReader::read_string(std::string& scratch,
                                                     std::string_view expected) {
  TRY_ASSIGN(JsonType t, peek());
  if (t != JsonType::String) return std::unexpected(invalid_type(expected));
  return scan_string(scratch);
}

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  std::string scratch;
  TRY_ASSIGN(std::string_view s, read_string(scratch, expected));
  // Equal pointers mean an escape was decoded and scratch holds the whole result; otherwise the
  // view lies in the reader's text and must be copied.
  if (s.data() == scratch.data()) return scratch;
  return std::string(s);
}

JsonResult<void> JsonReader::begin_array(std::string_view expected) {
  TRY_ASSIGN(JsonType t, peek());
  if (t != JsonType::Array) return std::unexpected(invalid_type(expected));
  return enter();
}

JsonResult<bool> JsonReader::next_element() {
  skip_ws();
  if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingList));
  char c = *p_;
  if (after_open_) {
    after_open_ = false;
    if (c == ']') {
      ++p_;
      --depth_;
      return false;
    }
    // The byte is not judged here: for "[," the read of the element that follows reports the
    // comma.
    return true;
  }
  if (c == ',') {
    ++p_;
    skip_ws();
    // If the text ends after the comma this still returns true, and the value read then reports
    // the end of input.
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return std::unexpected(error(JsonErrorCode::TrailingComma));
    }
    return true;
  }
  ++p_;
  if (c == ']') {
    --depth_;
    return false;
  }
  return std::unexpected(error(JsonErrorCode::ExpectedListCommaOrEnd));
}

JsonResult<void> JsonReader::end_array() {
  skip_ws();
  // An array closed without a call to next_element() would leave the flag set, and the enclosing
  // container would then accept its next item without a comma.
  after_open_ = false;
  if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingList));
  char c = *p_++;
  if (c == ']') {
    --depth_;
    return {};
  }
  // After a comma the first byte of what follows decides the error: "[1,]" is a trailing comma,
  // while "[1,2]" closed after one element gives trailing characters with the "2" consumed.
  if (c != ',') return std::unexpected(error(JsonErrorCode::ExpectedListCommaOrEnd));
  skip_ws();
  if (p_ < end_) {
    char d = *p_++;
    if (d == ']') return std::unexpected(error(JsonErrorCode::TrailingComma));
  }
  return std::unexpected(error(JsonErrorCode::TrailingCharacters));
}

JsonResult<void> JsonReader::begin_object(std::string_view expected) {
  TRY_ASSIGN(JsonType t, peek());
  if (t != JsonType::Object) return std::unexpected(invalid_type(expected));
  return enter();
}

// Handles the separator, the key and its colon, and leaves p_ before the value. key may point into
// scratch, so reusing scratch for the value destroys a key that had escapes.
JsonResult<bool> JsonReader::next_key(std::string& scratch, std::string_view& key) {
  skip_ws();
  if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingObject));
  char c = *p_;
  if (after_open_) {
    after_open_ = false;
    if (c == '}') {
      ++p_;
      --depth_;
      return false;
    }
  } else if (c == ',') {
    ++p_;
    skip_ws();
    if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingValue));
    if (*p_ == '}') {
      ++p_;
      return std::unexpected(error(JsonErrorCode::TrailingComma));
    }
  } else {
    ++p_;
    if (c == '}') {
      --depth_;
      return false;
    }
    return std::unexpected(error(JsonErrorCode::ExpectedObjectCommaOrEnd));
  }
  // p_ is inside the text on both paths here: the end was tested on entry and again after a comma.
  if (*p_ != '"') {
    ++p_;
    return std::unexpected(error(JsonErrorCode::KeyMustBeString));
  }
  TRY_ASSIGN(key, scan_string(scratch));
  // Saved before the whitespace and colon are consumed, so that key_error() points just after the
  // closing quote.
  key_end_ = offset();
  skip_ws();
  if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingObject));
  if (*p_++ != ':') return std::unexpected(error(JsonErrorCode::ExpectedColon));
  return true;
}

JsonResult<void> JsonReader::end_object() {
  skip_ws();
  after_open_ = false;
  if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingObject));
  if (*p_++ != '}') return std::unexpected(error(JsonErrorCode::ExpectedObjectEnd));
  --depth_;
  return {};
}

// Runs the same scanners as the typed reads, so a dropped value can still fail, for example on
// 1e999 or a bad escape. It recurses once per nested container, and the limit in enter() bounds
// the stack use.
JsonResult<void> JsonReader::skip_value() {
  TRY_ASSIGN(JsonType t, peek());
  switch (t) {
    case JsonType::Null:
      return read_literal("null");
    case JsonType::Bool:
      return read_literal(*p_ == 't' ? "true" : "false");
    case JsonType::Number: {
      TRY(scan_number());
      return {};
    }
    case JsonType::String: {
      std::string scratch;
      TRY(scan_string(scratch));
      return {};
    }
    case JsonType::Array: {
      TRY(enter());
      for (;;) {
        TRY_ASSIGN(bool more, next_element());
        if (!more) return {};
        TRY(skip_value());
      }
    }
    case JsonType::Object: {
      TRY(enter());
      std::string scratch;
      std::string_view key;
      for (;;) {
        TRY_ASSIGN(bool more, next_key(scratch, key));
        if (!more) return {};
        TRY(skip_value());
      }
    }
  }
  return {};
}

// On a buffered reader, [1,2,3,4] with consumed = 2 counts on to 4 and fails with "invalid length
// 4, expected 2 elements in sequence". next_element() consumes the closing bracket, so end_array()
// must not be called afterwards.
JsonResult<void> JsonReader::end_sequence(size_t consumed) {
  if (!buffered_) return end_array();
  size_t total = consumed;
  for (;;) {
    TRY_ASSIGN(bool more, next_element());
    if (!more) break;
    TRY(skip_value());
    ++total;
  }
  if (total == consumed) return {};
  std::string expected =
      consumed == 1 ? std::string("1 element in sequence")
                    : fill("{} elements in sequence", {dec(static_cast<uint64_t>(consumed))});
  return std::unexpected(
      error(JsonErrorCode::InvalidLength, {dec(static_cast<uint64_t>(total)), expected}));
}

JsonResult<std::string_view> JsonReader::capture_value() {
  // peek() moves past leading whitespace, so the offset taken next is the first byte of the value
  // and the captured text has no padding.
  TRY(peek());
  size_t start = offset();
  TRY(skip_value());
  return std::string_view(begin_ + start, offset() - start);
}

// Only p_ moves; depth_ still counts the object, so this prepares an error position and not
// further reading.
void JsonReader::settle_after_map_error() {
  skip_ws();
  if (p_ < end_ && *p_ == '}') ++p_;
}

void JsonReader::settle_after_seq_error() {
  skip_ws();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
  } else if (p_ < end_ && *p_ == ',') {
    ++p_;
    skip_ws();
  }
}

JsonError JsonReader::place(JsonError e) const {
  if (e.line != 0) return e;
  JsonError placed = error_message_at(offset(), std::move(e.message));
  return placed;
}

JsonResult<void> JsonReader::end_variant_object() {
  skip_ws();
  after_open_ = false;
  if (p_ == end_) return std::unexpected(error(JsonErrorCode::EofWhileParsingObject));
  // Unlike end_object(), the wrong byte is left unconsumed, so the column stops just before it.
  if (*p_ != '}') return std::unexpected(error(JsonErrorCode::ExpectedValue));
  ++p_;
  --depth_;
  return {};
}

JsonError JsonReader::expected_value() {
  skip_ws();
  if (p_ == end_) return error(JsonErrorCode::EofWhileParsingValue);
  ++p_;
  return error(JsonErrorCode::ExpectedValue);
}

// Looks only at the remaining bytes and not at depth_, so the caller must already have closed its
// arrays and objects.
JsonResult<void> JsonReader::finish() {
  skip_ws();
  if (p_ != end_) {
    ++p_;
    return std::unexpected(error(JsonErrorCode::TrailingCharacters));
  }
  return {};
}

}  // namespace tavrin
