/*
 * Packs the full state of one edge into a checksummed record and unpacks it again. When writing,
 * edge_point_payload merges both property sources into one JSON object and
 * encode_edge_point_record frames it; when reading, decode_edge_point_record verifies the frame
 * and decode_edge_point_properties then parses the JSON. The decoded payload is only a view, so
 * the record's bytes must stay alive until that parse is done.
 */
#include "storage/sst/edges/edge_points.h"

#include <cstring>
#include <limits>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/hex.h"
#include "core/int_parse.h"
#include "core/json.h"
#include "core/text_format.h"
#include "core/value_json.h"
#include "storage/sst/edges/edge_errors.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Compares by subtraction because a + b could already have wrapped. A sum past 64 bits sticks at
// the maximum instead of turning into a small estimate.
uint64_t sat_add(uint64_t a, uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

std::unexpected<StorageError> invariant(std::string_view m) {
  return std::unexpected(StorageError::invariant(m));
}

}  // namespace

uint64_t EdgePointLimits::parse(const std::optional<std::string>& raw) {
  if (!raw || !Env::is_utf8(*raw)) return 0;
  return parse_u64(*raw).value_or(0);
}

EdgePointLimits EdgePointLimits::from_env(const Env& env) {
  return {parse(env.get(kEnvEdgePointMaxEntryBytes)), parse(env.get(kEnvEdgePointMaxSstBytes))};
}

std::array<uint8_t, kEdgePointKeySize> edge_point_key(const uint8_t* source,
                                                      const uint8_t* destination) {
  std::array<uint8_t, kEdgePointKeySize> key;
  std::memcpy(key.data(), source, 16);
  std::memcpy(key.data() + 16, destination, 16);
  return key;
}

uint64_t edge_point_raw_estimate(const std::optional<std::string>& overflow_json,
                                 const std::vector<std::string>& names,
                                 const std::vector<std::optional<std::string>>& values) {
  // Overflow "{}" with one property "age" of value "41" gives 2 + 3 + 2 = 7. A property without a
  // value still adds its name, and the JSON punctuation around declared properties is not counted.
  uint64_t s = overflow_json ? overflow_json->size() : 0;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    s = sat_add(s, names[i].size());
    if (values[i]) s = sat_add(s, values[i]->size());
  }
  return s;
}

StorageResult<std::string> edge_point_payload(
    const std::optional<std::string>& overflow_json, const std::vector<std::string>& names,
    const std::vector<std::optional<std::string>>& values) {
  using namespace edge_text;
  ValueMap props;
  if (overflow_json) {
    JsonReader reader(*overflow_json);
    auto read = properties_from_json(reader, props);
    if (read) read = reader.finish();
    if (!read) return invariant(fill(kEpOverflowDecode, {read.error().to_string()}));
  }
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!values[i]) continue;
    auto v = value_from_json_text(*values[i]);
    if (!v) return invariant(fill(kEpDeclaredDecode, {names[i], v.error().to_string()}));
    props.insert_or_assign(names[i], std::move(*v));
  }
  std::string out;
  properties_to_json(props, out);
  // The record keeps this length in four bytes and the encoder narrows it without a check, so an
  // oversized payload has to be stopped here.
  if (out.size() > std::numeric_limits<uint32_t>::max()) return invariant(kEpPayload4G);
  return out;
}

void encode_edge_point_record(uint64_t lsn, bool tombstone, std::string_view payload,
                              std::vector<uint8_t>& out) {
  // Sized once and filled in place: the flush encodes one per edge.
  const size_t start = out.size();
  out.resize(start + kEdgePointRecordHeader + payload.size());
  // Taken after the resize, which may move the buffer.
  uint8_t* p = out.data() + start;
  std::memcpy(p, kEdgePointMagic.data(), 4);
  store_le<uint64_t>(p + 4, lsn);
  p[12] = tombstone ? 1 : 0;
  store_le<uint32_t>(p + 13, static_cast<uint32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + kEdgePointRecordHeader, payload.data(), payload.size());
  Crc32 crc;
  // Covers lsn, flag and length (8 + 1 + 4 bytes), then the payload. The magic and the checksum
  // field stay outside; the decoder must feed the same ranges in the same order.
  crc.update(ByteView(p + 4, 13));
  crc.update(payload);
  store_le<uint32_t>(p + 17, crc.value());
}

StorageResult<EdgePointValue> decode_edge_point_record(ByteView record) {
  using namespace edge_text;
  if (record.size() < kEdgePointRecordHeader ||
      std::memcmp(record.data(), kEdgePointMagic.data(), 4) != 0) {
    return invariant(kEpHeader);
  }
  BinaryReader r(record.subview(4, record.size() - 4));
  EdgePointValue v;
  // The size test above leaves at least 17 bytes after the magic (8 + 1 + 4 + 4), so these reads
  // are dereferenced unchecked.
  v.lsn = *r.u64();
  const uint8_t flags = *r.u8();
  const uint32_t n = *r.u32();
  const uint32_t stored = *r.u32();
  if (flags >= 2) return invariant(fill(kEpFlags, {hex_digits(flags, 2)}));
  // Widened to 64 bits so that 21 + n cannot wrap for n near 4 GiB. It has to precede the
  // checksum, whose payload range relies on n; trailing bytes are refused here too.
  if (record.size() != kEdgePointRecordHeader + uint64_t{n}) return invariant(kEpLength);
  Crc32 crc;
  crc.update(record.subview(4, 13));
  crc.update(record.subview(kEdgePointRecordHeader, n));
  if (crc.value() != stored) return invariant(kEpChecksum);
  v.tombstone = flags == 1;
  if (v.tombstone && n != 0) return invariant(kEpTombstonePayload);
  v.payload = record.subview(kEdgePointRecordHeader, n).as_chars();
  return v;
}

StorageResult<ValueMap> decode_edge_point_properties(const EdgePointValue& value) {
  ValueMap props;
  JsonReader reader(value.payload);
  auto read = properties_from_json(reader, props);
  if (read) read = reader.finish();
  if (!read) return invariant(fill(edge_text::kEpPropertiesDecode, {read.error().to_string()}));
  return props;
}

StorageResult<void> check_edge_point_key(ByteView key) {
  if (key.size() != kEdgePointKeySize) return invariant(edge_text::kEpKeySize);
  return {};
}

std::optional<std::string> edge_point_sidecar_name(std::string_view sst_name) {
  if (sst_name.size() < kEdgePointSstSuffix.size() || !sst_name.ends_with(kEdgePointSstSuffix)) {
    return std::nullopt;
  }
  // "a.ep.csr" becomes "a.epidx"; a plain "a.csr" was already turned away above.
  std::string out(sst_name.substr(0, sst_name.size() - kEdgePointSstSuffix.size()));
  out += kEdgePointSidecarSuffix;
  return out;
}

}  // namespace tavrin
