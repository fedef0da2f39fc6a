// The one JSON reader and writer of the system.
//
// JsonWriter appends compact JSON (no whitespace) to a caller's std::string;
// nothing it writes can fail and it allocates only when the buffer grows.
//
// JsonReader is a pull tokenizer over a byte span. It reads exactly one JSON
// text (RFC 8259), enforces a nesting limit, and reports every failure
// as a JsonError whose message comes from kJsonErrorTexts and whose position
// is the 1-based line and the column at which reading stopped (see
// JsonReader). Typed reads take an "expected" text (for example
// "u64", "a sequence", "struct NodeWriteRecord") that names what the caller
// wanted; it is quoted by the invalid-type, invalid-value and invalid-length
// errors.
//
// Strings must be well-formed UTF-8 (else "invalid unicode code point"), so
// that every decoded string can be written back as it was read; \u escapes,
// surrogate pairs included, decode to UTF-8 and a lone surrogate fails.
//
// The declarative layer for records, enums and tagged variants built on the
// reader and writer is in core/json_record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_error.h"
#include "core/result.h"

namespace tavrin {

template <class T>
using JsonResult = Result<T, JsonError>;

// Every message the reader produces, indexed by JsonErrorCode. Templates are
// filled with fill() from core/text_format.h.
enum class JsonErrorCode : uint8_t {
  EofWhileParsingValue,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  ExpectedValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedObjectEnd,
  KeyMustBeString,
  InvalidLiteral,
  InvalidNumber,
  NumberOutOfRange,
  InvalidEscape,
  ControlCharacterInString,
  InvalidUnicode,
  LoneSurrogate,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
  InvalidType,     // {found}, {expected}
  InvalidValue,    // {found}, {expected}
  InvalidLength,   // {count}, {expected}
  UnknownField,    // {key}, {expected}
  DuplicateField,  // {key}
  MissingField,    // {key}
  UnknownVariant,  // {name}, {expected}
};

inline constexpr std::string_view kJsonErrorTexts[] = {
    "EOF while parsing a value",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "expected value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected `}`",
    "key must be a string",
    "invalid literal",
    "invalid number",
    "number out of range",
    "invalid escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "invalid unicode code point",
    "lone surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
    "invalid type: {}, expected {}",
    "invalid value: {}, expected {}",
    "invalid length {}, expected {}",
    "unknown field `{}`, expected {}",
    "duplicate field `{}`",
    "missing field `{}`",
    "unknown variant `{}`, expected {}",
};

// The message text of `code` with its placeholders filled, no position.
std::string json_error_text(JsonErrorCode code, std::initializer_list<std::string_view> args = {});

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no variants" when
// empty. The expectation text of unknown-field and unknown-variant errors.
std::string json_expected_one_of(std::span<const std::string_view> names,
                                 std::string_view none = "there are no variants");

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF). The reader refuses strings that are not.
bool json_text_is_utf8(std::string_view text);

// The byte a one-letter escape stands for (the letter after the backslash:
// 'n' gives '\n', '"' gives '"'); 0 for any other letter, 'u' included,
// whose four hex digits the caller reads.
constexpr char json_short_escape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Writing

// Low-level appenders. Numbers follow these rules:
//  - integers in plain decimal, "-" only when negative;
//  - f64 in the shortest form that reads back as the same double, always with
//    a fraction or an exponent (3.0, 1e+20), so it never reads as an integer;
//  - f32 likewise in the shortest form of the 32-bit value;
//  - a NaN or an infinity has no JSON text and is written as null.
// Strings are quoted: `"` and `\` escaped with a backslash, \b \f \n \r \t as
// such, other bytes below 0x20 as \u00xx (lower-case hex), every other byte
// copied unchanged (the caller supplies UTF-8).
void append_json_u64(std::string& out, uint64_t v);
void append_json_i64(std::string& out, int64_t v);
void append_json_f64(std::string& out, double v);
void append_json_f32(std::string& out, float v);
void append_json_string(std::string& out, std::string_view s);

// Appends compact JSON values to `out`, inserting the commas between members
// and elements. The caller supplies a well-formed sequence of calls (keys only
// directly inside objects, begin/end balanced); the writer does not check it.
// `out` must outlive the writer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void null() {
    sep();
    out_.append("null", 4);
  }
  void boolean(bool v) {
    sep();
    v ? out_.append("true", 4) : out_.append("false", 5);
  }
  void u64(uint64_t v) {
    sep();
    append_json_u64(out_, v);
  }
  void i64(int64_t v) {
    sep();
    append_json_i64(out_, v);
  }
  void f64(double v) {
    sep();
    append_json_f64(out_, v);
  }
  void f32(float v) {
    sep();
    append_json_f32(out_, v);
  }
  void string(std::string_view v) {
    sep();
    append_json_string(out_, v);
  }
  // Appends already-encoded JSON text as one value.
  void raw(std::string_view json) {
    sep();
    out_.append(json);
  }
  // Writes one value by calling append(std::string&), which must append
  // exactly one well-formed JSON value.
  template <class F>
  void custom(F&& append) {
    sep();
    append(out_);
  }

  void begin_object() {
    sep();
    out_.push_back('{');
    need_comma_ = false;
  }
  void end_object() {
    out_.push_back('}');
    need_comma_ = true;
  }
  void begin_array() {
    sep();
    out_.push_back('[');
    need_comma_ = false;
  }
  void end_array() {
    out_.push_back(']');
    need_comma_ = true;
  }
  // Writes the member name and the colon; the next call writes its value.
  void key(std::string_view k) {
    if (need_comma_) out_.push_back(',');
    append_json_string(out_, k);
    out_.push_back(':');
    need_comma_ = false;
  }

  std::string& buffer() { return out_; }

 private:
  void sep() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
};

// ---------------------------------------------------------------------------
// Reading

enum class JsonType : uint8_t { Null, Bool, Number, String, Array, Object };

// A number token. Integer tokens (no fraction, no exponent) that fit are U64
// (non-negative, up to 2^64-1; "-0" is the integer 0) or I64 (negative, down
// to -2^63); every other number is F64, parsed exactly (correctly rounded);
// one too large for a double fails with "number out of range", one too small
// reads as zero.
struct JsonNumber {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;         // Kind::U64
  int64_t i = 0;          // Kind::I64
  double f = 0;           // Kind::F64
  std::string_view text;  // the token as written, inside the reader's text

  double as_double() const {
    return kind == Kind::U64   ? static_cast<double>(u)
           : kind == Kind::I64 ? static_cast<double>(i)
                               : f;
  }
  // How the number is quoted in errors: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

// Pull reader over one JSON text. The text must outlive the reader and every
// string_view it returns. Not thread-safe; cheap to construct.
//
// Position of errors: the reader's position is the number of bytes it has
// consumed; a byte it examined and found wrong counts as consumed. The error's
// line is 1 + the number of line feeds consumed and its column the number of
// bytes consumed since the last line feed (so the 1-based column of the last
// byte examined; 0 right after a line feed or at the very start). Token-level
// errors (invalid type or value) stop after the offending token, or after the
// opening bracket of an array or object; key errors after the key's closing
// quote; missing fields after the closing brace; end of input at the end.
//
// Arrays are read as   begin_array(); while (next_element()) read value;
// objects as           begin_object(); while (next_key(key)) read value;
// fixed-size arrays as begin_array(); next_element() per element; end_array().
// After a failure the reader is in an unspecified state and must not be used.
class JsonReader {
 public:
  static constexpr uint32_t kDefaultMaxDepth = 127;
  static constexpr uint32_t kMaxMaxDepth = 1024;

  // At most `max_depth` arrays and objects may be open at once (clamped to
  // kMaxMaxDepth); opening one more fails with "recursion limit exceeded".
  explicit JsonReader(std::string_view text, uint32_t max_depth = kDefaultMaxDepth);

  // Type of the next value, after whitespace, without consuming it. Fails at
  // end of input ("EOF while parsing a value") or on a byte that starts no
  // value ("expected value").
  JsonResult<JsonType> peek();

  // Typed reads. A value of another JSON type fails with
  // "invalid type: {found}, expected {expected}".
  JsonResult<void> read_null(std::string_view expected);
  JsonResult<bool> read_bool(std::string_view expected);
  JsonResult<JsonNumber> read_number(std::string_view expected);
  // An integer token in range. A float token fails as invalid type, an
  // integer outside the range of T as invalid value; a token beyond the
  // 64-bit ranges is a float token.
  template <class Int>
  JsonResult<Int> read_int(std::string_view expected);
  // Fast path of integer reads: when the next value is a plain integer token
  // of at most nine digits whose value is at most `max`, consumes it, stores
  // it in `out` and returns true; otherwise consumes nothing but whitespace
  // and returns false, and the caller reads the value the normal way (which
  // reports any fault).
  bool try_read_small_uint(uint32_t max, uint32_t& out) {
    skip_ws();
    const char* q = p_;
    if (q == end_ || static_cast<unsigned>(*q - '0') > 9) return false;
    uint32_t v = static_cast<uint32_t>(*q++ - '0');
    if (v == 0) {
      if (q != end_ && static_cast<unsigned>(*q - '0') <= 9) return false;  // "01"
    } else {
      for (int i = 1; i < 9 && q != end_ && static_cast<unsigned>(*q - '0') <= 9; ++i)
        v = v * 10 + static_cast<uint32_t>(*q++ - '0');
    }
    if (q != end_ && (static_cast<unsigned>(*q - '0') <= 9 || *q == '.' || *q == 'e' || *q == 'E'))
      return false;
    if (v > max) return false;
    p_ = q;
    out = v;
    return true;
  }
  // Any number token, integers converted.
  JsonResult<double> read_f64(std::string_view expected);
  // Any number token narrowed to 32 bits (see narrow_to_f32).
  JsonResult<float> read_f32(std::string_view expected);
  // The float nearest to the number, rounded once from its decimal text (a
  // double in between could round a second time and miss the float that was
  // written). A number too large for a float fails with
  // "invalid value: {n}, expected f32" (it would become an infinity, which
  // JSON cannot carry back); tiny ones round to zero.
  JsonResult<float> narrow_to_f32(const JsonNumber& n) const;
  // A string, escapes decoded. Returns a view into the text when the string
  // has no escapes, else into `scratch`; valid until the next read.
  JsonResult<std::string_view> read_string(std::string& scratch, std::string_view expected);
  JsonResult<std::string> read_string(std::string_view expected);

  JsonResult<void> begin_array(std::string_view expected);
  // Moves to the next element: true when there is one (read it next), false
  // when the array ended (the closing bracket is consumed).
  JsonResult<bool> next_element();
  // Closes a fixed-size array after its last expected element: a further
  // element fails with "trailing characters".
  JsonResult<void> end_array();

  JsonResult<void> begin_object(std::string_view expected);
  // Reads the next member name and its colon into `key` (valid until the next
  // read; decoded into `scratch` when it has escapes): true when there is a
  // member (read its value next), false when the object ended.
  JsonResult<bool> next_key(std::string& scratch, std::string_view& key);
  // Closes an object after a member when no further member is allowed:
  // anything but `}` fails with "expected `}`".
  JsonResult<void> end_object();

  // Reads and drops one value; it must be well-formed and within the depth limit.
  JsonResult<void> skip_value();

  // Succeeds when only whitespace remains; else "trailing characters".
  JsonResult<void> finish();

  // ---- Buffered values and errors without a position ----
  //
  // Some values can only be decoded once a later part of their object is
  // known (a tag after the fields); they are captured as text and re-read by
  // a second reader marked buffered. A buffered reader differs in two ways:
  // surplus elements of a fixed-size array fail with "invalid length {all},
  // expected {n} elements in sequence" (end_sequence), and its errors have no
  // position of their own: the caller strips them (without_position) and the
  // nearest enclosing record, list or map of the outer text places them
  // where its reading stopped (settle_after_*_error, then place).

  void set_buffered(bool on) { buffered_ = on; }
  bool buffered() const { return buffered_; }

  // Closes a fixed-size array of which `consumed` elements were read: like
  // end_array() on a plain reader; on a buffered one further elements are
  // counted and fail with the invalid-length text above.
  JsonResult<void> end_sequence(size_t consumed);

  // The text of the next value (after whitespace), which is read and checked
  // like skip_value. The view points into text().
  JsonResult<std::string_view> capture_value();

  // After a field of an object failed with an error without a position:
  // skips whitespace and a closing `}`, so that place() reports where an
  // object reader stops on failure.
  void settle_after_map_error();
  // The same inside an array: skips whitespace and a closing `]`, or a `,`
  // and the whitespace after it.
  void settle_after_seq_error();
  // `e` unchanged when it has a position, else positioned at offset().
  JsonError place(JsonError e) const;
  static JsonError without_position(JsonError e) {
    e.line = 0;
    e.column = 0;
    return e;
  }

  // Closes the object form {"Name": payload} of an enumeration value: `}`
  // ends it; a further member fails with "expected value" (the comma not
  // consumed), the end of input with "EOF while parsing an object".
  JsonResult<void> end_variant_object();
  // "expected value" for the byte at the reader's position (consumed), or
  // "EOF while parsing a value" at the end of the input.
  JsonError expected_value();

  // Errors at the reader's position (see above), or at the end of the last key.
  JsonError error(JsonErrorCode code, std::initializer_list<std::string_view> args = {}) const;
  JsonError key_error(JsonErrorCode code, std::initializer_list<std::string_view> args = {}) const;
  JsonError error_at(size_t consumed, JsonErrorCode code,
                     std::initializer_list<std::string_view> args = {}) const;
  // An error with a message of the caller's own table, at `consumed` bytes
  // (offset() or key_end()).
  JsonError error_message_at(size_t consumed, std::string message) const;
  // The same at the reader's position: for codecs of text forms (UUIDs,
  // date-times) whose parsers have messages of their own.
  JsonError error_message(std::string message) const {
    return error_message_at(offset(), std::move(message));
  }
  size_t key_end() const { return key_end_; }

  // Consumes the next value and fails with "invalid type: {it}, expected {expected}".
  JsonError invalid_type(std::string_view expected);

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  uint32_t depth() const { return depth_; }
  std::string_view text() const { return std::string_view(begin_, end_ - begin_); }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  JsonResult<void> enter();
  JsonResult<void> read_literal(std::string_view word);
  JsonResult<std::string_view> scan_string(std::string& scratch);
  // Without parse_double a float token is only checked, n.f left 0.
  JsonResult<JsonNumber> scan_number(bool parse_double = true);
  JsonError int_range_error(const JsonNumber& n, std::string_view expected) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  uint32_t depth_ = 0;
  uint32_t max_depth_;
  bool after_open_ = false;  // just consumed `[` or `{`: no comma before the first item
  bool buffered_ = false;
  size_t key_end_ = 0;
};

template <class Int>
JsonResult<Int> JsonReader::read_int(std::string_view expected) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  JsonResult<JsonNumber> n = read_number(expected);
  if (!n) return std::unexpected(std::move(n).error());
  if constexpr (std::is_unsigned_v<Int>) {
    if (n->kind == JsonNumber::Kind::U64 && n->u <= static_cast<uint64_t>(Int(~Int(0))))
      return static_cast<Int>(n->u);
  } else {
    constexpr int64_t lo = static_cast<int64_t>(std::numeric_limits<Int>::min());
    constexpr uint64_t hi = static_cast<uint64_t>(std::numeric_limits<Int>::max());
    if (n->kind == JsonNumber::Kind::U64 && n->u <= hi) return static_cast<Int>(n->u);
    if (n->kind == JsonNumber::Kind::I64 && n->i >= lo) return static_cast<Int>(n->i);
  }
  return std::unexpected(int_range_error(*n, expected));
}

}  // namespace tavrin
