// Exact node records and node-locator reads over arbitrary bytes.
#include <cstdlib>
#include <vector>

#include "fuzz_range_source.h"
#include "storage/sst/nodes/node_locator.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto r = decode_exact_node_record(ByteView(data, size)); r && r->payload) {
    // What decodes re-encodes to a record that decodes the same.
    auto again = encode_exact_node_record(ByteView(*r->payload), r->lsn);
    if (!again) std::abort();
    auto back = decode_exact_node_record(*again);
    if (!back || *back != *r) std::abort();
  }
  fuzz::InputRangeSource source(data, size);
  std::vector<NodeId> ids = {NodeId()};
  for (size_t at = 64 + 16 + 2; at + 16 <= size && ids.size() < 20; at += 131)
    ids.push_back(*NodeId::from_bytes(ByteView(data + at, 16)));
  (void)node_locator_ordinals(source, ids);
  (void)node_locator_exact_records(source, ids);
  return 0;
}
