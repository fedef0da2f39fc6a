/*
 * Gives the search index descriptors and build records their JSON field tables and codecs, and
 * holds the rules for declaring and comparing them. Vector indexes are checked for a finite alpha
 * by a separate function. Text indexes rely on one normal form of the property list, which both
 * create and matches obtain from the same helper.
 */
#include "storage/manifest/search_descriptors.h"

#include <algorithm>
#include <cmath>

#include "core/text_format.h"

namespace tavrin {

namespace {
constexpr auto R = JsonPresence::Required;
}  // namespace

template <>
struct JsonRecordDef<VectorIndexDescriptor> {
  using D = VectorIndexDescriptor;
  static constexpr auto spec = json_record<D>(
      "struct VectorIndexDescriptor", json_field<&D::name>("name", R),
      json_field<&D::label>("label", R), json_field<&D::property>("property", R),
      json_field<&D::dim>("dim", R), json_field<&D::metric>("metric", R), json_field<&D::r>("r", R),
      json_field<&D::l_build>("l_build", R), json_field<&D::alpha>("alpha", R),
      json_field<&D::quantization>("quantization"));
};

template <>
struct JsonRecordDef<TextIndexDescriptor> {
  using D = TextIndexDescriptor;
  static constexpr auto spec = json_record<D>(
      "struct TextIndexDescriptor", json_field<&D::name>("name", R),
      json_field<&D::label>("label", R), json_field<&D::properties>("properties", R));
};

template <>
struct JsonRecordDef<SearchIndexBuildState> {
  using D = SearchIndexBuildState;
  static constexpr auto spec = json_record<D>(
      "struct SearchIndexBuildState", json_field<&D::kind>("kind", R),
      json_field<&D::name>("name", R), json_field<&D::catalog_signature>("catalog_signature", R),
      json_field<&D::max_node_lsn>("max_node_lsn", R));
};

TAVRIN_DEFINE_RECORD_CODEC(VectorIndexDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(TextIndexDescriptor)
TAVRIN_DEFINE_RECORD_CODEC(SearchIndexBuildState)

CoreResult<void> validate_vector_index_declaration(const VectorIndexDescriptor& index) {
  if (!std::isfinite(index.alpha))
    return std::unexpected(CoreError::schema(fill(kNonFiniteAlphaText, {index.name})));
  return {};
}

namespace {

// Sorting has to come first, because std::unique drops only neighbouring duplicates: {"b","a","b"}
// becomes {"a","b","b"} and then {"a","b"}.
std::vector<std::string> sorted_distinct(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

TextIndexDescriptor TextIndexDescriptor::create(std::string name, std::string label,
                                                std::vector<std::string> properties) {
  return TextIndexDescriptor{std::move(name), std::move(label),
                             sorted_distinct(std::move(properties))};
}

bool TextIndexDescriptor::matches(std::string_view other_label,
                                  std::vector<std::string> other_properties) const {
  // Only the argument is normalised; the stored list is compared as it stands and so must already
  // be in the form create gives it. With {"a","b"} stored, a request for {"b","a","b"} matches.
  // The label is compared first, so a different label skips the sort.
  return label == other_label && sorted_distinct(std::move(other_properties)) == properties;
}

}  // namespace tavrin
