// HyperLogLog sketches of distinct property values, kept in the manifest
// statistics of node SSTs and merged by the planner into per-(label,
// property) estimates. Sketches are advisory: one that is missing, damaged or
// of another precision makes an estimate unknown, never a query fail.
//
// Encoded form (8 + 2^p bytes; 1032 at p = 10):
//
//   offset  size   field
//   0       4      magic "HLL+"
//   4       1      version, 1
//   5       1      precision p (4..18 accepted)
//   6       2      zero (not examined)
//   8       2^p    registers, register 0 first
//
// A value is hashed with XXH3-64 (seed 0) over its little-endian bytes: one
// byte for a boolean, 4 for a 32-bit integer or date, 8 for a 64-bit integer
// or timestamp, the bit pattern of a float (every NaN as the canonical quiet
// NaN), the bytes of a text or byte string.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 4> kHllMagic = {'H', 'L', 'L', '+'};
inline constexpr uint8_t kHllVersion = 1;
inline constexpr uint8_t kHllDefaultPrecision = 10;
inline constexpr uint8_t kHllMinPrecision = 4;
inline constexpr uint8_t kHllMaxPrecision = 18;

// Messages of HllSketch::decode (StorageError Invariant).
inline constexpr std::string_view kHllTooShort = "HLL sketch too short: {} bytes";
inline constexpr std::string_view kHllBadMagic = "HLL sketch has invalid magic";
inline constexpr std::string_view kHllBadVersion = "HLL sketch unsupported version {}";
inline constexpr std::string_view kHllBadPrecision = "HLL sketch precision {} out of range";
inline constexpr std::string_view kHllRegisterMismatch =
    "HLL sketch register count mismatch: declared {} bytes, got {}";

class HllSketch {
 public:
  // An empty sketch. Precondition: precision within 4..18.
  explicit HllSketch(uint8_t precision = kHllDefaultPrecision);

  // Register (top p bits of h) = max(register, rank of the remaining bits).
  void insert_hash(uint64_t h);
  // Distinct-value estimate (linear counting for small cardinalities).
  uint64_t estimate() const;
  // Register-wise maximum. Precondition: same precision.
  void merge(const HllSketch& other);
  // True when no register is set (no value was added).
  bool empty() const;

  std::vector<uint8_t> encode() const;
  static StorageResult<HllSketch> decode(ByteView bytes);

  uint8_t precision() const { return precision_; }
  const std::vector<uint8_t>& registers() const { return registers_; }

 private:
  uint8_t precision_;
  std::vector<uint8_t> registers_;
};

// Hashes of the sketched value kinds.
uint64_t hll_hash_bool(bool v);
uint64_t hll_hash_i32(int32_t v);
uint64_t hll_hash_i64(int64_t v);
uint64_t hll_hash_f32(float v);
uint64_t hll_hash_f64(double v);
uint64_t hll_hash_bytes(ByteView v);

// The planner's fold of stored sketches: per (label, property) either a
// merged sketch or nullopt, meaning unknown.
using PropertyHllMap = std::map<std::pair<std::string, std::string>, std::optional<HllSketch>>;

// Folds one SST's stored sketch (nullopt when its statistics carry none) for
// `pair` into `map`: a first sighting records the decoded sketch or unknown; a
// missing, undecodable or differently precise sketch makes the pair unknown
// for good; otherwise registers merge. Never fails.
void merge_property_hll(PropertyHllMap& map, const std::pair<std::string, std::string>& pair,
                        std::optional<ByteView> stored);

}  // namespace tavrin
