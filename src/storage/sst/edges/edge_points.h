// Edge points: the complete state of one edge of a forward edge SST (LSN,
// tombstone flag, all its properties) gathered per (source, destination), so
// a known edge is found with one index lookup and one value read. The side
// file is a paged index of kind EdgePoint beside the SST; this module owns its
// key, its value record, the property payload, the two size limits and the
// rules a reader applies to a record.
//
// Key: 32 bytes, source id then destination id (ascending as the forward SST
// is pushed; one entry per edge, tombstones included).
//
// Value record (21 + n bytes, little-endian):
//   offset  size  field
//   0       4     magic "TEP1"
//   4       8     lsn
//   12      1     flags: 1 tombstone, 0 live; nothing else is valid
//   13      4     payload length n (0 for a tombstone)
//   17      4     CRC-32 of bytes [4, 17) followed by the payload
//   21      n     payload: a compact JSON object of every property, keys in
//                 ascending byte order, values in their JSON form ("{}" when
//                 the edge has none)
//
// Object names: an SST with a side file is named "<stem>.ep.csr" and its side
// file "<stem>.epidx"; an SST without one "<stem>.csr".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/env.h"
#include "core/value.h"
#include "storage/storage_error.h"

namespace tavrin {

inline constexpr std::array<uint8_t, 4> kEdgePointMagic = {'T', 'E', 'P', '1'};
inline constexpr size_t kEdgePointRecordHeader = 21;
inline constexpr size_t kEdgePointKeySize = 32;
// What each edge point is charged on top of its record in the side file
// estimate.
inline constexpr uint64_t kEdgePointEntryOverhead = 114;
inline constexpr std::string_view kEnvEdgePointMaxEntryBytes = "TAVRIN_EDGE_POINT_MAX_ENTRY_BYTES";
inline constexpr std::string_view kEnvEdgePointMaxSstBytes = "TAVRIN_EDGE_POINT_MAX_SST_BYTES";
inline constexpr std::string_view kEdgePointSstSuffix = ".ep.csr";
inline constexpr std::string_view kPlainEdgeSstSuffix = ".csr";
inline constexpr std::string_view kEdgePointSidecarSuffix = ".epidx";

// The two limits, read once per writer. 0 means no limit.
struct EdgePointLimits {
  uint64_t max_entry_bytes = 0;
  uint64_t max_sst_bytes = 0;

  // Each variable: valid UTF-8 decimal digits with one optional leading "+",
  // within 64 bits, not trimmed; anything else (unset, empty, a sign alone,
  // blanks, overflow) gives 0.
  static EdgePointLimits from_env(const Env& env = process_env());
  static uint64_t parse(const std::optional<std::string>& raw);
};

// The 32-byte key of the edge (source, destination).
std::array<uint8_t, kEdgePointKeySize> edge_point_key(const uint8_t* source,
                                                      const uint8_t* destination);

// The payload of a live edge: the undeclared properties of `overflow_json`
// (an object, "{}" when absent) with each declared property that has a value
// parsed and inserted under its name (replacing an undeclared one of the same
// name), written compactly. Invariant "edge overflow decode: {}", "edge
// declared property '{}' decode: {}" or "edge-point property payload exceeds
// 4 GiB".
StorageResult<std::string> edge_point_payload(
    const std::optional<std::string>& overflow_json, const std::vector<std::string>& names,
    const std::vector<std::optional<std::string>>& values);

// The raw size estimate of an edge's properties before its payload is built:
// overflow length plus, per declared property, name and value lengths.
uint64_t edge_point_raw_estimate(const std::optional<std::string>& overflow_json,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::optional<std::string>>& values);

// Appends the record of one edge; a tombstone takes an empty payload.
void encode_edge_point_record(uint64_t lsn, bool tombstone, std::string_view payload,
                              std::vector<uint8_t>& out);

// A decoded record; `payload` views the record's bytes.
struct EdgePointValue {
  uint64_t lsn = 0;
  bool tombstone = false;
  std::string_view payload;
};

// Checks a record as every reader does (Invariant on any fault).
StorageResult<EdgePointValue> decode_edge_point_record(ByteView record);
// The properties of a live record's payload.
StorageResult<ValueMap> decode_edge_point_properties(const EdgePointValue& value);
// A side-file key must be 32 bytes.
StorageResult<void> check_edge_point_key(ByteView key);

// "<stem>.ep.csr" -> "<stem>.epidx"; nullopt for a name without the suffix.
std::optional<std::string> edge_point_sidecar_name(std::string_view sst_name);

namespace edge_text {
inline constexpr std::string_view kEpOverflowDecode = "edge overflow decode: {}";
inline constexpr std::string_view kEpDeclaredDecode = "edge declared property '{}' decode: {}";
inline constexpr std::string_view kEpEncode = "edge point properties encode: {}";
inline constexpr std::string_view kEpPayload4G = "edge-point property payload exceeds 4 GiB";
inline constexpr std::string_view kEpCount =
    "edge point sidecar entry count disagrees with edge SST";
inline constexpr std::string_view kEpHeader = "invalid edge-point value header";
inline constexpr std::string_view kEpFlags = "edge-point value has unknown flags 0x{}";
inline constexpr std::string_view kEpLength = "edge-point property payload length mismatch";
inline constexpr std::string_view kEpChecksum = "edge-point value checksum mismatch";
inline constexpr std::string_view kEpTombstonePayload =
    "edge-point tombstone carries a property payload";
inline constexpr std::string_view kEpPropertiesDecode = "edge-point properties decode: {}";
inline constexpr std::string_view kEpKeySize = "edge-point paged-index key is not 32 bytes";
}  // namespace edge_text

}  // namespace tavrin
