/*
 * Packs the state of a search index into a framed, checksummed object and reads it back. Writing
 * goes through prepare_search_lsm_barrier, which puts a new id into the state, encodes it and then
 * derives name, path and descriptor from the result. Reading checks the frame, picks a payload
 * decoder by version, and verification compares the decoded state with the manifest's. A
 * descriptor is recognised as a barrier's by the zero statistics and fixed values that one
 * function fills in and another tests, so those two must change together.
 */
#include "storage/search/lsm/barrier.h"

#include <cstring>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/rfc3339.h"
#include "core/text_format.h"
#include "storage/search/lsm/catalog_v1.h"
#include "storage/search/lsm/object_naming.h"
#include "storage/sst/search_delta/wire.h"

namespace tavrin {

namespace {

SearchLsmBarrierError fault(std::string detail) { return {std::move(detail)}; }

BarrierResult<SearchLsmState> decode_v2(ByteView payload) {
  WireReader r(payload);
  // The reads share one lambda so that a failure in any of them leaves through the single error
  // path below, with the same prefix. They start at the version again because the caller passes
  // the whole payload.
  auto record = [&]() -> WireResult<std::pair<uint16_t, std::vector<uint8_t>>> {
    TRY_ASSIGN(uint16_t version, r.u16());
    TRY_ASSIGN(std::vector<uint8_t> json, r.byte_string(kBarrierMaxPayload));
    TRY(r.finish());
    return std::pair{version, std::move(json)};
  }();
  if (!record) return std::unexpected(fault("V2 footer decode failed: " + record.error()));
  if (record->first != 2) {
    return std::unexpected(fault(fill("footer version {} is unsupported", {dec(record->first)})));
  }
  const auto& json = record->second;
  auto state = deserialize_search_catalog(
      std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!state) {
    return std::unexpected(fault("V2 state JSON decode failed: " + state.error().to_string()));
  }
  return std::move(*state);
}

}  // namespace

std::string SearchLsmBarrierError::to_string() const {
  return "search LSM compatibility barrier: " + detail;
}

BarrierResult<std::string> encode_search_lsm_barrier(const SearchLsmState& state) {
  const std::string json = serialize_search_catalog(state);
  // The 10 bytes are the u16 version and the u64 length in front of the JSON. With 100 bytes of
  // JSON the payload is 110 and the object 138 bytes, with the trailer magic at 118, the length at
  // 126 and the CRC at 134.
  const uint64_t payload_len = 10 + uint64_t{json.size()};
  if (payload_len < 1 || payload_len > kBarrierMaxPayload) {
    return std::unexpected(fault(
        fill("footer length {} is outside 1..={}", {dec(payload_len), dec(kBarrierMaxPayload)})));
  }
  std::string out;
  out.reserve(payload_len + kBarrierFrameBytes);
  BinaryWriter w(out);
  w.bytes(kBarrierMagic);
  w.u16(2);
  w.blob_u64(json);
  w.bytes(kBarrierTrailerMagic);
  w.u64(payload_len);
  // Skips the 8 bytes of leading magic, so the sum covers the payload alone; the decoder tests the
  // magics and the length by value.
  w.u32(crc32(ByteView(std::string_view(out).substr(8, payload_len))));
  return out;
}

BarrierResult<SearchLsmState> decode_search_lsm_barrier(ByteView object) {
  const uint64_t len = object.size();
  const uint8_t* p = object.data();
  // From here on there are at least 29 bytes, so the reads in the last 20 stay inside the object
  // and len - 20 cannot wrap.
  if (len <= kBarrierFrameBytes) return std::unexpected(fault("body is too short"));
  if (std::memcmp(p, kBarrierMagic.data(), 8) != 0) return std::unexpected(fault("magic mismatch"));
  if (std::memcmp(p + len - 20, kBarrierTrailerMagic.data(), 8) != 0)
    return std::unexpected(fault("trailer magic mismatch"));
  const uint64_t payload_len = load_le<uint64_t>(p + len - 12);
  if (payload_len == 0 || payload_len > kBarrierMaxPayload)
    return std::unexpected(fault(fill("footer length {} is invalid", {dec(payload_len)})));
  // Must precede the next test, whose unsigned subtraction would wrap for too large a length. For
  // 138 bytes and a stored 110, 138 - 20 - 110 leaves the 8 of the leading magic; one stray byte
  // would leave 9 and be refused.
  if (payload_len > len - 20) return std::unexpected(fault("footer starts before the body"));
  if (len - 20 - payload_len != 8)
    return std::unexpected(fault("body contains unaccounted bytes outside its footer"));
  const ByteView payload(p + 8, payload_len);
  if (crc32(payload) != load_le<uint32_t>(p + len - 4))
    return std::unexpected(fault("footer checksum mismatch"));
  // A one-byte payload passes the frame checks, and the u16 read below would then take in a byte
  // of the trailer.
  if (payload_len < 2) return std::unexpected(fault("footer is too short to contain a version"));
  const uint16_t version = load_le<uint16_t>(p + 8);
  if (version == 1) {
    auto state = decode_search_catalog_v1(payload);
    if (!state) return std::unexpected(fault("legacy footer decode failed: " + state.error()));
    return std::move(*state);
  }
  if (version == 2) return decode_v2(payload);
  return std::unexpected(fault(fill("footer version {} is unsupported", {dec(version)})));
}

BarrierResult<void> verify_search_lsm_barrier(const SearchLsmState& manifest_state,
                                              ByteView object) {
  TRY_ASSIGN(SearchLsmState decoded, decode_search_lsm_barrier(object));
  // The state includes the barrier's own id, so an earlier barrier of the same index fails here
  // even when all else is equal.
  if (!(decoded == manifest_state))
    return std::unexpected(fault("footer state does not match the manifest generation"));
  return {};
}

SstDescriptor barrier_sst_descriptor(const SearchLsmState& state, const Uuid& barrier_id,
                                     uint32_t level, std::string path, uint64_t size_bytes) {
  SstDescriptor d;
  d.id = barrier_id;
  d.kind = state.kind == SearchIndexKind::Vector ? SstKind::VectorGraph : SstKind::TextIndex;
  d.scope = state.index_name;
  d.level = level;
  d.path = std::move(path);
  d.size_bytes = size_bytes;
  d.created_at = utc_now();
  if (state.kind == SearchIndexKind::Vector) {
    VectorGraphSstStats v;
    // is_canonical_barrier_descriptor compares this text; without it the descriptor would not be
    // recognised as a barrier's. The other statistics keep their defaults.
    v.metric = std::string(kBarrierVectorMetric);
    d.kind_specific = v;
  } else {
    d.kind_specific = TextIndexSstStats{};
  }
  return d;
}

// Level, scope and creation time play no part in the answer.
bool is_canonical_barrier_descriptor(const SstDescriptor& sst) {
  if (sst.id.is_nil()) return false;
  if (sst.path.size() < 4 || !sst.path.ends_with(".slb")) return false;
  if (sst.row_count != 0 || sst.min_key != NodeId() || sst.max_key != NodeId() ||
      sst.min_lsn != 0 || sst.max_lsn != 0 || sst.schema_version_min != 0 ||
      sst.schema_version_max != 0) {
    return false;
  }
  if (!sst.property_stats.empty() || !sst.unique_property_indices.empty() ||
      !sst.equality_property_indices.empty() || !sst.per_label_property_stats.empty() ||
      sst.bloom || sst.label_index || sst.node_locator) {
    return false;
  }
  // The payload has at least one byte, so sizes from 29 to 1048604 are accepted.
  if (sst.size_bytes < kBarrierFrameBytes + 1 ||
      sst.size_bytes > kBarrierMaxPayload + kBarrierFrameBytes) {
    return false;
  }
  if (sst.kind == SstKind::TextIndex) {
    const auto* t = std::get_if<TextIndexSstStats>(&sst.kind_specific);
    return t != nullptr && t->doc_count == 0 && t->term_count == 0 && t->total_len == 0;
  }
  if (sst.kind == SstKind::VectorGraph) {
    const auto* v = std::get_if<VectorGraphSstStats>(&sst.kind_specific);
    return v != nullptr && v->metric == kBarrierVectorMetric && v->dim == 0 &&
           v->point_count == 0 && v->r == 0 && v->l_build == 0 && v->alpha == 0 &&
           v->entry_medoid == 0;
  }
  return false;
}

BarrierResult<PreparedBarrier> prepare_search_lsm_barrier(SearchLsmState& state, uint32_t level) {
  PreparedBarrier b;
  b.id = Uuid::now_v7();
  // The object contains this id, so it has to be set before encoding; otherwise the decoded state
  // would differ from the manifest's. When encoding fails, the state keeps the new id although no
  // barrier was built for it.
  state.compat_barrier_sst_id = b.id;
  TRY_ASSIGN(b.bytes, encode_search_lsm_barrier(state));
  b.name = search_object_name(b.id, state.kind, state.index_name, SearchObjectSuffix::Barrier);
  b.path = search_object_relative_path(level, b.name);
  b.descriptor = barrier_sst_descriptor(state, b.id, level, b.path, b.bytes.size());
  return b;
}

}  // namespace tavrin
