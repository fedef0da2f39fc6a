// Local-file store: latency of a create-only put of 4 KiB (the floor of
// commit latency) beside a bare write + fsync + rename + directory fsync of
// the same size, and of a ranged read of 4 KiB from objects read before (a
// point lookup's page read), on the file system of TAVRIN_BENCH_DIR
// (default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "bench_support.h"
#include "storage/object_store/local_file_store.h"

namespace {

using tavrin::bench::bench_dir;

void BM_LocalCreatePut4K(benchmark::State& state) {
  auto dir = bench_dir();
  auto store = *tavrin::LocalFileObjectStore::open(dir);
  auto payload = tavrin::SharedBytes::copy_of(std::string(4096, 'x'));
  uint64_t i = 0;
  for (auto _ : state) {
    auto r = store->put_opts(tavrin::ObjectPath::from_text("ns/manifest/p" + std::to_string(i++)),
                             payload, tavrin::PutOptions::create());
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalCreatePut4K)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 4 KiB at random page offsets of eight 1 MiB objects, read in turn (the
// files are in the page cache).
void BM_LocalRangeGet4K(benchmark::State& state) {
  auto dir = bench_dir();
  auto store = *tavrin::LocalFileObjectStore::open(dir);
  auto payload = tavrin::SharedBytes::copy_of(std::string(1 << 20, 'x'));
  std::vector<tavrin::ObjectPath> keys;
  for (int i = 0; i < 8; ++i) {
    keys.push_back(
        tavrin::ObjectPath::from_text("ns/sst/level0/object-" + std::to_string(i) + ".nloc2"));
    if (!store->put(keys.back(), payload)) state.SkipWithError("put failed");
  }
  std::mt19937_64 rng(1);
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t at = (rng() % 256) * 4096;
    auto r = store->get_range(keys[i++ % keys.size()], tavrin::ByteRange{at, at + 4096});
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalRangeGet4K)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LocalUpdatePut4K(benchmark::State& state) {
  auto dir = bench_dir();
  auto store = *tavrin::LocalFileObjectStore::open(dir);
  auto payload = tavrin::SharedBytes::copy_of(std::string(4096, 'x'));
  auto key = tavrin::ObjectPath::from_text("ns/manifest/current.json");
  auto prev = store->put(key, payload);
  for (auto _ : state) {
    auto r = store->put_opts(key, payload, tavrin::PutOptions::update({prev->e_tag, std::nullopt}));
    if (!r) state.SkipWithError(r.error().message.c_str());
    prev = r;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalUpdatePut4K)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareWriteFsyncRename4K(benchmark::State& state) {
  auto dir = bench_dir();
  std::filesystem::create_directories(dir / "ns" / "manifest");
  std::string payload(4096, 'x');
  uint64_t i = 0;
  int dfd = ::open((dir / "ns" / "manifest").c_str(), O_RDONLY | O_DIRECTORY);
  for (auto _ : state) {
    std::string tmp = (dir / ("tmp" + std::to_string(i))).string();
    std::string fin = (dir / "ns" / "manifest" / ("p" + std::to_string(i++))).string();
    if (!tavrin::bench::bare_durable_write(tmp, fin, dfd, payload)) state.SkipWithError("write");
  }
  ::close(dfd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareWriteFsyncRename4K)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
