// Node SST write throughput, point lookups through bloom filter and node
// locator, bloom probes, reads of located rows by ordinal, and the build of a
// large paged index within the external sort's memory budget.
//
// Sizes: TAVRIN_BENCH_SST_ROWS (default 1,000,000), TAVRIN_BENCH_LOCATOR_ROWS
// (default 10,000,000), TAVRIN_BENCH_INDEX_ENTRIES (default 10,000,000).
#include <arrow/record_batch.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/write_record.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/sst/bloom.h"
#include "storage/sst/external_pairs.h"
#include "storage/sst/nodes/label_index.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_writer.h"

namespace {

using namespace tavrin;

// Measures the parts of a node SST apart from each other: the label index build, the file write,
// reads by ordinal, and the bloom filter with the node locator. Ids come from this one function,
// so a benchmark can tell from an index whether an id was stored. The read benchmarks take their
// data from two fixtures, built once on first use, before the timed loop, and shared by later
// runs. Ids ascend with i only while the product fits 64 bits, up to about 6.9 billion; beyond
// that they stay distinct through the low half but lose their order.
NodeId id_of(uint64_t i) {
  // Spread ids over the key space but keep them ascending with i.
  return NodeId::from_halves(i * 0x9E3779B1ull + 1, i);
}

// Paged index of label memberships: external sort (budget from
// TAVRIN_SIDECAR_SORT_MEMORY_BYTES, default 8 MiB) into the spooled builder.
void BM_paged_index_build(benchmark::State& state) {
  const uint64_t n = bench::env_u64("TAVRIN_BENCH_INDEX_ENTRIES", 10'000'000);
  for (auto _ : state) {
    // Reset before the base is read, so the peak reported below belongs to this build and not to
    // an earlier benchmark.
    bench::reset_peak_rss();
    const uint64_t base = bench::rss_kib();
    auto sorter = ExternalPairSorter::from_env();
    if (!sorter) {
      state.SkipWithError(sorter.error().to_string().c_str());
      return;
    }
    std::mt19937_64 rng(1);
    // Generating the ids is part of the timed work. A full 64-bit random argument makes the
    // product in id_of wrap, so the entries reach the sorter in no key order.
    for (uint64_t i = 0; i < n; ++i) {
      // One label out of eight per entry, so about 1.25 million entries for each label at the
      // default size. The label is drawn in its own statement before the id, which fixes the order
      // of the random draws.
      const uint32_t labels[] = {static_cast<uint32_t>(rng() % 8)};
      if (!sorter->push_label_postings(id_of(rng()), labels)) std::abort();
    }
    auto cursor = std::move(*sorter).finish();
    auto built = build_label_index(*cursor, 0, Uuid::now_v7());
    // Two checks: the build can fail, or succeed and hold no object.
    if (!built || !*built) {
      state.SkipWithError("label index build failed");
      return;
    }
    state.counters["object_MiB"] = double((*built)->size) / (1 << 20);
    // Read while the built index is still alive, so its memory counts too. The inputs are in KiB,
    // hence the division by 1024.
    state.counters["peak_rss_growth_MiB"] = double(bench::peak_rss_kib() - base) / 1024;
  }
  state.counters["entries"] = double(n);
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_paged_index_build)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Makes rows in ascending id order, with p0 to p9 matching by position the kinds listed in the two
// places that declare columns. Values fit the narrower declared types: p1 stays below 1000 for
// Int32 and p3 below 97 for Float32. Row 1500, for example, gets p1 = 500, p3 = 45, p5 = blue and
// p6 = true.
std::vector<PendingNodeRow> node_rows(uint64_t n) {
  std::vector<PendingNodeRow> rows;
  rows.reserve(n);
  std::string json;
  for (uint64_t i = 0; i < n; ++i) {
    NodeWriteRecord r;
    r.labels = {0};
    r.schema_version = 1;
    r.properties.emplace("p0", Value::i64(int64_t(i)));
    r.properties.emplace("p1", Value::i64(int64_t(i % 1000)));
    r.properties.emplace("p2", Value::f64(double(i) * 0.5));
    r.properties.emplace("p3", Value::f64(double(i % 97)));
    r.properties.emplace("p4", Value::str("name-" + std::to_string(i)));
    r.properties.emplace("p5", Value::str(i % 2 ? "red" : "blue"));
    r.properties.emplace("p6", Value::boolean(i % 3 == 0));
    r.properties.emplace("p7", Value::date(int32_t(i % 20000)));
    r.properties.emplace("p8", Value::date_time(int64_t(i) * 1000));
    r.properties.emplace("p9", Value::i64(int64_t(i * 7)));
    // The buffer is reused to save allocations, so a row must hold its own copy of the text once
    // pushed.
    json.clear();
    r.append_json(json);
    rows.push_back(PendingNodeRow{json, id_of(i), i + 1});
  }
  return rows;
}

// 1M nodes with 10 properties: arg 1 declares them (typed columns, as
// compaction writes), arg 0 does not (flush: everything in __overflow_json).
void BM_node_sst_write(benchmark::State& state) {
  const uint64_t n = bench::env_u64("TAVRIN_BENCH_SST_ROWS", 1'000'000);
  const bool typed = state.range(0) == 1;
  std::vector<PropertyDef> defs;
  if (typed) {
    const DataTypeKind kinds[] = {
        DataTypeKind::Int64,   DataTypeKind::Int32,  DataTypeKind::Float64,
        DataTypeKind::Float32, DataTypeKind::Utf8,   DataTypeKind::Utf8,
        DataTypeKind::Bool,    DataTypeKind::Date32, DataTypeKind::TimestampMicrosUtc,
        DataTypeKind::Int64};
    for (int i = 0; i < 10; ++i)
      defs.push_back(PropertyDef{"p" + std::to_string(i), DataType::of(kinds[i])});
  }
  // Built outside the loop, so making the JSON is not timed, though all rows stay in memory during
  // the write.
  const auto rows = node_rows(n);
  for (auto _ : state) {
    NodeSstWriterOptions options;
    options.expected_keys = n;
    auto w = NodeSstWriter::create(LabelDef{typed ? "L" : "", defs}, options, 16384);
    if (!w) std::abort();
    // Rows are passed as const because a further iteration would need them again; ordinal_fixture,
    // which writes once, moves them instead.
    for (const auto& r : rows)
      if (!w->push_row(r)) std::abort();
    // Finishing consumes the writer, which is why a new one is created in each iteration.
    auto out = std::move(*w).finish();
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    state.counters["file_MiB"] = double(out->file.size()) / (1 << 20);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(n));
}
BENCHMARK(BM_node_sst_write)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A typed node SST of TAVRIN_BENCH_SST_ROWS rows in memory, written with the
// default options, and its decoded footer.
struct OrdinalFixture {
  NodeSstOutput out;
  NodeSstMetadataPtr meta;
};

// The static is initialised by the first caller only. Failures abort, since no benchmark state is
// at hand to report them to.
const OrdinalFixture& ordinal_fixture() {
  static const OrdinalFixture f = [] {
    const uint64_t n = bench::env_u64("TAVRIN_BENCH_SST_ROWS", 1'000'000);
    const DataTypeKind kinds[] = {
        DataTypeKind::Int64,   DataTypeKind::Int32,  DataTypeKind::Float64,
        DataTypeKind::Float32, DataTypeKind::Utf8,   DataTypeKind::Utf8,
        DataTypeKind::Bool,    DataTypeKind::Date32, DataTypeKind::TimestampMicrosUtc,
        DataTypeKind::Int64};
    std::vector<PropertyDef> defs;
    for (int i = 0; i < 10; ++i)
      defs.push_back(PropertyDef{"p" + std::to_string(i), DataType::of(kinds[i])});
    NodeSstWriterOptions options;
    options.expected_keys = n;
    auto w = NodeSstWriter::create(LabelDef{"L", defs}, options, 16384);
    if (!w) std::abort();
    // The temporary vector lives until the loop ends, and nothing reads the rows afterwards, so
    // they can be moved out.
    for (auto& r : node_rows(n))
      if (!w->push_row(std::move(r))) std::abort();
    OrdinalFixture f;
    auto out = std::move(*w).finish();
    if (!out) std::abort();
    f.out = std::move(*out);
    // Decoded from the fixture's own output, because the local result has just been moved from.
    auto meta = decode_node_sst_metadata(f.out.file);
    if (!meta) std::abort();
    f.meta = *meta;
    return f;
  }();
  return f;
}

// Rows at range(0) random ordinals (as the node locator returns them), every
// column, from the SST held in memory.
void BM_ordinal_read(benchmark::State& state) {
  const auto& f = ordinal_fixture();
  std::mt19937_64 rng(11);
  const auto count = static_cast<size_t>(state.range(0));
  uint64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint64_t> ordinals;
    // Ordinals are unsorted and may repeat. The modulo needs at least one row in the SST. They are
    // drawn anew with the timer paused because the read takes the vector over.
    for (size_t i = 0; i < count; ++i) ordinals.push_back(rng() % f.out.row_count);
    state.ResumeTiming();
    auto read = read_node_sst_rows_by_ordinal(*f.meta, f.out.file, std::move(ordinals));
    if (!read) {
      state.SkipWithError(read.error().to_string().c_str());
      return;
    }
    // Reset for each read, so the counter shows the rows of the last read and not a sum.
    rows = 0;
    for (const auto& b : *read) rows += uint64_t(b->num_rows());
  }
  state.counters["rows_read"] = double(rows);
  state.counters["sst_rows"] = double(f.out.row_count);
}
BENCHMARK(BM_ordinal_read)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// An object in memory, served without copying.
class SharedSource final : public RangeSource {
 public:
  explicit SharedSource(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    // The end is exclusive. With 100 bytes, 90 to 100 is served, 90 to 101 is an error, and start
    // equal to end passes as an empty range.
    if (start > end || end > bytes_.size())
      return std::unexpected(StorageError::corrupted("bench", "range"));
    return bytes_.slice(start, end);
  }
  // Results keep the order of the requests. The first bad range fails the whole call and drops the
  // slices gathered so far.
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<SharedBytes> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) {
      auto b = read_range(r.start, r.end);
      if (!b) return std::unexpected(b.error());
      out.push_back(std::move(*b));
    }
    return out;
  }

 private:
  SharedBytes bytes_;
};

struct LocatorFixture {
  // Sized for no keys until locator_fixture puts in a filter sized for the real row count, before
  // the first insert.
  BloomFilter bloom = BloomFilter::for_keys(0, 10);
  // A pointer because SharedSource has no default constructor, and the bytes it serves exist only
  // after the locator is built.
  std::unique_ptr<SharedSource> source;
  uint64_t rows = 0;
};

LocatorFixture& locator_fixture() {
  static LocatorFixture f = [] {
    LocatorFixture f;
    f.rows = bench::env_u64("TAVRIN_BENCH_LOCATOR_ROWS", 10'000'000);
    f.bloom = BloomFilter::for_keys(f.rows, 10);
    NodeLocatorBuilder b;
    // One encoded record is reused for all ids, so the cost of encoding does not grow with the row
    // count.
    const auto record = *encode_exact_node_record(
        ByteView("{\"properties\":{},\"schema_version\":1,\"labels\":[0]}"), 1);
    for (uint64_t i = 0; i < f.rows; ++i) {
      // Only even indexes are stored, and odd ones are left as known misses. The lookups draw from
      // 0 to 2 * rows - 1, so about half hit: 8 is the entry pushed at i = 4, while 7 is absent.
      const NodeId id = id_of(2 * i);
      f.bloom.insert(id.bytes());
      if (!b.push(id, record)) std::abort();
    }
    auto built = std::move(b).finish();
    if (!built) std::abort();
    std::vector<uint8_t> object;
    // Joins the parts into one object in the order locator index, record index, record values. The
    // reader sees a single byte range, so this order must hold.
    object.reserve(built->size);
    object.insert(object.end(), built->locator_index.begin(), built->locator_index.end());
    // Swapping with an empty vector gives the memory back at once, which clear would not promise;
    // otherwise the part and its copy would both stay in memory.
    std::vector<uint8_t>().swap(built->locator_index);
    object.insert(object.end(), built->record_index.begin(), built->record_index.end());
    std::vector<uint8_t>().swap(built->record_index);
    if (built->record_values) {
      // The old size is kept as the write offset, and the data pointer is taken only after the
      // resize, which may move the buffer.
      const size_t at = object.size();
      object.resize(at + built->record_values_length);
      if (!built->record_values->read_at(0, object.data() + at, built->record_values_length))
        std::abort();
    }
    f.source = std::make_unique<SharedSource>(SharedBytes::from_vector(std::move(object)));
    return f;
  }();
  return f;
}

// A batch of 10K ids (half present): bloom probes, then the batched ordinal
// lookup of the survivors, against a warm in-memory object.
void BM_locator_batch_lookup(benchmark::State& state) {
  auto& f = locator_fixture();
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodeId> ids;
    for (int i = 0; i < 10000; ++i) ids.push_back(id_of(rng() % (2 * f.rows)));
    state.ResumeTiming();
    std::vector<NodeId> maybe;
    maybe.reserve(ids.size());
    // A bloom filter gives no false negatives, so stored ids all pass, along with a few absent
    // ones that the locator then has to reject. Both steps are timed, as is filling the list of
    // survivors.
    for (const auto& id : ids)
      if (f.bloom.might_contain(id.bytes())) maybe.push_back(id);
    auto found = node_locator_ordinals(*f.source, maybe);
    if (!found) std::abort();
    benchmark::DoNotOptimize(found->ordinals.size());
  }
  state.counters["rows"] = double(f.rows);
}
BENCHMARK(BM_locator_batch_lookup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_bloom_probe(benchmark::State& state) {
  auto& f = locator_fixture();
  std::vector<NodeId> ids;
  std::mt19937_64 rng(9);
  // Drawn before the loop so the random generator is not timed. These have the same even and odd
  // mix as the batch lookup, so hits and misses are both probed.
  for (int i = 0; i < 4096; ++i) ids.push_back(id_of(rng() % (2 * f.rows)));
  size_t i = 0;
  for (auto _ : state) {
    // The mask works as a modulo because 4096 is a power of two: probe 4096 starts again at id 0.
    benchmark::DoNotOptimize(f.bloom.might_contain(ids[i & 4095].bytes()));
    ++i;
  }
}
BENCHMARK(BM_bloom_probe);

}  // namespace
