// Bulk load of a Parquet node file (and an edge file) into a writer session
// on memory://, commit_every 0, so the figure is reading, converting and
// staging without commit. 8 columns: the id(s) and int64, double, utf8,
// bool, int32, timestamp(us) properties (edges: one fewer property).
// TAVRIN_BENCH_PARQUET_ROWS sets the row count (default 200,000).
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <benchmark/benchmark.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/object_store/memory_store.h"
#include "storage/parquet_loader/parquet_loader.h"

namespace tavrin {
namespace {

// Writes a Parquet file of synthetic rows to the temporary directory and times loading it into a
// fresh writer session over an in-memory store. run drives it: it takes the row count from
// bench_rows, has make_file build the columns and write the file, and then opens a session, loads
// and drops the session in each iteration with the clock running only for the load. The loaded row
// count must equal the written one, otherwise the case is reported as an error. The file is
// removed after the loop, also when the loop was left early.
int64_t bench_rows() {
  const char* v = std::getenv("TAVRIN_BENCH_PARQUET_ROWS");
  return v ? std::atoll(v) : 200000;
}

// Builds a 16-byte id per row from the salt and the row index times an odd constant. Multiplying
// by an odd number modulo 2^64 maps different indexes to different results, so a column holds no
// duplicate. Equal salts give equal columns: src of the edge file repeats node_id of the node
// file, while dst differs through salt 2.
std::shared_ptr<arrow::Array> ids(int64_t rows, uint64_t salt) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(16));
  (void)b.Reserve(rows);
  for (int64_t i = 0; i < rows; ++i) {
    (void)b.Append(
        NodeId::from_halves(salt, static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ull).bytes().data());
  }
  return b.Finish().ValueOrDie();
}

// Writes the file once per process and returns its path.
std::string make_file(bool edges, int64_t rows) {
  std::string path = (std::filesystem::temp_directory_path() /
                      (std::string("tavrin_loader_bench_") + (edges ? "edges" : "nodes") + "_" +
                       std::to_string(::getpid()) + ".parquet"))
                         .string();
  arrow::Int64Builder i64;
  arrow::DoubleBuilder f64;
  arrow::StringBuilder str;
  arrow::BooleanBuilder flag;
  arrow::Int32Builder i32;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::MICRO),
                             arrow::default_memory_pool());
  // Values depend only on the row index, so runs are repeatable. Row 6 gets 42, 3.0, "name-6",
  // true, 6 and the timestamp 1700000000000006.
  for (int64_t i = 0; i < rows; ++i) {
    (void)i64.Append(i * 7);
    (void)f64.Append(static_cast<double>(i) * 0.5);
    (void)str.Append("name-" + std::to_string(i));
    (void)flag.Append(i % 3 == 0);
    (void)i32.Append(static_cast<int32_t>(i % 100000));
    (void)ts.Append(1700000000000000 + i);
  }
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  // Appends a field and its array together and takes the type from the array, because Table::Make
  // pairs fields and columns by position.
  auto add = [&](std::string name, std::shared_ptr<arrow::Array> a) {
    fields.push_back(arrow::field(std::move(name), a->type()));
    arrays.push_back(std::move(a));
  };
  if (edges) {
    add("src", ids(rows, 1));
    add("dst", ids(rows, 2));
  } else {
    add("node_id", ids(rows, 1));
  }
  add("age", i64.Finish().ValueOrDie());
  add("score", f64.Finish().ValueOrDie());
  add("name", str.Finish().ValueOrDie());
  add("active", flag.Finish().ValueOrDie());
  add("bucket", i32.Finish().ValueOrDie());
  if (!edges) add("seen", ts.Finish().ValueOrDie());
  auto table = arrow::Table::Make(arrow::schema(fields), arrays, rows);
  auto sink = arrow::io::FileOutputStream::Open(path).ValueOrDie();
  // store_schema puts the Arrow schema into the file's metadata, from which a reader can restore
  // the Arrow types.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  // 1 << 20 caps a row group at 1,048,576 rows, so the default 200,000 rows form a single group.
  if (!parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1 << 20,
                                  parquet::default_writer_properties(), arrow_props)
           .ok()) {
    std::abort();
  }
  (void)sink->Close();
  return path;
}

void run(benchmark::State& state, bool edges) {
  const int64_t rows = bench_rows();
  const std::string path = make_file(edges, rows);
  for (auto _ : state) {
    state.PauseTiming();
    // Store and session are new in each iteration, so a load never meets rows staged by the
    // previous one.
    NamespaceHandle ns{NamespaceLocation{"root", "bench"}, std::make_shared<InMemoryObjectStore>()};
    auto session = WriterSession::open(ns, WriterSessionOptions{});
    if (!session) std::abort();
    state.ResumeTiming();
    auto r = edges ? load_parquet_edges(**session, "KNOWS", path, 0)
                   : load_parquet_nodes(**session, "Person", path, 0);
    if (!r || r->rows != static_cast<uint64_t>(rows)) {
      state.SkipWithError(r ? "row count" : r.error().to_string().c_str());
      break;
    }
    state.PauseTiming();
    session->reset();  // dropping the staged batch is not part of the load
    state.ResumeTiming();
  }
  // kIsRate divides the total by elapsed time, which UseRealTime makes wall time; three iterations
  // of 200,000 rows count as 600,000.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  std::filesystem::remove(path);
}

void BM_LoadParquetNodes(benchmark::State& state) { run(state, false); }
void BM_LoadParquetEdges(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_LoadParquetNodes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LoadParquetEdges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tavrin
