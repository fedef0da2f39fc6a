// Resident memory of the vector builders: the growth of the process's peak
// resident set over one build stays within the build's memory budget plus a
// fixed slack (zstd contexts, scratch-file buffers, allocator overhead).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "storage/sst/vector/v5/external/builder.h"
#include "support/resident_memory.h"
#include "vector_v6_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

constexpr uint64_t kSlackBytes = 8ull << 20;

// A field of /proc/self/status in bytes; 0 when it cannot be read.
uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// Resets the peak resident set to the current one; false where the kernel
// does not allow it.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// Peak resident growth of `build`.
template <class F>
std::optional<uint64_t> peak_growth(F&& build) {
  // A sanitizer's allocator keeps freed blocks in quarantine: its resident
  // set says nothing about the builder's.
  if (kSanitizedHeap || !reset_peak()) return std::nullopt;
  const uint64_t before = status_bytes("VmRSS");
  build();
  const uint64_t peak = status_bytes("VmHWM");
  if (before == 0 || peak == 0) return std::nullopt;
  return peak > before ? peak - before : 0;
}

std::vector<float> noise(std::mt19937_64& rng, uint32_t dim) {
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  for (float& x : v) x = g(rng);
  return v;
}

TEST(VectorBuildMemory, v6_build_stays_within_its_budget) {
  const uint64_t budget = 8ull << 20;
  const auto index = v6_index(768);
  std::mt19937_64 rng(1);
  auto growth = peak_growth([&] {
    auto b = VectorV6ExternalBuilder::create(v6_generation(), index, v6_context({"k", "s"}),
                                             v6_budget(budget), false, 0);
    ASSERT_TRUE(b.has_value());
    for (uint64_t i = 0; i < 6000; ++i) {
      VectorV6Payload p{noise(rng, 768),
                        {{"k", FilterValue::of_i64(static_cast<int64_t>(i % 3000))},
                         {"s", FilterValue::of_str("value-" + std::to_string(i % 97))}}};
      ASSERT_TRUE(b->push(nullptr, &p, v6_node(i), 1).has_value());
    }
    auto done = std::move(*b).finish();
    ASSERT_TRUE(done.has_value() && done->has_value()) << v6_fault(done);
    EXPECT_LE((**done).peak_workspace, budget);
  });
  if (!growth)
    GTEST_SKIP() << "no resident-set measure here (peak reset refused or a sanitizer heap)";
  RecordProperty("peak_growth_bytes", std::to_string(*growth));
  EXPECT_LE(*growth, budget + kSlackBytes);
}

TEST(VectorBuildMemory, v5_finish_stays_within_its_budget) {
  const uint64_t budget = 32ull << 20;
  const auto dir =
      std::filesystem::temp_directory_path() / ("v5-rss-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  VectorV5BuildConfig config;
  config.spool_dir = dir;
  config.memory_budget = budget;
  auto b = VectorV5ExternalBuilder::create(config);
  ASSERT_TRUE(b.has_value());
  std::mt19937_64 rng(2);
  for (uint64_t i = 0; i < 20000; ++i)
    ASSERT_TRUE(b->push(NodeId::from_halves(0, i + 1), noise(rng, 768),
                        {{"even", Value::boolean(i % 2 == 0)}})
                    .has_value());
  auto growth = peak_growth([&] {
    auto done = std::move(*b).finish(768, VectorMetric::Euclidean, VectorV5PageConfig{});
    ASSERT_TRUE(done.has_value() && done->has_value()) << done.error().to_string();
    EXPECT_LE((**done).stats.peak_bytes, budget);
  });
  std::filesystem::remove_all(dir);
  if (!growth)
    GTEST_SKIP() << "no resident-set measure here (peak reset refused or a sanitizer heap)";
  RecordProperty("peak_growth_bytes", std::to_string(*growth));
  EXPECT_LE(*growth, budget + kSlackBytes);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
