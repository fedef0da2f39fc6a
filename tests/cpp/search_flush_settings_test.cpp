/*
 * Checks how the search build settings turn environment text into memory shares and a segment
 * limit. Each table row fills a fresh in-memory environment, calls the reader and compares the
 * value or the exact error text, so rows can't affect one another. The first test covers the share
 * computation alone; the second covers the flush settings, which carry a builder share beside the
 * segment limit and chunk budget.
 */
#include <gtest/gtest.h>

#include "storage/index_build_memory.h"
#include "storage/search/flush/search_flush.h"
#include "storage/settings.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr auto kFlush = IndexBuildMemoryRule::SearchFlush;
constexpr auto kCompaction = IndexBuildMemoryRule::Compaction;

// TAVRIN_INDEX_BUILD_MEMORY_BYTES under both of its rules: the search
// flush's (untrimmed, 64 MiB, half shared, 512 KiB a builder) and the
// compaction's (trimmed, 256 MiB, all shared, 64 KiB a builder).
TEST(IndexBuildMemoryShare, both_rules) {
  struct Case {
    IndexBuildMemoryRule rule;
    std::optional<std::string> value;
    uint64_t builders;
    uint64_t share;     // 0: an error
    std::string error;  // after "precondition failed: "
  };
  const std::string name = "TAVRIN_INDEX_BUILD_MEMORY_BYTES";
  // By default the flush halves 64 MiB and splits it between two builders, 16 MiB each. Of 1048576
  // bytes, one flush builder gets exactly its 524288 minimum, while two would get 262144 and fail.
  // Compaction with 17 collectors gets 61680 each, below 65536.
  const std::vector<Case> cases = {
      {kFlush, std::nullopt, 2, 16 * kMiB, ""},
      {kCompaction, std::nullopt, 2, 128 * kMiB, ""},
      {kFlush, "1048576", 1, 524'288, ""},
      {kFlush, "1048576", 2, 0,
       name + "=1048576 cannot fund 2 concurrent search builders; each requires at least 524288 "
              "bytes"},
      {kCompaction, " 1048576 ", 4, 262'144, ""},
      {kCompaction, "1048576", 17, 0,
       name + "=1048576 cannot fund 17 concurrent search-index collectors: each requires at "
              "least 65536 bytes"},
      {kFlush, "+4194304", 2, 1 * kMiB, ""},
      {kFlush, " 4194304", 1, 0,
       name + " must be an exact byte count: invalid digit found in string"},
      {kFlush, "", 1, 0,
       name + " must be an exact byte count: cannot parse integer from empty string"},
      {kCompaction, "-5", 1, 0,
       name + " must be an exact positive byte count: invalid digit found in string"},
      {kFlush, "0", 1, 0, name + " must be positive"},
      {kCompaction, "0", 1, 0, name + " must be greater than zero"},
      {kFlush, "\xff", 1, 0, name + " is not valid UTF-8"},
      {kFlush, "99999999999999999999", 1, 0,
       name + " must be an exact byte count: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    MapEnv env;
    // Unset and empty differ: an absent variable selects the default, while an empty string is a
    // parse error.
    if (c.value) env.set(name, *c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto r = index_build_memory_share(c.rule, c.builders, env);
    if (c.share == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "precondition failed: " + c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // The result has two layers: an error, or success that may hold no share, as with zero
    // builders below.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->share, c.share);
  }
  // No builder: the variable is not read.
  MapEnv bad{{name, "x"}};
  for (auto rule : {kFlush, kCompaction}) {
    auto none = index_build_memory_share(rule, 0, bad);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(SearchFlushSettings, max_segments_and_chunk_budget) {
  struct Case {
    std::optional<std::string> value;
    uint64_t max_segments;  // 0: an error
  };
  // Values above 32 are lowered to 32, but those below 2 are refused. A leading plus parses; a
  // leading blank does not.
  const std::vector<Case> cases = {
      {std::nullopt, 8}, {"2", 2}, {"+8", 8}, {"32", 32}, {"100", 32},
      {"1", 0},          {"", 0},  {" 8", 0}, {"-2", 0},
  };
  for (const Case& c : cases) {
    MapEnv env;
    if (c.value) env.set(std::string(kEnvSearchLsmMaxSegments), *c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto r = read_search_flush_settings(1, env);
    EXPECT_EQ(r.has_value(), c.max_segments != 0);
    // The check above doesn't stop the test, so an error must not be dereferenced here.
    if (r) {
      EXPECT_EQ(r->max_segments, c.max_segments);
    }
  }
  MapEnv env{{"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "4194304"}};
  // Half of 4194304 over two builders is 1 MiB each; the chunk budget is a quarter of the total,
  // also 1 MiB.
  auto r = read_search_flush_settings(2, env);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->builder_share, 1 * kMiB);
  EXPECT_EQ(r->chunk_budget, 1 * kMiB);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
