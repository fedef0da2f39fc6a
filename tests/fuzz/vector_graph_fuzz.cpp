// Vector graph objects on arbitrary bytes: decoding may only refuse, and a
// graph that loads must survive every search (the searches trust the
// decoder's validation for all their bounds).
#include <cstdint>
#include <cstring>
#include <vector>

#include "storage/sst/vector/graph_search.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto g = decode_vector_graph_body(ByteView(data, size));
  if (!g) return 0;
  std::vector<float> q(g->dimension, 0.0f);
  for (size_t i = 0; i < q.size() && i < size; ++i) q[i] = static_cast<float>(data[i]) - 128.0f;
  (void)search_vector_graph_unfiltered(*g, q, 5, 8);
  std::set<NodeId> allowed;
  if (g->size() > 0) allowed.insert(g->node_ids[0]);
  (void)search_vector_graph(*g, q, 3, 3, allowed);
  std::vector<VectorGraphFilter> filters;
  for (const auto& [name, values] : g->filter_postings) {
    VectorGraphFilter f{name, {Value::boolean(true), Value::str("a")}};
    filters.push_back(std::move(f));
  }
  (void)search_vector_graph_segment(*g, q, 4, 4, filters);
  return 0;
}
