/*
 * Converts an SstDescriptor, with its statistics and side-file records, to JSON and back, and
 * lists the object keys a descriptor records. Each spec fixes key names, their written order and
 * which keys a read insists on. The specs nest, so reading a descriptor descends into its indices,
 * locator and kind-specific part, and an error there fails the whole read. sst_object_keys returns
 * views into the descriptor's strings, so the descriptor must outlive the result.
 */
#include "storage/manifest/sst_descriptor.h"

namespace tavrin {

namespace {

// Marks keys whose absence fails the read. Fields without it, such as format and paged, take their
// default, so text lacking them can still be read.
constexpr auto R = JsonPresence::Required;

// The tag's position picks the variant's alternative, not the SstKind. The two orders differ
// because both edge kinds share "Edges": VectorGraph is 3 in SstKind but 2 here.
struct KindSpecificDef {
  static constexpr std::string_view description = "internally tagged enum KindSpecificStats";
  static constexpr std::string_view tag = "kind";
  static constexpr auto names = kKindSpecificNames;
};
using KindSpecificCodec = JsonInternallyTaggedCodec<KindSpecificStats, KindSpecificDef>;

// The graph's build sizes are machine-sized counts: 64-bit, named "usize".
struct SizeCodec {
  static JsonResult<void> read(JsonReader& r, uint64_t& out) {
    // uint64_t sets the range; "usize" is only the type name handed to the reader.
    TRY_ASSIGN(out, r.read_int<uint64_t>("usize"));
    return {};
  }
  static void write(JsonWriter& w, uint64_t v) { w.u64(v); }
};

}  // namespace

template <>
struct JsonRecordDef<NodesSstStats> {
  static constexpr auto spec =
      json_record<NodesSstStats>("struct variant KindSpecificStats::Nodes",
                                 json_field<&NodesSstStats::tombstone_count>("tombstone_count", R));
};

// The tag "Edges" does not tell forward from inverse; the descriptor's own kind field does.
template <>
struct JsonRecordDef<EdgesSstStats> {
  static constexpr auto spec = json_record<EdgesSstStats>(
      "struct variant KindSpecificStats::Edges",
      json_field<&EdgesSstStats::key_count>("key_count", R),
      json_field<&EdgesSstStats::tombstone_count>("tombstone_count", R),
      json_field<&EdgesSstStats::degree_histogram>("degree_histogram", R));
};

template <>
struct JsonRecordDef<VectorGraphSstStats> {
  static constexpr auto spec = json_record<VectorGraphSstStats>(
      "struct variant KindSpecificStats::VectorGraph",
      json_field<&VectorGraphSstStats::dim>("dim", R),
      json_field<&VectorGraphSstStats::metric>("metric", R),
      json_field<&VectorGraphSstStats::point_count>("point_count", R),
      json_field<&VectorGraphSstStats::r, SizeCodec>("r", R),
      json_field<&VectorGraphSstStats::l_build, SizeCodec>("l_build", R),
      json_field<&VectorGraphSstStats::alpha>("alpha", R),
      json_field<&VectorGraphSstStats::entry_medoid>("entry_medoid", R));
};

// These counts are plain numbers, unlike the doc_count and total_len of TextSegmentStats, which
// are written as {"absolute":N} or {"delta":N}.
template <>
struct JsonRecordDef<TextIndexSstStats> {
  static constexpr auto spec =
      json_record<TextIndexSstStats>("struct variant KindSpecificStats::TextIndex",
                                     json_field<&TextIndexSstStats::doc_count>("doc_count", R),
                                     json_field<&TextIndexSstStats::term_count>("term_count", R),
                                     json_field<&TextIndexSstStats::total_len>("total_len", R));
};

template <>
struct JsonRecordDef<BloomDescriptor> {
  static constexpr auto spec = json_record<BloomDescriptor>(
      "struct BloomDescriptor", json_field<&BloomDescriptor::path>("path", R),
      json_field<&BloomDescriptor::size_bytes>("size_bytes", R),
      json_field<&BloomDescriptor::key_count>("key_count", R),
      json_field<&BloomDescriptor::bits_per_key>("bits_per_key", R),
      json_field<&BloomDescriptor::block_count>("block_count", R),
      json_field<&BloomDescriptor::xxhash3_64>("xxhash3_64", R));
};

template <>
struct JsonRecordDef<PagedPropertyIndexDescriptor> {
  static constexpr auto spec = json_record<PagedPropertyIndexDescriptor>(
      "struct PagedPropertyIndexDescriptor",
      json_field<&PagedPropertyIndexDescriptor::path>("path", R),
      json_field<&PagedPropertyIndexDescriptor::size_bytes>("size_bytes", R));
};

// A record with just property, path, size_bytes and entry_count reads as compact_v0 with no paged
// companion and paged_build_unsupported false.
template <>
struct JsonRecordDef<UniquePropertyIndexDescriptor> {
  using D = UniquePropertyIndexDescriptor;
  static constexpr auto spec = json_record<D>(
      "struct UniquePropertyIndexDescriptor", json_field<&D::property>("property", R),
      json_field<&D::path>("path", R), json_field<&D::size_bytes>("size_bytes", R),
      json_field<&D::entry_count>("entry_count", R), json_field<&D::format>("format"),
      json_field<&D::paged>("paged"),
      json_field<&D::paged_build_unsupported>("paged_build_unsupported"));
};

// Missing completeness flags read as false, so completeness has to be stated to count. The path
// key is required but its text may be empty: recorded_unbuildable looks for an empty path together
// with paged_build_unsupported.
template <>
struct JsonRecordDef<EqualityIndexDescriptor> {
  using D = EqualityIndexDescriptor;
  static constexpr auto spec =
      json_record<D>("struct EqualityIndexDescriptor", json_field<&D::property>("property", R),
                     json_field<&D::path>("path", R), json_field<&D::size_bytes>("size_bytes", R),
                     json_field<&D::distinct_values>("distinct_values", R),
                     json_field<&D::key_encoding>("key_encoding"),
                     json_field<&D::mixed_type_complete>("mixed_type_complete"),
                     json_field<&D::numeric_complete>("numeric_complete"),
                     json_field<&D::format>("format"), json_field<&D::paged>("paged"),
                     json_field<&D::paged_build_unsupported>("paged_build_unsupported"));
};

// The order of properties is part of the record: ["a","b"] and ["b","a"] compare unequal, so the
// list must not be sorted. mixed_type_complete is written before key_encoding here, the other way
// round from EqualityIndexDescriptor.
template <>
struct JsonRecordDef<CompositeEqualityIndexDescriptor> {
  using D = CompositeEqualityIndexDescriptor;
  static constexpr auto spec = json_record<D>(
      "struct CompositeEqualityIndexDescriptor", json_field<&D::properties>("properties", R),
      json_field<&D::path>("path", R), json_field<&D::size_bytes>("size_bytes", R),
      json_field<&D::distinct_values>("distinct_values", R),
      json_field<&D::mixed_type_complete>("mixed_type_complete"),
      json_field<&D::key_encoding>("key_encoding"), json_field<&D::format>("format"),
      json_field<&D::paged>("paged"),
      json_field<&D::paged_build_unsupported>("paged_build_unsupported"));
};

// A missing per_label_counts and a stored [] both read as an empty list, so an empty list alone
// does not show that the index has no labels.
template <>
struct JsonRecordDef<LabelIndexDescriptor> {
  using D = LabelIndexDescriptor;
  static constexpr auto spec = json_record<D>(
      "struct LabelIndexDescriptor", json_field<&D::path>("path", R),
      json_field<&D::size_bytes>("size_bytes", R), json_field<&D::label_count>("label_count", R),
      json_field<&D::posting_count>("posting_count", R), json_field<&D::format>("format"),
      json_field<&D::per_label_counts>("per_label_counts"));
};

// The record as a whole is optional in the locator, but once it is present a single missing key
// fails it, and with it the enclosing descriptor.
template <>
struct JsonRecordDef<NodePropertyPagesDescriptor> {
  using D = NodePropertyPagesDescriptor;
  static constexpr auto spec = json_record<D>(
      "struct NodePropertyPagesDescriptor", json_field<&D::id>("id", R),
      json_field<&D::parent_sst_id>("parent_sst_id", R), json_field<&D::path>("path", R),
      json_field<&D::size_bytes>("size_bytes", R),
      json_field<&D::format_version>("format_version", R),
      json_field<&D::node_count>("node_count", R), json_field<&D::cell_count>("cell_count", R),
      json_field<&D::property_count>("property_count", R),
      json_field<&D::page_count>("page_count", R), json_field<&D::content_xxh3>("content_xxh3", R));
};

// Tells the field below when to leave its key out, so the flag is inverted: false gives true and
// no key, true gives false and the key is written.
constexpr bool pages_not_unsupported(const NodeLocatorDescriptor& d) {
  return !d.property_pages_unsupported;
}

template <>
struct JsonRecordDef<NodeLocatorDescriptor> {
  using D = NodeLocatorDescriptor;
  // The last field is spelled out by hand to add an omit test to its reader and writer. With
  // JsonPresence::Default an omitted key reads back as false, the very value that caused the
  // omission, so a round trip loses nothing.
  static constexpr auto spec = json_record<D>(
      "struct NodeLocatorDescriptor", json_field<&D::path>("path", R),
      json_field<&D::size_bytes>("size_bytes", R), json_field<&D::entry_count>("entry_count", R),
      json_field<&D::property_pages>("property_pages"),
      // Written only when set, so that locators with pages keep their form.
      JsonField<D>{{"property_pages_unsupported", JsonPresence::Default,
                    &json_detail::read_member<&D::property_pages_unsupported, JsonCodec<bool>>,
                    &json_detail::write_member<&D::property_pages_unsupported, JsonCodec<bool>>,
                    &json_detail::omit_thunk<D, &pages_not_unsupported>}});
};

template <>
struct JsonRecordDef<SstDescriptor> {
  using D = SstDescriptor;
  // kind and kind_specific are both required but not compared with each other here. The 16 bytes
  // of min_key and max_key become 24 characters each: five groups of three bytes give 20, and the
  // last byte gives 4, ending in "==".
  static constexpr auto spec = json_record<D>(
      "struct SstDescriptor", json_field<&D::id>("id", R), json_field<&D::kind>("kind", R),
      json_field<&D::scope>("scope", R), json_field<&D::level>("level", R),
      json_field<&D::path>("path", R), json_field<&D::size_bytes>("size_bytes", R),
      json_field<&D::row_count>("row_count", R), json_field<&D::created_at>("created_at", R),
      json_field<&D::min_key, SstKeyCodec>("min_key", R),
      json_field<&D::max_key, SstKeyCodec>("max_key", R), json_field<&D::min_lsn>("min_lsn", R),
      json_field<&D::max_lsn>("max_lsn", R),
      json_field<&D::schema_version_min>("schema_version_min", R),
      json_field<&D::schema_version_max>("schema_version_max", R),
      json_field<&D::property_stats>("property_stats"),
      json_field<&D::kind_specific>("kind_specific", R), json_field<&D::bloom>("bloom"),
      json_field<&D::unique_property_indices>("unique_property_indices"),
      json_field<&D::equality_property_indices>("equality_property_indices"),
      json_field<&D::composite_equality_indices>("composite_equality_indices"),
      json_field<&D::label_index>("label_index"), json_field<&D::node_locator>("node_locator"),
      json_field<&D::per_label_property_stats>("per_label_property_stats"));
};

JsonResult<void> JsonCodec<KindSpecificStats>::read(JsonReader& r, KindSpecificStats& out) {
  return KindSpecificCodec::read(r, out);
}
void JsonCodec<KindSpecificStats>::write(JsonWriter& w, const KindSpecificStats& v) {
  KindSpecificCodec::write(w, v);
}

// The kind-specific structs are not listed, because they are read and written through
// KindSpecificStats.
TAVRIN_DEFINE_RECORD_CODEC(BloomDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(PagedPropertyIndexDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(UniquePropertyIndexDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(EqualityIndexDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(CompositeEqualityIndexDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(LabelIndexDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(NodePropertyPagesDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(NodeLocatorDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(SstDescriptor)

std::vector<SstObjectKey> sst_object_keys(const SstDescriptor& sst) {
  // For example, an SST with a bloom filter, one equality index with a paged companion and a
  // locator with pages gives Sst, Bloom, EqualityIndex, PagedIndex, NodeLocator, PropertyPages.
  std::vector<SstObjectKey> keys;
  keys.push_back({SstObjectRole::Sst, sst.path});
  if (sst.bloom) keys.push_back({SstObjectRole::Bloom, sst.bloom->path});
  // Generic because the three index types share path and paged by name, not through a base class.
  auto add_index = [&](SstObjectRole role, const auto& index) {
    // Pushed even when empty, as it is for an index recorded without an object, so callers must
    // expect empty keys.
    keys.push_back({role, index.path});
    // The role PagedIndex does not say which sort of index it belongs to; the entry just before it
    // does.
    if (index.paged) keys.push_back({SstObjectRole::PagedIndex, index.paged->path});
  };
  // The loops bind by reference: copies would be destroyed after each pass and leave the views
  // dangling.
  for (const auto& i : sst.unique_property_indices) add_index(SstObjectRole::UniqueIndex, i);
  for (const auto& i : sst.equality_property_indices) add_index(SstObjectRole::EqualityIndex, i);
  for (const auto& i : sst.composite_equality_indices) add_index(SstObjectRole::CompositeIndex, i);
  // A label index has no paged member, so add_index cannot take it.
  if (sst.label_index) keys.push_back({SstObjectRole::LabelIndex, sst.label_index->path});
  if (sst.node_locator) {
    keys.push_back({SstObjectRole::NodeLocator, sst.node_locator->path});
    // Pages are recorded inside the locator, so an SST without a locator lists none.
    if (sst.node_locator->property_pages)
      keys.push_back({SstObjectRole::PropertyPages, sst.node_locator->property_pages->path});
  }
  return keys;
}

}  // namespace tavrin
