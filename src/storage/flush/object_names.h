// Names of the objects a flush (and later a compaction) writes under
// "sst/level{L}/". Every name starts with the SST's UUID and a part word;
// user-supplied names (edge types, property names, composite index names)
// are embedded through object_name_component, so that no name can split a
// key into more segments, climb out of its directory, collide with a
// suffix the readers look for (".ep.csr", ".epidx") or pass the file-name
// limit of a local store. Descriptors record the resulting `path`; readers
// use that path, never a name rebuilt from the user's text.
//
// Component encoding: bytes [A-Za-z0-9_-] stand as they are; every other
// byte is "~" and two upper-case hex digits ("~" is left alone by object
// path escaping and by URL encoding). The result is injective, so two
// different names never share an object. An encoding longer than
// kMaxNameComponentBytes is cut to its first kLongNameKeptBytes (never
// inside an escape) followed by "~~" and 32 lower-case hex digits of the
// BLAKE3 digest of the whole name ("~~" never appears in a short encoding,
// so short and long forms cannot meet).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/uuid.h"

namespace tavrin {

inline constexpr size_t kMaxNameComponentBytes = 96;
inline constexpr size_t kLongNameKeptBytes = 48;

std::string object_name_component(std::string_view name);

// The index name of a composite index over `properties`: the encoded names
// joined with "+" (empty for no property); longer than 96 bytes, the 16
// lower-case hex digits of XXH3-64 of the joined text instead.
std::string composite_index_name(std::span<const std::string> properties);

// "{uuid}-nodes.parquet": the Nodes SST of a flush.
std::string flush_nodes_sst_name(const Uuid& id);
// "{uuid}-{part}-{scope}.bloom".
std::string bloom_sidecar_name(const Uuid& id, std::string_view part, std::string_view scope);
// "{uuid}-nodes-{scope}.idx_{property}.pidx" / ".bin".
std::string unique_sidecar_name(const Uuid& id, std::string_view scope, std::string_view property,
                                bool legacy);
// "{uuid}-nodes-{scope}.eqidx_{property}.pidx" / ".bin".
std::string equality_sidecar_name(const Uuid& id, std::string_view scope, std::string_view property,
                                  bool legacy);
// "{uuid}-nodes-{scope}.eqtix_{index name}.pidx".
std::string composite_sidecar_name(const Uuid& id, std::string_view scope,
                                   std::string_view index_name);
// "{uuid}-{part}-{edge type}.{ep.}csr" and "{uuid}-{part}-{edge type}.epidx".
std::string edge_sst_name(const Uuid& id, std::string_view part, std::string_view edge_type,
                          bool with_edge_points);
std::string edge_point_sidecar_object_name(const Uuid& id, std::string_view part,
                                           std::string_view edge_type);

}  // namespace tavrin
