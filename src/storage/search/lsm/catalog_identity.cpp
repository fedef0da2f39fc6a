/*
 * Derives identities for text and vector indexes from their descriptors and the schema of their
 * label, as signatures, JSON text and a 64-bit fingerprint. Signatures and fingerprint push fields
 * in a fixed order through DigestInput, which begins with a domain string and ends in a BLAKE3
 * digest. The label's filter properties are sorted before they are hashed, so their order in the
 * schema has no effect. A change to the order, width or number of the hashed fields gives
 * different results for unchanged indexes.
 */
#include "storage/search/lsm/catalog_identity.h"

#include <algorithm>
#include <bit>

#include "core/binary.h"
#include "core/blake3.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/xxh3.h"

namespace tavrin {

namespace {

// Feeds the digest inputs of this module to one BLAKE3 hasher.
class DigestInput {
 public:
  // The domain goes in first and without a length, which keeps digests made for different purposes
  // apart even when their fields agree.
  explicit DigestInput(std::string_view domain) { raw(domain); }

  void raw(std::string_view bytes) {
    h_.update(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  void raw(const uint8_t* p, size_t n) { h_.update(ByteView(p, n)); }
  template <class T>
  void le(T v) {
    uint8_t b[sizeof(T)];
    store_le(b, v);
    raw(b, sizeof(T));
  }
  void u8(uint8_t v) { raw(&v, 1); }
  // The length in front keeps neighbouring strings from running together: "ab", "c" and "a", "bc"
  // would otherwise feed the same bytes.
  void str(std::string_view s) {
    le<uint64_t>(s.size());
    raw(s);
  }
  void id16(const std::array<uint8_t, 16>& b) { raw(b.data(), b.size()); }
  Blake3Digest finish() const { return h_.finalize(); }

 private:
  Blake3Hasher h_;
};

bool is_filter_type(DataTypeKind k) {
  return k == DataTypeKind::Bool || k == DataTypeKind::Utf8 || k == DataTypeKind::LargeUtf8;
}

// Compares every field that is hashed or written for a filter property, so entries that still tie
// are interchangeable and the unstable std::sort cannot alter a digest. Types sort by enum value,
// so renumbering DataTypeKind can change the order as well as the hashed bytes.
bool by_name_then_type(const PropertyDef& a, const PropertyDef& b) {
  if (a.name != b.name) return a.name < b.name;  // std::string compares bytes as unsigned
  if (a.data_type.kind != b.data_type.kind) return a.data_type.kind < b.data_type.kind;
  if (a.indexed != b.indexed) return a.indexed < b.indexed;
  return a.unique < b.unique;
}

// The pointer refers into `schema` and lives no longer than it does; null means that no label has
// this name.
const LabelDef* find_label(const Schema& schema, std::string_view label) {
  auto it = schema.labels.find(label);
  if (it != schema.labels.end()) return &it->second;
  // Keys mirror the definitions' names; fall back to a walk in case they differ.
  for (const auto& [key, def] : schema.labels)
    if (def.name == label) return &def;
  return nullptr;
}

void feed_filter_schema(DigestInput& in, const Schema& schema, std::string_view label) {
  std::vector<PropertyDef> props = native_filter_schema(schema, label);
  // The count goes first, so a label that is unknown or has no filter properties still adds eight
  // zero bytes.
  in.le<uint64_t>(props.size());
  for (const PropertyDef& p : props) {
    in.str(p.name);
    in.u8(static_cast<uint8_t>(p.data_type.kind));
    if (p.data_type.is_vector()) in.le<uint32_t>(p.data_type.dim);
    // Given the selection in native_filter_schema these two bytes are 1 and 0 for each property.
    // They are part of the hashed layout all the same, and dropping them would change the
    // signature of any index with filter properties.
    in.u8(p.indexed ? 1 : 0);
    in.u8(p.unique ? 1 : 0);
  }
}

std::string signature_text(const Blake3Digest& d) {
  return "search-lsm-v1:" + hex_encode(ByteView(d.data(), d.size()));
}

void feed_text_head(DigestInput& in, const TextIndexDescriptor& index) {
  in.le<uint16_t>(kCatalogSignatureVersion);
  // Kind byte: 1 for text here, 0 in compute_catalog_signature, so a text and a vector index with
  // equal names cannot share a signature by layout.
  in.u8(1);
  in.str(index.name);
  in.str(index.label);
  in.le<uint16_t>(kCatalogSignatureVersion);
  // Works on a sorted copy without repeats, so the signature depends on the set of properties:
  // "title", "body", "title" is hashed as a count of 2, then "body" and "title".
  std::vector<std::string> props = index.properties;
  std::sort(props.begin(), props.end());
  props.erase(std::unique(props.begin(), props.end()), props.end());
  in.le<uint64_t>(props.size());
  for (const std::string& p : props) in.str(p);
}

}  // namespace

std::vector<PropertyDef> native_filter_schema(const Schema& schema, std::string_view label) {
  std::vector<PropertyDef> out;
  const LabelDef* def = find_label(schema, label);
  if (def == nullptr) return out;
  // A unique property is left out even if it is also indexed. serialize_vector_catalog_descriptor
  // uses a wider rule, so the two selections are not interchangeable.
  for (const PropertyDef& p : def->properties)
    if (p.indexed && !p.unique && is_filter_type(p.data_type.kind)) out.push_back(p);
  std::sort(out.begin(), out.end(), by_name_then_type);
  return out;
}

std::vector<std::string> native_filter_properties(const Schema& schema, std::string_view label) {
  std::vector<std::string> names;
  for (const PropertyDef& p : native_filter_schema(schema, label)) names.push_back(p.name);
  // std::unique drops only adjacent repeats, which is enough because the schema comes back sorted
  // by name first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string compute_catalog_signature(const VectorIndexDescriptor& index, const Schema& schema) {
  DigestInput in(kCatalogSignatureDomain);
  in.le<uint16_t>(kCatalogSignatureVersion);
  in.u8(0);
  in.str(index.name);
  in.str(index.label);
  in.str(index.property);
  in.le<uint64_t>(index.dim);
  in.u8(static_cast<uint8_t>(index.metric));
  in.le<uint64_t>(index.r);
  in.le<uint64_t>(index.l_build);
  // Hashes the bit pattern, so no rounding or text formatting comes in; 0.0 and -0.0 count as
  // different values.
  in.le<uint32_t>(std::bit_cast<uint32_t>(index.alpha));
  in.u8(static_cast<uint8_t>(index.quantization));
  in.le<uint16_t>(kCatalogSignatureVersion);
  feed_filter_schema(in, schema, index.label);
  return signature_text(in.finish());
}

std::string compute_text_catalog_signature(const TextIndexDescriptor& index, const Schema& schema) {
  DigestInput in(kCatalogSignatureDomain);
  feed_text_head(in, index);
  // Beyond the head that text_descriptor_signature also hashes, this adds the version and the
  // filter schema. The two signatures therefore differ in input even without filter properties, by
  // a u16 and a zero u64 count, 10 bytes.
  in.le<uint16_t>(kCatalogSignatureVersion);
  feed_filter_schema(in, schema, index.label);
  return signature_text(in.finish());
}

// Leaves the schema out, so the result stays the same when the label's filter properties change.
std::string text_descriptor_signature(const TextIndexDescriptor& index) {
  DigestInput in(kCatalogSignatureDomain);
  feed_text_head(in, index);
  return signature_text(in.finish());
}

std::optional<std::string> search_catalog_identity(const Manifest& manifest, SearchIndexKind kind,
                                                   std::string_view index_name) {
  // Generic because the two lists hold different descriptor types. A second match gives null just
  // like no match, so an ambiguous name never resolves to whichever entry comes first; an empty
  // list is fine, as `list[0]` is not evaluated inside decltype.
  auto unique_match = [&](const auto& list) -> decltype(&list[0]) {
    decltype(&list[0]) found = nullptr;
    for (const auto& d : list) {
      if (d.name != index_name) continue;
      if (found != nullptr) return nullptr;
      found = &d;
    }
    return found;
  };
  if (kind == SearchIndexKind::Text) {
    const TextIndexDescriptor* d = unique_match(manifest.text_indexes);
    if (d == nullptr) return std::nullopt;
    return compute_text_catalog_signature(*d, manifest.schema);
  }
  const VectorIndexDescriptor* d = unique_match(manifest.vector_indexes);
  if (d == nullptr) return std::nullopt;
  return compute_catalog_signature(*d, manifest.schema);
}

std::string serialize_text_catalog_descriptor(const TextIndexDescriptor& index) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("name");
  w.string(index.name);
  w.key("label");
  w.string(index.label);
  w.key("properties");
  w.begin_array();
  // Properties keep their stored order and repeats here, unlike in the signature, so two
  // descriptors with equal signatures can give different text.
  for (const std::string& p : index.properties) w.string(p);
  w.end_array();
  w.end_object();
  return out;
}

std::string serialize_vector_catalog_descriptor(const VectorIndexDescriptor& index,
                                                const Schema& schema) {
  static constexpr std::string_view kMetrics[] = {"cosine", "dot", "euclidean"};
  static constexpr std::string_view kQuantizations[] = {"none", "int8"};
  std::string out;
  JsonWriter w(out);
  // The result is a two-element array: the descriptor object, then the list of property entries.
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string(index.name);
  w.key("label");
  w.string(index.label);
  w.key("property");
  w.string(index.property);
  w.key("dim");
  w.u64(index.dim);
  w.key("metric");
  // Both name tables are indexed by enum value, so their order must follow the enums; the
  // remainder keeps the index inside the table.
  w.string(kMetrics[static_cast<size_t>(index.metric) % 3]);
  w.key("r");
  w.u64(index.r);
  w.key("l_build");
  w.u64(index.l_build);
  w.key("alpha");
  w.f32(index.alpha);  // null when not finite
  w.key("quantization");
  w.string(kQuantizations[static_cast<size_t>(index.quantization) % 2]);
  w.end_object();
  std::vector<PropertyDef> entries;
  if (const LabelDef* def = find_label(schema, index.label)) {
    for (const PropertyDef& p : def->properties)
      if ((p.indexed || p.unique) && is_filter_type(p.data_type.kind)) entries.push_back(p);
  }
  std::sort(entries.begin(), entries.end(), by_name_then_type);
  w.begin_array();
  for (const PropertyDef& p : entries) {
    w.begin_array();
    w.string(p.name);
    w.string(p.data_type.name());
    w.boolean(p.indexed);
    w.boolean(p.unique);
    w.end_array();
  }
  w.end_array();
  w.end_array();
  return out;
}

// Path, level and creation time are not hashed, so a descriptor that differs only in those keeps
// its fingerprint.
uint64_t legacy_base_fingerprint(const SstDescriptor& sst, SearchSegmentFormat format,
                                 std::span<const std::string> filter_properties) {
  DigestInput in(kLegacyBaseDomain);
  in.le<uint16_t>(1);
  in.u8(static_cast<uint8_t>(format));
  in.id16(sst.id.bytes());
  in.u8(static_cast<uint8_t>(sst.kind));
  in.str(sst.scope);
  in.le<uint64_t>(sst.size_bytes);
  in.le<uint64_t>(sst.row_count);
  in.id16(sst.min_key.bytes());
  in.id16(sst.max_key.bytes());
  in.le<uint64_t>(sst.min_lsn);
  in.le<uint64_t>(sst.max_lsn);
  if (const auto* v = std::get_if<VectorGraphSstStats>(&sst.kind_specific)) {
    // A tag byte precedes the statistics of each kind, so vector, text and other descriptors
    // cannot be mistaken for one another whatever values follow.
    in.u8(0x00);
    in.le<uint32_t>(v->dim);
    in.str(v->metric);
    in.le<uint64_t>(v->point_count);
    in.le<uint64_t>(v->r);
    in.le<uint64_t>(v->l_build);
    in.le<uint32_t>(std::bit_cast<uint32_t>(v->alpha));
    in.le<uint32_t>(v->entry_medoid);
  } else if (const auto* t = std::get_if<TextIndexSstStats>(&sst.kind_specific)) {
    in.u8(0x01);
    in.le<uint64_t>(t->doc_count);
    in.le<uint64_t>(t->term_count);
    in.le<uint64_t>(t->total_len);
  } else {
    in.u8(0xFF);
  }
  in.le<uint64_t>(filter_properties.size());
  // Hashed in the order given, without sorting, so callers must pass the names in the same order
  // each time to get the same fingerprint.
  for (const std::string& p : filter_properties) in.str(p);
  Blake3Digest d = in.finish();
  // Takes the first 8 digest bytes as a little-endian number, which makes the value independent of
  // the machine's byte order.
  return nonzero_digest_of(load_le<uint64_t>(d.data()));
}

}  // namespace tavrin
