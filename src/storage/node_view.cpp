/*
 * Turns a stored node write into the view readers get, translating label ids to names; one unknown
 * id fails the whole conversion instead of dropping that label.
 */
#include "storage/node_view.h"

#include "core/text_format.h"

namespace tavrin {

StorageResult<NodeView> node_view_from_record(const NodeId& id, uint64_t lsn,
                                              NodeWriteRecord record, const LabelDict& labels) {
  NodeView view;
  view.id = id;
  view.lsn = lsn;
  view.schema_version = record.schema_version;
  view.labels.reserve(record.labels.size());
  for (uint32_t l : record.labels) {
    auto name = labels.name_of(l);
    if (!name) {
      return std::unexpected(
          StorageError::invariant(fill(kStagedUnknownLabel, {id.to_string(), dec(l)})));
    }
    view.labels.emplace_back(*name);
  }
  // record is a by-value parameter, so its properties can be moved out.
  view.properties = std::move(record.properties);
  return view;
}

}  // namespace tavrin
