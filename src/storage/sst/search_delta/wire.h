// The compact fixed-width serialisation of the Search-LSM records inside
// delta-segment footers and barrier payloads: little-endian integers at
// their width, booleans as one byte 0/1, texts and byte strings as a u64
// length and the bytes, UUIDs as a u64 length (always 16) and the 16 bytes,
// NodeIds and other 16-byte arrays bare, lists as a u64 count and the
// elements, enumerations as a u32 variant index and the variant's fields,
// optional values as a u8 tag 0/1 and the value. Records have no framing.
//
// WireReader reads from one shared cursor; every failure is a text
// (kWire* below) and leaves nothing half-read that the caller keeps.
// Counts read from the input never size an allocation beyond a cap: lists
// reserve at most cap elements and grow as elements actually arrive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary.h"
#include "core/bytes.h"
#include "core/node_id.h"
#include "core/result.h"
#include "core/uuid.h"

namespace tavrin {

// Error texts of the serialisation.
inline constexpr std::string_view kWireUnexpectedEnd = "unexpected end of file";
inline constexpr std::string_view kWireInvalidUtf8 = "invalid UTF-8 in a string: {}";
inline constexpr std::string_view kWireInvalidBool = "invalid boolean byte {}, expected 0 or 1";
inline constexpr std::string_view kWireInvalidOptionTag = "invalid option tag {}, expected 0 or 1";
inline constexpr std::string_view kWireUuidLength =
    "UUID parsing failed: invalid length: expected 16 bytes, found {}";
inline constexpr std::string_view kWireVariantIndex =
    "invalid value: integer `{}`, expected variant index 0 <= i < {}";
inline constexpr std::string_view kWireTrailingBytes =
    "Slice had bytes remaining after deserialization";
inline constexpr std::string_view kWireNeedsSelfDescribing =
    "the fixed-width form cannot hold {}: it needs a self-describing form";
inline constexpr std::string_view kWireSizeLimit = "the encoding needs {} bytes but {} remain";

template <class T>
using WireResult = Result<T, std::string>;

// Preallocation caps, about 1 MiB of elements each.
inline constexpr uint64_t kWireMaxPrealloc = 1u << 20;

// The preallocation cap of a list of T: about 1 MiB of its elements.
template <class T>
constexpr uint64_t wire_prealloc_cap() {
  return kWireMaxPrealloc / sizeof(T);
}

class WireReader {
 public:
  explicit WireReader(ByteView data) : r_(data) {}

  WireResult<uint8_t> u8();
  WireResult<uint16_t> u16();
  WireResult<uint32_t> u32();
  WireResult<uint64_t> u64();
  WireResult<int32_t> i32();
  WireResult<int64_t> i64();
  // The IEEE-754 bits of a float, as a u32.
  WireResult<float> f32();
  WireResult<bool> boolean();
  WireResult<std::string> text();
  // u64 length, then bytes; preallocates at most `cap` bytes before they are read.
  WireResult<std::vector<uint8_t>> byte_string(uint64_t cap = kWireMaxPrealloc);
  WireResult<Uuid> uuid();
  WireResult<NodeId> node_id();
  // A u32 variant index below `count`.
  WireResult<uint32_t> variant(uint32_t count);
  // The u8 tag of an optional value: true when a value follows.
  WireResult<bool> option_tag();
  // A u64 list count; the caller reserves min(count, cap) and reads.
  WireResult<uint64_t> count() { return u64(); }

  // Fails with kWireTrailingBytes unless every byte was read.
  WireResult<void> finish() const;

  size_t position() const { return r_.position(); }
  size_t remaining() const { return r_.remaining(); }

 private:
  BinaryReader r_;
};

// Reads a list with `read(WireReader&) -> WireResult<T>`, reserving at most
// `cap` elements ahead.
template <class T, class F>
WireResult<std::vector<T>> read_wire_list(WireReader& r, uint64_t cap, F&& read) {
  TRY_ASSIGN(uint64_t n, r.count());
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n < cap ? n : cap));
  for (uint64_t i = 0; i < n; ++i) {
    TRY_ASSIGN(T item, read(r));
    out.push_back(std::move(item));
  }
  return out;
}

// Appends the wire form; every variable-length record is first measured
// with WireSizer against its budget (two-pass bounded encoding).
template <class Buffer>
class BasicWireWriter {
 public:
  explicit BasicWireWriter(Buffer& out) : w_(out) {}
  void u8(uint8_t v) { w_.u8(v); }
  void u16(uint16_t v) { w_.u16(v); }
  void u32(uint32_t v) { w_.u32(v); }
  void u64(uint64_t v) { w_.u64(v); }
  void i32(int32_t v) { w_.i32(v); }
  void i64(int64_t v) { w_.i64(v); }
  void boolean(bool v) { w_.u8(v ? 1 : 0); }
  void text(std::string_view s) {
    w_.u64(s.size());
    w_.bytes(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  void byte_string(ByteView b) { w_.blob_u64(b); }
  void uuid(const Uuid& id) {
    w_.u64(16);
    w_.bytes(ByteView(id.bytes().data(), 16));
  }
  void node_id(const NodeId& id) { w_.bytes(ByteView(id.bytes().data(), 16)); }
  void variant(uint32_t index) { w_.u32(index); }
  void count(uint64_t n) { w_.u64(n); }

 private:
  BasicBinaryWriter<Buffer> w_;
};
using WireWriter = BasicWireWriter<std::string>;

// The size pass of the same encodings: counts bytes instead of writing them.
class WireSizer {
 public:
  void u8(uint8_t) { n_ += 1; }
  void u16(uint16_t) { n_ += 2; }
  void u32(uint32_t) { n_ += 4; }
  void u64(uint64_t) { n_ += 8; }
  void i32(int32_t) { n_ += 4; }
  void i64(int64_t) { n_ += 8; }
  void boolean(bool) { n_ += 1; }
  void text(std::string_view s) { n_ += 8 + s.size(); }
  void byte_string(ByteView b) { n_ += 8 + b.size(); }
  void uuid(const Uuid&) { n_ += 24; }
  void node_id(const NodeId&) { n_ += 16; }
  void variant(uint32_t) { n_ += 4; }
  void count(uint64_t) { n_ += 8; }
  uint64_t size() const { return n_; }

 private:
  uint64_t n_ = 0;
};

// kWireSizeLimit filled, or success when `needed` fits in `budget`.
WireResult<void> check_wire_budget(uint64_t needed, uint64_t budget);

}  // namespace tavrin
