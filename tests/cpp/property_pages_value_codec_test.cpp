// Canonical value encoding of node property pages: byte forms, limits on the
// writing side, and the decoder that accepts exactly those forms.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/hex.h"
#include "core/text_format.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/value_codec.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs property values through the codec in both directions: a value is measured and encoded, and
// its bytes are decoded and compared with it bit for bit. Small wrappers state the expected
// outcome and hand back the bytes or the error for closer checks. Limits travel with each call, so
// a test can raise one to build bytes that the default decoder must then refuse. Hand-written byte
// arrays stand for input the encoder does not produce. The scalar reader has no table of expected
// answers; it is held against the whole decoder on the same bytes and limits.
NodePropertyLimits defaults() { return NodePropertyLimits{}; }

Bytes encode(const Value& v, const NodePropertyLimits& l = defaults()) {
  auto r = encode_node_property_value(v, l);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in a
  // function that has a result. A failed encode is recorded and yields empty bytes, so the calling
  // test carries on.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : Bytes{};
}

StorageError encode_error(const Value& v, const NodePropertyLimits& l = defaults()) {
  auto r = encode_node_property_value(v, l);
  EXPECT_FALSE(r.has_value());
  // An unexpected success has no error to return. The Invariant placeholder keeps the caller from
  // reading an absent error, and it also fails the caller's check for a Precondition kind or a
  // particular message.
  return r ? StorageError::invariant("unexpected success") : r.error();
}

StorageError decode_error(const Bytes& b, const NodePropertyLimits& l = defaults()) {
  auto r = decode_node_property_value(b, l);
  EXPECT_FALSE(r.has_value());
  return r ? StorageError::invariant("unexpected success") : r.error();
}

// Wraps an integer from the inside out, so the argument is the depth of that integer with the top
// value at depth 0: nested_lists(2) is [[1]]. A depth limit of 32 therefore accepts
// nested_lists(32) and refuses nested_lists(33).
Value nested_lists(int levels_below_top) {
  Value v = Value::i64(1);
  for (int i = 0; i < levels_below_top; ++i) v = Value::list({std::move(v)});
  return v;
}

// Bit-exact comparison (NaN payloads and -0.0 included).
bool same(const Value& a, const Value& b) {
  // Must come first: the accessors below read both values as the kind of a.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::F64:
      // With == on doubles a NaN would differ from itself and -0.0 would equal 0.0, so the bit
      // patterns are compared instead.
      return std::bit_cast<uint64_t>(a.as_f64()) == std::bit_cast<uint64_t>(b.as_f64());
    case ValueKind::Vec:
      // The size test guards the memcmp, which reads 4 bytes per float from both vectors and would
      // run past a shorter b.
      return a.as_vec().size() == b.as_vec().size() &&
             std::memcmp(a.as_vec().data(), b.as_vec().data(), 4 * a.as_vec().size()) == 0;
    case ValueKind::VecI8:
      return a.as_vec_i8().codes == b.as_vec_i8().codes &&
             std::bit_cast<uint32_t>(a.as_vec_i8().scale) ==
                 std::bit_cast<uint32_t>(b.as_vec_i8().scale);
    case ValueKind::List: {
      if (a.as_list().size() != b.as_list().size()) return false;
      for (size_t i = 0; i < a.as_list().size(); ++i)
        if (!same(a.as_list()[i], b.as_list()[i])) return false;
      return true;
    }
    case ValueKind::Map: {
      // Equal sizes let the loop below test only i against the end, as j then runs out at the same
      // moment.
      if (a.as_map().size() != b.as_map().size()) return false;
      auto i = a.as_map().begin();
      auto j = b.as_map().begin();
      for (; i != a.as_map().end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    default:
      // The remaining kinds are compared by their debug text, so a difference that this text does
      // not show would go unnoticed here. A new kind with floating-point content needs its own
      // case above.
      return a.debug_string() == b.debug_string();
  }
}

TEST(PropertyValueCodec, every_kind_round_trips_with_its_documented_length) {
  // A quiet NaN with payload 0x1234. A codec that replaced every NaN by one standard pattern would
  // lose the payload and fail the round trip.
  const double nan_payload = std::bit_cast<double>(uint64_t{0x7ff8'0000'0000'1234});
  const struct {
    Value v;
    size_t len;
  } cases[] = {
      {Value::boolean(true), 2},
      {Value::boolean(false), 2},
      {Value::i64(std::numeric_limits<int64_t>::min()), 9},
      {Value::f64(-0.0), 9},
      {Value::f64(nan_payload), 9},
      {Value::str(""), 5},
      {Value::str("h\xc3\xa9llo"), 11},
      {Value::bytes({0, 255, 7}), 8},
      {Value::vec({1.5f, -0.0f, std::numeric_limits<float>::infinity()}), 17},
      {Value::vec_i8(VecI8{{1, -1}, 0.5f}), 11},
      {Value::date(-719'162), 5},
      {Value::date_time(-1), 9},
      {Value::list({}), 5},
      {Value::map({}), 5},
      {Value::list({Value::null()}), 6},
      {Value::map({{"", Value::null()}, {"a", Value::list({Value::i64(1), Value::str("x")})}}),
       5 + (4 + 0 + 1) + (4 + 1 + 5 + 9 + 6)},
  };
  // The expected lengths are a tag byte plus the content, with a four-byte count or length for
  // strings, bytes, vectors, lists and maps. For the last map that is 5 for the header, 5 for the
  // empty key with its Null, and 25 for "a": 4 + 1 for the key and 20 for the list, 35 in all.
  for (const auto& c : cases) {
    const Bytes b = encode(c.v);
    EXPECT_EQ(b.size(), c.len) << c.v.debug_string();
    uint64_t elements = 0;
    // The measured size has to equal the encoded size exactly. The element count starts at zero
    // for each case, so earlier cases do not use up its budget.
    EXPECT_EQ(*measure_value(c.v, 0, elements, defaults()), c.len);
    auto back = decode_node_property_value(b, defaults());
    ASSERT_TRUE(back.has_value()) << c.v.debug_string() << ": " << back.error().to_string();
    EXPECT_TRUE(same(*back, c.v)) << back->debug_string() << " != " << c.v.debug_string();
  }
}

TEST(PropertyValueCodec, byte_forms_are_little_endian_with_the_scale_after_the_codes) {
  // Tag 7, count 2 in four bytes, codes 1 and -1 as 01 FF, then 0.5f, whose bits 0x3F000000 are
  // written lowest byte first.
  EXPECT_EQ(encode(Value::vec_i8(VecI8{{1, -1}, 0.5f})),
            (Bytes{7, 2, 0, 0, 0, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x3F}));
  EXPECT_EQ(encode(Value::str("")), (Bytes{4, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Value::list({Value::null()})), (Bytes{10, 1, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Value::i64(5)), (Bytes{2, 5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode(Value::date(-1)), (Bytes{8, 0xFF, 0xFF, 0xFF, 0xFF}));
  // A map key carries a length but no tag: 2, 0, 0, 0, 'a', 'b'. The value after it has its own
  // tag, here 1 for a boolean and 1 for true.
  EXPECT_EQ(encode(Value::map({{"ab", Value::boolean(true)}})),
            (Bytes{11, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 1}));
}

TEST(PropertyValueCodec, measure_enforces_depth_elements_key_and_size_limits) {
  const NodePropertyLimits l = defaults();
  EXPECT_TRUE(encode_node_property_value(nested_lists(32), l).has_value());
  StorageError deep = encode_error(nested_lists(33));
  EXPECT_EQ(deep.kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(deep.message(), fill(npp_msg::kValueDepth, {"32"}));

  // A vector of n components counts n + 1 elements.
  EXPECT_TRUE(encode_node_property_value(Value::vec(std::vector<float>(999'999)), l).has_value());
  // One component more than the accepted vector above gives 1,000,001 elements, just over the
  // limit that the message names.
  EXPECT_EQ(encode_error(Value::vec(std::vector<float>(1'000'000))).message(),
            fill(npp_msg::kValueElements, {"1000000"}));

  EXPECT_EQ(encode_error(Value::map({{std::string(1025, 'k'), Value::i64(1)}})).message(),
            fill(npp_msg::kMapKeyTooLong, {"1025", "1024"}));
  EXPECT_TRUE(encode_node_property_value(Value::map({{std::string(1024, 'k'), Value::i64(1)}}), l)
                  .has_value());

  NodePropertyLimits small = l;
  small.max_value_bytes = 100;
  // The limit covers the whole encoded value and not just the text: 95 characters plus the 5-byte
  // header make exactly 100, and 96 make 101.
  EXPECT_TRUE(encode_node_property_value(Value::str(std::string(95, 'x')), small).has_value());
  EXPECT_EQ(encode_error(Value::str(std::string(96, 'x')), small).message(),
            fill(npp_msg::kValueTooLarge, {"100"}));
  // The innermost offending value reports first; the message is the same.
  EXPECT_EQ(encode_error(Value::list({Value::str(std::string(200, 'x'))}), small).message(),
            fill(npp_msg::kValueTooLarge, {"100"}));

  NodePropertyLimits few = l;
  few.max_value_elements = 3;
  // The list counts as an element itself, so two integers make 3 and fit, while three make 4 and
  // do not.
  EXPECT_TRUE(
      encode_node_property_value(Value::list({Value::i64(1), Value::i64(2)}), few).has_value());
  EXPECT_EQ(encode_error(Value::list({Value::i64(1), Value::i64(2), Value::i64(3)}), few).message(),
            fill(npp_msg::kValueElements, {"3"}));
}

TEST(PropertyValueCodec, measure_refuses_strings_and_keys_its_reader_would_reject) {
  // The byte 0xFF occurs nowhere in UTF-8, and 0xC3 opens a two-byte sequence that the key never
  // completes. Refusing both on writing keeps out values that could not be read back.
  EXPECT_EQ(encode_error(Value::str("a\xff")).kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(encode_error(Value::map({{"\xc3", Value::i64(1)}})).kind(),
            StorageErrorKind::Precondition);
}

TEST(PropertyValueCodec, decoder_rejects_every_non_canonical_form) {
  const struct {
    Bytes bytes;
    std::string message;
  } cases[] = {
      {{}, std::string(npp_msg::kDecodeLength)},
      {{0x00}, std::string(npp_msg::kDecodeTopNull)},
      {{0x01, 0x02}, std::string(npp_msg::kDecodeBool)},
      {{4, 10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'},
       std::string(npp_msg::kDecodeTruncated)},
      {{2, 1, 0, 0, 0, 0, 0, 0, 0, 9}, std::string(npp_msg::kDecodeTrailing)},
      {{2, 1, 0}, std::string(npp_msg::kDecodeTruncated)},
      {{12}, fill(npp_msg::kDecodeUnknownTag, {"12"})},
      {{11, 2, 0, 0, 0, 1, 0, 0, 0, 'b', 0, 1, 0, 0, 0, 'a', 0},
       std::string(npp_msg::kDecodeMapKeyOrder)},
      {{11, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 'a', 0},
       std::string(npp_msg::kDecodeMapKeyOrder)},
      {{4, 1, 0, 0, 0, 0xff},
       fill(npp_msg::kDecodeStringUtf8, {"invalid utf-8 sequence of 1 bytes from index 0"})},
      {{11, 1, 0, 0, 0, 1, 0, 0, 0, 0xc3, 0},
       fill(npp_msg::kDecodeMapKeyUtf8, {"incomplete utf-8 byte sequence from index 0"})},
      {{10, 0x40, 0x42, 0x0F, 0x00},
       fill(npp_msg::kDecodeElements, {"1000000"})},  // count 1,000,000 + the list
      {{6, 0x41, 0x42, 0x0F, 0x00},
       fill(npp_msg::kDecodeCollection, {"1000000"})},  // count 1,000,001
      {{10, 0xff, 0xff, 0xff, 0xff}, fill(npp_msg::kDecodeCollection, {"1000000"})},
  };
  // Bad bytes are reported as Corrupted at the node property location, unlike refused writes,
  // which are Precondition errors. Comparing the exact detail also pins which check fires: a count
  // of 1,000,001 fails the collection check, while 1,000,000 passes it and fails only once the
  // list itself is added.
  for (const auto& c : cases) {
    StorageError e = decode_error(c.bytes);
    EXPECT_EQ(e.kind(), StorageErrorKind::Corrupted);
    EXPECT_EQ(e.path_text(), kNodePropertyLocation);
    EXPECT_EQ(e.detail(), c.message);
  }
  // The same Null byte decodes inside a list, and keys "a" then "ab" are ordered.
  EXPECT_TRUE(decode_node_property_value(Bytes{10, 1, 0, 0, 0, 0}, defaults()).has_value());
  // A key that is a prefix of the next one sorts before it, so this pair is strictly ascending.
  // Equal keys are refused in the table above.
  EXPECT_TRUE(decode_node_property_value(
                  Bytes{11, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 2, 0, 0, 0, 'a', 'b', 0}, defaults())
                  .has_value());
}

// The in-place scalar read answers exactly where the whole decoder returns a
// Bool, I64, F64 or Str, with the same value; every other form, damaged or
// not, is left to the whole decoder (which then reports the damage).
TEST(PropertyValueCodec, scalar_read_answers_only_where_the_decoder_gives_that_scalar) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Bytes> inputs = {
      encode(Value::boolean(true)),
      encode(Value::boolean(false)),
      encode(Value::i64(std::numeric_limits<int64_t>::min())),
      encode(Value::i64(-1)),
      encode(Value::f64(-0.0)),
      encode(Value::f64(nan)),
      encode(Value::str("")),
      encode(Value::str(std::string("a\0b\xc3\xa9", 5))),
      encode(Value::list({Value::i64(1)})),
      encode(Value::date(3)),
      encode(Value::bytes({1, 2})),
      {},
      {0x00},
      {0x01, 0x02},                       // bool beyond 1
      {0x01, 0x01, 0x00},                 // trailing byte
      {0x02, 1, 0, 0, 0, 0, 0, 0},        // short integer
      {0x02, 1, 0, 0, 0, 0, 0, 0, 0, 9},  // trailing byte
      {0x03, 0, 0, 0, 0, 0, 0, 0xf8},     // short float
      {4, 2, 0, 0, 0, 'a'},               // short string
      {4, 1, 0, 0, 0, 'a', 'b'},          // trailing byte
      {4, 1, 0, 0, 0, 0xff},              // not UTF-8
      {4, 2, 0, 0, 0, 0xc3, 0xa9},
      {12},
  };
  NodePropertyLimits tight = defaults();
  tight.max_value_bytes = 4;  // below an integer's 9 bytes
  // With no elements allowed at all, both readers must still agree on whether a lone scalar is
  // within the limit.
  NodePropertyLimits no_elements = defaults();
  no_elements.max_value_elements = 0;
  for (const NodePropertyLimits& l : {defaults(), tight, no_elements}) {
    for (const Bytes& b : inputs) {
      SCOPED_TRACE(hex_encode(ByteView(b)) + " max_value_bytes " +
                   std::to_string(l.max_value_bytes));
      const auto whole = decode_node_property_value(b, l);
      const auto scalar = decode_node_property_scalar(b, l);
      // The whole decoder sets the expectation for each input and limit. A failed decode makes
      // this false, so the scalar reader has to decline there too.
      const bool is_scalar =
          whole && (whole->kind() == ValueKind::Bool || whole->kind() == ValueKind::I64 ||
                    whole->kind() == ValueKind::F64 || whole->kind() == ValueKind::Str);
      // ASSERT is needed because the lines below dereference whole, which holds a value only if
      // the two answers agree.
      ASSERT_EQ(scalar.has_value(), is_scalar);
      if (scalar) {
        EXPECT_EQ(scalar->kind, whole->kind());
        EXPECT_TRUE(same(scalar->to_value(), *whole));
      }
    }
  }
}

TEST(PropertyValueCodec, decoder_limits_depth_and_elements_like_the_encoder) {
  const NodePropertyLimits l = defaults();
  ASSERT_TRUE(decode_node_property_value(encode(nested_lists(32)), l).has_value());
  // The default limits refuse to encode this value, so a limit of 33 is used to get well-formed
  // bytes that are one level too deep for the default decoder.
  NodePropertyLimits deeper = l;
  deeper.max_value_depth = 33;
  const Bytes too_deep = *encode_node_property_value(nested_lists(33), deeper);
  EXPECT_EQ(decode_error(too_deep).detail(), fill(npp_msg::kDecodeDepth, {"32"}));

  EXPECT_TRUE(
      decode_node_property_value(encode(Value::vec(std::vector<float>(999'999))), l).has_value());
  NodePropertyLimits more = l;
  more.max_value_elements = 2'000'000;
  const Bytes big = *encode_node_property_value(Value::vec(std::vector<float>(1'000'000)), more);
  EXPECT_EQ(decode_error(big).detail(), fill(npp_msg::kDecodeElements, {"1000000"}));

  NodePropertyLimits short_names = l;
  short_names.max_name_bytes = 2;
  // The key is encoded under the default limits and breaks only the reader's two-byte name limit,
  // with three bytes.
  EXPECT_EQ(decode_error(encode(Value::map({{"abc", Value::i64(1)}})), short_names).detail(),
            npp_msg::kDecodeMapKeyCeiling);
  NodePropertyLimits small = l;
  small.max_value_bytes = 8;
  // An integer takes 9 bytes against a limit of 8. The error is the same length error that empty
  // input gets.
  EXPECT_EQ(decode_error(encode(Value::i64(1)), small).detail(), npp_msg::kDecodeLength);
}

TEST(PropertyValueCodec, hostile_nesting_is_refused_without_deep_recursion) {
  NodePropertyLimits l = defaults();
  l.max_value_depth = 65'535;
  l.max_value_elements = 10'000'000;
  // 1,000,000 nested one-element lists: the decoder walks them iteratively.
  Bytes b;
  // Each round appends one list header, tag 10 and count 1, so the input is 5,000,000 bytes of
  // nesting written without building a nested Value.
  for (int i = 0; i < 1'000'000; ++i) b.insert(b.end(), {10, 1, 0, 0, 0});
  // The innermost boolean completes the input, so truncation cannot be the reason for the refusal.
  b.insert(b.end(), {1, 1});
  EXPECT_EQ(decode_error(b, l).detail(), fill(npp_msg::kDecodeDepth, {"65535"}));
}

TEST(PropertyValueCodec, a_damaged_count_cannot_allocate_beyond_the_input) {
  // A list announcing 999,999 elements in a 5-byte value fails as truncated.
  EXPECT_EQ(decode_error(Bytes{10, 0x3F, 0x42, 0x0F, 0x00}).detail(), npp_msg::kDecodeTruncated);
  // The same count under the vector tag. With the value itself it comes to exactly 1,000,000
  // elements, so the count limits let it pass and only the comparison with the remaining input can
  // stop it.
  EXPECT_EQ(decode_error(Bytes{6, 0x3F, 0x42, 0x0F, 0x00}).detail(), npp_msg::kDecodeTruncated);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
