// Local-file store: latency of a create-only put of 4 KiB (the floor of
// commit latency) beside a bare write + fsync + rename + directory fsync of
// the same size, on the file system of TAVRIN_BENCH_DIR (default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "storage/local.h"

namespace {

std::filesystem::path bench_dir() {
  const char* d = getenv("TAVRIN_BENCH_DIR");
  std::string tmpl = std::string(d ? d : "/var/tmp") + "/tavrin-bench-XXXXXX";
  return mkdtemp(tmpl.data());
}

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
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (::write(fd, payload.data(), payload.size()) != 4096) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), fin.c_str());
    ::fsync(dfd);
  }
  ::close(dfd);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareWriteFsyncRename4K)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
