// A label scan streamed row by row, for callers that build columns (the
// Arrow export): the views Snapshot::scan_label(label) returns, in its
// order, handed to a sink one at a time, so that no list of the label's
// views is ever held. Each SST batch is decoded by the merge scan's rules;
// the memtable and the staged batch are merged over the rows by the scan's
// rule (the newer LSN wins, memory on equal LSNs).
//
// It streams when the node SSTs with rows have pairwise disjoint key ranges
// (each holds the only SST version of its nodes). Otherwise, or on any
// failure, it declines and the caller takes scan_label's views, which also
// report the errors.
#pragma once

#include <functional>
#include <string_view>

#include "storage/read/label_table.h"
#include "storage/read/snapshot.h"

namespace tavrin {

// Takes one view (movable); false stops the stream.
using LabelRowSink = std::function<bool(NodeView&)>;

// false: declined or stopped by the sink (it may have taken rows before;
// the caller drops what it built from them). `label` must not be empty.
bool stream_label_rows(const Snapshot& snap, std::string_view label, const LabelRowSink& sink);

// The same rows as Arrow columns (label_table.h), built without views:
// each batch decoded in slices on the worker pool straight into column
// builders, the slices joined in order. An SST with usable node property
// pages gives only its base columns; its properties come from the pages
// (what they do not serve is read from the SST's own columns). The node
// writes in memory are merged in by id as the row stream merges them, each
// slice taking the writes that fall among its rows. Declines (nullopt)
// where stream_label_rows declines, on any failure, and when a column needs
// pyarrow. `label` must not be empty.
std::optional<LabelTableColumns> scan_label_columns(const Snapshot& snap, std::string_view label);

// The test seam: whether scan_label_columns reads the properties of SSTs
// with node property pages from the pages (the default) or, as for SSTs
// without, from the SSTs' own columns.
void set_scan_label_columns_pages(bool on);

}  // namespace tavrin
