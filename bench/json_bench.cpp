// Encode and decode of a typical node write record: ten properties of mixed
// kinds, two labels.
#include <benchmark/benchmark.h>

#include "core/write_record.h"

namespace tavrin {
namespace {

NodeWriteRecord typical_record() {
  NodeWriteRecord r;
  r.properties.emplace("name", Value::str("Ada Lovelace"));
  r.properties.emplace("email", Value::str("ada@example.org"));
  r.properties.emplace("age", Value::i64(36));
  r.properties.emplace("score", Value::f64(0.8125));
  r.properties.emplace("active", Value::boolean(true));
  r.properties.emplace("born", Value::date(-56000));
  r.properties.emplace("updated", Value::date_time(1700000000123456));
  r.properties.emplace(
      "tags", Value::list({Value::str("math"), Value::str("poetry"), Value::str("engines")}));
  r.properties.emplace("embedding",
                       Value::vec({0.125f, -0.5f, 0.33f, 0.75f, -0.0625f, 0.2f, 0.9f, -0.41f}));
  r.properties.emplace("note", Value::str("first \"programmer\"\nwrote notes"));
  r.schema_version = 12;
  r.labels = {0, 3};
  return r;
}

void BM_NodeWriteRecordEncode(benchmark::State& state) {
  NodeWriteRecord r = typical_record();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = r.to_json();
    bytes += json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NodeWriteRecordEncode);

void BM_NodeWriteRecordDecode(benchmark::State& state) {
  auto json = typical_record().to_json();
  for (auto _ : state) {
    auto r = NodeWriteRecord::deserialize(*json);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json->size()));
  state.SetLabel(std::to_string(json->size()) + " bytes");
}
BENCHMARK(BM_NodeWriteRecordDecode);

}  // namespace
}  // namespace tavrin
