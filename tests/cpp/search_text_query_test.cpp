/*
 * Exercises BM25 text search over a small in-memory index made of one base segment and zero or
 * more delta segments. Mutations go through the segment builder into byte objects, an opener hands
 * those objects to the planner, and the search runs on the resulting plan. The randomized tests
 * keep a map of current documents beside the index and compare the search with a brute-force
 * scorer or with an exhaustive search; the rest use small fixed corpora. An outcome is hits, a
 * "not authoritative" fallback or an error, and many tests also check how far a fallback counter
 * moved. An index has to be complete before its plan is built, because the plan is a snapshot of
 * the segments listed at that moment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/elapsed.h"
#include "search_delta_test_util.h"
#include "storage/cancel.h"
#include "storage/search/read/text_query.h"
#include "storage/settings.h"
#include "storage/text/tokenizer.h"
#include "text_v4_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// The order matters: random_text favours low positions, and random_query builds phrases from the
// first five. Shared beginnings give prefix queries several expansions, for example "ba" covers
// banana, band and bandit.
const std::vector<std::string> kWords = {"apple", "apricot", "banana", "band",  "bandit",
                                         "cat",   "catalog", "dog",    "door",  "eel",
                                         "fig",   "grape",   "kiwi",   "lemon", "lime"};

struct Doc {
  std::string text;
  int64_t tag = 0;
};
using Model = std::map<uint64_t, Doc>;  // node index -> current document in the index

std::map<std::string, FilterValue> tag_of(const Doc& d) {
  return {{"tag", FilterValue::of_i64(d.tag)}};
}

// Yields 1 to 12 words separated by single spaces, so the text is never empty.
std::string random_text(std::mt19937_64& rng) {
  std::string t;
  const size_t n = 1 + rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    // Skews word frequencies. The factor 0, 1 or 2, halved, scales a position from 0 to 14:
    // position 14 becomes 0 ("apple"), 7 ("dog") or 14 ("lime"). "apple" therefore takes about 40%
    // of the draws while late words stay rare, which gives terms clearly different document
    // frequencies.
    const size_t w = std::min<size_t>(kWords.size() - 1, (rng() % kWords.size()) * (rng() % 3) / 2);
    t += kWords[w] + (i + 1 < n ? " " : "");
  }
  return t;
}

// Formats n + 1 as the last twelve hex digits, so n = 0 ends in 000000000001 and each position
// gets its own id. The text is 36 characters plus the terminator, which fits the buffer as long as
// n + 1 stays below 2^48.
Uuid segment_uuid(uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "0190a1b2-c3d4-7e5f-8a9b-%012llx",
                static_cast<unsigned long long>(n + 1));
  return *Uuid::parse(text);
}

// An index held in memory: its state and one object per segment.
struct Index {
  // Starts without a frontier or segments of the test's own; add() appends segments, and the
  // caller sets base_frontier once the base is in.
  SearchLsmState state = text_generation();
  std::vector<std::shared_ptr<FaultRangeSource>> objects;  // parallel to state.segments
  // Ids for which the opener reports no object although the segment is still listed in the state.
  std::set<Uuid> missing;

  // The returned function captures this, so the Index must stay alive and in place while the
  // opener is in use. It reads state, objects and missing at call time, so changes made after
  // opener() but before the call are seen.
  TextSegmentOpener opener() {
    return [this](const SearchSegmentRef& ref) -> StorageResult<std::optional<TextSegmentObject>> {
      if (missing.count(ref.sst_id)) return std::optional<TextSegmentObject>();
      for (size_t i = 0; i < state.segments.size(); ++i) {
        if (state.segments[i].sst_id == ref.sst_id) {
          // The size is taken from the bytes as they are now, so an object that a test has
          // shortened is presented with its shortened length.
          return std::optional(TextSegmentObject{objects[i], objects[i]->object().size()});
        }
      }
      return std::optional<TextSegmentObject>();
    };
  }

  // Appends a segment built from `mutations` over the event range
  // [start, end); false when the builder made none.
  bool add(const std::vector<TextV4Mutation>& mutations, bool delta, uint64_t start, uint64_t end) {
    TextV4SegmentBinding binding = text_binding({"tag"});
    binding.event_ranges = {{start, end}};
    // The id comes from the number of segments already held. A build that yields no segment
    // appends nothing, so the next call uses the same id again without a clash.
    binding.segment_id = segment_uuid(state.segments.size());
    auto b = TextV4ExternalBuilder::create(text_generation(), binding, text_config(), delta,
                                           std::nullopt);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
    for (const auto& m : mutations) {
      auto r = b->push(m);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    }
    auto done = std::move(*b).finish();
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
    // A finish that succeeds without a file is not a test failure here; the caller learns of it
    // through the return value and must not advance its event counter.
    if (!done || !*done) return false;
    // Objects and segments are appended together, after the last early return, which keeps the two
    // vectors parallel. The opener relies on that when it uses a segment's position to pick the
    // object.
    objects.push_back(
        std::make_shared<FaultRangeSource>(read_whole((*done)->file, (*done)->length)));
    state.segments.push_back((*done)->segment);
    state.next_event_seq = end;
    return true;
  }
};

std::vector<TextV4Mutation> base_mutations(const Model& model, uint64_t lsn) {
  std::vector<TextV4Mutation> out;
  for (const auto& [n, d] : model) out.push_back(insert_doc(n, d.text, tag_of(d), lsn));
  return out;
}

// One flush of random updates, deletions and relabels (a node leaving the
// index, or coming back to it) over `model`.
std::vector<TextV4Mutation> random_flush(Model& model, std::mt19937_64& rng, uint64_t lsn,
                                         uint64_t nodes) {
  // Holds one mutation per node, however often the steps below hit it. A node holding "fig" that
  // is updated to "kiwi" and then deleted ends as before "fig", after nothing.
  std::map<uint64_t, TextV4Mutation> pushes;
  const size_t steps = 1 + rng() % 12;
  for (size_t s = 0; s < steps; ++s) {
    const uint64_t node = rng() % nodes;
    TextV4Mutation& m = pushes[node];
    // An unset lsn marks an entry that operator[] has just created. The before image is taken on
    // this first touch and has to precede the model change below; taken later, it would describe a
    // state no segment has ever held.
    if (!m.lsn) {
      m.node_id = text_node(node);
      m.lsn = lsn;
      if (auto it = model.find(node); it != model.end())
        m.before = text_doc(it->second.text, tag_of(it->second));
    }
    // A quarter of the steps delete. Resetting after also cancels text that an earlier step of the
    // same flush gave the node.
    if (rng() % 4 == 0) {
      model.erase(node);  // deleted, or relabelled out of the index
      m.after.reset();
    } else {
      Doc d{random_text(rng), int64_t(rng() % 3)};
      m.after = text_doc(d.text, tag_of(d));
      model[node] = d;
    }
  }
  std::vector<TextV4Mutation> out;
  for (auto& [n, m] : pushes) {
    // A node absent both before and after the flush has nothing to record, for instance one
    // created and deleted within it, or a deletion that hit an absent node.
    if (m.before || m.after) out.push_back(std::move(m));
  }
  return out;
}

// A base of `model` and then `deltas` random flushes; the model follows.
Index random_index(Model& model, std::mt19937_64& rng, size_t deltas, uint64_t nodes) {
  // About two thirds of the nodes start with a document; the others leave gaps that later flushes
  // can fill. The base is written at LSN 5 and delta i at LSN 10 + i, so a later segment carries
  // the newer version of a node.
  Index index;
  for (uint64_t n = 0; n < nodes; ++n) {
    if (rng() % 3 != 0) model[n] = Doc{random_text(rng), int64_t(rng() % 3)};
  }
  EXPECT_TRUE(index.add(base_mutations(model, 5), false, 0, 1));
  index.state.base_frontier = 1;
  uint64_t event = 1;
  for (size_t i = 0; i < deltas; ++i) {
    const auto muts = random_flush(model, rng, 10 + i, nodes);
    // The event number moves on only when a segment was really added, so the delta ranges follow
    // each other without gaps: [1, 2), [2, 3) and so on.
    if (!muts.empty() && index.add(muts, true, event, event + 1)) ++event;
  }
  index.state.next_event_seq = event;
  return index;
}

struct Expected {
  NodeId node;
  double score;
};

// Brute-force BM25 over the current documents, with `expansions` for the
// prefixes; filters on "tag" only.
std::vector<ScoredTextHit> brute_force(const Model& model, const TextQuery& q,
                                       const std::set<std::string>& expansions,
                                       const std::vector<SearchQueryFilter>& filters,
                                       std::optional<uint64_t> k) {
  // Collection statistics come first and cover every current document, including those a filter or
  // phrase rejects below. Computing them over the passing documents alone would change idf and
  // average length, and with them the scores.
  uint64_t n = 0, total = 0;
  std::map<std::string, uint64_t> df;
  for (const auto& [id, d] : model) {
    const auto tokens = tokenize_text(d.text);
    ++n;
    total += tokens.size();
    // The set makes a document count once per term: "apple apple fig" adds 1 to the df of apple,
    // not 2.
    for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end())) ++df[t];
  }
  // Phrase words and prefix expansions are scored like plain terms, and the set keeps a word that
  // is named twice from being added twice.
  std::set<std::string> terms(q.terms.begin(), q.terms.end());
  for (const auto& ph : q.phrases) terms.insert(ph.begin(), ph.end());
  terms.insert(expansions.begin(), expansions.end());
  const double avgdl = bm25_avgdl(n, total);
  std::vector<ScoredTextHit> out;
  for (const auto& [id, d] : model) {
    bool pass = true;
    for (const auto& f : filters) {
      // Values within one filter are alternatives, while separate filters must all hold. A filter
      // with no values lets nothing pass.
      pass = pass && std::any_of(f.values.begin(), f.values.end(),
                                 [&](const Value& v) { return v.as_i64() == d.tag; });
    }
    const auto tokens = tokenize_text(d.text);
    for (const auto& ph : q.phrases) {
      bool found = false;
      // Adding to i rather than subtracting from the token count avoids unsigned wraparound when
      // the phrase is longer than the document; such a phrase is simply not found.
      for (size_t i = 0; i + ph.size() <= tokens.size() && !found; ++i) {
        found = std::equal(ph.begin(), ph.end(), tokens.begin() + i);
      }
      pass = pass && found;
    }
    if (!pass) continue;
    // Floating-point sums depend on the order of addition, and the caller compares scores bit by
    // bit. Iterating the terms in another order could change the last bit and fail the test.
    double score = 0.0;
    for (const auto& t : terms) {  // byte order, as the cursors add them
      const uint64_t tf = std::count(tokens.begin(), tokens.end(), t);
      if (tf) score += bm25_weight(bm25_idf(n, df[t]), tf, tokens.size(), avgdl);
    }
    // A document holding none of the terms scores 0 and is no hit, even when it passes the
    // filters.
    if (score > 0) out.push_back({text_node(id), score});
  }
  sort_scored_hits(out);
  // The cut follows the sort so that the best k survive. Without k, every match is kept.
  if (k && out.size() > *k) out.resize(*k);
  return out;
}

// Joins one to three parts: a two-word phrase, a two-letter prefix, or, in three of five draws, a
// plain word. Phrases use the first five words because random_text makes these common, so the
// wanted neighbours do turn up in documents.
TextQuery random_query(std::mt19937_64& rng) {
  std::string q;
  const size_t parts = 1 + rng() % 3;
  for (size_t i = 0; i < parts; ++i) {
    switch (rng() % 5) {
      case 0:
        q += "\"" + kWords[rng() % 5] + " " + kWords[rng() % 5] + "\" ";
        break;
      case 1:
        q += kWords[rng() % kWords.size()].substr(0, 2) + "* ";
        break;
      default:
        q += kWords[rng() % kWords.size()] + " ";
    }
  }
  return parse_text_query(q);
}

MapEnv result_env(uint64_t bytes) {
  MapEnv env;
  env.set(std::string(kEnvSearchMaxResultBytes), std::to_string(bytes));
  return env;
}

// Expects a usable plan. On failure it records the error and returns an empty plan, so the helper
// itself never dereferences a missing one.
SearchLsmTextPlan plan_of(Index& index, uint64_t capacity = 1 << 28) {
  auto plan = build_text_plan(index.state, index.opener(), capacity);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().to_string());
  EXPECT_TRUE(plan && *plan);
  return plan && *plan ? std::move(**plan) : SearchLsmTextPlan{};
}

// The terms of the index's dictionaries that start with `prefix`.
std::set<std::string> dictionary_expansion(const SearchLsmTextPlan& plan,
                                           const std::string& prefix) {
  // The union over all segments also contains words held only by replaced or deleted versions, so
  // an expansion may name a term that no current document has.
  std::set<std::string> out;
  for (const auto& s : plan.segments) {
    auto e = expand_text_v4_prefix(*s.reader, prefix);
    EXPECT_TRUE(e.has_value());
    if (e) out.insert(e->begin(), e->end());
  }
  return out;
}

// Runs 24 rounds of 12 queries, 288 in all, with 1 to 8 deltas over 60 possible nodes. The fixed
// seed keeps the sequence of draws the same from run to run.
TEST(SearchTextQuery, TopHitsOverBaseAndDeltasEqualBruteForceOverCurrentDocuments) {
  std::mt19937_64 rng(65);
  SearchWorkspacePool pool(uint64_t{1} << 28);
  const MapEnv env = result_env(kDefaultSearchMaxResultBytes);
  size_t compared = 0, hits_seen = 0, not_authoritative = 0;
  for (int round = 0; round < 24; ++round) {
    Model model;
    Index index = random_index(model, rng, 1 + round % 8, 60);
    const SearchLsmTextPlan plan = plan_of(index);
    // The plan adds up per-segment statistics; a wrong before image in any flush would make its
    // document count drift from the model's.
    ASSERT_EQ(plan.doc_count, model.size());
    for (int qi = 0; qi < 12; ++qi) {
      const TextQuery q = random_query(rng);
      std::vector<SearchQueryFilter> filters;
      if (rng() % 3 == 0) filters.push_back({"tag", {Value::i64(int64_t(rng() % 3))}});
      // A quarter of the queries are unbounded, the others ask for 1 to 8 hits.
      const std::optional<uint64_t> k =
          rng() % 4 == 0 ? std::nullopt : std::optional<uint64_t>(1 + rng() % 8);
      std::set<std::string> expansions;
      bool expansion_dead = false;
      for (const auto& p : q.prefixes) {
        for (const auto& t : dictionary_expansion(plan, p)) {
          expansions.insert(t);
          // A dictionary term no current document holds cannot be weighed.
          expansion_dead = expansion_dead || !std::any_of(model.begin(), model.end(), [&](auto& d) {
                             const auto tokens = tokenize_text(d.second.text);
                             return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
                           });
        }
      }
      const auto got = search_text_plan(plan, k, q, filters, {}, pool, env);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      if (expansion_dead) {
        EXPECT_EQ(got->kind, SearchLsmTextOutcome::Kind::NotAuthoritative);
        ++not_authoritative;
        // With a dead expansion the search has to decline, so there are no hits to compare and the
        // query does not count as compared.
        continue;
      }
      ASSERT_EQ(got->kind, SearchLsmTextOutcome::Kind::Hits) << "round " << round;
      const auto want = brute_force(model, q, expansions, filters, k);
      ASSERT_EQ(got->hits.size(), want.size()) << "round " << round << " query " << qi;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got->hits[i].node, want[i].node) << "round " << round << " hit " << i;
        // Compares bit patterns instead of allowing a tolerance, so even a different order of
        // summation inside the search shows up.
        EXPECT_EQ(std::bit_cast<uint64_t>(got->hits[i].score),
                  std::bit_cast<uint64_t>(want[i].score));
      }
      ++compared;
      hits_seen += want.size();
    }
  }
  // Guards against a test that passes without checking much: over 200 of the 288 queries must
  // reach the comparison, and together they must return over 500 hits.
  EXPECT_GT(compared, 200u);
  EXPECT_GT(hits_seen, 500u);
  RecordProperty("not_authoritative", std::to_string(not_authoritative));
}

// ---- Fixed corpora ----

TextV4Mutation put(uint64_t node, const std::string& text, uint64_t lsn,
                   std::optional<std::string> before = std::nullopt) {
  // All fixed documents carry tag 0, so a filter on that tag selects them all. Pass before when
  // the node already has a document in an earlier flush; without it the mutation counts the node
  // as new.
  TextV4Mutation m = insert_doc(node, text, {{"tag", FilterValue::of_i64(0)}}, lsn);
  if (before) m.before = text_doc(*before, {{"tag", FilterValue::of_i64(0)}});
  return m;
}
// A deletion is a mutation with a before image and no after. The before text must equal what the
// index holds for the node, since it is what gets taken out of the statistics.
TextV4Mutation drop(uint64_t node, const std::string& before, uint64_t lsn) {
  TextV4Mutation m;
  m.node_id = text_node(node);
  m.lsn = lsn;
  m.before = text_doc(before, {{"tag", FilterValue::of_i64(0)}});
  return m;
}

// A base of the first flush and one delta per later flush.
Index fixed_index(const std::vector<std::vector<TextV4Mutation>>& flushes) {
  // The list must hold at least the base flush. Flush i covers events [i, i + 1), so the ranges
  // are contiguous with the base at [0, 1).
  Index index;
  EXPECT_TRUE(index.add(flushes[0], false, 0, 1));
  index.state.base_frontier = 1;
  for (size_t i = 1; i < flushes.size(); ++i) EXPECT_TRUE(index.add(flushes[i], true, i, i + 1));
  return index;
}

std::vector<TextV4Mutation> numbered_docs(uint64_t count, uint64_t lsn,
                                          const std::function<std::string(uint64_t)>& text) {
  std::vector<TextV4Mutation> out;
  for (uint64_t i = 0; i < count; ++i) out.push_back(put(i, text(i), lsn));
  return out;
}

using Kind = SearchLsmTextOutcome::Kind;

// Defaults describe an ordinary "apple" query for ten hits with generous limits; each test changes
// just the fields it is about.
struct QueryRun {
  std::optional<uint64_t> k = 10;
  std::string query = "apple";
  std::vector<SearchQueryFilter> filters;
  std::vector<NodeId> pending;
  uint64_t result_bytes = kDefaultSearchMaxResultBytes;
  uint64_t pool_bytes = uint64_t{1} << 28;
};

StorageResult<SearchLsmTextOutcome> run(const SearchLsmTextPlan& plan, const QueryRun& r) {
  // Each call gets its own pool, so no reservation carries over from one case to the next.
  SearchWorkspacePool pool(r.pool_bytes);
  const MapEnv env = result_env(r.result_bytes);
  return search_text_plan(plan, r.k, parse_text_query(r.query), r.filters, r.pending, pool, env);
}

std::vector<uint64_t> nodes_of(const SearchLsmTextOutcome& o) {
  std::vector<uint64_t> out;
  // Turns ids back into the indexes the tests use: the low half of a node's id is its index plus
  // one, so low() = 1 is node 0.
  for (const auto& h : o.hits) out.push_back(h.node.low() - 1);
  return out;
}

// Node 1 must be scored by its new five-word text, not the old triple "apple". It then ranks below
// node 0, whose single "apple" stands in a text of two words. Node 2 is gone and node 3 never
// matched, which leaves 0, 1.
TEST(SearchTextQuery, VersionTablesDecideWhichVersionOfANodeCounts) {
  // Node 1's old version scores best in the base; node 2 is deleted later.
  Index index = fixed_index({
      {put(0, "apple pie", 5), put(1, "apple apple apple", 5), put(2, "apple apple", 5),
       put(3, "kiwi", 5)},
      {put(1, "apple kiwi fig grape lemon", 20, "apple apple apple"), drop(2, "apple apple", 20)},
  });
  const auto plan = plan_of(index);
  const auto got = run(plan, {});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->kind, Kind::Hits);
  EXPECT_EQ(nodes_of(*got), (std::vector<uint64_t>{0, 1}));
}

// Both deltas write node 1 at LSN 20, so the LSN cannot tell which is newer. Identical texts make
// the choice irrelevant and the query still answers; "apple apple" against "apple fig" cannot be
// settled and is declined.
TEST(SearchTextQuery, EqualLsnVersionsConflictOnlyWhenTheyDiffer) {
  const auto base = std::vector<TextV4Mutation>{put(0, "apple", 5), put(1, "kiwi", 5)};
  struct Case {
    const char* name;
    std::string second;
    Kind want;
  };
  for (const Case& c : {Case{"same version twice", "apple apple", Kind::Hits},
                        Case{"two versions at one LSN", "apple fig", Kind::NotAuthoritative}}) {
    // The second delta counts the node as new, so the statistics stay whole.
    Index index = fixed_index({base, {put(1, "apple apple", 20, "kiwi")}, {put(1, c.second, 20)}});
    const auto plan = plan_of(index);
    // Fallback counters keep running across cases and tests, so the checks use the difference
    // around the call instead of an absolute value.
    const uint64_t before = search_fallback_count(kFallbackEqualLsn);
    const auto got = run(plan, {});
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->kind, c.want) << c.name;
    EXPECT_EQ(search_fallback_count(kFallbackEqualLsn), before + (c.want == Kind::Hits ? 0 : 1));
  }
}

// What counts is whether the index still holds a live version of the pending node, not whether
// that version matches: node 1 holds "kiwi" and still blocks an "apple" query.
TEST(SearchTextQuery, PendingNodesTheIndexStillHoldsLiveAreNotAuthoritative) {
  Index index = fixed_index(
      {{put(0, "apple", 5), put(1, "kiwi", 5), put(2, "fig", 5)}, {drop(2, "fig", 20)}});
  const auto plan = plan_of(index);
  struct Case {
    const char* name;
    std::vector<NodeId> pending;
    Kind want;
  };
  const std::vector<Case> cases = {
      {"live in the base, query does not match it", {text_node(1)}, Kind::NotAuthoritative},
      {"suppressed by the delta", {text_node(2)}, Kind::Hits},
      {"unknown to the index", {text_node(99)}, Kind::Hits},
      {"one live among many",
       [] {
         std::vector<NodeId> ids;
         // Puts 1100 unknown ids ahead of the single live one, so a check that stopped after the
         // first few would wrongly answer with hits.
         for (uint64_t i = 100; i < 1200; ++i) ids.push_back(text_node(i));
         ids.push_back(text_node(0));
         return ids;
       }(),
       Kind::NotAuthoritative},
  };
  for (const Case& c : cases) {
    QueryRun r;
    r.pending = c.pending;
    const auto got = run(plan, r);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->kind, c.want) << c.name;
    if (c.want == Kind::Hits) EXPECT_EQ(nodes_of(*got), std::vector<uint64_t>{0}) << c.name;
  }
}

TEST(SearchTextQuery, FiltersTrivialQueriesAndTermLimit) {
  Index index =
      fixed_index({numbered_docs(8, 5, [](uint64_t i) { return i % 2 ? "apple kiwi" : "apple"; })});
  const auto plan = plan_of(index);
  std::string many;
  // Builds 22 distinct words, w0 to w21, one more than the limit of 21 given below. None of them
  // occurs in the documents.
  for (int i = 0; i < 22; ++i) many += "w" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    QueryRun run;
    std::optional<Kind> want;  // none: an error
    // Stays 0 for the fallback cases too, so a declined search must not carry partial hits.
    size_t hits = 0;
  };
  // Starts from the default QueryRun and applies one change, which keeps the table down to what
  // differs.
  const auto with = [](auto f) {
    QueryRun r;
    f(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"native filter", with([](QueryRun& r) {
         r.filters = {{"tag", {Value::i64(0)}}};
       }),
       Kind::Hits, 8},
      {"filter value without native form", with([](QueryRun& r) {
         r.filters = {{"tag", {Value::f64(std::nan(""))}}};
       }),
       Kind::NotAuthoritative},
      {"filter on a property the segments do not index", with([](QueryRun& r) {
         // The segments are bound to the property "tag" alone, so they cannot evaluate this
         // filter.
         r.filters = {{"colour", {Value::str("red")}}};
       }),
       Kind::NotAuthoritative},
      {"empty query", with([](QueryRun& r) { r.query = ""; }), Kind::Hits, 0},
      {"k of 0", with([](QueryRun& r) { r.k = 0; }), Kind::Hits, 0},
      // A 4096-byte pool allows 21 distinct terms.
      {"more terms than the workspace allows", with([&](QueryRun& r) {
         r.query = many;
         r.pool_bytes = 4096;
       }),
       Kind::NotAuthoritative},
      {"within the term limit the search's own reservation fails", with([](QueryRun& r) {
         // Two terms pass the term limit, so the search gets as far as reserving workspace and
         // runs out there. That ends in an error, whereas too many terms ends in a fallback.
         r.query = "apple kiwi";
         r.pool_bytes = 4096;
       }),
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = run(plan, c.run);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), StorageErrorKind::QueryWorkspaceExceeded) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->kind, *c.want) << c.name;
    EXPECT_EQ(got->hits.size(), c.hits) << c.name;
  }
}

TEST(SearchTextQuery, ResultLimitBoundsKAndUnboundedSearches) {
  // Three result slots: max_hits is 3.
  const uint64_t bytes = 3 * kSearchHitBytes;
  const auto apples = [](uint64_t matching) {
    return numbered_docs(8, 5, [=](uint64_t i) { return i < matching ? "apple" : "kiwi"; });
  };
  struct Case {
    const char* name;
    bool with_delta;  // block-max over a lone base, or the merge
    uint64_t matching;
    std::optional<uint64_t> k;
    std::optional<Kind> want;  // none: SearchResultLimitExceeded
  };
  std::vector<Case> cases;
  for (const bool delta : {false, true}) {
    // Six documents match. With max_hits at 3, k = 4 is still served and returns 4 hits, while k =
    // 5 is declined.
    cases.push_back({"k = max_hits + 1", delta, 6, 4, Kind::Hits});
    cases.push_back({"k = max_hits + 2", delta, 6, 5, Kind::NotAuthoritative});
    // Without k, three matches fill the three slots exactly. A fourth is an error, because a
    // cut-off list would not be the complete result that was asked for.
    cases.push_back({"unbounded, max_hits matches", delta, 3, std::nullopt, Kind::Hits});
    cases.push_back({"unbounded, one more match", delta, 4, std::nullopt, std::nullopt});
  }
  for (const Case& c : cases) {
    std::vector<std::vector<TextV4Mutation>> flushes = {apples(c.matching)};
    // The extra document does not contain "apple", so the expected hits stay the same and only the
    // search path changes.
    if (c.with_delta) flushes.push_back({put(50, "fig", 20)});
    Index index = fixed_index(flushes);
    const auto plan = plan_of(index);
    QueryRun r;
    r.k = c.k;
    r.result_bytes = bytes;
    const auto got = run(plan, r);
    const std::string name = std::string(c.name) + (c.with_delta ? " (merge)" : " (base)");
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error().kind(), StorageErrorKind::SearchResultLimitExceeded) << name;
      // The error reports the bytes needed for four hits first and the configured limit second.
      EXPECT_EQ(got.error().first(), 4 * kSearchHitBytes) << name;
      EXPECT_EQ(got.error().second(), bytes) << name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().to_string();
    EXPECT_EQ(got->kind, *c.want) << name;
    if (c.want == Kind::Hits) {
      EXPECT_EQ(got->hits.size(), std::min<uint64_t>(c.matching, c.k.value_or(c.matching))) << name;
    }
  }
}

// Widening traced: the first 4 candidates all come from the twelve replaced documents and are
// rejected. Of the next 16, twelve are rejected and four survive, enough for k = 1. With the cap
// at 4 the second step is impossible, so the query is declined and the counter rises by one.
TEST(SearchTextQuery, CandidatesWidenWhenLaterVersionsRejectThem) {
  // The base's best twelve "apple" documents are all replaced by the delta;
  // k = 1 first takes 4 candidates, then 16.
  std::vector<TextV4Mutation> base, delta;
  for (uint64_t i = 0; i < 40; ++i) {
    // Three times "apple" in three words outscores one "apple" in six, which puts nodes 0 to 11 at
    // the head of the base's ranking.
    const std::string text = i < 12 ? "apple apple apple" : "apple kiwi fig grape lemon lime";
    base.push_back(put(i, text, 5));
    if (i < 12) delta.push_back(put(i, "kiwi", 20, text));
  }
  Index index = fixed_index({base, delta});
  const auto plan = plan_of(index);
  struct Case {
    const char* name;
    uint64_t result_bytes;
    Kind want;
  };
  for (const Case& c : {Case{"widened", kDefaultSearchMaxResultBytes, Kind::Hits},
                        // max_hits 3: the candidate count cannot pass 4.
                        Case{"capped", 3 * kSearchHitBytes, Kind::NotAuthoritative}}) {
    QueryRun r;
    r.k = 1;
    r.result_bytes = c.result_bytes;
    const uint64_t capped = search_fallback_count(kFallbackWideningCapped);
    const auto got = run(plan, r);
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->kind, c.want) << c.name;
    // Nodes 12 to 39 share one text and therefore one score; the tie goes to the smallest node.
    if (c.want == Kind::Hits) EXPECT_EQ(nodes_of(*got), std::vector<uint64_t>{12}) << c.name;
    EXPECT_EQ(search_fallback_count(kFallbackWideningCapped),
              capped + (c.want == Kind::Hits ? 0 : 1));
  }
}

TEST(SearchTextQuery, VanishedObjectsFallBackOtherFailuresEndTheQuery) {
  Index index = fixed_index({{put(0, "apple", 5), put(1, "kiwi", 5)}, {put(2, "apple", 20)}});
  // Planned while the objects are still healthy. The injected failures then reach the search
  // through the objects shared with the readers, not the planning step.
  const auto plan = plan_of(index);
  struct Case {
    const char* name;
    std::optional<StorageError> fail;
    bool cancel;
    std::optional<StorageErrorKind> error;  // none: NotAuthoritative
  };
  const std::vector<Case> cases = {
      {"object removed after planning",
       StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, "gone"}), false, std::nullopt},
      {"object replaced after planning",
       StorageError(ObjectStoreError{ObjectStoreErrorKind::Precondition, "etag"}), false,
       std::nullopt},
      {"damaged bytes", StorageError::corrupted("x", "crc"), false, std::nullopt},
      {"input/output failure", StorageError::io("disk", 5), false, StorageErrorKind::Io},
      {"cancelled query", std::nullopt, true, StorageErrorKind::Cancelled},
  };
  for (const Case& c : cases) {
    // Assigning also clears the previous case's failure. The cancellation case relies on it: its
    // fail is empty, so the flag alone ends the query.
    for (auto& o : index.objects) o->fail = c.fail;
    const CancelFlag flag = make_cancel_flag();
    flag->store(c.cancel);
    // The scope has to be alive during run, since the cancel flag reaches the search through this
    // context and not through a parameter.
    QueryContextScope scope(QueryContext{flag, std::nullopt});
    const auto got = run(plan, {});
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->kind, Kind::NotAuthoritative) << c.name;
    }
  }
}

// A single base large enough for several posting blocks per frequent term.
Index large_base(Model& model, std::mt19937_64& rng, uint64_t documents) {
  Index index;
  // Unlike random_index, every node gets a document and no delta follows, so the one segment is
  // the whole index.
  for (uint64_t n = 0; n < documents; ++n) model[n] = Doc{random_text(rng), int64_t(rng() % 3)};
  EXPECT_TRUE(index.add(base_mutations(model, 5), false, 0, 1));
  index.state.base_frontier = 1;
  return index;
}

// Checks the pruned search twice per query: through the plan against the merge, then directly on
// the reader against the exact search, where the block counters are available.
TEST(SearchTextBlockMax, AuthoritativeBaseGivesTheExhaustiveHitsWithFewerBlocks) {
  std::mt19937_64 rng(117);
  Model model;
  Index index = large_base(model, rng, 3000);
  const SearchLsmTextPlan plan = plan_of(index);
  SearchWorkspacePool pool(uint64_t{1} << 28);
  const MapEnv env = result_env(kDefaultSearchMaxResultBytes);
  uint64_t skipped = 0, fetched_block_max = 0, fetched_exact = 0;
  for (int qi = 0; qi < 40; ++qi) {
    const TextQuery q = random_query(rng);
    const uint64_t k = 1 + rng() % 10;
    // The lone base answers with block-max; an unknown pending node sends
    // the same query through the exhaustive merge.
    const auto block_max = search_text_plan(plan, k, q, {}, {}, pool, env);
    const std::vector<NodeId> unknown = {text_node(1'000'000)};
    const auto merged = search_text_plan(plan, k, q, {}, unknown, pool, env);
    ASSERT_TRUE(block_max.has_value() && merged.has_value());
    ASSERT_EQ(block_max->kind, merged->kind);
    EXPECT_EQ(block_max->hits, merged->hits) << "query " << qi;

    TextV4SearchRequest r;
    r.query = q;
    r.k = k;
    // Document count and total length come from the plan. The document frequencies start empty and
    // are filled in below, once prefixes have been expanded into terms.
    r.statistics = {plan.doc_count, plan.total_len, {}};
    std::set<std::string> terms(q.terms.begin(), q.terms.end());
    for (const auto& ph : q.phrases) terms.insert(ph.begin(), ph.end());
    for (const auto& p : q.prefixes) {
      const auto e = dictionary_expansion(plan, p);
      terms.insert(e.begin(), e.end());
    }
    // Covers phrase words and expansions as well as plain terms, because each of them is weighed
    // and needs its global frequency.
    for (const auto& t : terms) {
      const auto df = global_term_df(plan, t);
      ASSERT_TRUE(df.has_value() && *df);
      r.statistics.document_frequency[t] = **df;
    }
    const auto bm = search_authoritative_text_base(*plan.segments[0].reader, r, pool);
    const auto ex = search_text_v4_exact(*plan.segments[0].reader, r, pool);
    ASSERT_TRUE(bm.has_value() && ex.has_value());
    // The statistics are the base's own, so there is no reason to fall back, and the block counts
    // below really measure the pruned search.
    EXPECT_FALSE(bm->fallback);
    EXPECT_EQ(bm->hits, ex->hits) << "query " << qi;
    skipped += bm->blocks_skipped;
    fetched_block_max += bm->blocks_fetched;
    fetched_exact += ex->blocks_fetched;
  }
  // Summed over all 40 queries, since a single query may offer nothing to skip. Equal hits alone
  // would also hold for a search that never prunes, so the savings are asserted separately.
  EXPECT_GT(skipped, 0u);
  EXPECT_LT(fetched_block_max, fetched_exact);
  RecordProperty("blocks_block_max", std::to_string(fetched_block_max));
  RecordProperty("blocks_exact", std::to_string(fetched_exact));
}

TEST(SearchTextBlockMax, BaseDisagreeingWithTheQueryStatisticsIsSearchedExhaustively) {
  std::mt19937_64 rng(118);
  Model model;
  Index index = large_base(model, rng, 400);
  const SearchLsmTextPlan plan = plan_of(index);
  SearchWorkspacePool pool(uint64_t{1} << 28);
  TextV4SearchRequest r;
  r.query = parse_text_query("apple banana");
  r.k = 5;
  // One more document than the base holds: its scores are not the base's.
  r.statistics = {plan.doc_count + 1, plan.total_len, {}};
  for (const char* t : {"apple", "banana"}) {
    // The outer dereference needs a successful lookup and the inner one a known term; both words
    // are frequent among the 400 documents.
    r.statistics.document_frequency[t] = **global_term_df(plan, t);
  }
  const uint64_t before = search_fallback_count(kFallbackNonAuthoritativeBase);
  const auto bm = search_authoritative_text_base(*plan.segments[0].reader, r, pool);
  const auto ex = search_text_v4_exact(*plan.segments[0].reader, r, pool);
  ASSERT_TRUE(bm.has_value() && ex.has_value());
  // The fallback is reported by name and counted once, yet the call still returns correct hits:
  // the same as the exact search, with no block skipped.
  EXPECT_EQ(bm->fallback, std::optional<std::string>(std::string(kFallbackNonAuthoritativeBase)));
  EXPECT_EQ(bm->hits, ex->hits);
  EXPECT_EQ(bm->blocks_skipped, 0u);
  EXPECT_EQ(search_fallback_count(kFallbackNonAuthoritativeBase), before + 1);
}

// Each case spoils an otherwise valid index before planning. The planner is expected to answer
// with an empty plan, not an error, and to count the matching cause once.
TEST(SearchTextPlan, DoubtsAboutStateOrObjectsAreNotAuthoritative) {
  const auto flushes = std::vector<std::vector<TextV4Mutation>>{
      {put(0, "apple", 5), put(1, "kiwi fig", 5)}, {put(2, "apple", 20)}};
  struct Case {
    const char* name;
    std::function<void(Index&)> arrange;
    std::string_view cause;
  };
  const std::vector<Case> cases = {
      {"segment object missing", [](Index& x) { x.missing.insert(x.state.segments[1].sst_id); },
       kFallbackSegmentObject},
      {"segment of another format",
       [](Index& x) { x.state.segments[1].format = SearchSegmentFormat::TextV3Base; },
       kFallbackSegmentObject},
      {"delta takes the document count below zero",
       [](Index& x) {
         // The base holds two documents, so a delta of -3 would bring the total to -1.
         std::get<TextSegmentStats>(x.state.segments[1].stats).doc_count = SearchStatDelta{-3};
       },
       kFallbackStatistics},
  };
  for (const Case& c : cases) {
    Index index = fixed_index(flushes);
    c.arrange(index);
    const uint64_t before = search_fallback_count(c.cause);
    const auto plan = build_text_plan(index.state, index.opener(), 1 << 28);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().to_string();
    EXPECT_FALSE(*plan) << c.name;
    EXPECT_EQ(search_fallback_count(c.cause), before + 1) << c.name;
  }
}

// The two segments must charge at least 2 * (176 + 720 + 144) = 2080. The limit is inclusive: a
// capacity equal to the charge yields a plan, one less yields an empty plan and a counted
// fallback.
TEST(SearchTextPlan, ChargeOfTheOpenedReadersIsCheckedAgainstTheCapacity) {
  Index index = fixed_index({{put(0, "apple", 5), put(1, "kiwi fig", 5)}, {put(2, "apple", 20)}});
  const auto full = build_text_plan(index.state, index.opener(), 1 << 28);
  ASSERT_TRUE(full.has_value() && *full);
  const SearchLsmTextPlan& p = **full;
  EXPECT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.doc_count, 3u);
  // 176 per segment plus at least the fixed 720 + 144 of each reader.
  EXPECT_GE(p.charge, 2 * (176 + 720 + 144));
  const auto exact = build_text_plan(index.state, index.opener(), p.charge);
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(*exact);
  const uint64_t before = search_fallback_count(kFallbackPlanCapacity);
  const auto below = build_text_plan(index.state, index.opener(), p.charge - 1);
  ASSERT_TRUE(below.has_value());
  EXPECT_FALSE(*below);
  EXPECT_EQ(search_fallback_count(kFallbackPlanCapacity), before + 1);
}

// Here planning returns an error instead of an empty plan. The last assertion confirms that the
// shared rule still classifies that error as a fallback, so a damaged object does not have to fail
// the query.
TEST(SearchTextPlan, DamagedSegmentObjectsFailWithInvariantsTheRuleTurnsIntoFallbacks) {
  const auto set_u64 = [](std::string& o, size_t at, uint64_t v) {
    // Writes the lowest byte first: 0x0102 is stored as 02 01 followed by six zero bytes. The
    // caller must leave eight bytes from at onward; the cases below write at size - 12, which ends
    // four bytes before the end of the object.
    for (int i = 0; i < 8; ++i) o[at + i] = char(v >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"27 bytes", [](std::string& o) { o.resize(27); }, "text v4 body is too short"},
      {"other magic", [](std::string& o) { o[3] = 'X'; },
       "text v4 magic/trailer range probes are malformed"},
      {"footer length 0", [&](std::string& o) { set_u64(o, o.size() - 12, 0); },
       "text v4 footer length is invalid"},
      {"footer length 128 MiB + 1",
       [&](std::string& o) { set_u64(o, o.size() - 12, (uint64_t{128} << 20) + 1); },
       "text v4 footer length is invalid"},
      {"footer checksum", [](std::string& o) { o[o.size() - 1] ^= 1; },
       "text v4 footer checksum mismatch"},
  };
  for (const Case& c : cases) {
    Index index = fixed_index({{put(0, "apple", 5)}, {put(1, "apple", 20)}});
    // Damages the delta's bytes in place, leaving the base intact. It has to come before planning,
    // because the plan opens the object and reads its footer.
    c.damage(index.objects[1]->object());
    const auto plan = build_text_plan(index.state, index.opener(), 1 << 28);
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().kind(), StorageErrorKind::Invariant) << c.name;
    EXPECT_EQ(plan.error().message(), c.message) << c.name;
    EXPECT_TRUE(search_error_is_not_authoritative(plan.error())) << c.name;
  }
}

TEST(ScoredHitBufferTest, KeepsTheBestKOnceEachAndReadmitsEvicted) {
  const auto n = [](uint64_t i) { return text_node(i); };
  ScoredHitBuffer b(2);
  b.push(n(5), 1.0);
  b.push(n(5), 9.0);  // already a member: ignored
  b.push(n(3), 1.0);
  b.push(n(4), 1.0);  // ties: the greater NodeId is evicted
  EXPECT_TRUE(b.overflowed());
  b.push(n(5), 2.0);  // evicted earlier, admitted again
  EXPECT_EQ(b.take_sorted(), (std::vector<ScoredTextHit>{{n(5), 2.0}, {n(3), 1.0}}));
  // A capacity of zero accepts nothing and does not count the refused push as an overflow.
  ScoredHitBuffer none(0);
  none.push(n(1), 1.0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.overflowed());
}

// A start later than now gives 0 instead of wrapping to a huge unsigned value.
TEST(ElapsedMillis, FutureStartIsZero) {
  EXPECT_EQ(elapsed_millis(std::chrono::steady_clock::now() + std::chrono::hours(1)), 0u);
  const auto t = std::chrono::steady_clock::time_point{};
  // 2,000,999 microseconds are 2000.999 ms, and the fraction is dropped, not rounded up.
  EXPECT_EQ(elapsed_millis(t, t + std::chrono::microseconds(2'000'999)), 2000u);
  // 200 years of 365 days are 1,752,000 hours, or 6,307,200,000,000 ms, far beyond 32 bits.
  EXPECT_EQ(elapsed_millis(t, t + std::chrono::hours(24 * 365 * 200)), 6'307'200'000'000u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
