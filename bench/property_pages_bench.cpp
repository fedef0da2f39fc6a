// Node property pages: the build of one object for N nodes x 10 properties
// (value MB/s, peak memory), and a projection of one property over all N
// nodes beside reading the same property from the node SST's Parquet file:
// a typed column (compaction's layout), its bare Arrow read, and the
// "__overflow_json" column (flush's layout).
//
// Every read produces the same rows: id, LSN, labels, schema version and the
// property map. The projection is given the engine-column batches of the SST
// (what a caller streams anyway); BM_pages_end_to_end adds reading them.
//
// Size: TAVRIN_BENCH_PP_NODES (default 1,000,000).
#include <arrow/api.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "core/value_json.h"
#include "core/write_record.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/nodes/property_pages/builder.h"
#include "storage/sst/nodes/property_pages/projection.h"
#include "storage/sst/nodes/property_pages/reader.h"

namespace {

using namespace tavrin;

// Builds synthetic nodes once and compares ways of getting one property for all of them:
// projecting it from property pages, reading a typed Parquet column and parsing the overflow JSON
// column. The read cases share one lazily built fixture with the pages object, two SSTs, their
// metadata and decoded engine batches. Pages and SSTs are filled in the same index order from
// id_of and chunk, so a given row means the same node in each of them. The Parquet cases assemble
// rows through EngineRows, whereas the projection returns finished rows. BM_build_pages measures
// its own build and needs only chunk.
constexpr size_t kChunk = 10'000;  // distinct property maps, cycled

uint64_t nodes() { return bench::env_u64("TAVRIN_BENCH_PP_NODES", 1'000'000); }

// The index in the second half makes ids unique, and the + 1 keeps the id of node 0 from being all
// zero. At the default size the product does not wrap, so the first half rises with i.
NodeId id_of(uint64_t i) { return NodeId::from_halves(i * 0x9E3779B1ull + 1, i); }

// CPU seconds of the whole process (every thread), and wall seconds.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// steady_clock is not moved by changes to the system time; its epoch is arbitrary, so only
// differences between two calls mean anything.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<ValueMap> make_chunk() {
  std::vector<ValueMap> chunk(kChunk);
  for (size_t i = 0; i < kChunk; ++i) {
    ValueMap& m = chunk[i];
    // 7919 shares no factor with 100,000, so all 10,000 maps get a different p0 in scattered
    // order: i = 13 gives 102,947 % 100,000 = 2,947.
    m["p0"] = Value::i64(static_cast<int64_t>(i * 7919 % 100'000));
    m["p1"] = Value::f64(static_cast<double>(i) / 3.0);
    // Names repeat after 9,973 maps: i = 0 and i = 9,973 both give "name-0".
    m["p2"] = Value::str("name-" + std::to_string(i * 31 % 9973));
    m["p3"] = Value::boolean(i % 3 == 0);
    m["p4"] = Value::date_time(1'700'000'000'000'000 + static_cast<int64_t>(i) * 1'000'003);
    m["p5"] = Value::i64(static_cast<int64_t>(i));
    // Only 211 different strings, each longer than those of p2; this is the property the string
    // cases read.
    m["p6"] = Value::str("city of " + std::to_string(i % 211) + " and more text");
    m["p7"] = Value::list({Value::str("tag"), Value::i64(static_cast<int64_t>(i % 17))});
    m["p8"] = Value::date(static_cast<int32_t>(19'000 + i % 365));
    m["p9"] = Value::f64(static_cast<double>(i % 1000) * 0.25);
  }
  return chunk;
}

const std::vector<ValueMap>& chunk() {
  static const std::vector<ValueMap> c = make_chunk();
  return c;
}

Uuid sst_uuid() {
  Uuid::Bytes b{};
  b[0] = 0x42;
  return Uuid(b);
}

// Serves the pages object from memory, so a read costs a copy but no I/O. The end of a range is
// exclusive, and ranges are not checked against the size, so a caller must keep start <= end <=
// size().
class BytesSource final : public RangeSource {
 public:
  explicit BytesSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    return SharedBytes::copy_of(std::span<const uint8_t>(bytes_.data() + start, end - start));
  }
  // Returns one buffer per range, in the order requested. Dereferencing is fine here because
  // read_range above has no error path.
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<SharedBytes> out;
    for (const auto& r : ranges) out.push_back(*read_range(r.start, r.end));
    return out;
  }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Declares p0 to p9 under the names make_chunk uses, with types that fit its values; p7 holds a
// mixed list and is therefore declared as Json. A change to either function has to be matched in
// the other.
LabelDef typed_def() {
  return LabelDef{"Item",
                  {PropertyDef{"p0", DataType::of(DataTypeKind::Int64), true},
                   PropertyDef{"p1", DataType::of(DataTypeKind::Float64), true},
                   PropertyDef{"p2", DataType::of(DataTypeKind::Utf8), true},
                   PropertyDef{"p3", DataType::of(DataTypeKind::Bool), true},
                   PropertyDef{"p4", DataType::of(DataTypeKind::TimestampMicrosUtc), true},
                   PropertyDef{"p5", DataType::of(DataTypeKind::Int64), true},
                   PropertyDef{"p6", DataType::of(DataTypeKind::Utf8), true},
                   PropertyDef{"p7", DataType::of(DataTypeKind::Json), true},
                   PropertyDef{"p8", DataType::of(DataTypeKind::Date32), true},
                   PropertyDef{"p9", DataType::of(DataTypeKind::Float64), true}}};
}

// The definition decides the layout: typed_def() gives each property its own column, while an
// empty LabelDef leaves them all in __overflow_json. Rows are otherwise identical, with LSN i + 1
// and the single label id 0, which readers resolve through Fixture::labels.
SharedBytes write_sst(const LabelDef& def) {
  NodeSstWriterOptions options;
  options.expected_keys = nodes();
  auto writer = NodeSstWriter::create(def, options, 16'384);
  for (uint64_t i = 0; i < nodes(); ++i) {
    NodeWriteRecord rec;
    rec.properties = chunk()[i % kChunk];
    rec.schema_version = 1;
    rec.labels = {0};
    (void)writer->push_row(PendingNodeRow{*rec.to_json(), id_of(i), i + 1});
  }
  return std::move(*writer).finish()->file;
}

// The metadata alone is not enough to read batches: each read passes it together with the SST
// bytes it was opened from, so the pairs typed_meta/typed_sst and flush_meta/flush_sst must not be
// mixed.
struct Fixture {
  std::shared_ptr<const NodePropertyReader> reader;
  uint64_t object_bytes = 0;
  SharedBytes typed_sst;
  SharedBytes flush_sst;
  NodeSstMetadataPtr typed_meta;
  NodeSstMetadataPtr flush_meta;
  RecordBatchList engine_batches;
  LabelDict labels = LabelDict::from_names({"Item"});
};

// The first call builds everything and later calls return the same object. Callers fetch it before
// their timing loop, so the build does not enter a read figure.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    auto builder = NodePropertyPagesBuilder::create(NodePropertyLimits{}, sst_uuid());
    // The index passed beside the id numbers the rows of the whole SST, the same numbering that
    // project_all rebuilds by adding up batch sizes.
    for (uint64_t i = 0; i < nodes(); ++i)
      (void)builder->push_node(id_of(i), i, chunk()[i % kChunk]);
    auto build = std::move(*builder).finish();
    auto bytes = *read_node_property_pages_object(*build->object);
    f.object_bytes = bytes.size();
    auto source = std::make_shared<BytesSource>(std::move(bytes));
    f.reader = *NodePropertyReader::open_object(
        "bench", NodePropertyObjectHandle{source->size(), source, nullptr}, sst_uuid(),
        NodePropertyLimits{});
    const LabelDef typed = typed_def();
    f.typed_sst = write_sst(typed);
    f.flush_sst = write_sst(LabelDef{});
    f.typed_meta = *open_node_sst_metadata(f.typed_sst, typed.properties);
    f.flush_meta = *open_node_sst_metadata(f.flush_sst, {});
    // With no property requested, the mask leaves just the engine columns, which is what the
    // projection needs beside the pages.
    const auto mask =
        node_sst_projection_mask(*f.typed_meta, typed.properties, {}, std::vector<std::string>{});
    f.engine_batches = *read_node_sst_batches(*f.typed_meta, f.typed_sst, mask);
    return f;
  }();
  return f;
}

// The rows every read returns, built from a batch's engine columns (the
// columns resolved once per batch).
class EngineRows {
 public:
  // The casts are unchecked, so column names and Arrow types here must follow the node SST schema.
  // The object keeps references into the batch and must not outlive it; the loops create one per
  // batch.
  EngineRows(const arrow::RecordBatch& batch, const LabelDict& labels)
      : ids_(static_cast<const arrow::FixedSizeBinaryArray&>(*batch.GetColumnByName("node_id"))),
        lsn_(static_cast<const arrow::UInt64Array&>(*batch.GetColumnByName("lsn"))),
        tomb_(static_cast<const arrow::BooleanArray&>(*batch.GetColumnByName("tombstone"))),
        version_(
            static_cast<const arrow::UInt64Array&>(*batch.GetColumnByName("__schema_version"))),
        list_(static_cast<const arrow::ListArray&>(*batch.GetColumnByName("__labels"))),
        items_(static_cast<const arrow::UInt32Array&>(*list_.values())),
        labels_(labels) {}

  ProjectedNodeRow row(int64_t r) const {
    NodeId::Bytes b;
    std::memcpy(b.data(), ids_.GetValue(r), 16);
    ProjectedNodeRow out;
    out.id = NodeId(b);
    out.lsn = lsn_.Value(r);
    // A deleted node returns with only id and LSN set and node empty, which is why callers test
    // row.node before adding a property.
    if (tomb_.Value(r)) return out;
    ProjectedNode& node = out.node.emplace();
    node.id = out.id;
    node.lsn = out.lsn;
    node.schema_version = version_.Value(r);
    // Two neighbouring offsets delimit the labels of a row: offsets 3 and 5 select items 3 and 4.
    // Ids the dictionary cannot name are left out.
    for (int64_t k = list_.value_offset(r); k < list_.value_offset(r + 1); ++k)
      if (auto name = labels_.name_of(items_.Value(k))) node.labels.emplace_back(*name);
    // Labels are stored as ids, whose order need not be alphabetical, so the names are sorted
    // after the lookup.
    std::sort(node.labels.begin(), node.labels.end());
    return out;
  }

 private:
  const arrow::FixedSizeBinaryArray& ids_;
  const arrow::UInt64Array& lsn_;
  const arrow::BooleanArray& tomb_;
  const arrow::UInt64Array& version_;
  // Has to stay declared before items_: members are initialized in declaration order, and items_
  // is taken from list_.values().
  const arrow::ListArray& list_;
  const arrow::UInt32Array& items_;
  const LabelDict& labels_;
};

// Touches chunk first, so that creating the property maps counts neither as build time nor as
// memory growth. The timings and sizes kept after the loop are those of the last iteration, and
// the registration asks for exactly one.
void BM_build_pages(benchmark::State& state) {
  (void)chunk();
  uint64_t value_bytes = 0, object_bytes = 0, peak = 0, high_water = 0;
  double push_s = 0, push_cpu_s = 0, finish_s = 0, finish_cpu_s = 0;
  for (auto _ : state) {
    // The peak is reset before the base is read, so the reported value is the growth over what the
    // process already held.
    bench::reset_peak_rss();
    const uint64_t base = bench::rss_kib();
    auto builder = NodePropertyPagesBuilder::create(NodePropertyLimits{}, sst_uuid());
    // Wall and CPU time are taken at the same points. cpu_now covers all threads, so a CPU figure
    // above its wall figure means that work ran in parallel.
    const double w0 = wall_now(), c0 = cpu_now();
    for (uint64_t i = 0; i < nodes(); ++i) {
      auto r = builder->push_node(id_of(i), i, chunk()[i % kChunk]);
      if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    const double w1 = wall_now(), c1 = cpu_now();
    auto build = std::move(*builder).finish();
    push_s = w1 - w0;
    push_cpu_s = c1 - c0;
    finish_s = wall_now() - w1;
    finish_cpu_s = cpu_now() - c1;
    // A build can succeed and still carry no object, so both are tested before the sizes are read.
    if (!build || !build->object) {
      state.SkipWithError("build failed");
      return;
    }
    value_bytes = build->object->canonical_value_bytes;
    object_bytes = build->object->object_len;
    high_water = build->object->sort_memory_high_water;
    peak = bench::peak_rss_kib() - base;
  }
  state.counters["nodes"] = static_cast<double>(nodes());
  // Bytes of one build times iterations, divided by elapsed time. These rates use decimal
  // megabytes (1e6), while the memory counters below use MiB.
  state.counters["value_MB/s"] = benchmark::Counter(
      static_cast<double>(value_bytes) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["object_MB"] = static_cast<double>(object_bytes) / 1e6;
  state.counters["object_MB/s"] = benchmark::Counter(
      static_cast<double>(object_bytes) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["sort_high_water_MiB"] = static_cast<double>(high_water) / (1 << 20);
  state.counters["push_s"] = push_s;
  state.counters["push_cpu_s"] = push_cpu_s;
  state.counters["finish_s"] = finish_s;
  state.counters["finish_cpu_s"] = finish_cpu_s;
}
BENCHMARK(BM_build_pages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void project_all(benchmark::State& state, const RecordBatchList& batches, const std::string& name) {
  const Fixture& f = fixture();
  std::vector<std::string> names = {name};
  uint64_t pages = 0, rows = 0;
  for (auto _ : state) {
    uint64_t base = 0;
    // Reset in each iteration, so the counters describe one pass over the batches and not the sum
    // of all passes.
    pages = rows = 0;
    for (const auto& batch : batches) {
      auto p = project_node_properties(*f.reader, *batch, names, base, f.labels, "");
      // An error and an empty result are separate outcomes, and either one ends the case.
      if (!p || !*p) {
        state.SkipWithError("projection failed");
        return;
      }
      pages += (*p)->pages_read;
      rows += (*p)->rows.size();
      benchmark::DoNotOptimize((*p)->rows.data());
      // Row numbers restart at 0 in each batch, so base carries the rows already passed: after
      // batches of 4,096 and 4,096 rows the third starts at 8,192.
      base += batch->num_rows();
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["pages"] = static_cast<double>(pages);
}

void BM_project_i64(benchmark::State& state) { project_all(state, fixture().engine_batches, "p0"); }
BENCHMARK(BM_project_i64)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_project_str(benchmark::State& state) { project_all(state, fixture().engine_batches, "p6"); }
BENCHMARK(BM_project_str)->Unit(benchmark::kMillisecond)->UseRealTime();

// Does the projection of BM_project_i64 but decodes the engine columns from the typed SST in every
// iteration, so the gap between the two is the price of that read.
void BM_pages_end_to_end_i64(benchmark::State& state) {
  const Fixture& f = fixture();
  const LabelDef def = typed_def();
  const auto mask =
      node_sst_projection_mask(*f.typed_meta, def.properties, {}, std::vector<std::string>{});
  std::vector<std::string> names = {"p0"};
  for (auto _ : state) {
    auto batches = read_node_sst_batches(*f.typed_meta, f.typed_sst, mask);
    uint64_t base = 0;
    for (const auto& batch : *batches) {
      auto p = project_node_properties(*f.reader, *batch, names, base, f.labels, "");
      benchmark::DoNotOptimize((*p)->rows.data());
      base += batch->num_rows();
    }
  }
}
BENCHMARK(BM_pages_end_to_end_i64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of every read here: the same rows with no property at all,
// from batches already in memory.
void BM_rows_without_property(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<ProjectedNodeRow> rows;
    // Reserving the full count keeps vector growth out of the time, here and in the Parquet cases,
    // so the results stay comparable.
    rows.reserve(nodes());
    for (const auto& batch : f.engine_batches) {
      const EngineRows engine(*batch, f.labels);
      for (int64_t r = 0; r < batch->num_rows(); ++r) rows.push_back(engine.row(r));
    }
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_rows_without_property)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows from the typed Parquet column.
void parquet_typed(benchmark::State& state, const std::string& name, DataType type, bool convert) {
  const Fixture& f = fixture();
  const LabelDef def = typed_def();
  const auto mask =
      node_sst_projection_mask(*f.typed_meta, def.properties, {}, std::vector<std::string>{name});
  const std::string column = node_sst_property_column(name);
  for (auto _ : state) {
    auto batches = read_node_sst_batches(*f.typed_meta, f.typed_sst, mask);
    if (!batches) {
      state.SkipWithError(batches.error().to_string().c_str());
      return;
    }
    // Stops once the Arrow batches are decoded. Set against the converting run on the same
    // property, this separates Parquet decoding from building rows.
    if (!convert) {
      benchmark::DoNotOptimize(batches->data());
      continue;
    }
    std::vector<ProjectedNodeRow> rows;
    rows.reserve(nodes());
    for (const auto& batch : *batches) {
      const auto& col = *batch->GetColumnByName(column);
      const EngineRows engine(*batch, f.labels);
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        ProjectedNodeRow row = engine.row(r);
        if (row.node) {
          auto v = property_value_from_array(col, r, type);
          // v may be an error or hold no value; in both cases the property is simply absent from
          // the row.
          if (v && *v) row.node->properties.emplace(name, std::move(**v));
        }
        rows.push_back(std::move(row));
      }
    }
    benchmark::DoNotOptimize(rows.data());
  }
}

void BM_parquet_typed_i64(benchmark::State& state) {
  parquet_typed(state, "p0", DataType::of(DataTypeKind::Int64), true);
}
BENCHMARK(BM_parquet_typed_i64)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_parquet_typed_str(benchmark::State& state) {
  parquet_typed(state, "p6", DataType::of(DataTypeKind::Utf8), true);
}
BENCHMARK(BM_parquet_typed_str)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_parquet_typed_i64_arrow_only(benchmark::State& state) {
  parquet_typed(state, "p0", DataType::of(DataTypeKind::Int64), false);
}
BENCHMARK(BM_parquet_typed_i64_arrow_only)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows from a flush SST, whose properties live in __overflow_json.
void BM_parquet_overflow_json_i64(benchmark::State& state) {
  const Fixture& f = fixture();
  // The flush metadata was opened without declared properties, so p0 has no column of its own and
  // is looked up in the overflow JSON below.
  const auto mask = node_sst_projection_mask(*f.flush_meta, {}, {}, std::vector<std::string>{"p0"});
  for (auto _ : state) {
    auto batches = read_node_sst_batches(*f.flush_meta, f.flush_sst, mask);
    std::vector<ProjectedNodeRow> rows;
    rows.reserve(nodes());
    for (const auto& batch : *batches) {
      const auto& json =
          static_cast<const arrow::StringArray&>(*batch->GetColumnByName("__overflow_json"));
      const EngineRows engine(*batch, f.labels);
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        ProjectedNodeRow row = engine.row(r);
        // A null cell means the row has no overflow properties; it still yields a row, just
        // without p0.
        if (row.node && json.IsValid(r)) {
          JsonReader reader(json.GetView(r));
          // The whole object is parsed to get at one property, so reading p0 also pays for p1 to
          // p9. That is the cost this case sets against the typed column and the pages.
          ValueMap all;
          if (properties_from_json(reader, all))
            if (auto it = all.find("p0"); it != all.end())
              row.node->properties.emplace("p0", std::move(it->second));
        }
        rows.push_back(std::move(row));
      }
    }
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_parquet_overflow_json_i64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
