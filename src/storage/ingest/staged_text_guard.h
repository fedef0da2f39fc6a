// The staging side of the search flush's per-record bound. The text delta
// builder refuses a mutation whose old and new text together need more
// workspace (64 bytes per text byte) than half its memory share; such a
// write, once in the memtable, would fail every later flush. So a node
// write is refused when it is staged if the text it gives any text index
// is above half that bound: any two texts staged under the same settings
// (a node's committed version and its new one) then fit together.
#pragma once

#include <cstdint>
#include <span>

#include "core/env.h"
#include "core/label_dict.h"
#include "core/value.h"
#include "storage/manifest/manifest.h"
#include "storage/storage_error.h"

namespace tavrin {

// Precondition: index name, its properties, text bytes, largest accepted
// text bytes, the memory variable's name and value.
inline constexpr std::string_view kStagedTextTooLarge =
    "node text for full-text index '{}' (properties {}) is {} bytes, above the {} bytes one "
    "search flush can index per node; raise {} (now {})";

// The search flush is installed in every client's flush; "0" leaves it out
// (searches then scan), a switch kept for comparisons and diagnosis.
inline constexpr std::string_view kEnvExperimentalSearchFlush = "TAVRIN_EXPERIMENTAL_SEARCH_FLUSH";

// Whether the search flush is installed (unless TAVRIN_EXPERIMENTAL_SEARCH_FLUSH=0).
bool search_flush_enabled(const Env& env = process_env());

// The largest text one node may give a text index under `manifest`, or
// none when nothing bounds it (no text index, or a memory setting the
// flush itself will refuse).
std::optional<uint64_t> staged_text_limit(const Manifest& manifest, const Env& env = process_env());

// Refuses (kStagedTextTooLarge) a node version, its labels given by id in
// `labels`, whose text for a text index of `manifest` is above the limit.
// Does nothing unless the search flush is installed.
StorageResult<void> check_staged_search_text(const Manifest& manifest, const LabelDict& labels,
                                             std::span<const uint32_t> label_ids,
                                             const ValueMap& properties,
                                             const Env& env = process_env());

}  // namespace tavrin
