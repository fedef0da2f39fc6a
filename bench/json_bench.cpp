// Encode and decode of write records: a typical node record (ten properties
// of mixed kinds, two labels), and a table of realistic records as a load
// writes them (5-8 properties: strings, ints, floats, bools, a timestamp),
// decoded through deserialize and through the general reader alone.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/write_record.h"

namespace tavrin {
namespace {

// Times the JSON form of write records in two ways. One fixed record is encoded, or decoded, over
// and over; tables of 1024 generated texts are decoded in rotation, by the record type's own
// function or by the general reader, so the two can be compared on the same input. Texts to decode
// are encoded before the timed loop.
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
  // The quotes and the newline must be escaped in JSON, so this string cannot be copied through
  // unchanged.
  r.properties.emplace("note", Value::str("first \"programmer\"\nwrote notes"));
  r.schema_version = 12;
  r.labels = {0, 3};
  return r;
}

// 1024 records of 5 to 8 properties, as a load of users writes them.
std::vector<std::string> realistic_node_texts() {
  // The fixed seed gives the same texts on each call, so both readers, and the full and
  // labels-only benchmarks, see the same records.
  std::mt19937_64 rng(5);
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("id", Value::str("u" + std::to_string(rng() % 100000000)));
    r.properties.emplace("name", Value::str("User Name " + std::to_string(rng() % 100000)));
    r.properties.emplace("email",
                         Value::str("user" + std::to_string(rng() % 1000000) + "@example.com"));
    r.properties.emplace("age", Value::i64(static_cast<int64_t>(rng() % 100)));
    // At most three decimals: a draw of 123456 becomes 123.456.
    r.properties.emplace("score", Value::f64(static_cast<double>(rng() % 1000000) / 1000.0));
    // Cycles the record through four shapes: i = 0 keeps the five properties above, i = 1 adds
    // active, i = 2 also created, i = 3 also visits, which makes eight. Each shape makes up a
    // quarter of the table.
    const int extra = i % 4;
    if (extra > 0) r.properties.emplace("active", Value::boolean(rng() % 2));
    if (extra > 1)
      r.properties.emplace(
          "created",
          Value::date_time(1'600'000'000'000'000 + static_cast<int64_t>(rng() % 10'000'000'000)));
    // The full 64-bit draw is kept, so about half the values are negative and most have 18 or 19
    // digits, unlike the short ages above.
    if (extra > 2) r.properties.emplace("visits", Value::i64(static_cast<int64_t>(rng())));
    r.schema_version = 3;
    r.labels = {1};
    out.push_back(*r.to_json());
  }
  return out;
}

// The records of the edge flush bench: a double and a timestamp.
std::vector<std::string> realistic_edge_texts() {
  std::mt19937_64 rng(11);
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) {
    EdgeWriteRecord r;
    // A fraction in [0, 1) with up to six decimals: a draw of 250000 becomes 0.25.
    r.properties.emplace("weight", Value::f64(static_cast<double>(rng() % 1'000'000) / 1e6));
    r.properties.emplace(
        "since",
        Value::date_time(1'700'000'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000'000)));
    out.push_back(*r.to_json());
  }
  return out;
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
  // The one text is decoded in each iteration, so its size times the iterations is the exact byte
  // count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json->size()));
  state.SetLabel(std::to_string(json->size()) + " bytes");
}
BENCHMARK(BM_NodeWriteRecordDecode);

// Arg 0: deserialize; arg 1: the general reader alone.
template <class Texts, class Decode, class General>
void decode_table(benchmark::State& state, const Texts& texts, Decode decode, General general) {
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // The mask wraps the index (1024 & 1023 is 0) and relies on a table of exactly 1024 texts; a
    // shorter one would be read past its end.
    const std::string& t = texts[i++ & 1023];
    // Summed text by text, because the records differ in length.
    bytes += t.size();
    if (state.range(0) == 0) {
      auto r = decode(t);
      benchmark::DoNotOptimize(r);
    } else {
      auto r = general(t);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(state.range(0) == 0 ? "deserialize" : "general reader");
}

void BM_NodeRecordDecodeRealistic(benchmark::State& state) {
  // Static, so the table is built once and reused when the library calls this function again, for
  // the other argument or with a larger iteration count.
  static const auto texts = realistic_node_texts();
  decode_table(state, texts, NodeWriteRecord::deserialize, write_record_general::read_node);
}
BENCHMARK(BM_NodeRecordDecodeRealistic)->Arg(0)->Arg(1);

void BM_NodeLabelsDecodeRealistic(benchmark::State& state) {
  static const auto texts = realistic_node_texts();
  decode_table(state, texts, NodeWriteRecord::deserialize_labels,
               write_record_general::read_node_labels);
}
BENCHMARK(BM_NodeLabelsDecodeRealistic)->Arg(0)->Arg(1);

void BM_EdgeRecordDecodeRealistic(benchmark::State& state) {
  static const auto texts = realistic_edge_texts();
  decode_table(state, texts, EdgeWriteRecord::deserialize, write_record_general::read_edge);
}
BENCHMARK(BM_EdgeRecordDecodeRealistic)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tavrin
