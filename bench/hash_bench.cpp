// Throughput of the hashes and checksums over 1 MiB and 4 KiB inputs.
#include <benchmark/benchmark.h>

#include <string>

#include "core/blake3.h"
#include "core/crc32.h"
#include "core/xxh3.h"

namespace {

// Each benchmark builds its buffer here before the timed loop and hashes the whole of it once per
// iteration, so iterations times size gives the bytes hashed. The bytes run from 0 to 250 and
// start over (byte 251 is 0 again), a period that does not line up with power-of-two blocks.
std::string input_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

void BM_blake3(benchmark::State& state) {
  std::string input = input_of(static_cast<size_t>(state.range(0)));
  // DoNotOptimize keeps the otherwise unused digest from being compiled away.
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::blake3(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_blake3)->Arg(4096)->Arg(1 << 20);

void BM_xxh3(benchmark::State& state) {
  std::string input = input_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::xxh3_64(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_xxh3)->Arg(4096)->Arg(1 << 20);

void BM_crc32(benchmark::State& state) {
  std::string input = input_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavrin::crc32(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_crc32)->Arg(4096)->Arg(1 << 20);

}  // namespace
