// The identity of a search index's catalog entry: the signature a Search-LSM
// generation records ("search-lsm-v1:" and 64 hex digits of a BLAKE3 digest
// over the index descriptor and the label's native filter schema), the two
// older JSON descriptor forms that build records may carry instead, and the
// fingerprint that binds an adopted pre-Search-LSM base to its descriptor.
//
// Digest inputs: BLAKE3 plain mode; a raw domain text first; little-endian
// fixed-width integers; strings as a u64 byte count and their bytes; UUIDs
// and keys as their 16 bytes; a 32-bit float as its bit pattern. Everything
// is computed from scratch on each call; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest.h"

namespace tavrin {

inline constexpr std::string_view kCatalogSignatureDomain = "tavrin-search-lsm-catalog";
inline constexpr std::string_view kLegacyBaseDomain = "tavrin-search-lsm-legacy-base";
inline constexpr uint16_t kCatalogSignatureVersion = 1;

// The native filter properties of `label` in `schema`: indexed, not unique,
// of type Bool, Utf8 or LargeUtf8; sorted by name bytes (ties by type code).
// An undeclared label has none.
std::vector<PropertyDef> native_filter_schema(const Schema& schema, std::string_view label);
// Their names, sorted and de-duplicated.
std::vector<std::string> native_filter_properties(const Schema& schema, std::string_view label);

// "search-lsm-v1:{64 hex}" of a vector or text descriptor with the filter
// schema of its label.
std::string compute_catalog_signature(const VectorIndexDescriptor& index, const Schema& schema);
std::string compute_text_catalog_signature(const TextIndexDescriptor& index, const Schema& schema);
// The text signature that stops after the sorted property list (no closing
// version, no filter schema): what text build records are matched against.
std::string text_descriptor_signature(const TextIndexDescriptor& index);

// The signature of the manifest's index of that kind and name; none when no
// descriptor or more than one has the name.
std::optional<std::string> search_catalog_identity(const Manifest& manifest, SearchIndexKind kind,
                                                   std::string_view index_name);

// The older JSON descriptor forms, compact: text {"name","label",
// "properties"} with the properties as stored; vector [descriptor, filter
// entries], the entries [name, type name, indexed, unique] for the label's
// Bool/Utf8/LargeUtf8 properties that are indexed or unique, sorted by name
// bytes; "alpha" the shortest f32 text, null when not finite.
std::string serialize_text_catalog_descriptor(const TextIndexDescriptor& index);
std::string serialize_vector_catalog_descriptor(const VectorIndexDescriptor& index,
                                                const Schema& schema);

// The nonzero u64 binding a legacy base artefact (format VectorV5Base or
// TextV3Base) to its SST descriptor and the filter properties it completes.
uint64_t legacy_base_fingerprint(const SstDescriptor& sst, SearchSegmentFormat format,
                                 std::span<const std::string> filter_properties);

}  // namespace tavrin
