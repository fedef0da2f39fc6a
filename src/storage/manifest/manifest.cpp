/*
 * Turns manifests, pointers and WAL segment records into JSON text and back, and refuses to encode
 * a manifest whose text could not be read again. The record definitions give the members in
 * written order and mark which must be present. Encoding a manifest validates its numbers and
 * times first, then writes the text, then checks that text for UTF-8. Two further helpers work on
 * a manifest already in memory: one gathers the object keys of its SSTs, the other rebuilds a WAL
 * segment's path and compares it with the stored one.
 */
#include "storage/manifest/manifest.h"

#include <cmath>

#include "core/text_format.h"

namespace tavrin {

namespace {

constexpr auto R = JsonPresence::Required;

// A whole document's buffer starts at this capacity.
constexpr size_t kInitialCapacity = 128;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the instants RFC 3339 text
// can carry.
constexpr int64_t kEarliestSeconds = -62167219200;
constexpr int64_t kLatestSeconds = 253402300799;

// The label dictionary as the array of its names in id order.
struct LabelDictCodec {
  // The names are parsed into a local list first, so `out` keeps its old value when the array is
  // malformed.
  static JsonResult<void> read(JsonReader& r, LabelDict& out) {
    std::vector<std::string> names;
    TRY(JsonCodec<std::vector<std::string>>::read(r, names));
    out = LabelDict::from_names(std::move(names));
    return {};
  }
  static void write(JsonWriter& w, const LabelDict& v) {
    JsonCodec<std::vector<std::string>>::write(w, v.names());
  }
};

// Only for values already known to be non-finite: a finite 2.5 would come out as "inf", and 0 as
// "-inf".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// Reached only once is_finite() has said no, so a kind other than Float32 is taken to be the
// Float64 alternative at index 4. A new floating kind would need its own branch here.
std::string stat_text(const StatScalar& s) {
  if (s.kind() == StatScalarKind::Float32) return float_text(std::get<3>(s.value));
  return float_text(std::get<4>(s.value));
}

// The enum value is the index into kPublishFaultTexts, so both lists must keep the same order, and
// `args` must follow the placeholders of the chosen text.
StorageError fault(PublishFault f, std::initializer_list<std::string_view> args) {
  return StorageError::invariant(fill(kPublishFaultTexts[static_cast<size_t>(f)], args));
}

// Both bounds are inclusive: 253402300799 passes and 253402300800, the first second of year 10000,
// is refused.
StorageResult<void> check_time(const UtcTimestamp& t, std::string_view what) {
  if (t.seconds < kEarliestSeconds || t.seconds > kLatestSeconds)
    return std::unexpected(fault(PublishFault::TimestampOutOfRange, {what, dec(t.seconds)}));
  return {};
}

// One body serves column and per-label statistics. An absent extreme is skipped, and the first
// non-finite one is reported, min before max.
template <class Stat>
StorageResult<void> check_extremes(const Stat& stat, const SstDescriptor& sst) {
  for (const auto* side : {&stat.min, &stat.max}) {
    if (!*side || (*side)->is_finite()) continue;
    // The loop variable points at the member itself, so comparing addresses tells which side is
    // being looked at.
    std::string_view which = side == &stat.min ? "min" : "max";
    // The two statistic types identify themselves with different members, so the other branch has
    // to be discarded at compile time; a plain `if` would not compile.
    if constexpr (std::is_same_v<Stat, PropertyColumnStats>) {
      return std::unexpected(fault(PublishFault::NonFiniteColumnStat,
                                   {sst.id.to_string(), which, stat.name, stat_text(**side)}));
    } else {
      return std::unexpected(
          fault(PublishFault::NonFiniteLabelStat,
                {sst.id.to_string(), which, dec(stat.label_id), stat.property, stat_text(**side)}));
    }
  }
  return {};
}

}  // namespace

template <>
struct JsonRecordDef<WalSegmentDescriptor> {
  using D = WalSegmentDescriptor;
  static constexpr auto spec =
      json_record<D>("struct WalSegmentDescriptor", json_field<&D::seq>("seq", R),
                     json_field<&D::path>("path", R), json_field<&D::last_lsn>("last_lsn", R),
                     json_field<&D::xxh3>("xxh3", JsonPresence::Default, kJsonOmitIfEmpty));
};

template <>
struct JsonRecordDef<ManifestPointer> {
  using D = ManifestPointer;
  static constexpr auto spec = json_record<D>(
      "struct ManifestPointer", json_field<&D::version>("version", R),
      json_field<&D::epoch>("epoch", R), json_field<&D::manifest_path>("manifest_path", R));
};

template <>
struct JsonRecordDef<Manifest> {
  using D = Manifest;
  static constexpr auto spec = json_record<D>(
      "struct Manifest", json_field<&D::version>("version", R), json_field<&D::epoch>("epoch", R),
      json_field<&D::writer_id>("writer_id", R), json_field<&D::created_at>("created_at", R),
      json_field<&D::schema>("schema", R), json_field<&D::ssts>("ssts"),
      json_field<&D::wal_segments>("wal_segments"),
      json_field<&D::label_dict, LabelDictCodec>("label_dict"),
      json_field<&D::vector_indexes>("vector_indexes"),
      json_field<&D::text_indexes>("text_indexes"),
      json_field<&D::search_index_builds>("search_index_builds"),
      json_field<&D::search_lsm>("search_lsm"));
};

// These stay below the JsonRecordDef specialisations, because a specialisation must be declared
// before anything instantiates it.
TAVRIN_DEFINE_RECORD_CODEC(WalSegmentDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(ManifestPointer)
TAVRIN_DEFINE_RECORD_CODEC(Manifest)

std::string ManifestPointer::to_json(const ManifestPointer& pointer) {
  std::string out;
  out.reserve(kInitialCapacity);
  json_append(out, pointer);
  return out;
}

StorageResult<ManifestPointer> ManifestPointer::from_json(std::string_view bytes) {
  auto parsed = json_parse<ManifestPointer>(bytes);
  if (!parsed) return std::unexpected(StorageError(std::move(parsed).error()));
  return std::move(*parsed);
}

StorageResult<std::string> Manifest::to_json(const Manifest& manifest) {
  // Runs before encoding because JSON has no literal for NaN or infinity, so such a value could
  // not survive the round trip.
  TRY(validate_publishable(manifest));
  std::string out;
  out.reserve(kInitialCapacity);
  json_append(out, manifest);
  // Texts come from many places; a byte sequence the reader would refuse
  // must not reach the store.
  if (!json_text_is_utf8(out)) return std::unexpected(fault(PublishFault::TextNotUtf8, {}));
  return out;
}

StorageResult<Manifest> Manifest::from_json(std::string_view bytes) {
  auto parsed = json_parse<Manifest>(bytes);
  if (!parsed) return std::unexpected(StorageError(std::move(parsed).error()));
  return std::move(*parsed);
}

StorageResult<void> validate_publishable(const Manifest& manifest) {
  TRY(check_time(manifest.created_at, "created_at"));
  for (const VectorIndexDescriptor& index : manifest.vector_indexes) {
    if (!std::isfinite(index.alpha))
      return std::unexpected(
          fault(PublishFault::NonFiniteIndexAlpha, {index.name, float_text(index.alpha)}));
  }
  for (const SstDescriptor& sst : manifest.ssts) {
    TRY(check_time(sst.created_at, "SST created_at"));
    // get_if yields null for an SST of another kind, which has no graph alpha to check.
    if (const auto* g = std::get_if<VectorGraphSstStats>(&sst.kind_specific)) {
      if (!std::isfinite(g->alpha))
        return std::unexpected(
            fault(PublishFault::NonFiniteGraphAlpha, {sst.id.to_string(), float_text(g->alpha)}));
    }
    for (const PropertyColumnStats& s : sst.property_stats) TRY(check_extremes(s, sst));
    for (const PerLabelPropertyStat& s : sst.per_label_property_stats) TRY(check_extremes(s, sst));
  }
  return {};
}

// Each entry holds the address of an element of `manifest.ssts`, so the manifest must outlive the
// result and its SST list must not be changed while the keys are in use.
std::vector<ManifestObjectKey> manifest_object_keys(const Manifest& manifest) {
  std::vector<ManifestObjectKey> keys;
  for (const SstDescriptor& sst : manifest.ssts) {
    for (const SstObjectKey& k : sst_object_keys(sst)) keys.push_back({&sst, k.role, k.key});
  }
  return keys;
}

StorageResult<ObjectPath> wal_segment_object_path(const NamespaceLocation& loc,
                                                  const WalSegmentDescriptor& segment) {
  // The path is derived from the sequence number and the stored text is only compared with it. The
  // caller gets the derived path, never one built from the stored string.
  ObjectPath expected = wal_segment_path(loc, segment.seq);
  if (segment.path != expected.str()) {
    return std::unexpected(StorageError::corrupted(
        segment.path, fill(kWalPathMismatchText, {segment.path, dec(segment.seq)})));
  }
  return expected;
}

}  // namespace tavrin
