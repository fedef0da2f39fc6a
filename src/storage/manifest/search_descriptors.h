// Declared search indexes and their build records, the manifest's
// "vector_indexes", "text_indexes" and "search_index_builds":
//
//   VectorIndexDescriptor {"name","label","property","dim","metric","r",
//                          "l_build","alpha","quantization"}  quantization "none" if absent
//   TextIndexDescriptor   {"name","label","properties"}
//   SearchIndexBuildState {"kind","name","catalog_signature","max_node_lsn"}
//
// Every member but `quantization` is required; all are written. Nothing here
// checks names against the schema or each other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/core_error.h"
#include "core/vector_metric.h"
#include "storage/manifest/json_forms.h"
#include "storage/manifest/sst_descriptor.h"

namespace tavrin {

struct VectorIndexDescriptor {
  // What an index statement sets when it gives no value.
  static constexpr uint64_t kDefaultR = 64;
  static constexpr uint64_t kDefaultLBuild = 128;
  static constexpr float kDefaultAlpha = 1.2f;

  std::string name;
  std::string label;
  std::string property;
  uint32_t dim = 0;
  VectorMetric metric = VectorMetric::Cosine;
  uint64_t r = kDefaultR;
  uint64_t l_build = kDefaultLBuild;
  float alpha = kDefaultAlpha;  // finite: see validate_vector_index_declaration
  VectorQuantization quantization = VectorQuantization::None;

  bool operator==(const VectorIndexDescriptor&) const = default;
};

// Text of the refusal below; the placeholder holds the index name.
inline constexpr std::string_view kNonFiniteAlphaText =
    "vector index `{}` alpha must be a finite number";

// Refuses, with CoreError Schema and kNonFiniteAlphaText, a descriptor whose
// `alpha` is NaN or infinite: it has no JSON form, so a manifest declaring it
// could not be read back. Call it where an index is declared.
CoreResult<void> validate_vector_index_declaration(const VectorIndexDescriptor& index);

struct TextIndexDescriptor {
  std::string name;
  std::string label;
  std::vector<std::string> properties;  // kept as given (create sorts them)

  // The descriptor CREATE FULLTEXT INDEX defines: properties sorted byte-wise
  // and without duplicates.
  static TextIndexDescriptor create(std::string name, std::string label,
                                    std::vector<std::string> properties);
  // True when `label` equals this label and `properties`, sorted and
  // de-duplicated the same way, equal this list.
  bool matches(std::string_view label, std::vector<std::string> properties) const;

  bool operator==(const TextIndexDescriptor&) const = default;
};

struct SearchIndexBuildState {
  SstKind kind = SstKind::VectorGraph;  // VectorGraph or TextIndex when built; any is read
  std::string name;
  std::string catalog_signature;  // opaque here
  uint64_t max_node_lsn = 0;

  bool operator==(const SearchIndexBuildState&) const = default;
};

template <>
struct JsonEnumDef<VectorMetric> {
  static constexpr std::string_view description = "enum VectorMetric";
  static constexpr std::array<std::string_view, 3> names = {"cosine", "dot", "euclidean"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};
template <>
struct JsonEnumDef<VectorQuantization> {
  static constexpr std::string_view description = "enum VectorQuantization";
  static constexpr std::array<std::string_view, 2> names = {"none", "int8"};
  static constexpr JsonEnumForm form = JsonEnumForm::Plain;
};

TAVRIN_DECLARE_JSON_CODEC(VectorIndexDescriptor);
TAVRIN_DECLARE_JSON_CODEC(TextIndexDescriptor);
TAVRIN_DECLARE_JSON_CODEC(SearchIndexBuildState);

}  // namespace tavrin
