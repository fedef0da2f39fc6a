// BM25 through a full-text index against the exact search over the stored
// properties on the same snapshot, the filtered windows and the fallbacks.
#include <gtest/gtest.h>

#include <random>

#include "procedure_world.h"
#include "query/procedures/search.h"
#include "storage/ingest/staged_text_guard.h"
#include "storage/search/read/read_common.h"
#include "support/counting_reads.h"
#include "support/scoped_process_env.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace procedure_test;
using testing::CountingReads;
using testing::ScopedProcessEnv;

struct Answer {
  std::vector<uint64_t> ids;
  std::vector<double> scores;
  std::string error;
  uint64_t scans = 0;
  uint64_t exact_runs = 0;  // exact searches over the label
  uint64_t looked_up = 0;
};

// :D documents `body` of words w0..w39 drawn with a skew, with a language
// `lang` (equality-indexed, so the index holds it as a filter) and a year.
struct TextWorld : World {
  std::mt19937_64 rng{661};

  TextWorld() {
    Schema schema = s->manifest().manifest().schema;
    schema.labels["D"] =
        LabelDef{"D",
                 {PropertyDef{"lang", DataType::of(DataTypeKind::Utf8), true, false, true},
                  PropertyDef{"year", DataType::of(DataTypeKind::Int64), true, false, false}}};
    schema.version++;
    this->schema(std::move(schema));
    ok(s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
      m.text_indexes.push_back(TextIndexDescriptor::create("docs", "D", {"body"}));
      return {};
    }));
  }

  std::string body() {
    std::geometric_distribution<int> word(0.12);
    std::uniform_int_distribution<int> length(3, 25);
    std::string out;
    for (int n = length(rng); n > 0; --n) out += "w" + std::to_string(word(rng) % 40) + " ";
    return out;
  }

  void docs(uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i) {
      node(i, "D",
           {{"body", Value::str(body())},
            {"lang", Value::str(i % 10 == 0 ? "fr" : "en")},
            {"year", Value::i64(2000 + int64_t(i % 30))}});
    }
    commit();
  }

  Answer ask(const std::string& query, bool exact, std::set<NodeId> vanished = {}) {
    auto parsed = parse_query(query);
    EXPECT_TRUE(parsed.has_value()) << query;
    auto plan = lower_statement(*parsed, true);
    EXPECT_TRUE(plan.has_value()) << query;
    SnapshotQueryReads inner(s->snapshot());
    CountingReads reads(inner);
    reads.hide_storage = exact;
    reads.vanished = std::move(vanished);
    static const PlanFootprint footprint;
    const uint64_t exact_before = search_fallback_count(kFallbackExactFullText);
    auto rows = execute_operator(*plan, reads, {}, nullptr, footprint);
    Answer a;
    a.scans = reads.scans;
    a.exact_runs = search_fallback_count(kFallbackExactFullText) - exact_before;
    a.looked_up = reads.batch_ids;
    if (!rows) {
      a.error = rows.error().to_string();
      return a;
    }
    for (const Row& row : *rows) {
      a.ids.push_back(row.at("node").as_node().id.low());
      a.scores.push_back(row.at("score").as_float());
    }
    return a;
  }
};

std::string bm25_call(std::string_view query, std::optional<uint64_t> k, std::string_view filter) {
  std::string q =
      "CALL search.bm25({label: 'D', text_property: 'body', query: '" + std::string(query) + "'";
  if (k) q += ", k: " + std::to_string(*k);
  if (!filter.empty()) q += ", filter: " + std::string(filter);
  return q + "})";
}

// Same nodes, same order, the same scores; returns whether the index
// answered (no exact search).
bool expect_exact_hits(TextWorld& w, const std::string& query) {
  const Answer index = w.ask(query, false);
  const Answer exact = w.ask(query, true);
  EXPECT_EQ(index.error, exact.error);
  EXPECT_EQ(index.ids, exact.ids) << query;
  if (index.scores.size() == exact.scores.size())
    for (size_t i = 0; i < index.scores.size(); ++i)
      EXPECT_NEAR(index.scores[i], exact.scores[i], 1e-9 * exact.scores[i]) << query;
  return index.exact_runs == 0;
}

TEST(IndexTextSearch, index_answers_as_the_exact_search) {
  ScopedProcessEnv search_flush(kEnvExperimentalSearchFlush.data(), "1");
  TextWorld w;
  for (uint64_t from : {0, 200, 400}) {
    w.docs(from, from + 200);
    w.flush();
  }
  const std::vector<std::string> queries = {"w0", "w3 w17", "\"w1 w2\"", "w1*", "w2 \"w0 w0\" w3*"};
  const std::vector<std::string> filters = {
      "", "{lang: 'en'}", "{lang: 'fr'}", "{year: {gte: 2025}}", "{lang: 'fr', year: {lt: 2010}}"};
  // Stages: flushed; deletions and unlabellings in the memtable (the index
  // still holds those nodes live, so the exact search answers); the same
  // flushed into deltas that suppress them (the index answers again).
  for (int stage : {0, 1, 2}) {
    if (stage == 1) {
      for (uint64_t i = 1; i < 600; i += 29) World::ok(w.s->tombstone_node(nid(i)));
      for (uint64_t i = 2; i < 600; i += 31) w.node(i, "X", {{"body", Value::str("w0 w1")}});
      w.commit();
    }
    if (stage == 2) w.flush();
    for (const std::string& query : queries) {
      for (const std::string& filter : filters) {
        for (std::optional<uint64_t> k :
             {std::optional<uint64_t>(1), std::optional<uint64_t>(10), std::optional<uint64_t>()}) {
          // Without k a filter goes to the exact search directly.
          const bool index_path = (filter.empty() || k) && stage != 1;
          const std::string call = bm25_call(query, k, filter);
          SCOPED_TRACE(call + " stage " + std::to_string(stage));
          EXPECT_EQ(expect_exact_hits(w, call), index_path);
        }
      }
    }
  }
  // The filter's equality term is evaluated inside the index: its window
  // holds only the 51 French documents with w0 (read in one batch, then the
  // 10 rows), where the index alone would give 80 hits, 90% of them
  // rejected, before the rows.
  const Answer native = w.ask(bm25_call("w0", 10, "{lang: 'fr'}"), false);
  EXPECT_EQ(native.ids.size(), 10u);
  EXPECT_EQ(native.looked_up, 51u + 10u);

  // A node of the label written since the flush: only the exact search sees
  // it, so the index declines and the answer stays exact.
  w.node(9000, "D", {{"body", Value::str("w0 w0 w0 w39")}, {"lang", Value::str("en")}});
  w.commit();
  for (const std::string& filter : {std::string(), std::string("{lang: 'en'}")}) {
    SCOPED_TRACE(filter);
    EXPECT_FALSE(expect_exact_hits(w, bm25_call("w39", 10, filter)));
  }
}

TEST(IndexTextSearch, filter_windows_for_k_10) {
  std::vector<uint64_t> windows{first_text_filter_window(10, 65536)};
  while (windows.back() < 65536) windows.push_back(next_text_filter_window(windows.back(), 65536));
  EXPECT_EQ(windows, (std::vector<uint64_t>{80, 320, 1280, 5120, 20480, 65536}));
  struct Case {
    uint64_t k, cap, first;
  };
  for (const Case& c : {Case{10, 100, 80}, Case{10, 50, 50}, Case{uint64_t{1} << 61, 7, 7},
                        Case{(uint64_t{1} << 61) - 1, UINT64_MAX, UINT64_MAX - 7}}) {
    EXPECT_EQ(first_text_filter_window(c.k, c.cap), c.first) << c.k;
  }
  EXPECT_EQ(next_text_filter_window(uint64_t{1} << 62, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(next_text_filter_window(80, 100), 100u);
}

// A filter nothing passes over 150 matching documents: the windows 80 and
// 320 show the index has no more (no exact search); a cap of 100 ends the
// windows at 100 while the index still had more, and the exact search runs
// (two passes over the label). A cap below k goes to the exact search
// directly.
TEST(IndexTextSearch, windows_end_in_the_exact_search_only_at_the_cap) {
  ScopedProcessEnv search_flush(kEnvExperimentalSearchFlush.data(), "1");
  TextWorld w;
  for (uint64_t i = 0; i < 150; ++i)
    w.node(i, "D", {{"body", Value::str("w1 w" + std::to_string(i))}, {"year", Value::i64(1990)}});
  w.commit();
  w.flush();
  const std::string call = bm25_call("w1", 10, "{year: {gt: 2000}}");
  struct Case {
    const char* cap;
    uint64_t exact_runs;
  };
  for (const Case& c : {Case{"65536", 0}, Case{"100", 1}, Case{"9", 1}, Case{"0", 1}}) {
    SCOPED_TRACE(c.cap);
    ScopedProcessEnv cap(kEnvHybridTextFilterCandidateCap.data(), c.cap);
    const Answer a = w.ask(call, false);
    EXPECT_EQ(a.error, "");
    EXPECT_TRUE(a.ids.empty());
    EXPECT_EQ(a.exact_runs, c.exact_runs);
  }
}

// A hit whose node the snapshot no longer finds means the index is stale for
// it: the whole answer comes from the exact search (two passes over the
// label), which leaves the node out.
TEST(IndexTextSearch, a_hit_whose_node_is_gone_hands_the_answer_to_the_exact_search) {
  ScopedProcessEnv search_flush(kEnvExperimentalSearchFlush.data(), "1");
  TextWorld w;
  w.docs(0, 200);
  w.flush();
  const std::string call = bm25_call("w0", 10, "{year: {gte: 2000}}");
  const Answer whole = w.ask(call, false);
  ASSERT_EQ(whole.ids.size(), 10u);
  EXPECT_EQ(whole.exact_runs, 0u);
  const Answer stale = w.ask(call, false, {nid(whole.ids[0])});
  EXPECT_EQ(stale.exact_runs, 1u);
  ASSERT_GE(stale.ids.size(), 9u);
  EXPECT_EQ(std::vector<uint64_t>(stale.ids.begin(), stale.ids.begin() + 9),
            std::vector<uint64_t>(whole.ids.begin() + 1, whole.ids.end()));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
