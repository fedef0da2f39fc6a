/*
 * Checks the process-wide profiling table and the environment switch that turns profiling on.
 * Spans add one call and their elapsed time when their scope ends, while event counters add calls
 * and no time; both end up in entries found by label text. Because other code in the process may
 * write to the same table, the tests read an entry before and after and compare the difference.
 * The remaining tests cover saturation, concurrent recording and the fixed label lists.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using u128 = unsigned __int128;

// The table is process-wide and never cleared: each test uses labels of its
// own, or compares before and after.
profile::Entry entry_of(std::string_view label) {
  auto table = profile::snapshot();
  // A label not recorded yet reads as a zero entry, so the before-and-after subtraction also works
  // on its first use.
  auto it = table.find(label);
  return it == table.end() ? profile::Entry{} : it->second;
}
bool has_entry(std::string_view label) { return profile::snapshot().contains(label); }

TEST(Profile, switch_is_on_only_for_exactly_one) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},   {"", false},  {"true", false}, {"01", false},
      {" 1", false},         {"1 ", false}, {"2", false}, {"\xff", false}, {"1\xff", false},
  };
  for (const auto& [value, on] : cases) {
    // Each case needs its own switch as well as its own environment, because a switch keeps its
    // first answer.
    MapEnv env;
    if (value) env.set("TAVRIN_PROFILE_DUMP", *value);
    ProfileSwitch sw;
    EXPECT_EQ(sw.enabled(env), on) << value.value_or("<unset>");
  }
}

TEST(Profile, switch_ignores_changes_after_the_first_read) {
  MapEnv env;
  ProfileSwitch sw;
  EXPECT_FALSE(sw.enabled(env));
  env.set("TAVRIN_PROFILE_DUMP", "1");
  EXPECT_FALSE(sw.enabled(env));

  // A second switch reads the same environment afresh and sees "1": the remembered answer belongs
  // to the object, not to the process.
  ProfileSwitch on;
  EXPECT_TRUE(on.enabled(env));
  env.unset("TAVRIN_PROFILE_DUMP");
  EXPECT_TRUE(on.enabled(env));
}

TEST(Profile, process_switch_is_stable) {
  const bool first = profile_dump_enabled();
  // The real environment decides the value, so only its repetition can be checked.
  EXPECT_EQ(profile_dump_enabled(), first);
}

TEST(Profile, disabled_span_records_nothing) {
  { ProfileSpan span("test::profile.disabled_span", false); }
  EXPECT_FALSE(has_entry("test::profile.disabled_span"));
}

TEST(Profile, enabled_span_records_one_call_and_its_elapsed_time) {
  const auto before = entry_of("test::profile.enabled_span");
  {
    ProfileSpan span("test::profile.enabled_span", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const profile::Entry e = entry_of("test::profile.enabled_span");
  EXPECT_EQ(e.calls - before.calls, 1u);
  // A sleep may last longer than asked, so 2 ms is only a lower bound.
  EXPECT_TRUE(e.total_ns - before.total_ns >= u128{2'000'000});
}

TEST(Profile, span_records_when_its_scope_is_left_by_an_error_path) {
  auto fails = [] {
    ProfileSpan span("test::profile.error_path", true);
    // The span records as it is destroyed on return, without an explicit stop.
    return false;
  };
  const auto before = entry_of("test::profile.error_path");
  EXPECT_FALSE(fails());
  EXPECT_EQ(entry_of("test::profile.error_path").calls - before.calls, 1u);
}

TEST(Profile, event_counter_adds_a_call_and_no_time) {
  const auto before = entry_of(profile_labels::kSnapshotLookupNodeL1Hit);
  profile::record_event(profile_labels::kSnapshotLookupNodeL1Hit);
  const auto after = entry_of(profile_labels::kSnapshotLookupNodeL1Hit);
  EXPECT_EQ(after.calls, before.calls + 1);
  EXPECT_TRUE(after.total_ns == before.total_ns);
  // A batch's events at once: as many calls, still no time.
  profile::record_events(profile_labels::kSnapshotLookupNodeL1Hit, 5);
  // An empty batch must leave the entry alone, so the total below grows by 5 and not by 6.
  profile::record_events(profile_labels::kSnapshotLookupNodeL1Hit, 0);
  const auto batch = entry_of(profile_labels::kSnapshotLookupNodeL1Hit);
  EXPECT_EQ(batch.calls, after.calls + 5);
  EXPECT_TRUE(batch.total_ns == after.total_ns);
}

// Entries are keyed by the label's text, not by its address: 5 ns and 7 ns from two buffers add up
// to 2 calls and 12 ns.
TEST(Profile, same_label_from_two_places_shares_one_entry) {
  // Two distinct buffers with the same text.
  const std::string a = "test::profile.shared";
  const std::string b(a.begin(), a.end());
  const auto before = entry_of(a);
  profile::record(a, 5);
  profile::record(b, 7);
  const auto e = entry_of("test::profile.shared");
  EXPECT_EQ(e.calls - before.calls, 2u);
  EXPECT_TRUE(e.total_ns - before.total_ns == u128{12});
}

// Both fields stop at their maximum and do not wrap, each on its own: the total still grows from
// max - 5 to max - 2 when calls is already full, and the next 10 would pass the end, so it stays
// at max.
TEST(Profile, entry_saturates_calls_and_total) {
  profile::Entry e;
  e.calls = UINT64_MAX - 1;
  e.add(1);
  EXPECT_EQ(e.calls, UINT64_MAX);
  e.add(1);
  EXPECT_EQ(e.calls, UINT64_MAX);

  const u128 max = ~u128{0};
  e.total_ns = max - 5;
  e.add(3);
  EXPECT_TRUE(e.total_ns == max - 2);
  e.add(10);
  EXPECT_TRUE(e.total_ns == max);
  e.add(max);
  EXPECT_TRUE(e.total_ns == max);
}

TEST(Profile, concurrent_records_are_not_lost) {
  constexpr int kThreads = 8, kEach = 5000;
  const auto before = entry_of("test::profile.concurrent");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) profile::record("test::profile.concurrent", 1);
    });
  }
  // Joining first makes sure that all 40,000 records are in before the table is read.
  for (auto& t : threads) t.join();
  const auto e = entry_of("test::profile.concurrent");
  EXPECT_EQ(e.calls - before.calls, uint64_t{kThreads * kEach});
  EXPECT_TRUE(e.total_ns - before.total_ns == u128{kThreads * kEach});
}

// One set serves both lists, so a label that appears once in each also fails.
TEST(Profile, label_vocabulary_has_no_duplicates) {
  std::set<std::string_view> seen;
  for (auto l : profile_labels::kTimedSpans) EXPECT_TRUE(seen.insert(l).second) << l;
  for (auto l : profile_labels::kEventCounters) EXPECT_TRUE(seen.insert(l).second) << l;
  // The sizes are pinned: adding or removing a label means changing these counts too.
  EXPECT_EQ(std::size(profile_labels::kTimedSpans), 30u);
  EXPECT_EQ(std::size(profile_labels::kEventCounters), 6u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
