// A label scan answered column-wise, for callers that build columns (the
// Arrow export): the answer of Snapshot::scan_label(label), in its order,
// as runs of an SST record batch's rows whose typed columns the caller
// reads in place, and decoded views for the nodes whose newest write is in
// memory or whose row carries overflow properties. No per-row view is made
// for a plain SST row.
//
// It answers when the node SSTs with rows have pairwise disjoint key ranges
// (each holds the only SST version of its nodes); the memtable and the
// staged batch are merged over the rows by the scan's rule (the newer LSN
// wins, memory on equal LSNs). Otherwise, or on any failure, it declines
// and the caller takes scan_label's views, which also report the errors.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/read/snapshot.h"

namespace tavrin {

// One typed property column of an SST run: the declared definition and the
// batch's array, null when the batch lacks the column (every cell absent).
struct ScanTypedColumn {
  PropertyDef def;
  std::shared_ptr<arrow::Array> array;
};

// Kept rows of one record batch: live, carrying the label, no overflow
// cell, each the winner of its node.
struct ScanSstRun {
  std::shared_ptr<arrow::FixedSizeBinaryArray> ids;
  std::shared_ptr<arrow::UInt64Array> lsn;
  std::shared_ptr<arrow::UInt64Array> schema_version;
  std::vector<ScanTypedColumn> properties;  // declared order
  std::vector<uint32_t> rows;               // ascending batch rows
  std::vector<uint32_t> label_sets;         // per kept row, into LabelScanColumns::label_sets
};

struct ScanSegment {
  std::optional<ScanSstRun> run;  // set: SST rows; else `views`
  std::vector<NodeView> views;
};

struct LabelScanColumns {
  std::vector<ScanSegment> segments;  // ascending node id
  // The distinct label sets of the runs' rows (sorted names, as views hold).
  std::vector<std::vector<std::string>> label_sets;
  uint64_t rows = 0;
};

// nullopt: declined (see above). `label` must not be empty.
std::optional<LabelScanColumns> scan_label_columns(const Snapshot& snap, std::string_view label);

// The views the columns stand for, in order (what scan_label returns).
StorageResult<std::vector<NodeView>> scan_column_views(const LabelScanColumns& columns);

}  // namespace tavrin
