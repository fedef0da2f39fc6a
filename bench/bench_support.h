// Shared pieces of the benchmarks: scratch directories on the benchmark disk,
// generated node data, and the bare durable file write that store latencies
// are measured against.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/node_id.h"
#include "core/value.h"

namespace tavrin::bench {

// The unsigned number in environment variable `name`; `fallback` when it is
// unset or empty.
inline uint64_t env_u64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// A KiB figure of /proc/self/status (`key` with its colon: "VmHWM:",
// "VmRSS:"), 0 where there is none.
inline uint64_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0)
      return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// The process's peak resident set in KiB, since it started or since the last
// reset_peak_rss(); and its resident set now.
inline uint64_t peak_rss_kib() { return status_kib("VmHWM:"); }
inline uint64_t rss_kib() { return status_kib("VmRSS:"); }

// Restarts the process's peak-RSS count (Linux; a no-op elsewhere).
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A new directory under TAVRIN_BENCH_DIR (default /var/tmp, a real disk
// where /tmp may be a tmpfs). The caller removes it.
inline std::filesystem::path bench_dir() {
  const char* d = getenv("TAVRIN_BENCH_DIR");
  std::string tmpl = std::string(d ? d : "/var/tmp") + "/tavrin-bench-XXXXXX";
  return mkdtemp(tmpl.data());
}

inline std::vector<NodeId> random_ids(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<NodeId> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(NodeId::from_halves(rng(), rng()));
  return ids;
}

// CPU seconds of the whole process so far (every thread): unlike the wall
// time, not inflated by other work on a busy machine.
inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Five properties of the common kinds.
inline ValueMap five_properties(uint64_t i) {
  ValueMap p;
  p.emplace("name", Value::str("user-" + std::to_string(i)));
  p.emplace("email", Value::str("user" + std::to_string(i) + "@example.org"));
  p.emplace("age", Value::i64(static_cast<int64_t>(i % 90)));
  p.emplace("score", Value::f64(static_cast<double>(i) * 0.001));
  p.emplace("active", Value::boolean(i % 2 == 0));
  return p;
}

// Ten properties: the five above and five more of the same kinds.
inline ValueMap ten_properties(uint64_t i) {
  ValueMap p = five_properties(i);
  p.emplace("city", Value::str("city-" + std::to_string(i % 1000)));
  p.emplace("rank", Value::i64(static_cast<int64_t>(i)));
  p.emplace("weight", Value::f64(static_cast<double>(i % 97)));
  p.emplace("tag", Value::str(i % 3 == 0 ? "red" : "blue"));
  p.emplace("visits", Value::i64(static_cast<int64_t>(i % 13)));
  return p;
}

// Peak resident memory of this process while it runs, split as
// /proc/self/status splits it: anonymous (heap, stacks: what the process
// allocated) and file-backed (mapped files, which the kernel can drop and
// re-read). Sampled every few milliseconds by a thread of its own.
class RssSampler {
 public:
  struct Kib {
    uint64_t anon = 0;
    uint64_t file = 0;
  };
  static Kib now() {
    std::ifstream status("/proc/self/status");
    Kib k;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("RssAnon:", 0) == 0) k.anon = std::strtoull(line.c_str() + 8, nullptr, 10);
      if (line.rfind("RssFile:", 0) == 0) k.file = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    return k;
  }
  RssSampler() : base_(now()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  ~RssSampler() { stop(); }
  // Stops sampling (after one last sample).
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    sample();
  }
  const Kib& base() const { return base_; }
  Kib peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  // Peaks above what was resident when sampling started, in MiB.
  double anon_above_base_mib() const {
    const Kib p = peak();
    return p.anon > base_.anon ? (p.anon - base_.anon) / 1024.0 : 0.0;
  }
  double file_above_base_mib() const {
    const Kib p = peak();
    return p.file > base_.file ? (p.file - base_.file) / 1024.0 : 0.0;
  }

 private:
  void sample() {
    const Kib k = now();
    std::lock_guard lock(mutex_);
    peak_.anon = std::max(peak_.anon, k.anon);
    peak_.file = std::max(peak_.file, k.file);
  }
  Kib base_;
  mutable std::mutex mutex_;
  Kib peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The least a durable object write costs: `bytes` into the new file `tmp`,
// fsync, rename to `final_path`, fsync of the directory `dir_fd` holding it.
// False on any failure.
inline bool bare_durable_write(const std::string& tmp, const std::string& final_path, int dir_fd,
                               std::string_view bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), final_path.c_str()) == 0 && ::fsync(dir_fd) == 0;
}

// Drops Google Benchmark's "--benchmark_*" flags, which `make bench` passes to
// every binary, for the programs that take their own arguments; returns the
// new argument count.
inline int drop_benchmark_flags(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).substr(0, 12) != "--benchmark_") argv[kept++] = argv[i];
  return kept;
}

// Ranks 0 .. vocabulary-1 drawn with probability proportional to 1/(rank+1).
class Zipf {
 public:
  explicit Zipf(size_t vocabulary) : cdf_(vocabulary) {
    double sum = 0;
    for (size_t i = 0; i < vocabulary; ++i) cdf_[i] = sum += 1.0 / double(i + 1);
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>()(rng);
    return std::min(cdf_.size() - 1,
                    size_t(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin()));
  }

 private:
  std::vector<double> cdf_;
};

}  // namespace tavrin::bench
