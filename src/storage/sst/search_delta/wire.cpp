/*
 * Decodes the fixed-width form one field at a time from the cursor in r_. The integer readers pass
 * through need(), which turns a missing value into the end-of-input text, and the composite
 * readers build on them: they take a length, tag or index first and check it before using what
 * follows. A failure returns at once and nothing here moves the cursor back, so a caller should
 * drop the reader after an error.
 */
#include "storage/sst/search_delta/wire.h"

#include <bit>

#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin {

namespace {

template <class T>
WireResult<T> need(std::optional<T> v) {
  if (!v) return std::unexpected(std::string(kWireUnexpectedEnd));
  return *v;
}

}  // namespace

WireResult<uint8_t> WireReader::u8() { return need(r_.u8()); }
WireResult<uint16_t> WireReader::u16() { return need(r_.u16()); }
WireResult<uint32_t> WireReader::u32() { return need(r_.u32()); }
WireResult<uint64_t> WireReader::u64() { return need(r_.u64()); }
WireResult<int32_t> WireReader::i32() { return need(r_.i32()); }
WireResult<int64_t> WireReader::i64() { return need(r_.i64()); }

WireResult<float> WireReader::f32() {
  TRY_ASSIGN(uint32_t b, u32());
  return std::bit_cast<float>(b);
}

WireResult<bool> WireReader::boolean() {
  TRY_ASSIGN(uint8_t b, u8());
  if (b > 1) return std::unexpected(fill(kWireInvalidBool, {dec(b)}));
  return b == 1;
}

WireResult<std::string> WireReader::text() {
  TRY_ASSIGN(uint64_t n, u64());
  // Compared at 64 bits, before the cast narrows n and before the optional is dereferenced: a
  // length of 2^40 with 10 bytes left ends here and allocates nothing.
  if (n > r_.remaining()) return std::unexpected(std::string(kWireUnexpectedEnd));
  ByteView b = *r_.bytes(static_cast<size_t>(n));
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  if (auto fault = utf8_fault(s)) return std::unexpected(fill(kWireInvalidUtf8, {*fault}));
  return s;
}

WireResult<std::vector<uint8_t>> WireReader::byte_string(uint64_t cap) {
  TRY_ASSIGN(uint64_t n, u64());
  std::vector<uint8_t> out;
  // The reservation comes before the length is checked, so only cap bounds it: a length of 2^60
  // with the default cap reserves 2^20 bytes and then fails.
  out.reserve(static_cast<size_t>(n < cap ? n : cap));
  if (n > r_.remaining()) return std::unexpected(std::string(kWireUnexpectedEnd));
  ByteView b = *r_.bytes(static_cast<size_t>(n));
  out.assign(b.begin(), b.end());
  return out;
}

WireResult<Uuid> WireReader::uuid() {
  TRY_ASSIGN(uint64_t n, u64());
  if (n != 16) return std::unexpected(fill(kWireUuidLength, {dec(n)}));
  TRY_ASSIGN(ByteView b, need(r_.bytes(16)));
  Uuid::Bytes bytes;
  std::copy(b.begin(), b.end(), bytes.begin());
  return Uuid(bytes);
}

WireResult<NodeId> WireReader::node_id() {
  TRY_ASSIGN(ByteView b, need(r_.bytes(16)));
  Uuid::Bytes bytes;
  std::copy(b.begin(), b.end(), bytes.begin());
  return NodeId(Uuid(bytes));
}

WireResult<uint32_t> WireReader::variant(uint32_t count) {
  TRY_ASSIGN(uint32_t v, u32());
  // A count of 3 admits 0, 1 and 2, so callers can switch on the result without a range check.
  if (v >= count) return std::unexpected(fill(kWireVariantIndex, {dec(v), dec(count)}));
  return v;
}

WireResult<bool> WireReader::option_tag() {
  TRY_ASSIGN(uint8_t t, u8());
  if (t > 1) return std::unexpected(fill(kWireInvalidOptionTag, {dec(t)}));
  return t == 1;
}

WireResult<void> WireReader::finish() const {
  if (!r_.at_end()) return std::unexpected(std::string(kWireTrailingBytes));
  return {};
}

WireResult<void> check_wire_budget(uint64_t needed, uint64_t budget) {
  if (needed > budget) return std::unexpected(fill(kWireSizeLimit, {dec(needed), dec(budget)}));
  return {};
}

}  // namespace tavrin
