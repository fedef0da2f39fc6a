// The canonical byte form of a property Value inside a node property page: a
// tag byte (the ValueKind number) and its payload, little-endian, lengths and
// counts u32:
//
//   tag  kind      payload                                   encoded length
//   0    Null      none (only inside a List or Map)          1
//   1    Bool      0 or 1                                    2
//   2    I64       i64                                       9
//   3    F64       IEEE-754 bits, unchanged                  9
//   4    Str       u32 length, UTF-8 bytes                   5 + length
//   5    Bytes     u32 length, bytes                         5 + length
//   6    Vec       u32 count, f32 bits each                  5 + 4 * count
//   7    VecI8     u32 count, i8 codes, f32 scale            9 + count
//   8    Date      i32 days                                  5
//   9    DateTime  i64 microseconds                          9
//   10   List      u32 count, elements                       5 + elements
//   11   Map       u32 count, per entry u32 key length,      5 + sum of
//                  key bytes, value; keys strictly ascending (4 + key + value)
//
// One value has exactly one encoding. Depth: the top value is 0, a List
// element or Map value one more than its container. Elements: every value
// node counts 1 and a vector also each component, over the whole top value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/value.h"
#include "storage/sst/nodes/property_pages/limits.h"
#include "storage/storage_error.h"

namespace tavrin {

// Receives the encoding as write_value produces it, piece by piece.
class NodePropertyValueSink {
 public:
  virtual ~NodePropertyValueSink() = default;
  virtual StorageResult<void> write(ByteView bytes) = 0;
};

// The exact encoded length of `value` at `depth`, counting its nodes into
// `elements` (0 for a fresh top-level value), enforcing max_value_depth,
// max_value_elements, max_name_bytes for Map keys, max_value_bytes at every
// level, u32 lengths, and UTF-8 strings and keys. Precondition errors for
// limits and lengths; Invariant for the u64 element counter overflowing.
StorageResult<uint64_t> measure_value(const Value& value, uint16_t depth, uint64_t& elements,
                                      const NodePropertyLimits& limits);

// Streams the encoding to `sink`, depth first. Lengths beyond u32 fail as in
// measure_value; the sink's errors come back unchanged. Call measure_value
// first: write_value checks no limit.
StorageResult<void> write_value(const Value& value, NodePropertyValueSink& sink);

// measure_value at depth 0, then write_value into a buffer.
StorageResult<std::vector<uint8_t>> encode_node_property_value(const Value& value,
                                                               const NodePropertyLimits& limits);

// Decodes the value bytes of a cell whose state is 1, accepting only the
// canonical encoding within the reader's limits (max_value_bytes,
// max_value_depth, max_value_elements, max_name_bytes). Corrupted at
// "<node-property-pages>" with the npp_msg decode texts. Works without
// recursion, so hostile nesting cannot exhaust the stack; allocations are
// bounded by the input's length.
StorageResult<Value> decode_node_property_value(ByteView bytes, const NodePropertyLimits& limits);

// A Bool, I64, F64 or Str value read in place, without building a Value:
// `text` points into the decoded bytes and lives as long as they do.
struct NodePropertyScalar {
  ValueKind kind = ValueKind::Null;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0.0;
  std::string_view text;

  Value to_value() const;
};

// The scalar `bytes` hold when they are exactly the canonical encoding of a
// Bool, I64, F64 or valid UTF-8 Str within `limits`: what
// decode_node_property_value would return for them. nullopt for anything
// else, valid or not; the caller then decodes the value whole, which also
// reports the damage.
std::optional<NodePropertyScalar> decode_node_property_scalar(ByteView bytes,
                                                              const NodePropertyLimits& limits);

}  // namespace tavrin
