/*
 * Turns stored node data into NodeViews by three routes: a write record parsed on its own, SST
 * batches folded into a WinnerMap for point lookups, and SST batches streamed to a sink or
 * straight into a column table for scans. The batch routes first resolve a batch's columns by
 * name, then test each row's id, tombstone or label, and build properties only for rows that pass.
 * Lookups and scans share the row and label helpers, so a row reads the same on both. The
 * newest-write rule sits in offer_winner alone, while the scans leave the choice between versions
 * to their callers or refuse repeated ids.
 */
#include "storage/read/node_decode.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>

#include "core/json.h"
#include "core/text_format.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace tavrin {

namespace m = node_read_msg;

namespace {

StorageError invariant(std::string_view text) { return StorageError::invariant(text); }

// Below this many rows per wanted id a batch is walked row by row; above,
// each id is searched for (about log2 of the rows in comparisons).
constexpr uint64_t kSearchRowsPerId = 32;

// The columns of one batch, resolved by name.
struct Columns {
  // Once resolve_columns succeeds, ids, tombstone, lsn and version are non-null, so the row code
  // uses them unchecked; overflow and labels need a null test before each use.
  const arrow::FixedSizeBinaryArray* ids = nullptr;
  const arrow::BooleanArray* tombstone = nullptr;
  const arrow::UInt64Array* lsn = nullptr;
  const arrow::StringArray* overflow = nullptr;  // null: no overflow properties
  const arrow::UInt64Array* version = nullptr;
  const arrow::ListArray* labels = nullptr;  // null: no label ids
  // Holds just the declared properties that were asked for and have a column in this batch. The
  // definitions are borrowed from the caller's span, which must outlive this struct.
  std::vector<std::pair<const PropertyDef*, const arrow::Array*>> props;
};

// `strict`: the winner decoder's rules (overflow and every declared
// property's column required).
StorageResult<Columns> resolve_columns(const arrow::RecordBatch& batch,
                                       std::span<const PropertyDef> properties, bool strict,
                                       const std::set<std::string, std::less<>>* read_columns) {
  Columns c;
  auto col = [&](std::string_view name) { return batch.GetColumnByName(std::string(name)); };
  auto ids = col(kNodeIdColumn);
  // The type id is checked before each static_cast in this function, because the cast itself
  // verifies nothing. The width of the ids is left to the callers, which test it before reading
  // any id.
  if (!ids || ids->type_id() != arrow::Type::FIXED_SIZE_BINARY)
    return std::unexpected(invariant(m::kNodeIdMissing));
  c.ids = static_cast<const arrow::FixedSizeBinaryArray*>(ids.get());
  auto tomb = col(kTombstoneColumn);
  if (!tomb || tomb->type_id() != arrow::Type::BOOL)
    return std::unexpected(invariant(m::kTombstoneMissing));
  c.tombstone = static_cast<const arrow::BooleanArray*>(tomb.get());
  auto lsn = col(kLsnColumn);
  if (!lsn || lsn->type_id() != arrow::Type::UINT64)
    return std::unexpected(invariant(m::kLsnMissing));
  c.lsn = static_cast<const arrow::UInt64Array*>(lsn.get());
  auto overflow = col(kOverflowJsonColumn);
  // Without strict, an overflow column of another type counts as absent, and rows then carry typed
  // properties only.
  if (overflow && overflow->type_id() == arrow::Type::STRING) {
    c.overflow = static_cast<const arrow::StringArray*>(overflow.get());
  } else if (strict) {
    return std::unexpected(invariant(m::kOverflowMissing));
  }
  auto version = col(kSchemaVersionColumn);
  if (!version || version->type_id() != arrow::Type::UINT64)
    return std::unexpected(invariant(m::kSchemaVersionMissing));
  c.version = static_cast<const arrow::UInt64Array*>(version.get());
  auto labels = col(kLabelsColumn);
  // A labels column that is missing or is not a list of uint32 is no error even under strict:
  // every row of the batch then resolves to the fallback label.
  if (labels && labels->type_id() == arrow::Type::LIST) {
    const auto* list = static_cast<const arrow::ListArray*>(labels.get());
    if (list->values()->type_id() == arrow::Type::UINT32) c.labels = list;
  }
  for (const auto& def : properties) {
    // The filter uses the property's own name, not its column name, and comes before the lookup,
    // so a property nobody asked for cannot raise the missing-column error.
    if (read_columns && read_columns->count(def.name) == 0) continue;
    const std::string name = node_sst_property_column(def.name);
    auto p = batch.GetColumnByName(name);
    if (!p) {
      if (strict) return std::unexpected(invariant(fill(m::kMissingColumn, {name})));
      continue;
    }
    c.props.emplace_back(&def, p.get());
  }
  // Arrays stay alive with the batch, which the caller holds.
  return c;
}

std::vector<std::string> row_labels(const Columns& c, int64_t row, const LabelDict& labels,
                                    std::string_view fallback) {
  std::vector<uint32_t> ids;
  if (c.labels && c.labels->IsValid(row)) {
    const auto& items = static_cast<const arrow::UInt32Array&>(*c.labels->values());
    // value_offset gives positions in the shared child array, so they index values() directly.
    // With offsets 0, 2, 2, 5, row 0 owns items 0 and 1, row 1 none, and row 2 items 2 to 4.
    for (int64_t i = c.labels->value_offset(row); i < c.labels->value_offset(row + 1); ++i)
      if (items.IsValid(i)) ids.push_back(items.Value(i));
  }
  return resolve_label_ids(ids, labels, fallback);
}

// Whether the row's labels, as row_labels resolves them, hold `label`;
// `matching` marks the dictionary ids named `label`.
bool row_has_label(const Columns& c, int64_t row, const LabelDict& labels,
                   const std::vector<bool>& matching, std::string_view label,
                   std::string_view fallback) {
  bool any_known = false;
  if (c.labels && c.labels->IsValid(row)) {
    const auto& items = static_cast<const arrow::UInt32Array&>(*c.labels->values());
    for (int64_t i = c.labels->value_offset(row); i < c.labels->value_offset(row + 1); ++i) {
      if (!items.IsValid(i)) continue;
      const uint32_t id = items.Value(i);
      // This bound check must precede the index into `matching`, which has one entry per
      // dictionary id. Skipping the id without setting any_known lets a row with nothing but
      // unknown ids still take the fallback.
      if (id >= labels.size()) continue;
      if (matching[id]) return true;
      any_known = true;
    }
  }
  // The fallback counts only when no id was known. With a dictionary of 5 names and fallback "A",
  // a row with ids {7} has label "A", but a row with ids {2}, where 2 names "B", does not.
  return !any_known && !fallback.empty() && fallback == label;
}

// The live row's view: typed cells, then the overflow members (all, or those
// in `read_columns`; none and unparsed when that set is empty).
StorageResult<NodeView> row_view(const Columns& c, int64_t row, const NodeId& id,
                                 const LabelDict& labels, std::string_view fallback,
                                 const std::set<std::string, std::less<>>* read_columns) {
  NodeView v;
  v.id = id;
  // Typed cells go in first and overflow members second, both through insert_or_assign; this order
  // is what lets an overflow member win over a typed cell of the same name. A cell that yields no
  // value leaves the property out.
  for (const auto& [def, array] : c.props) {
    TRY_ASSIGN(auto value, property_value_from_array(*array, row, def->data_type));
    if (value) v.properties.insert_or_assign(def->name, std::move(*value));
  }
  if (c.overflow && c.overflow->IsValid(row) && (!read_columns || !read_columns->empty())) {
    JsonReader reader(c.overflow->GetView(row));
    ValueMap extra;
    // The whole object is parsed even when few names are wanted; the filter applies to the parsed
    // members afterwards.
    TRY(properties_from_json(reader, extra));
    TRY(reader.finish());
    for (auto& [k, value] : extra) {
      if (read_columns && read_columns->count(k) == 0) continue;
      v.properties.insert_or_assign(k, std::move(value));
    }
  }
  v.lsn = c.lsn->Value(row);
  v.schema_version = c.version->Value(row);
  v.labels = row_labels(c, row, labels, fallback);
  return v;
}

}  // namespace

std::vector<std::string> resolve_label_ids(std::span<const uint32_t> ids, const LabelDict& labels,
                                           std::string_view fallback) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (uint32_t id : ids)
    if (auto name = labels.name_of(id)) out.emplace_back(*name);
  // Sorting has to come first, since std::unique drops only adjacent repeats. If 1 names "B" and 3
  // names "A", ids {3, 1, 3} give A, B, A, then A, A, B, and finally A, B.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty() && !fallback.empty()) out.emplace_back(fallback);
  return out;
}

StorageResult<NodeView> node_view_from_record(const NodeId& id, uint64_t lsn,
                                              std::string_view record, const LabelDict& labels,
                                              std::string_view fallback) {
  // The id and LSN are not taken from the record but from the caller, so they must belong to the
  // same write as these bytes.
  TRY_ASSIGN(NodeWriteRecord r, NodeWriteRecord::deserialize(record));
  NodeView v;
  v.id = id;
  v.labels = resolve_label_ids(r.labels, labels, fallback);
  v.properties = std::move(r.properties);
  v.lsn = lsn;
  v.schema_version = r.schema_version;
  return v;
}

void offer_winner(WinnerMap& winners, const NodeId& id, uint64_t lsn,
                  std::optional<NodeView> view) {
  auto [it, fresh] = winners.try_emplace(id);
  // `fresh` is needed because a new entry starts at LSN 0, and a first write at LSN 0 would
  // otherwise lose to that default. With 7 stored, an offer at 7 is ignored, and one at 9 without
  // a view replaces the view by a tombstone that goes on beating older rows.
  if (!fresh && it->second.lsn >= lsn) return;
  it->second.lsn = lsn;
  it->second.view = std::move(view);
}

StorageResult<std::vector<NodeId>> node_ids_from_column(const arrow::Array& column, int64_t start,
                                                        int64_t end) {
  if (column.type_id() != arrow::Type::FIXED_SIZE_BINARY)
    return std::unexpected(invariant(m::kNodeIdMissing));
  const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(column);
  // The width must be known before the loop, which reinterprets each value as the 16 bytes of a
  // NodeId.
  if (ids.byte_width() != 16) return std::unexpected(invariant(m::kNodeIdWidth));
  std::vector<NodeId> out;
  // Clamping comes before the emptiness test, so both see the real end: for 10 rows, [8, 20) gives
  // rows 8 and 9, and [12, 20) becomes [12, 10) and gives none. A negative start gives none as
  // well.
  end = std::min(end, ids.length());
  if (start < 0 || start >= end) return out;
  out.reserve(static_cast<size_t>(end - start));
  for (int64_t row = start; row < end; ++row)
    out.emplace_back(*reinterpret_cast<const NodeId::Bytes*>(ids.GetValue(row)));
  return out;
}

StorageResult<void> decode_node_batch(const RecordBatchList& batches,
                                      std::span<const PropertyDef> properties,
                                      const LabelDict& labels, std::string_view fallback,
                                      const std::unordered_set<NodeId>& wanted,
                                      WinnerMap& winners) {
  // With nothing wanted, the batches are not even checked for their columns.
  if (wanted.empty()) return {};
  for (const auto& batch : batches) {
    TRY_ASSIGN(Columns c, resolve_columns(*batch, properties, /*strict=*/true, nullptr));
    if (c.ids->byte_width() != 16) return std::unexpected(invariant(m::kNodeIdWidth));
    const int64_t rows = batch->num_rows();
    auto id_at = [&](int64_t row) {
      return NodeId(*reinterpret_cast<const NodeId::Bytes*>(c.ids->GetValue(row)));
    };
    // Both ways of finding rows below end here, so they follow the same LSN rule. An error stops
    // the fold, but rows offered before it stay in `winners`.
    auto take = [&](int64_t row, const NodeId& id) -> StorageResult<void> {
      const uint64_t lsn = c.lsn->Value(row);
      // This repeats offer_winner's test ahead of time, so that a row that would lose is dropped
      // before its cells and overflow JSON are decoded. The two comparisons must agree.
      if (auto it = winners.find(id); it != winners.end() && it->second.lsn >= lsn) return {};
      if (c.tombstone->Value(row)) {
        offer_winner(winners, id, lsn, std::nullopt);
        return {};
      }
      TRY_ASSIGN(NodeView v, row_view(c, row, id, labels, fallback, nullptr));
      offer_winner(winners, id, lsn, std::move(v));
      return {};
    };
    // SST rows ascend by node id: a few ids are found by binary search, so a
    // point lookup in a cached row group does not hash every row of it.
    if (wanted.size() * kSearchRowsPerId < static_cast<uint64_t>(rows)) {
      // For 1000 rows, 10 wanted ids give 320 and are searched for, while 40 give 1280 and the
      // batch is walked. The search relies on ids ascending within the batch; order between
      // batches does not matter.
      for (const NodeId& id : wanted) {
        int64_t lo = 0, hi = rows;
        // Finds the first row whose id is not below the wanted one. For ids 1, 2, 2, 4 and wanted
        // 2, mid is 2, then 1, then 0, and lo ends at 1; for an absent id, lo stops at a larger id
        // or at the end.
        while (lo < hi) {
          const int64_t mid = lo + (hi - lo) / 2;
          if (id_at(mid) < id) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        // Walks the whole run of equal ids, since a batch may hold several versions of a node and
        // `take` has to compare them all.
        for (int64_t row = lo; row < rows && id_at(row) == id; ++row) TRY(take(row, id));
      }
      continue;
    }
    for (int64_t row = 0; row < rows; ++row) {
      const NodeId id = id_at(row);
      if (wanted.count(id) == 0) continue;
      TRY(take(row, id));
    }
  }
  return {};
}

StorageResult<void> decode_scan_batch(const arrow::RecordBatch& batch,
                                      std::span<const PropertyDef> properties,
                                      const LabelDict& labels, std::string_view fallback,
                                      const ScanDecodeOptions& options, const ScanRowSink& sink) {
  TRY_ASSIGN(Columns c, resolve_columns(batch, properties, /*strict=*/false, options.read_columns));
  if (c.ids->byte_width() != 16) return std::unexpected(invariant(m::kNodeIdWidth));
  std::vector<bool> matching;
  if (options.required_label) {
    // Names are compared once per dictionary entry here, so that testing a row costs an index per
    // label id rather than a string comparison.
    matching.resize(labels.size());
    for (uint32_t i = 0; i < labels.size(); ++i)
      matching[i] = labels.name_of(i) == options.required_label;
  }
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const NodeId id(*reinterpret_cast<const NodeId::Bytes*>(c.ids->GetValue(row)));
    const uint64_t lsn = c.lsn->Value(row);
    std::optional<NodeView> view;
    // The label test runs before row_view, so rows of other labels cost no property decoding. They
    // still reach the sink below, as tombstones do.
    if (!c.tombstone->Value(row) &&
        (!options.required_label ||
         row_has_label(c, row, labels, matching, *options.required_label, fallback))) {
      TRY_ASSIGN(NodeView v, row_view(c, row, id, labels, fallback, options.read_columns));
      view = std::move(v);
    }
    TRY_ASSIGN(bool more, sink(id, lsn, std::move(view)));
    // A false from the sink ends the batch early and still returns success; a sink that needs to
    // tell this from a full walk must remember it itself.
    if (!more) break;
  }
  return {};
}

namespace {

// One overflow member's value appended to its column: scalars straight from
// the reader, anything else through a Value.
JsonResult<bool> append_json_value(JsonReader& r, std::string& scratch,
                                   PropertyColumnBuilder& column) {
  // Peeking leaves the value unread, so the branch chosen can read it with the matching call. A
  // false result means the column refused the value, and the caller then gives up on the table.
  TRY_ASSIGN(JsonType type, r.peek());
  switch (type) {
    case JsonType::Null:
      TRY(r.read_null("null"));
      return column.append_null();
    case JsonType::Bool: {
      TRY_ASSIGN(bool b, r.read_bool("a boolean"));
      return column.append_bool(b);
    }
    case JsonType::String: {
      TRY_ASSIGN(std::string_view s, r.read_string(scratch, "a string"));
      return column.append_str(s);
    }
    case JsonType::Number: {
      TRY_ASSIGN(JsonNumber n, r.read_number("a number"));
      switch (n.kind) {
        case JsonNumber::Kind::U64:
          return column.append_i64(static_cast<int64_t>(n.u));
        case JsonNumber::Kind::I64:
          return column.append_i64(n.i);
        case JsonNumber::Kind::F64:
          return column.append_f64(n.f);
      }
      return false;
    }
    default: {
      // Arrays and objects end up here and are built as a Value before being appended.
      TRY_ASSIGN(Value v, Value::from_json(r));
      return column.append(&v);
    }
  }
}

}  // namespace

StorageResult<bool> decode_scan_batch_columns(const arrow::RecordBatch& batch,
                                              std::span<const PropertyDef> properties,
                                              const LabelDict& labels, std::string_view fallback,
                                              std::string_view label, std::optional<NodeId>& last,
                                              LabelTableBuilder& out) {
  TRY_ASSIGN(Columns c, resolve_columns(batch, properties, /*strict=*/false, nullptr));
  if (c.ids->byte_width() != 16) return std::unexpected(invariant(m::kNodeIdWidth));
  std::vector<bool> matching(labels.size());
  for (uint32_t i = 0; i < labels.size(); ++i) matching[i] = labels.name_of(i) == label;
  // Rows of a label mostly carry the same label ids: the last resolution
  // is reused.
  std::vector<uint32_t> label_ids, resolved_ids;
  // `resolved` is at all times the resolution of `resolved_ids`. Both start out for the empty id
  // list, so a first row without label ids can use the fallback right away.
  std::vector<std::string> resolved = resolve_label_ids({}, labels, fallback);
  std::string key_scratch, value_scratch, previous_key;
  std::string_view key;
  // The batch's row count is an upper bound, as tombstones and rows of other labels add nothing.
  if (!out.reserve(out.rows() + batch.num_rows())) return false;
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    const NodeId id(*reinterpret_cast<const NodeId::Bytes*>(c.ids->GetValue(row)));
    // Strict ascent means each id occurs once, so no LSN has to be compared between versions. The
    // check runs before rows are filtered, so deleted and unlabelled rows count too, and `last`
    // carries it across batches: after 5, another 5 returns false.
    if (last && !(*last < id)) return false;
    last = id;
    if (c.tombstone->Value(row) || !row_has_label(c, row, labels, matching, label, fallback))
      continue;
    // The raw ids are gathered into a reused vector and compared as stored, so {1, 2} followed by
    // {2, 1} is resolved again although the names come out equal.
    label_ids.clear();
    if (c.labels && c.labels->IsValid(row)) {
      const auto& items = static_cast<const arrow::UInt32Array&>(*c.labels->values());
      for (int64_t i = c.labels->value_offset(row); i < c.labels->value_offset(row + 1); ++i)
        if (items.IsValid(i)) label_ids.push_back(items.Value(i));
    }
    if (label_ids != resolved_ids) {
      resolved = resolve_label_ids(label_ids, labels, fallback);
      resolved_ids = label_ids;
    }
    if (!out.begin_row(id, resolved, c.lsn->Value(row), c.version->Value(row))) return false;
    // The choice is made per batch: as soon as one declared property has a column here, its rows
    // go through row_view, because an overflow member may have to replace a typed cell. Otherwise
    // the overflow members can be appended without building a view.
    if (!c.props.empty()) {
      // Typed cells beside the overflow members: the view's own merge.
      TRY_ASSIGN(NodeView v, row_view(c, row, id, labels, fallback, nullptr));
      size_t k = 0;
      for (const auto& [name, value] : v.properties)
        if (!out.column(name, k++).append(&value)) return false;
    } else if (c.overflow && c.overflow->IsValid(row)) {
      JsonReader reader(c.overflow->GetView(row));
      TRY(reader.begin_object("a map"));
      // `k` restarts for each row while previous_key keeps the last key of the row before, so the
      // k > 0 test stops a row's first key from being compared with another row. Within a row,
      // keys a, c, b return false at b.
      for (size_t k = 0;; ++k) {
        TRY_ASSIGN(bool more, reader.next_key(key_scratch, key));
        if (!more) break;
        // A repeated or unordered key would replace an earlier member.
        if (k > 0 && !(previous_key < key)) return false;
        // The key is copied since `key` is only a view, and the copy serves both as the column
        // name and in the next comparison.
        previous_key.assign(key);
        TRY_ASSIGN(bool ok, append_json_value(reader, value_scratch, out.column(previous_key, k)));
        if (!ok) return false;
      }
      TRY(reader.finish());
    }
    if (!out.end_row()) return false;
  }
  return true;
}

void project_properties(NodeView& view, const std::set<std::string, std::less<>>& keep) {
  for (auto it = view.properties.begin(); it != view.properties.end();) {
    if (keep.count(it->first) == 0) {
      // erase returns the iterator after the removed entry, so only the other branch advances. An
      // empty `keep` removes every property.
      it = view.properties.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavrin
