// The unique-constraint check of node upserts made through the Python API
// (single upserts and every row of a batch), before the node is staged.
//
// The node being written never counts as a holder of its own values, so a
// node can be upserted again with its unchanged unique value; absent and
// null values take no part in uniqueness (single and composite).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/node_id.h"
#include "core/value.h"
#include "storage/ingest/writer_session.h"

namespace tavrin {

// label, property, value debug form
inline constexpr std::string_view kUniqueViolation =
    "{}.{} = {} already exists (unique constraint)";
// "name = value" pairs joined by ", ", label
inline constexpr std::string_view kCompositeUniqueViolation =
    "({}) already exists (composite unique constraint on {})";
// the storage error's text
inline constexpr std::string_view kUniqueCheckStorage = "storage: {}";

// Checks the node `id` with `labels` (caller's order, repeats allowed) and
// `properties` against the unique constraints of the session's current
// schema, as the committed data and the staged batch see them together.
// Returns nothing when no constraint is broken, else the message: the first
// violation (single-property checks, labels in the given order, properties
// in definition order, before composite constraints in list order), or
// kUniqueCheckStorage when a read failed. Stages nothing, claims nothing.
// The caller holds the exclusive right to write the session.
std::optional<std::string> check_unique_constraints_for_upserts(WriterSession& session,
                                                                std::span<const std::string> labels,
                                                                const ValueMap& properties,
                                                                const NodeId& id);

// The one unique rule of every write (API upserts and query writes): whether
// a node other than `id` holds the key that `pairs` (constraint property and
// the value `id` will have, in the constraint's order) make under the
// unique constraint on `label`. The node itself never counts, so a node may
// be written again with its unchanged key. The claim tables and the
// session's check answer when they can; values without an index key (list,
// map, vector, NaN) are compared against a label scan of a snapshot that
// sees the staged batch. Callers leave absent and null values out (they
// take no part in uniqueness). Errors: the session's check or the scan's.
StorageResult<bool> unique_key_held_by_other(
    WriterSession& session, std::string_view label,
    std::span<const std::pair<std::string, const Value*>> pairs, const NodeId& id);

// Structural equality with IEEE floats (NaN equals nothing).
bool stored_values_equal(const Value& a, const Value& b);

}  // namespace tavrin
