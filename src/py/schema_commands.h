// The schema commands a query run carries out itself when a statement is
// one of them alone: property and composite indexes, unique constraints,
// vector and full-text index descriptors, and SHOW INDEXES / SHOW
// CONSTRAINTS. Each create or drop publishes one manifest version or
// changes nothing; none reads or writes the staged batch except the unique
// constraint, which refuses to run while writes are staged (a duplicate
// among them would otherwise reach the commit unchecked).
//
// Every command runs with the client mutex held. Errors are StorageErrors;
// validation failures are Precondition ("precondition failed: {}").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "py/query_outcome.h"
#include "query/parser/statement.h"
#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest.h"
#include "storage/storage_error.h"

namespace tavrin::py {

inline constexpr std::string_view kIndexExists = "an index on {}({}) already exists";
inline constexpr std::string_view kCompositeDuplicate =
    "duplicate property in composite index over {}: {}";
inline constexpr std::string_view kCompositeExists = "index `{}` on {}({}) already exists";
inline constexpr std::string_view kIndexNameTaken = "an index named `{}` already exists";
inline constexpr std::string_view kConstraintNoProperties =
    "a uniqueness constraint requires at least one property";
inline constexpr std::string_view kConstraintRepeated =
    "property '{}' is listed twice in the same constraint";
inline constexpr std::string_view kConstraintNameTaken =
    "a constraint named '{}' already exists with a different definition";
inline constexpr std::string_view kConstraintExists =
    "a uniqueness constraint on {}({}) already exists";
inline constexpr std::string_view kConstraintDuplicate =
    "cannot create unique constraint on {}({}): duplicate ({}) already exists";
inline constexpr std::string_view kConstraintWithStagedWrites =
    "cannot create a unique constraint on {}({}) while {} writes are staged; commit or roll "
    "them back first";
inline constexpr std::string_view kInt8NeedsCosine =
    "vector index `{}`: int8 quantization requires metric cosine";
inline constexpr std::string_view kVectorNameTaken = "a vector index named `{}` already exists";
inline constexpr std::string_view kVectorExists =
    "a vector index on ({}:{}) with metric `{}` already exists: `{}`";
inline constexpr std::string_view kTextNameTaken = "a text index named `{}` already exists";
inline constexpr std::string_view kTextExists = "a text index on ({}:{}) already exists: `{}`";
inline constexpr std::string_view kNoVectorIndex = "no vector index named `{}` exists";
inline constexpr std::string_view kNoTextIndex = "no text index named `{}` exists";
// `_id` in Cypher is the node id, no stored property.
inline constexpr std::string_view kNodeIdProperty = "_id";
inline constexpr std::string_view kNodeIdAlwaysIndexed =
    "`_id` is the node id, which is always unique and indexed: {}({}) needs no index or "
    "constraint";

// The display name of a metric in messages ("cosine_similarity", ...).
std::string_view metric_display_name(VectorMetric metric);

// Adds or updates the definition of `property` on `label` (the label is
// created when missing): an existing definition keeps its type and gains
// the flags that are set; a new one gets `type`, nullable and the flags.
// The property name must obey validate_property_name.
StorageResult<void> set_property_flags(Schema& schema, const std::string& label,
                                       const std::string& property, DataType type, bool unique,
                                       bool indexed);

// Carries out a schema clause (Clause::is_schema_command). SHOW returns its
// rows; the others an empty outcome.
StorageResult<QueryOutcome> run_schema_command(WriterSession& session, const Clause& clause);

// SHOW INDEXES (`indexes`) or SHOW CONSTRAINTS over a manifest: the five
// columns "name", "type", "entityType", "labelsOrTypes", "properties".
QueryOutcome show_rows(const Manifest& manifest, bool indexes);

}  // namespace tavrin::py
