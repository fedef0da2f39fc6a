// Node SST reads over arbitrary bytes: footer and schema check, whole,
// sparse and ordinal reads and row decoding end in a value or an error.
#include <vector>

#include "storage/sst/nodes/node_sst_reader.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = SharedBytes::copy_of(std::span<const uint8_t>(data, size));
  const std::vector<PropertyDef> defs = {{"age", DataType::of(DataTypeKind::Int64)},
                                         {"name", DataType::of(DataTypeKind::Utf8)}};
  const LabelDict labels = LabelDict::from_names({"A", "B"});
  auto meta = decode_node_sst_metadata(bytes);
  if (!meta) return 0;
  (void)open_node_sst_metadata(bytes, defs);
  auto batches = read_node_sst_batches(**meta, bytes);
  std::vector<NodeId> ids = {NodeId()};
  (void)read_node_sst_sparse_batch(**meta, bytes, ids);
  // Ordinals at both ends of what the footer claims (seed huge_row_counts
  // claims 2^40 rows): nothing may be sized by that claim.
  const uint64_t rows = (*meta)->num_rows();
  (void)read_node_sst_rows_by_ordinal(**meta, bytes, {0, 1});
  if (rows > 0) (void)read_node_sst_rows_by_ordinal(**meta, bytes, {rows / 2, rows - 1});
  if (batches) {
    (void)decode_node_row(*batches, NodeId(), {}, "A", labels);
    (void)decode_node_row(*batches, NodeId(), defs, "", labels);
  }
  (void)read_node_from_sst(bytes, NodeId(), defs, "", labels);
  return 0;
}
