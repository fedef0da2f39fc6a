// The documents a text v4 build indexes: a node version's indexed text and
// native-filter values, its payload (tokens and filters), the payload
// fingerprint that version records carry, and the push digest the search
// flush keeps over what it fed the builders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"
#include "core/xxh3.h"
#include "storage/sst/search_delta/filter_value.h"
#include "storage/storage_error.h"

namespace tavrin {

struct TextDocument {
  std::string text;
  std::map<std::string, FilterValue> filters;  // native-filter property -> value
  bool operator==(const TextDocument&) const = default;
};

struct TextV4Payload {
  std::vector<std::string> tokens;  // in text order, duplicates kept
  std::map<std::string, FilterValue> filters;
  bool operator==(const TextV4Payload&) const = default;
};

// The document of a node version: none without the index's label or without
// a string in any indexed property; else the strings of the indexed
// properties (in the index's order) joined by one space, and the version's
// convertible values of the native-filter properties.
std::optional<TextDocument> text_document_from_properties(
    std::span<const std::string> index_properties, std::span<const std::string> filter_properties,
    bool has_index_label, const ValueMap& properties);

// Tokens and filters of `doc`. Invariant "native-filter property name is
// empty".
StorageResult<TextV4Payload> text_v4_payload(const TextDocument& doc);

// The nonzero XXH3-64 of "Tavrin/TextV4Payload/v1" and the payload's
// encoding (token count, tokens, filter count, name and value per filter).
// Invariant "text payload fingerprint encode failed: {}" / "... exceeds its
// wire limit" past 512 MiB.
StorageResult<uint64_t> text_v4_payload_fingerprint(const TextV4Payload& payload);

// The fingerprint of the payload of `doc`, as a builder would record it.
StorageResult<uint64_t> validate_text_v4_push(const TextDocument& doc);

// Feeds one push into a caller's digest: NodeId, u64 lsn, then before and
// after each as 1 and the u64 fingerprint, or 0 when absent.
void hash_text_v4_push_record(Xxh3Hasher& state, const NodeId& node_id, uint64_t lsn,
                              std::optional<uint64_t> before, std::optional<uint64_t> after);

}  // namespace tavrin
