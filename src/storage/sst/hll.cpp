/*
 * Estimates how many distinct values were seen from 2^p one-byte registers. A typed hash function
 * reduces a value to 64 bits, insert_hash folds them into a single register, and estimate reads
 * the whole array without changing it. encode and decode carry the registers to and from bytes,
 * and merge_property_hll folds decoded sketches into a map whose nullopt entries mean unknown.
 */
#include "storage/sst/hll.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/binary.h"
#include "core/text_format.h"
#include "core/xxh3.h"

namespace tavrin {

HllSketch::HllSketch(uint8_t precision)
    : precision_(precision), registers_(size_t{1} << precision, 0) {}

void HllSketch::insert_hash(uint64_t h) {
  const uint32_t p = precision_;
  const size_t index = static_cast<size_t>(h >> (64 - p));
  const uint64_t rest = h & (~uint64_t{0} >> p);
  // The cleared top p bits count as leading zeros too, so p is subtracted again and the rank runs
  // from 1 to 65 - p. At p = 10, h = 2^63 picks register 512, leaves rest at 0 and gives 64 - 10 +
  // 1 = 55.
  const auto rank = static_cast<uint8_t>(std::countl_zero(rest) - p + 1);
  registers_[index] = std::max(registers_[index], rank);
}

uint64_t HllSketch::estimate() const {
  const double m = static_cast<double>(registers_.size());
  double alpha;
  switch (precision_) {
    case 4:
      alpha = 0.673;
      break;
    case 5:
      alpha = 0.697;
      break;
    case 6:
      alpha = 0.709;
      break;
    default:
      alpha = 0.7213 / (1.0 + 1.079 / m);
      break;
  }
  double z = 0;
  uint64_t zeros = 0;
  for (uint8_t r : registers_) {
    z += std::ldexp(1.0, -static_cast<int>(r));
    zeros += r == 0;
  }
  double e = alpha * m * m / z;
  // One filled register of 1024 gives 1024 * ln(1024 / 1023), which rounds to 1, and an empty
  // sketch gives 0. Testing zeros first avoids a division by zero.
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
  e = std::round(e);
  if (!(e > 0)) return 0;
  // The literal rounds to 2^64 as a double, and converting a value that large to uint64_t is
  // undefined.
  if (e >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(e);
}

void HllSketch::merge(const HllSketch& other) {
  for (size_t i = 0; i < registers_.size() && i < other.registers_.size(); ++i)
    registers_[i] = std::max(registers_[i], other.registers_[i]);
}

bool HllSketch::empty() const {
  return std::all_of(registers_.begin(), registers_.end(), [](uint8_t r) { return r == 0; });
}

std::vector<uint8_t> HllSketch::encode() const {
  std::vector<uint8_t> out;
  out.reserve(8 + registers_.size());
  ByteVectorWriter w(out);
  w.bytes(kHllMagic);
  w.u8(kHllVersion);
  w.u8(precision_);
  w.u16(0);
  w.bytes(registers_);
  return out;
}

StorageResult<HllSketch> HllSketch::decode(ByteView bytes) {
  auto fail = [](std::string m) { return std::unexpected(StorageError::invariant(m)); };
  if (bytes.size() < 8) return fail(fill(kHllTooShort, {dec(uint64_t{bytes.size()})}));
  if (std::memcmp(bytes.data(), kHllMagic.data(), 4) != 0) return fail(std::string(kHllBadMagic));
  if (bytes[4] != kHllVersion) return fail(fill(kHllBadVersion, {dec(uint32_t{bytes[4]})}));
  const uint8_t p = bytes[5];
  if (p < kHllMinPrecision || p > kHllMaxPrecision)
    return fail(fill(kHllBadPrecision, {dec(uint32_t{p})}));
  const uint64_t declared = uint64_t{1} << p;
  // An exact length lets the copy below fill every register without reading past the input.
  if (bytes.size() - 8 != declared)
    return fail(fill(kHllRegisterMismatch, {dec(declared), dec(uint64_t{bytes.size() - 8})}));
  HllSketch s(p);
  std::memcpy(s.registers_.data(), bytes.data() + 8, declared);
  return s;
}

namespace {

template <class T>
uint64_t hash_le(T v) {
  uint8_t b[sizeof(T)];
  store_le(b, v);
  return xxh3_64(ByteView(b, sizeof(T)));
}

}  // namespace

uint64_t hll_hash_bool(bool v) { return hash_le<uint8_t>(v ? 1 : 0); }
uint64_t hll_hash_i32(int32_t v) { return hash_le(static_cast<uint32_t>(v)); }
uint64_t hll_hash_i64(int64_t v) { return hash_le(static_cast<uint64_t>(v)); }
uint64_t hll_hash_f32(float v) {
  return hash_le(std::isnan(v) ? uint32_t{0x7FC00000u} : std::bit_cast<uint32_t>(v));
}
uint64_t hll_hash_f64(double v) {
  return hash_le(std::isnan(v) ? uint64_t{0x7FF8000000000000ull} : std::bit_cast<uint64_t>(v));
}
uint64_t hll_hash_bytes(ByteView v) { return xxh3_64(v); }

void merge_property_hll(PropertyHllMap& map, const std::pair<std::string, std::string>& pair,
                        std::optional<ByteView> stored) {
  std::optional<HllSketch> incoming;
  if (stored) {
    auto decoded = HllSketch::decode(*stored);
    // A failed decode leaves incoming empty, just like a sketch that was not stored.
    if (decoded) incoming = std::move(*decoded);
  }
  auto it = map.find(pair);
  if (it == map.end()) {
    map.emplace(pair, std::move(incoming));
    return;
  }
  if (!it->second) return;  // unknown stays unknown
  // merge needs equal precisions. The entry is reset rather than erased, because an erased pair
  // would look like a first sighting to the next call.
  if (!incoming || incoming->precision() != it->second->precision()) {
    it->second.reset();
    return;
  }
  it->second->merge(*incoming);
}

}  // namespace tavrin
