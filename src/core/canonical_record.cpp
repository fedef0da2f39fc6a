#include "core/canonical_record.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "core/utf8.h"
#include "core/value_json.h"

namespace tavrin {

namespace {

// Levels of arrays and objects the fast reader opens before it hands the
// text to the general reader, well inside the general reader's own limit so
// that every depth error comes from it.
constexpr uint32_t kFastMaxDepth = 64;

// Integers of more digits may leave 64 bits; the general reader decides them.
constexpr int kFastMaxDigits = 19;
constexpr uint64_t kMinI64Magnitude = uint64_t{1} << 63;

// Bytes that end the word-at-a-time scan of a string: the quote, the
// backslash, control characters and every non-ASCII byte.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

uint64_t has_zero_byte(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// A word of plain string bytes: all ASCII, no control byte, quote or backslash.
bool plain_word(uint64_t x) {
  const uint64_t stop = (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) |
                        has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\'));
  return stop == 0;
}

bool is_digit(char c) { return static_cast<unsigned>(c - '0') <= 9; }

// One pass over one text. kBuild false checks values without building them
// (the labels-only read).
template <bool kBuild>
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // The exact bytes of a string literal (its size known at compile time, so
  // the comparison is inlined).
  template <size_t N>
  bool literal(const char (&s)[N]) {
    constexpr size_t n = N - 1;
    if (static_cast<size_t>(end_ - p_) < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (p_[i] != s[i]) return false;
    }
    p_ += n;
    return true;
  }
  bool at_end() const { return p_ == end_; }

  // A plain non-negative integer token of at most kFastMaxDigits digits, at most `max`.
  bool unsigned_int(uint64_t max, uint64_t& out) {
    const char* start = p_;
    bool negative = false;
    uint64_t mag = 0;
    if (!integer_token(negative, mag) || negative) {
      p_ = start;
      return false;
    }
    if (mag > max) return false;
    out = mag;
    return true;
  }

  // The property object of a record: `{` members `}` after depth 1.
  bool properties(ValueMap& out) { return object_members(out, 2); }

  bool labels(std::vector<uint32_t>& out) {
    if (!literal("[")) return false;
    if (literal("]")) return true;
    for (;;) {
      uint64_t v = 0;
      if (!unsigned_int(std::numeric_limits<uint32_t>::max(), v)) return false;
      out.push_back(static_cast<uint32_t>(v));
      if (literal("]")) return true;
      if (!literal(",")) return false;
    }
  }

  // The property object, only the members named in `names` (ascending,
  // distinct) decoded: values[i] holds names[i]'s value, nullopt when the
  // object lacks it; the others are checked, not built.
  bool projected_properties(std::span<const std::string> names,
                            std::vector<std::optional<Value>>& values) {
    values.assign(names.size(), std::nullopt);
    return members(
        2,
        [&](std::string_view key) -> Value* {
          const auto it = std::lower_bound(names.begin(), names.end(), key);
          if (it == names.end() || *it != key) return nullptr;
          // A repeated name: the later value replaces the earlier one.
          std::optional<Value>& v = values[static_cast<size_t>(it - names.begin())];
          if (!v) v.emplace();
          return &*v;
        },
        [] {});
  }

 private:
  template <bool>
  friend class CanonicalReader;

  // `{` then name-value pairs then `}`; the object sits at `depth`. Each
  // value is decoded into slot(name), or checked without being built where
  // that is null (always, when not building); done() runs on the `}`.
  template <class Slot, class Done>
  bool members(uint32_t depth, Slot&& slot, Done&& done) {
    if (depth > kFastMaxDepth || !literal("{")) return false;
    if (literal("}")) {
      done();
      return true;
    }
    std::string_view key;
    for (;;) {
      if (!string(key)) return false;
      if (!literal(":")) return false;
      // The slot is taken before the value is read: the key may sit in
      // scratch_, which the value's strings reuse.
      Value* into = kBuild ? slot(key) : nullptr;
      if (into ? !value(*into, depth) : !skip_value(depth)) return false;
      if (literal("}")) {
        done();
        return true;
      }
      if (!literal(",")) return false;
    }
  }

  // When building, values are decoded in place into the nodes of `out`. The
  // nodes `out` holds already are reused while its names come in the same
  // order (as they do record after record of one kind); the others are
  // dropped.
  bool object_members(ValueMap& out, uint32_t depth) {
    auto reuse = out.begin();
    // The nodes not reused go before the members are read.
    auto drop_rest = [&] {
      if constexpr (kBuild) reuse = out.erase(reuse, out.end());
    };
    return members(
        depth,
        [&](std::string_view key) -> Value* {
          if (reuse != out.end() && reuse->first == key) return &(reuse++)->second;
          drop_rest();
          // Written names ascend, so the hint places each node with one
          // comparison; a repeated name finds its node and the later value
          // replaces the earlier one, as the general reader does.
          return &out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                   std::forward_as_tuple())
                      ->second;
        },
        drop_rest);
  }

  // One value checked, not built.
  bool skip_value(uint32_t depth) {
    Value ignored;
    if constexpr (kBuild) {
      CanonicalReader<false> check(std::string_view(p_, static_cast<size_t>(end_ - p_)));
      if (!check.value(ignored, depth)) return false;
      p_ = check.p_;
      return true;
    } else {
      return value(ignored, depth);
    }
  }

  // A string with the simple escapes decoded; \u escapes are left to the
  // general reader. The view points into the text or into scratch_.
  bool string(std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    const char* start = p_;
    bool decoded = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        uint64_t x;
        std::memcpy(&x, p_, 8);
        if (!plain_word(x)) break;
        p_ += 8;
      }
      while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (decoded) {
          scratch_.append(start, static_cast<size_t>(p_ - start));
          out = scratch_;
        } else {
          out = std::string_view(start, static_cast<size_t>(p_ - start));
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const size_t n = utf8_char_length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        p_ += n;
        continue;
      }
      if (c != '\\') return false;  // a control byte
      if (!decoded) {
        scratch_.clear();
        decoded = true;
      }
      scratch_.append(start, static_cast<size_t>(p_ - start));
      if (end_ - p_ < 2) return false;
      // A \u escape is left to the general reader.
      const char unescaped = json_short_escape(p_[1]);
      if (unescaped == 0) return false;
      scratch_.push_back(unescaped);
      p_ += 2;
      start = p_;
    }
  }

  // An integer token (no fraction, no exponent) of at most kFastMaxDigits
  // digits. False, with p_ unspecified, for anything else.
  bool integer_token(bool& negative, uint64_t& mag) {
    negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    mag = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      int digits = 0;
      while (p_ < end_ && is_digit(*p_)) {
        if (++digits > kFastMaxDigits) return false;
        mag = mag * 10 + static_cast<uint64_t>(*p_++ - '0');
      }
    }
    return p_ == end_ || !(is_digit(*p_) || *p_ == '.' || *p_ == 'e' || *p_ == 'E');
  }

  bool signed_int(int64_t lo, int64_t hi, int64_t& out) {
    bool negative = false;
    uint64_t mag = 0;
    if (!integer_token(negative, mag)) return false;
    if (negative ? mag > kMinI64Magnitude : mag > static_cast<uint64_t>(INT64_MAX)) return false;
    const int64_t v = static_cast<int64_t>(negative ? 0 - mag : mag);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
  }

  // The extent of a number token with a fraction or an exponent, checked
  // against the JSON grammar; its double, correctly rounded and in range.
  bool float_token(const char* start, double& out) {
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    auto r = std::from_chars(start, p_, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == p_;
  }

  // A number as the reader narrows it to a float (a Vec component, a VecI8
  // scale): integers converted, other tokens rounded once from their text
  // (beyond a float's range from_chars reports it, and the general reader
  // decides).
  bool f32(float& out) {
    const char* start = p_;
    bool negative = false;
    uint64_t mag = 0;
    if (integer_token(negative, mag)) {
      // Beyond -2^63 the reader takes the token as a float; leave it to it.
      if (negative && mag > kMinI64Magnitude) return false;
      out = negative ? static_cast<float>(static_cast<int64_t>(0 - mag)) : static_cast<float>(mag);
      return true;
    }
    // Back to the sign or the digits for a fraction or an exponent.
    p_ = start;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      int digits = 0;
      while (p_ < end_ && is_digit(*p_)) {
        if (++digits > kFastMaxDigits) return false;
        ++p_;
      }
    }
    if (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) return false;
    double checked = 0;
    if (!float_token(start, checked)) return false;
    auto r = std::from_chars(start, p_, out, std::chars_format::general);
    return r.ec == std::errc() && r.ptr == p_;
  }

  bool value(Value& out, uint32_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        if constexpr (kBuild) out = Value();
        return true;
      case 't':
        if (!literal("true")) return false;
        if constexpr (kBuild) out = Value::boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        if constexpr (kBuild) out = Value::boolean(false);
        return true;
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        if constexpr (kBuild) {
          // A reused node keeps its string's buffer.
          if (out.kind() == ValueKind::Str)
            out.as_str().assign(s);
          else
            out = Value::str(std::string(s));
        }
        return true;
      }
      case '[':
        return vector(out, depth + 1);
      case '{':
        return tagged(out, depth + 1);
      default:
        return number(out);
    }
  }

  bool number(Value& out) {
    const char* start = p_;
    bool negative = false;
    uint64_t mag = 0;
    if (integer_token(negative, mag)) {
      // Non-negative tokens are taken as their 64-bit pattern; beyond -2^63
      // the reader reads a float.
      if (negative && mag > kMinI64Magnitude) return false;
      if constexpr (kBuild) out = Value::i64(static_cast<int64_t>(negative ? 0 - mag : mag));
      return true;
    }
    p_ = start;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E')) return false;
    double d = 0;
    if (!float_token(start, d)) return false;
    if constexpr (kBuild) out = Value::f64(d);
    return true;
  }

  // A Vec: numbers only.
  bool vector(Value& out, uint32_t depth) {
    if (depth > kFastMaxDepth) return false;
    ++p_;
    std::vector<float> components;
    if (!literal("]")) {
      for (;;) {
        float f = 0;
        if (!f32(f)) return false;
        if constexpr (kBuild) components.push_back(f);
        if (literal("]")) break;
        if (!literal(",")) return false;
      }
    }
    if constexpr (kBuild) out = Value::vec(std::move(components));
    return true;
  }

  // `{}` (Null) or a tagged value of exactly one member; the object sits at `depth`.
  bool tagged(Value& out, uint32_t depth) {
    if (depth + 1 > kFastMaxDepth) return false;
    ++p_;
    if (literal("}")) {
      if constexpr (kBuild) out = Value();
      return true;
    }
    if (!literal("\"$")) return false;
    bool ok = false;
    if (literal("date\":")) {
      int64_t d = 0;
      ok = signed_int(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), d);
      if constexpr (kBuild) out = Value::date(static_cast<int32_t>(d));
    } else if (literal("datetime\":")) {
      int64_t t = 0;
      ok = signed_int(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), t);
      if constexpr (kBuild) out = Value::date_time(t);
    } else if (literal("list\":")) {
      ok = list(out, depth + 1);
    } else if (literal("map\":")) {
      ValueMap m;
      ok = object_members(m, depth + 1);
      if constexpr (kBuild) out = Value::map(std::move(m));
    } else if (literal("bytes\":")) {
      ok = bytes(out);
    } else if (literal("i8vec\":")) {
      ok = i8vec(out, depth + 1);
    }
    return ok && literal("}");
  }

  bool list(Value& out, uint32_t depth) {
    if (!literal("[")) return false;
    std::vector<Value> items;
    if (!literal("]")) {
      for (;;) {
        Value item;
        if (!value(item, depth)) return false;
        if constexpr (kBuild) items.push_back(std::move(item));
        if (literal("]")) break;
        if (!literal(",")) return false;
      }
    }
    if constexpr (kBuild) out = Value::list(std::move(items));
    return true;
  }

  bool bytes(Value& out) {
    if (!literal("[")) return false;
    std::vector<uint8_t> b;
    if (!literal("]")) {
      for (;;) {
        uint64_t v = 0;
        if (!unsigned_int(255, v)) return false;
        if constexpr (kBuild) b.push_back(static_cast<uint8_t>(v));
        if (literal("]")) break;
        if (!literal(",")) return false;
      }
    }
    if constexpr (kBuild) out = Value::bytes(std::move(b));
    return true;
  }

  // [scale,[code,...]]: the tuple at `depth`, its codes one deeper.
  bool i8vec(Value& out, uint32_t depth) {
    if (depth + 1 > kFastMaxDepth || !literal("[")) return false;
    VecI8 v;
    if (!f32(v.scale) || !literal(",[")) return false;
    if (!literal("]")) {
      for (;;) {
        int64_t c = 0;
        if (!signed_int(-128, 127, c)) return false;
        if constexpr (kBuild) v.codes.push_back(static_cast<int8_t>(c));
        if (literal("]")) break;
        if (!literal(",")) return false;
      }
    }
    if (!literal("]")) return false;
    if constexpr (kBuild) out = Value::vec_i8(std::move(v));
    return true;
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
};

constexpr char kPropertiesHead[] = R"({"properties":)";
constexpr char kVersionHead[] = R"(,"schema_version":)";
constexpr char kLabelsHead[] = R"(,"labels":)";

}  // namespace

bool read_canonical_node_record(std::string_view text, NodeWriteRecord& out) {
  CanonicalReader<true> r(text);
  out.labels.clear();
  return r.literal(kPropertiesHead) && r.properties(out.properties) && r.literal(kVersionHead) &&
         r.unsigned_int(std::numeric_limits<uint64_t>::max(), out.schema_version) &&
         r.literal(kLabelsHead) && r.labels(out.labels) && r.literal("}") && r.at_end();
}

bool read_canonical_edge_record(std::string_view text, EdgeWriteRecord& out) {
  CanonicalReader<true> r(text);
  return r.literal(kPropertiesHead) && r.properties(out.properties) && r.literal(kVersionHead) &&
         r.unsigned_int(std::numeric_limits<uint64_t>::max(), out.schema_version) &&
         r.literal("}") && r.at_end();
}

bool read_canonical_node_projection(std::string_view text, std::span<const std::string> names,
                                    std::vector<uint32_t>& labels,
                                    std::vector<std::optional<Value>>& values) {
  CanonicalReader<true> r(text);
  uint64_t version = 0;
  labels.clear();
  return r.literal(kPropertiesHead) && r.projected_properties(names, values) &&
         r.literal(kVersionHead) && r.unsigned_int(std::numeric_limits<uint64_t>::max(), version) &&
         r.literal(kLabelsHead) && r.labels(labels) && r.literal("}") && r.at_end();
}

bool read_canonical_node_labels(std::string_view text, std::vector<uint32_t>& out) {
  CanonicalReader<false> r(text);
  ValueMap unused;
  uint64_t version = 0;
  out.clear();
  return r.literal(kPropertiesHead) && r.properties(unused) && r.literal(kVersionHead) &&
         r.unsigned_int(std::numeric_limits<uint64_t>::max(), version) && r.literal(kLabelsHead) &&
         r.labels(out) && r.literal("}") && r.at_end();
}

}  // namespace tavrin
