// Per-record costs of the exact-record route of node lookups: decoding one
// exact node record (its zstd frame) and parsing its write record into a
// node view, for a record of ten properties of the common kinds.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "storage/read/node_decode.h"
#include "storage/sst/nodes/node_locator.h"

namespace {

using namespace tavrin;

std::string record_json(uint64_t i) {
  NodeWriteRecord r;
  r.schema_version = 1;
  r.labels = {1};
  r.properties = bench::ten_properties(i);
  return *r.to_json();
}

std::vector<std::vector<uint8_t>> encoded_records(size_t n) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string json = record_json(i * 7919);
    out.push_back(*encode_exact_node_record(
        ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size()), i + 1));
  }
  return out;
}

void BM_DecodeExactRecord(benchmark::State& state) {
  const auto records = encoded_records(1024);
  size_t i = 0;
  for (auto _ : state) {
    const auto& r = records[i++ % records.size()];
    auto decoded = decode_exact_node_record(ByteView(r.data(), r.size()));
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["bytes"] = static_cast<double>(records[0].size());
}
BENCHMARK(BM_DecodeExactRecord);

void BM_NodeViewFromRecord(benchmark::State& state) {
  std::vector<std::string> jsons;
  for (size_t i = 0; i < 1024; ++i) jsons.push_back(record_json(i * 7919));
  const LabelDict labels = LabelDict::from_names({"Common", "Rare"});
  size_t i = 0;
  for (auto _ : state) {
    auto view =
        node_view_from_record(NodeId::from_halves(1, i), 1, jsons[i % jsons.size()], labels, {});
    ++i;
    benchmark::DoNotOptimize(view);
  }
  state.counters["bytes"] = static_cast<double>(jsons[0].size());
}
BENCHMARK(BM_NodeViewFromRecord);

}  // namespace
