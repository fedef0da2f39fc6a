// PersistentHashMap against std::unordered_map: building by inserts, lookups,
// a full scan, and taking a copy then changing the original (publishing a
// read view, then applying the next commit while the view is held). Every
// case runs first on std::unordered_map, then on PersistentHashMap, whose
// label gives the ratio of the two times (above 1: the persistent map is
// slower).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/persistent_hash_map.h"

namespace tavrin {
namespace {

constexpr size_t kMillion = 1'000'000;

template <class K>
std::vector<K> random_keys(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<K> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_same_v<K, std::string>)
      keys.push_back("eq:" + std::to_string(rng()));  // like an equality key
    else
      keys.push_back(rng());
  }
  return keys;
}

template <class K>
const std::vector<K>& keys_of() {
  static const std::vector<K> keys = random_keys<K>(kMillion, 1);
  return keys;
}

template <class M>
constexpr bool kIsStd =
    std::is_same_v<M, std::unordered_map<typename M::key_type, typename M::mapped_type>>;

template <class M, class K, class V>
void put(M& m, const K& k, V v) {
  if constexpr (kIsStd<M>)
    m.insert_or_assign(k, v);
  else
    m.insert(k, v);
}

template <class M, class K>
bool has(const M& m, const K& k) {
  if constexpr (kIsStd<M>)
    return m.find(k) != m.end();
  else
    return m.find(k) != nullptr;
}

template <class M, class K>
void drop(M& m, const K& k) {
  m.erase(k);
}

template <class M>
M filled(size_t n) {
  M m;
  const auto& keys = keys_of<typename M::key_type>();
  for (size_t i = 0; i < n; ++i) put(m, keys[i], i);
  return m;
}

// Times the whole benchmark loop in CPU time of the thread (the machine may be
// shared); the std::unordered_map run of a case leaves its time per item, the
// persistent run labels itself with the ratio to it.
class RatioClock {
 public:
  RatioClock(benchmark::State& state, std::string name, bool baseline)
      : state_(state), name_(std::move(name)), baseline_(baseline), start_(cpu_ns()) {}
  void stop(double items) {
    double per_item = (cpu_ns() - start_) / items;
    auto& table = baselines();
    if (baseline_) {
      table[name_] = per_item;
      return;
    }
    auto it = table.find(name_);
    if (it == table.end()) return;
    char label[64];
    std::snprintf(label, sizeof(label), "%.2fx unordered_map", per_item / it->second);
    state_.SetLabel(label);
  }

 private:
  static double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }
  static std::map<std::string, double>& baselines() {
    static std::map<std::string, double> table;
    return table;
  }
  benchmark::State& state_;
  std::string name_;
  bool baseline_;
  double start_;
};

template <class M>
std::string case_name(const char* what, const benchmark::State& state) {
  const char* key = std::is_same_v<typename M::key_type, std::string> ? "string" : "u64";
  return std::string(what) + "/" + key + "/" + std::to_string(state.range(0));
}

// Builds a map of range(0) entries from empty, by inserts.
template <class M>
void BM_Insert(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& keys = keys_of<typename M::key_type>();
  RatioClock clock(state, case_name<M>("insert", state), kIsStd<M>);
  for (auto _ : state) {
    M m;
    for (size_t i = 0; i < n; ++i) put(m, keys[i], i);
    benchmark::DoNotOptimize(m);
  }
  clock.stop(static_cast<double>(state.iterations() * n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Random lookups of present keys in a map of range(0) entries.
template <class M>
void BM_FindHit(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& keys = keys_of<typename M::key_type>();
  const M m = filled<M>(n);
  std::vector<uint32_t> order(1 << 16);
  std::mt19937 rng(5);
  for (auto& o : order) o = static_cast<uint32_t>(rng() % n);
  size_t found = 0, i = 0;
  RatioClock clock(state, case_name<M>("find_hit", state), kIsStd<M>);
  for (auto _ : state) found += has(m, keys[order[i++ & 0xffff]]);
  clock.stop(static_cast<double>(state.iterations()));
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("missing key");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One pass over every entry.
template <class M>
void BM_Scan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const M m = filled<M>(n);
  RatioClock clock(state, case_name<M>("scan", state), kIsStd<M>);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& [k, v] : m) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  clock.stop(static_cast<double>(state.iterations() * n));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A map of range(0) entries; each round copies it (the read view, held until
// the next round) and then makes 100 changes to the original: 50 replace
// present values, 25 insert new keys and 25 erase them again, so the size
// stays put.
template <class M>
void BM_CopyThenModify(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& keys = keys_of<typename M::key_type>();
  M m = filled<M>(n);
  M view;
  std::mt19937 rng(9);
  RatioClock clock(state, case_name<M>("copy_then_modify_100", state), kIsStd<M>);
  for (auto _ : state) {
    view = m;
    for (size_t c = 0; c < 100; ++c) {
      const auto& fresh = keys[n + c / 4];
      if (c % 2 == 0)
        put(m, keys[rng() % n], c);
      else if (c % 4 == 1)
        put(m, fresh, c);
      else
        drop(m, fresh);
    }
    benchmark::DoNotOptimize(view);
  }
  clock.stop(static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

using StdU64 = std::unordered_map<uint64_t, uint64_t>;
using HamtU64 = PersistentHashMap<uint64_t, uint64_t>;
using StdStr = std::unordered_map<std::string, uint64_t>;
using HamtStr = PersistentHashMap<std::string, uint64_t>;

#define TWIN(bm, std_map, hamt, ...)            \
  BENCHMARK_TEMPLATE(bm, std_map)->__VA_ARGS__; \
  BENCHMARK_TEMPLATE(bm, hamt)->__VA_ARGS__

TWIN(BM_Insert, StdU64, HamtU64, Arg(kMillion)->Unit(benchmark::kMillisecond)->Iterations(3));
TWIN(BM_Insert, StdStr, HamtStr, Arg(kMillion)->Unit(benchmark::kMillisecond)->Iterations(3));
TWIN(BM_FindHit, StdU64, HamtU64, Arg(1000)->Arg(kMillion));
TWIN(BM_FindHit, StdStr, HamtStr, Arg(1000)->Arg(kMillion));
TWIN(BM_Scan, StdU64, HamtU64, Arg(kMillion)->Unit(benchmark::kMillisecond));
TWIN(BM_CopyThenModify, StdU64, HamtU64, Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond));
TWIN(BM_CopyThenModify, StdStr, HamtStr, Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond));

}  // namespace
}  // namespace tavrin
