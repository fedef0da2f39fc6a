// The one builder of search object names: "{uuid}-{kind}-{index name}{suffix}"
// with the kind word "vector-graph" or "text-index" and the suffixes of the
// barrier (".slb"), the Search-LSM deltas (".ft4", ".vg6") and the base
// segments (".ft", ".vg"). Index names come from schema commands unchecked,
// so the name is embedded as the flush embeds user names in keys
// (object_name_component: no "/", "..", NUL or suffix can reach the key).
// Readers never rebuild a name: they use the descriptor's recorded `path`
// through the checked object_path_join.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/uuid.h"
#include "storage/manifest/search_lsm_state.h"

namespace tavrin {

enum class SearchObjectSuffix : uint8_t { Barrier, TextV4, VectorV6, TextBase, VectorBase };

// "vector-graph" or "text-index".
std::string_view search_kind_word(SearchIndexKind kind);
std::string_view search_object_suffix(SearchObjectSuffix suffix);

std::string search_object_name(const Uuid& id, SearchIndexKind kind, std::string_view index_name,
                               SearchObjectSuffix suffix);
// "sst/level{level}/{name}": the descriptor's path, relative to the namespace.
std::string search_object_relative_path(uint32_t level, std::string_view name);

}  // namespace tavrin
