// Spooled uploads to the local-file store: a 256 MiB object held as one
// anonymous spool file, or as a 64 KiB in-memory prefix and four spool
// files, uploaded durably the way a flush uploads its objects. "parts" reads
// the object back and puts it as a multipart upload (what every store can
// take); "whole" hands it to the store (ObjectStore::put_spooled). The spool
// files are written and synced before the clock runs, as the flush's
// builders do. cpu_s counts every thread of the process (the parts run on
// the worker pool). Spool files and the store live under TAVRIN_BENCH_DIR
// (default /var/tmp).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/spooled_object.h"

namespace {

using namespace tavrin;

constexpr uint64_t kObjectBytes = 256ull << 20;
constexpr uint64_t kPrefixBytes = 64ull << 10;

double process_cpu_seconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

SpooledObject make_object(const std::filesystem::path& spool, bool one_file) {
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 >> 3);
  std::vector<SharedBytes> prefix;
  uint64_t in_files = kObjectBytes;
  if (!one_file) {
    prefix.push_back(SharedBytes::copy_of(std::span(block.data(), kPrefixBytes)));
    in_files -= kPrefixBytes;
  }
  const size_t file_count = one_file ? 1 : 4;
  std::vector<SpoolFile> files;
  for (size_t f = 0; f < file_count; ++f) {
    auto file = SpoolFile::create_anonymous(spool);
    if (!file) return {};
    uint64_t left = in_files / file_count + (f + 1 == file_count ? in_files % file_count : 0);
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      if (!file->write_all(std::span(block.data(), n))) return {};
      left -= n;
    }
    ::fsync(file->fd());
    files.push_back(std::move(*file));
  }
  return SpooledObject::from_parts(std::move(prefix), std::move(files), kObjectBytes);
}

void run(benchmark::State& state, bool one_file, bool whole) {
  const auto dir = bench::bench_dir();
  std::filesystem::create_directories(dir / "spool");
  std::filesystem::create_directories(dir / "store");
  auto store = *LocalFileObjectStore::open(dir / "store");
  double cpu = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SpooledObject object = make_object(dir / "spool", one_file);
    const auto key = ObjectPath::from_text("ns/sst/o" + std::to_string(i++));
    const double before = process_cpu_seconds();
    state.ResumeTiming();
    auto r = whole ? store->put_spooled(key, object, PutOptions::overwrite())
                   : put_spooled_in_parts(*store, key, object, PutOptions::overwrite());
    state.PauseTiming();
    cpu += process_cpu_seconds() - before;
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    (void)store->remove(key);
    state.ResumeTiming();
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjectBytes));
  std::filesystem::remove_all(dir);
}

void BM_SpooledPut_OneFile_Parts(benchmark::State& s) { run(s, true, false); }
void BM_SpooledPut_OneFile_Whole(benchmark::State& s) { run(s, true, true); }
void BM_SpooledPut_PrefixAndFiles_Parts(benchmark::State& s) { run(s, false, false); }
void BM_SpooledPut_PrefixAndFiles_Whole(benchmark::State& s) { run(s, false, true); }

BENCHMARK(BM_SpooledPut_OneFile_Parts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpooledPut_OneFile_Whole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpooledPut_PrefixAndFiles_Parts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SpooledPut_PrefixAndFiles_Whole)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
