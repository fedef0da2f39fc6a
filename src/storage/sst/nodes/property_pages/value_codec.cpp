/*
 * Converts property values to and from a tagged little-endian byte form. Encoding takes two
 * passes: measure_value applies the limits and gives the exact length, then write_value sends the
 * bytes to a sink, checking nothing but 32-bit lengths. Decoding applies the limits again to the
 * stored bytes and builds nested containers on an explicit stack rather than by recursion.
 * decode_node_property_scalar is a shortcut that reads a top-level Bool, I64, F64 or Str in place
 * and gives nullopt for anything else, valid or not. Writer and decoder must agree on tags, field
 * order and map key order, and both sides must count elements and depth alike.
 */
#include "storage/sst/nodes/property_pages/value_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/sst/nodes/property_pages/format.h"
#include "storage/sst/nodes/property_pages/messages.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kVectorChunk = 4096;  // components (16 KiB) per write

StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }
StorageError u32_error(std::string_view what) {
  return precondition(fill(npp_msg::kLengthExceedsU32, {what}));
}

// Adds `n` to the running element count of measure_value.
StorageResult<void> add_elements(uint64_t& elements, uint64_t n, const NodePropertyLimits& l) {
  // Compares against the room left, so the test itself cannot wrap; only then is the sum formed
  // and held against the limit.
  if (elements > kU64Max - n)
    return std::unexpected(StorageError::invariant(npp_msg::kValueElementsU64));
  elements += n;
  if (elements > l.max_value_elements)
    return std::unexpected(
        precondition(fill(npp_msg::kValueElements, {dec(l.max_value_elements)})));
  return {};
}

// Returns exactly the number of bytes write_inner emits for `v`. Each value counts as one element
// and vector components count on top: a List of two I64 values takes 5 + 9 + 9 = 23 bytes and 3
// elements, a Vec of three components 5 + 12 = 17 bytes and 4 elements.
StorageResult<uint64_t> measure_inner(const Value& v, uint16_t depth, uint64_t& elements,
                                      const NodePropertyLimits& l) {
  // Checked before descending, which bounds the recursion here and, for a value that was measured
  // first, in write_inner. The top value has depth 0, so a limit of 1 allows a List of scalars but
  // not a List holding a non-empty List.
  if (depth > l.max_value_depth)
    return std::unexpected(
        precondition(fill(npp_msg::kValueDepth, {dec(uint32_t{l.max_value_depth})})));
  if (elements == kU64Max)
    return std::unexpected(StorageError::invariant(npp_msg::kValueElementsU64));
  // Compares the count before this value: with a limit of 3, counts 0, 1 and 2 pass and the fourth
  // value fails.
  if (elements++ >= l.max_value_elements)
    return std::unexpected(
        precondition(fill(npp_msg::kValueElements, {dec(l.max_value_elements)})));
  uint64_t len = 0;
  switch (v.kind()) {
    case ValueKind::Null:
      len = 1;
      break;
    case ValueKind::Bool:
      len = 2;
      break;
    case ValueKind::I64:
    case ValueKind::F64:
    case ValueKind::DateTime:
      len = 9;
      break;
    case ValueKind::Date:
      len = 5;
      break;
    case ValueKind::Str: {
      const std::string& s = v.as_str();
      if (s.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32String));
      // Refused here because the decoder rejects invalid UTF-8, so the stored value could not be
      // read back.
      if (auto bad = utf8_fault(s))
        return std::unexpected(precondition(fill(npp_msg::kStringNotUtf8Input, {*bad})));
      len = 5 + uint64_t{s.size()};
      break;
    }
    case ValueKind::Bytes: {
      const auto& b = v.as_bytes();
      if (b.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32Bytes));
      len = 5 + uint64_t{b.size()};
      break;
    }
    case ValueKind::Vec: {
      const auto n = uint64_t{v.as_vec().size()};
      TRY(add_elements(elements, n, l));
      if (n > kU32Max) return std::unexpected(u32_error(npp_msg::kU32Vector));
      len = 5 + 4 * n;
      break;
    }
    case ValueKind::VecI8: {
      const auto n = uint64_t{v.as_vec_i8().codes.size()};
      TRY(add_elements(elements, n, l));
      if (n > kU32Max) return std::unexpected(u32_error(npp_msg::kU32Int8Vector));
      // One tag byte, four for the count, one per code and four for the scale.
      len = 9 + n;
      break;
    }
    case ValueKind::List: {
      const auto& items = v.as_list();
      if (items.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32List));
      len = 5;
      for (const Value& item : items) {
        // `elements` is passed by reference, so siblings and nested values all draw on one
        // allowance for the whole value.
        TRY_ASSIGN(const uint64_t n, measure_inner(item, depth + 1, elements, l));
        if (len > kU64Max - n)
          return std::unexpected(precondition(std::string(npp_msg::kListWireLength)));
        len += n;
      }
      break;
    }
    case ValueKind::Map: {
      const auto& map = v.as_map();
      if (map.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32Map));
      len = 5;
      // The decoder accepts keys only in strictly rising order, and write_inner emits them as the
      // map iterates, so ValueMap has to iterate in that order.
      for (const auto& [key, item] : map) {
        if (key.size() > l.max_name_bytes)
          return std::unexpected(precondition(
              fill(npp_msg::kMapKeyTooLong, {dec(uint64_t{key.size()}), dec(l.max_name_bytes)})));
        if (key.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32MapKey));
        if (auto bad = utf8_fault(key))
          return std::unexpected(precondition(fill(npp_msg::kMapKeyNotUtf8Input, {*bad})));
        TRY_ASSIGN(const uint64_t n, measure_inner(item, depth + 1, elements, l));
        // A length prefix and the key come before each item, and the key adds no element of its
        // own. A Map with key "ab" and an I64 value is 5 + (4 + 2 + 9) = 20 bytes with 2 elements.
        const uint64_t entry = 4 + uint64_t{key.size()};
        // The first test ensures that the subtraction in the second cannot wrap.
        if (n > kU64Max - entry || len > kU64Max - entry - n)
          return std::unexpected(precondition(std::string(npp_msg::kMapWireLength)));
        len += entry + n;
      }
      break;
    }
  }
  // Runs at every level, so an oversized nested value fails before its container is totalled, and
  // the outermost call covers the complete encoding.
  if (len > l.max_value_bytes)
    return std::unexpected(precondition(fill(npp_msg::kValueTooLarge, {dec(l.max_value_bytes)})));
  return len;
}

// Emits a value depth first, each container's count ahead of its contents. Neither limits nor
// UTF-8 are checked, and an error midway leaves the earlier pieces in the sink.
StorageResult<void> write_inner(const Value& v, NodePropertyValueSink& sink) {
  uint8_t head[9];
  // The enumerator's number is the tag on the wire, so the ValueKind numbering must match the case
  // labels in Decoder::run(); renumbering it would make stored values unreadable.
  head[0] = static_cast<uint8_t>(v.kind());
  switch (v.kind()) {
    case ValueKind::Null:
      return sink.write(ByteView(head, 1));
    case ValueKind::Bool:
      head[1] = v.as_bool() ? 1 : 0;
      return sink.write(ByteView(head, 2));
    case ValueKind::I64:
      store_le(head + 1, v.as_i64());
      return sink.write(ByteView(head, 9));
    case ValueKind::F64:
      // Copies the bit pattern, so negative zero and NaN payloads survive the round trip.
      store_le(head + 1, std::bit_cast<uint64_t>(v.as_f64()));
      return sink.write(ByteView(head, 9));
    case ValueKind::DateTime:
      store_le(head + 1, v.as_date_time());
      return sink.write(ByteView(head, 9));
    case ValueKind::Date:
      store_le(head + 1, v.as_date());
      return sink.write(ByteView(head, 5));
    case ValueKind::Str:
    case ValueKind::Bytes: {
      const ByteView body =
          v.kind() == ValueKind::Str ? ByteView(v.as_str()) : ByteView(v.as_bytes());
      // measure_inner makes the same check, but write_value can be called without it, and the cast
      // below would cut a longer size short.
      if (body.size() > kU32Max)
        return std::unexpected(
            u32_error(v.kind() == ValueKind::Str ? npp_msg::kU32String : npp_msg::kU32Bytes));
      store_le(head + 1, static_cast<uint32_t>(body.size()));
      TRY(sink.write(ByteView(head, 5)));
      if (body.empty()) return {};
      return sink.write(body);
    }
    case ValueKind::Vec: {
      const auto& comps = v.as_vec();
      if (comps.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32Vector));
      store_le(head + 1, static_cast<uint32_t>(comps.size()));
      TRY(sink.write(ByteView(head, 5)));
      uint8_t buf[kVectorChunk * 4];
      for (size_t at = 0; at < comps.size(); at += kVectorChunk) {
        // Components are converted through a fixed buffer, so a long vector needs no second copy
        // on the heap: 10,000 of them go out as 4,096, 4,096 and 1,808.
        const size_t n = std::min(kVectorChunk, comps.size() - at);
        for (size_t i = 0; i < n; ++i)
          store_le(buf + 4 * i, std::bit_cast<uint32_t>(comps[at + i]));
        TRY(sink.write(ByteView(buf, 4 * n)));
      }
      return {};
    }
    case ValueKind::VecI8: {
      const auto& q = v.as_vec_i8();
      if (q.codes.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32Int8Vector));
      store_le(head + 1, static_cast<uint32_t>(q.codes.size()));
      TRY(sink.write(ByteView(head, 5)));
      // Codes are single bytes with no byte order to convert, so pieces of up to 16,384 bytes go
      // to the sink straight from the vector.
      constexpr size_t kPiece = kVectorChunk * 4;
      for (size_t at = 0; at < q.codes.size(); at += kPiece) {
        const size_t n = std::min(kPiece, q.codes.size() - at);
        TRY(sink.write(ByteView(q.codes.data() + at, n)));
      }
      // The scale follows the codes, where the decoder expects it, and is written even when there
      // are no codes.
      uint8_t scale[4];
      store_le(scale, std::bit_cast<uint32_t>(q.scale));
      return sink.write(ByteView(scale, 4));
    }
    case ValueKind::List: {
      const auto& items = v.as_list();
      if (items.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32List));
      store_le(head + 1, static_cast<uint32_t>(items.size()));
      TRY(sink.write(ByteView(head, 5)));
      for (const Value& item : items) TRY(write_inner(item, sink));
      return {};
    }
    case ValueKind::Map: {
      const auto& map = v.as_map();
      if (map.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32Map));
      store_le(head + 1, static_cast<uint32_t>(map.size()));
      TRY(sink.write(ByteView(head, 5)));
      for (const auto& [key, item] : map) {
        if (key.size() > kU32Max) return std::unexpected(u32_error(npp_msg::kU32MapKey));
        uint8_t klen[4];
        store_le(klen, static_cast<uint32_t>(key.size()));
        TRY(sink.write(ByteView(klen, 4)));
        if (!key.empty()) TRY(sink.write(ByteView(key)));
        TRY(write_inner(item, sink));
      }
      return {};
    }
  }
  return {};
}

// Appends to a vector it only borrows, so the vector must outlive the sink.
class VectorSink final : public NodePropertyValueSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  StorageResult<void> write(ByteView bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<uint8_t>& out_;
};

// ---------------------------------------------------------------------------
// Decoding

StorageError bad(std::string_view m) { return node_property_corrupted(std::string(m)); }

// Decodes one value from the front of the input. It keeps a view of the bytes and a reference to
// the limits, so both must outlive it, and its position and element count are never reset, so an
// instance serves for one run().
class Decoder {
 public:
  Decoder(ByteView bytes, const NodePropertyLimits& l) : in_(bytes), l_(l) {}

  StorageResult<Value> run() {
    // Containers under construction, innermost last.
    struct Frame {
      bool is_map = false;
      // Never 0 while the frame is on the stack: empty containers get no frame, and a filled one
      // is popped at once.
      uint32_t remaining = 0;
      std::vector<Value> items;
      ValueMap map;
      std::string key;       // the key whose value is being decoded
      // Needed because the first key may be empty: compared with the initial empty last_key it
      // would not count as greater and would be refused.
      bool has_key = false;  // a previous key exists in `map`
      std::string last_key;
    };
    std::vector<Frame> stack;
    for (;;) {
      // Start one value at depth stack.size(), reading a Map key first when
      // the innermost container is a Map.
      if (!stack.empty() && stack.back().is_map) {
        Frame& f = stack.back();
        TRY_ASSIGN(const uint32_t klen, u32());
        // The claimed length is checked against the input before anything is copied, so a damaged
        // length cannot cause a large allocation.
        TRY_ASSIGN(const ByteView key, take(klen));
        if (klen > l_.max_name_bytes) return std::unexpected(bad(npp_msg::kDecodeMapKeyCeiling));
        if (auto fault = utf8_fault(key.as_chars()))
          return std::unexpected(
              node_property_corrupted(fill(npp_msg::kDecodeMapKeyUtf8, {*fault})));
        f.key = key.to_string();
        // Strict order also rules out duplicates: "a" followed by "a" fails just as "b" followed
        // by "a" does.
        if (f.has_key && !(f.last_key < f.key))
          return std::unexpected(bad(npp_msg::kDecodeMapKeyOrder));
      }
      // Counts enclosing containers, so the top value has depth 0 as in measure_inner.
      const uint64_t depth = stack.size();
      if (depth > l_.max_value_depth)
        return std::unexpected(node_property_corrupted(
            fill(npp_msg::kDecodeDepth, {dec(uint32_t{l_.max_value_depth})})));
      if (elements_ == kU64Max) return std::unexpected(bad(npp_msg::kDecodeElementOverflow));
      if (elements_++ >= l_.max_value_elements) return std::unexpected(elements_error());
      TRY_ASSIGN(const uint8_t tag, u8());
      // Still empty after the switch only when a non-empty List or Map was opened.
      std::optional<Value> done;
      switch (tag) {
        case 0:
          done = Value::null();
          break;
        case 1: {
          TRY_ASSIGN(const uint8_t b, u8());
          // Only 0 and 1 are accepted, so each boolean has a single encoding.
          if (b > 1) return std::unexpected(bad(npp_msg::kDecodeBool));
          done = Value::boolean(b == 1);
          break;
        }
        case 2: {
          TRY_ASSIGN(const uint64_t x, u64());
          done = Value::i64(static_cast<int64_t>(x));
          break;
        }
        case 3: {
          TRY_ASSIGN(const uint64_t x, u64());
          done = Value::f64(std::bit_cast<double>(x));
          break;
        }
        case 4: {
          TRY_ASSIGN(const uint32_t n, u32());
          TRY_ASSIGN(const ByteView s, take(n));
          if (auto fault = utf8_fault(s.as_chars()))
            return std::unexpected(
                node_property_corrupted(fill(npp_msg::kDecodeStringUtf8, {*fault})));
          done = Value::str(s.to_string());
          break;
        }
        case 5: {
          TRY_ASSIGN(const uint32_t n, u32());
          TRY_ASSIGN(const ByteView s, take(n));
          done = Value::bytes(std::vector<uint8_t>(s.begin(), s.end()));
          break;
        }
        case 6: {
          TRY_ASSIGN(const uint32_t n, counted_vector());
          // The product is formed in 64 bits, since 2^30 components times 4 would wrap to 0 in 32.
          // The vector is allocated only after take() has shown that the bytes are there.
          TRY_ASSIGN(const ByteView raw, take(uint64_t{n} * 4));
          std::vector<float> comps(n);
          for (uint32_t i = 0; i < n; ++i) {
            uint32_t bits;
            std::memcpy(&bits, raw.data() + 4 * i, 4);
            if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
            comps[i] = std::bit_cast<float>(bits);
          }
          done = Value::vec(std::move(comps));
          break;
        }
        case 7: {
          TRY_ASSIGN(const uint32_t n, counted_vector());
          TRY_ASSIGN(const ByteView raw, take(n));
          TRY_ASSIGN(const uint32_t scale_bits, u32());
          VecI8 q;
          q.codes.resize(n);
          // data() may be null for an empty vector, and memcpy must not be given a null pointer
          // even for zero bytes.
          if (n != 0) std::memcpy(q.codes.data(), raw.data(), n);
          q.scale = std::bit_cast<float>(scale_bits);
          done = Value::vec_i8(std::move(q));
          break;
        }
        case 8: {
          TRY_ASSIGN(const uint32_t x, u32());
          done = Value::date(static_cast<int32_t>(x));
          break;
        }
        case 9: {
          TRY_ASSIGN(const uint64_t x, u64());
          done = Value::date_time(static_cast<int64_t>(x));
          break;
        }
        case 10:
        case 11: {
          TRY_ASSIGN(const uint32_t n, u32());
          if (n > l_.max_value_elements)
            return std::unexpected(node_property_corrupted(
                fill(npp_msg::kDecodeCollection, {dec(l_.max_value_elements)})));
          // Tests the announced elements without adding them, since each child counts itself when
          // the loop reaches it. With a limit of 10 and only this container counted so far, n = 9
          // passes and n = 10 fails before any child is read.
          if (elements_ > kU64Max - n || elements_ + n > l_.max_value_elements)
            return std::unexpected(elements_error());
          // Finished on the spot: a frame with nothing remaining would wrap its counter at the
          // first decrement.
          if (n == 0) {
            done = tag == 10 ? Value::list({}) : Value::map({});
            break;
          }
          Frame f;
          f.is_map = tag == 11;
          f.remaining = n;
          // Every element takes at least one byte, so what remains bounds it.
          if (!f.is_map) f.items.reserve(std::min<uint64_t>(n, in_.size() - pos_));
          stack.push_back(std::move(f));
          break;
        }
        default:
          return std::unexpected(
              node_property_corrupted(fill(npp_msg::kDecodeUnknownTag, {dec(uint32_t{tag})})));
      }
      if (!done) continue;  // a container was opened; decode its first element
      // Hand the finished value to its containers, closing those it fills.
      Value v = std::move(*done);
      // One value can close several containers. In [[7]], the 7 fills the inner List, which
      // becomes `v` and fills the outer one; the stack is then empty and the outer List is
      // returned.
      for (;;) {
        if (stack.empty()) return v;
        Frame& f = stack.back();
        if (f.is_map) {
          // Copied before the key is moved into the map, as the next key is compared with it.
          f.last_key = f.key;
          f.has_key = true;
          // Keys arrive in rising order, so the end is always the right hint and each insertion is
          // cheap.
          f.map.emplace_hint(f.map.end(), std::move(f.key), std::move(v));
        } else {
          f.items.push_back(std::move(v));
        }
        if (--f.remaining != 0) break;
        // The contents must be moved out before pop_back, which destroys the frame that `f` refers
        // to.
        v = f.is_map ? Value::map(std::move(f.map)) : Value::list(std::move(f.items));
        stack.pop_back();
      }
    }
  }

  // run() stops right after its value, so the caller compares this with the input size to detect
  // trailing bytes.
  size_t position() const { return pos_; }

 private:
  StorageError elements_error() const {
    return node_property_corrupted(fill(npp_msg::kDecodeElements, {dec(l_.max_value_elements)}));
  }

  // A Vec or VecI8 count: checked, then added to the element counter.
  StorageResult<uint32_t> counted_vector() {
    TRY_ASSIGN(const uint32_t n, u32());
    if (n > l_.max_value_elements)
      return std::unexpected(
          node_property_corrupted(fill(npp_msg::kDecodeCollection, {dec(l_.max_value_elements)})));
    if (elements_ > kU64Max - n) return std::unexpected(bad(npp_msg::kDecodeElementOverflow));
    // Components carry no tags and never pass through the loop in run(), so they are added here in
    // one step, unlike the elements of a List or Map.
    elements_ += n;
    if (elements_ > l_.max_value_elements) return std::unexpected(elements_error());
    return n;
  }

  // Returns a view into the input and advances past it; on failure the position stays put. The
  // first test keeps pos_ + n from wrapping in the second.
  StorageResult<ByteView> take(uint64_t n) {
    if (pos_ > kU64Max - n) return std::unexpected(bad(npp_msg::kDecodeCursor));
    if (pos_ + n > in_.size()) return std::unexpected(bad(npp_msg::kDecodeTruncated));
    ByteView v = in_.subview(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return v;
  }
  StorageResult<uint8_t> u8() {
    TRY_ASSIGN(const ByteView b, take(1));
    return b[0];
  }
  StorageResult<uint32_t> u32() {
    TRY_ASSIGN(const ByteView b, take(4));
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  StorageResult<uint64_t> u64() {
    TRY_ASSIGN(const ByteView b, take(8));
    uint64_t x = 0;
    // Starts at the last byte, the most significant one, and shifts the others in below it.
    for (int i = 7; i >= 0; --i) x = x << 8 | b[i];
    return x;
  }

  ByteView in_;
  const NodePropertyLimits& l_;
  size_t pos_ = 0;
  uint64_t elements_ = 0;
};

}  // namespace

// `elements` is continued rather than reset, so the caller sets it to 0 for a fresh value; `depth`
// is 0 for a top-level one.
StorageResult<uint64_t> measure_value(const Value& value, uint16_t depth, uint64_t& elements,
                                      const NodePropertyLimits& limits) {
  return measure_inner(value, depth, elements, limits);
}

// Applies no limits, so the value should have passed measure_value first.
StorageResult<void> write_value(const Value& value, NodePropertyValueSink& sink) {
  return write_inner(value, sink);
}

StorageResult<std::vector<uint8_t>> encode_node_property_value(const Value& value,
                                                               const NodePropertyLimits& limits) {
  uint64_t elements = 0;
  TRY_ASSIGN(const uint64_t len, measure_value(value, 0, elements, limits));
  std::vector<uint8_t> out;
  // The measured length is exact, so the writes that follow do not reallocate the vector.
  out.reserve(len);
  VectorSink sink(out);
  TRY(write_value(value, sink));
  return out;
}

StorageResult<Value> decode_node_property_value(ByteView bytes, const NodePropertyLimits& limits) {
  if (bytes.empty() || bytes.size() > limits.max_value_bytes)
    return std::unexpected(bad(npp_msg::kDecodeLength));
  Decoder d(bytes, limits);
  TRY_ASSIGN(Value v, d.run());
  // The value must fill the input exactly: ten bytes starting with the I64 tag fail, because only
  // nine are consumed.
  if (d.position() != bytes.size()) return std::unexpected(bad(npp_msg::kDecodeTrailing));
  // An explicit null is carried by the cell itself, as has_value = false in a spill record or
  // nullopt for a visitor, so null is valid only inside a List or Map.
  if (v.is_null()) return std::unexpected(bad(npp_msg::kDecodeTopNull));
  return v;
}

// Copies the text, so the result no longer depends on the page bytes that `text` views. Any kind
// decode_node_property_scalar does not produce becomes null.
Value NodePropertyScalar::to_value() const {
  switch (kind) {
    case ValueKind::Bool:
      return Value::boolean(boolean);
    case ValueKind::I64:
      return Value::i64(integer);
    case ValueKind::F64:
      return Value::f64(real);
    case ValueKind::Str:
      return Value::str(std::string(text));
    default:
      return Value::null();
  }
}

// nullopt does not mean damage: it covers valid dates, vectors and containers as well as malformed
// input, and decode_node_property_value is what tells them apart. A Str result views `bytes`,
// which must stay alive as long as it is used.
std::optional<NodePropertyScalar> decode_node_property_scalar(ByteView bytes,
                                                              const NodePropertyLimits& limits) {
  // The whole decoder counts the top value as one element and bounds the
  // input length; a scalar needs nothing more.
  if (bytes.empty() || bytes.size() > limits.max_value_bytes || limits.max_value_elements == 0)
    return std::nullopt;
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  // Has no bounds check of its own, so each case must test `n` before calling it.
  auto le = [&](size_t from, int width) {
    uint64_t x = 0;
    for (int i = width - 1; i >= 0; --i) x = x << 8 | p[from + static_cast<size_t>(i)];
    return x;
  };
  NodePropertyScalar out;
  switch (p[0]) {
    case 1:
      // Testing for the exact size rejects truncated input and trailing bytes at once.
      if (n != 2 || p[1] > 1) return std::nullopt;
      out.kind = ValueKind::Bool;
      out.boolean = p[1] == 1;
      return out;
    case 2:
      if (n != 9) return std::nullopt;
      out.kind = ValueKind::I64;
      out.integer = static_cast<int64_t>(le(1, 8));
      return out;
    case 3:
      if (n != 9) return std::nullopt;
      out.kind = ValueKind::F64;
      out.real = std::bit_cast<double>(le(1, 8));
      return out;
    case 4: {
      // The size test comes first so that the length field lies within the input and n - 5 cannot
      // wrap. For "hi" the input has 7 bytes and a stored length of 2, which equals 7 - 5.
      if (n < 5 || le(1, 4) != n - 5) return std::nullopt;
      out.text = std::string_view(reinterpret_cast<const char*>(p + 5), n - 5);
      if (!is_utf8(out.text)) return std::nullopt;
      out.kind = ValueKind::Str;
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tavrin
