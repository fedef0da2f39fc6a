/*
 * Compares two searches over a text segment, one exact and one that skips blocks by their score
 * bounds, with a plain BM25 computed from the documents. Random changes build up a model; the
 * model gives the statistics, the base segment and the expected hits, and the same request goes to
 * each search. Statistics belong to the request and not to the segment, so they can describe more
 * documents than the segment holds. Scores are compared for exact equality, which makes the order
 * of floating-point additions part of the contract. The later tests cover caching, refused
 * requests, interruption and the rules for when a lone base may answer for the whole index.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "search_delta_test_util.h"
#include "storage/cancel.h"
#include "storage/sst/text/v4/search.h"
#include "storage/text/bm25.h"
#include "storage/text/tokenizer.h"
#include "text_v4_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// The state of one live document; a deleted document has no entry in the model.
struct ModelDoc {
  std::string text;
  int64_t tag = 0;
};
using Model = std::map<uint64_t, ModelDoc>;  // node index -> document

const std::vector<std::string> kWords = {"apple",   "apricot", "banana", "band",  "bandit", "cat",
                                         "catalog", "dog",     "door",   "eel",   "fig",    "grape",
                                         "kiwi",    "lemon",   "lime",   "mango", "melon",  "nut"};

// Returns 1 to 25 words. The word index is scaled by 0, 1/2 or 1, so an index of 17 becomes 0, 8
// or 17. Common words give long posting lists and let phrases match, while the rare ones keep
// selective terms in the mix.
std::string random_text(std::mt19937_64& rng) {
  std::string t;
  const size_t n = 1 + rng() % 25;
  for (size_t i = 0; i < n; ++i) {
    // Skewed: low indexes far more often.
    const size_t w = std::min<size_t>(kWords.size() - 1, (rng() % kWords.size()) * (rng() % 3) / 2);
    t += kWords[w] + (i + 1 < n ? " " : "");
  }
  return t;
}

std::map<std::string, FilterValue> filters_of(const ModelDoc& d) {
  return {{"tag", FilterValue::of_i64(d.tag)}};
}

// Applies `steps` random mutations to the model; returns them as pushes
// (ascending NodeId, one per node) of one flush.
std::vector<TextV4Mutation> mutate(Model& model, std::mt19937_64& rng, size_t steps, uint64_t lsn) {
  // Keyed by node, so several steps on one node fold into one push and the pushes come out in
  // ascending order.
  std::map<uint64_t, TextV4Mutation> pushes;
  for (size_t s = 0; s < steps; ++s) {
    const uint64_t node = rng() % 200;
    auto& m = pushes[node];
    // An unset LSN marks the first touch of this node in the flush. The before-image is taken only
    // then, so it shows the document as it was before the flush and not after an earlier step.
    if (!m.lsn) {
      m.node_id = text_node(node);
      m.lsn = lsn;
      if (auto it = model.find(node); it != model.end()) {
        m.before = text_doc(it->second.text, filters_of(it->second));
      }
    }
    // One step in four deletes. Deleting a node that never existed still leaves a push, with
    // neither a before-image nor an after-image.
    if (rng() % 4 == 0) {
      model.erase(node);
      m.after.reset();
    } else {
      ModelDoc d{random_text(rng), int64_t(rng() % 4)};
      m.after = text_doc(d.text, filters_of(d));
      model[node] = d;
    }
  }
  std::vector<TextV4Mutation> out;
  for (auto& [n, m] : pushes) out.push_back(std::move(m));
  return out;
}

TextV4Statistics statistics_of(const Model& model) {
  TextV4Statistics s;
  for (const auto& [n, d] : model) {
    const auto tokens = tokenize_text(d.text);
    s.document_count += 1;
    s.total_length += tokens.size();
    // The set counts a document once per term, however often the term occurs in it, as document
    // frequency requires. The total length above counts every token.
    for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end())) {
      s.document_frequency[t] += 1;
    }
  }
  // Adds a zero for words that no live document holds and leaves the counted ones alone. Random
  // queries can name such words, and a search is refused when its statistics omit a query term.
  for (const auto& w : kWords) s.document_frequency.try_emplace(w, 0);
  return s;
}

struct Expected {
  uint64_t node;
  double score;
};

// Brute-force BM25 over the live documents `docs` of one segment.
std::vector<Expected> brute_force(const Model& docs, const TextV4SearchRequest& r) {
  // The vocabulary comes from the documents of this segment only, so prefixes expand to words that
  // occur here.
  std::set<std::string> vocabulary;
  for (const auto& [n, d] : docs) {
    for (auto& t : tokenize_text(d.text)) vocabulary.insert(t);
  }
  // A set, so a word that is named twice or reached through a term, a phrase and a prefix adds to
  // the score once. It also fixes the byte order in which scores are added.
  std::set<std::string> terms(r.query.terms.begin(), r.query.terms.end());
  for (const auto& ph : r.query.phrases) terms.insert(ph.begin(), ph.end());
  for (const auto& p : r.query.prefixes) {
    // Each prefix takes at most the first kTextV4MaxPrefixExpansions matching words in byte order,
    // starting at the first word not below the prefix.
    size_t taken = 0;
    for (auto it = vocabulary.lower_bound(p);
         it != vocabulary.end() && it->starts_with(p) && taken < kTextV4MaxPrefixExpansions;
         ++it, ++taken) {
      terms.insert(*it);
    }
  }
  // A phrase with a word that no document holds cannot match, and since every phrase is required
  // the whole result is empty, even if other terms would match.
  for (const auto& ph : r.query.phrases) {
    for (const auto& t : ph) {
      if (!vocabulary.count(t)) return {};
    }
  }
  // The average length comes from the request's statistics and not from docs. For a delta, docs is
  // only part of the collection, and an average over it would give other scores.
  const double avgdl = bm25_avgdl(r.statistics.document_count, r.statistics.total_length);
  std::vector<Expected> out;
  for (const auto& [n, d] : docs) {
    if (!r.filters.empty()) {
      bool ok = true;
      // Every filter has to match, and within one filter any of its values is enough.
      for (const auto& f : r.filters) {
        ok = ok && f.property == "tag" &&
             std::find(f.values.begin(), f.values.end(), FilterValue::of_i64(d.tag)) !=
                 f.values.end();
      }
      if (!ok) continue;
    }
    const auto tokens = tokenize_text(d.text);
    bool phrases_ok = true;
    for (const auto& ph : r.query.phrases) {
      bool found = false;
      // The bound is written as a sum because both sizes are unsigned: tokens.size() - ph.size()
      // would wrap for a document shorter than the phrase.
      for (size_t i = 0; i + ph.size() <= tokens.size() && !found; ++i) {
        found = std::equal(ph.begin(), ph.end(), tokens.begin() + i);
      }
      phrases_ok = phrases_ok && found;
    }
    if (!phrases_ok) continue;
    double score = 0.0;
    bool any = false;
    for (const auto& t : terms) {  // byte order, as the cursors
      const uint64_t tf = std::count(tokens.begin(), tokens.end(), t);
      if (tf == 0) continue;
      any = true;
      score +=
          bm25_weight(bm25_idf(r.statistics.document_count, r.statistics.document_frequency.at(t)),
                      tf, tokens.size(), avgdl);
    }
    if (any && score > 0) out.push_back({n, score});
  }
  // The documents were visited in ascending node order and the sort is stable, so equal scores
  // stay in that order. The cut to k comes after the sort and thus drops the higher nodes of a
  // tie.
  std::stable_sort(out.begin(), out.end(),
                   [](const Expected& a, const Expected& b) { return a.score > b.score; });
  if (out.size() > r.k) out.resize(r.k);
  return out;
}

TextV4SearchRequest random_request(std::mt19937_64& rng, const TextV4Statistics& stats) {
  TextV4SearchRequest r;
  std::string q;
  const size_t parts = 1 + rng() % 3;
  for (size_t i = 0; i < parts; ++i) {
    // One part in four is a phrase, one a prefix and two are plain words. Phrases draw on the
    // first six words, which the skewed texts use most, so that some of them match.
    switch (rng() % 4) {
      case 0:
        q += "\"" + kWords[rng() % 6] + " " + kWords[rng() % 6] + "\" ";
        break;
      case 1:
        q += kWords[rng() % kWords.size()].substr(0, 2) + "* ";
        break;
      default:
        q += kWords[rng() % kWords.size()] + " ";
    }
  }
  r.query = parse_text_query(q);
  // About a third of the requests filter by tag. The two values may be equal, so a repeated filter
  // value is covered too.
  if (rng() % 3 == 0) {
    r.filters.push_back(
        {"tag",
         {FilterValue::of_i64(int64_t(rng() % 4)), FilterValue::of_i64(int64_t(rng() % 4))}});
  }
  // 1,000 is above the 200 possible nodes, so that choice returns every match and never cuts the
  // list.
  const uint64_t ks[] = {1, 2, 5, 20, 1000};
  r.k = ks[rng() % 5];
  r.statistics = stats;
  return r;
}

// Scores are compared without a tolerance. The ASSERT leaves only this helper, and the calling
// test goes on.
void expect_same(const std::vector<TextV4Hit>& got, const std::vector<Expected>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].node_id, text_node(want[i].node)) << what << " hit " << i;
    EXPECT_EQ(got[i].score, want[i].score) << what << " hit " << i;
  }
}

// Returns null after recording the failure, so callers have to check the pointer before they use
// it.
std::shared_ptr<TextV4Segment> open_built(const BuiltTextV4& b) {
  auto src = std::make_shared<FaultRangeSource>(b.object);
  auto seg = open_text_v4_segment(src, b.object.size(), text_generation(), b.segment.segment);
  EXPECT_TRUE(seg.has_value()) << (seg ? "" : seg.error().to_string());
  return seg ? *seg : nullptr;
}

// A base segment of every document of `model`.
struct ModelBase {
  std::optional<BuiltTextV4> built;
  std::shared_ptr<TextV4Segment> segment;
};
// The segment stays null when the build or the open fails. The built object is returned as well,
// because some tests open it a second time or need its catalog record.
ModelBase base_of(const Model& model, const TextV4BuildConfig& config = text_config()) {
  std::vector<TextV4Mutation> ms;
  for (const auto& [n, d] : model) ms.push_back(insert_doc(n, d.text, filters_of(d), 3));
  ModelBase out;
  out.built = build_text_v4(ms, config, {"tag"}, false);
  if (out.built) out.segment = open_built(*out.built);
  return out;
}

// On random mutation sequences: block-max = exact = brute force, in hits,
// scores and order, with filters, phrases and prefixes; the exact search
// also over each flush's delta.
TEST(TextV4Search, block_max_exact_and_brute_force_agree) {
  SearchWorkspacePool pool(256 << 20);
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 6; ++round) {
    Model model;
    // Each flush is stored with the model as it stood after it, so the after-images of a delta can
    // be looked up later.
    std::vector<std::pair<std::vector<TextV4Mutation>, Model>> flushes;
    for (int f = 0; f < 3; ++f) {
      auto pushes = mutate(model, rng, 150, 10 + f);
      flushes.push_back({pushes, model});
    }
    const auto stats = statistics_of(model);
    // Deletes can leave no live document, and then there is nothing to search.
    if (stats.document_count == 0) continue;
    // The base of the final model, posting blocks of 8 so windows exist.
    auto config = text_config();
    // Blocks of 8 postings spread a common word over many blocks, so the block-max search has
    // bounds to compare and borders to cross.
    config.posting_block_cardinality = 8;
    auto [base, seg] = base_of(model, config);
    ASSERT_TRUE(base && seg);
    for (int qn = 0; qn < 60; ++qn) {
      const auto req = random_request(rng, stats);
      const auto want = brute_force(model, req);
      auto exact = search_text_v4_exact(*seg, req, pool);
      ASSERT_TRUE(exact) << exact.error().to_string();
      expect_same(exact->hits, want, "exact");
      auto bm = search_text_v4_base_block_max(*seg, req, pool);
      ASSERT_TRUE(bm) << bm.error().to_string();
      // A search that fell back to another method would agree with the exact one without testing
      // the skipping.
      EXPECT_FALSE(bm->fallback);
      expect_same(bm->hits, want, "block-max");
      EXPECT_LE(bm->modeled_peak, bm->reservation);
    }
    // Exact search over the last flush's delta: its live after-images.
    const auto& [pushes, after_model] = flushes.back();
    auto delta = build_text_v4(pushes, text_config(), {"tag"}, true);
    ASSERT_TRUE(delta);
    auto dseg = open_built(*delta);
    ASSERT_TRUE(dseg);
    Model live;
    for (const auto& m : pushes) {
      if (m.after) {
        // Reads the node index back from the last two bytes of the id, high byte first, less one:
        // bytes 0 and 200 give node 199.
        const uint64_t node = m.node_id.bytes()[15] - 1 + 256 * m.node_id.bytes()[14];
        live[node] = after_model.at(node);
      }
    }
    for (int qn = 0; qn < 30; ++qn) {
      // The statistics still describe the whole final model, while the delta holds only the
      // documents of the last flush.
      const auto req = random_request(rng, stats);
      auto exact = search_text_v4_exact(*dseg, req, pool);
      ASSERT_TRUE(exact) << exact.error().to_string();
      auto want = brute_force(live, req);
      if (want.size() > req.k) want.resize(req.k);
      expect_same(exact->hits, want, "delta exact");
    }
  }
}

TEST(TextV4Search, block_max_skips_blocks_that_cannot_win) {
  SearchWorkspacePool pool(256 << 20);
  // One document with many "rare" tokens ranks first; the common term's
  // other blocks cannot reach it.
  Model model;
  // Only document 0 has the word rare. With k = 1 its score becomes the threshold, and a block
  // that holds only common has a bound below it.
  for (uint64_t i = 0; i < 2000; ++i) {
    model[i] = {i == 0 ? "common rare rare rare rare" : "common filler words here", 0};
  }
  auto config = text_config();
  config.posting_block_cardinality = 16;
  auto [base, seg] = base_of(model, config);
  ASSERT_TRUE(base && seg);
  TextV4SearchRequest r;
  r.query = parse_text_query("common rare");
  r.k = 1;
  r.statistics = statistics_of(model);
  auto bm = search_text_v4_base_block_max(*seg, r, pool);
  ASSERT_TRUE(bm) << bm.error().to_string();
  ASSERT_EQ(bm->hits.size(), 1u);
  EXPECT_EQ(bm->hits[0].node_id, text_node(0));
  EXPECT_GT(bm->blocks_skipped, 100u);
  auto exact = search_text_v4_exact(*seg, r, pool);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->hits, bm->hits);
  // The word common fills 2000 / 16 = 125 blocks and rare one more. The exact search reads all
  // 126, while the block-max search must do with fewer than 10.
  EXPECT_EQ(exact->blocks_fetched, 2000u / 16 + 1);
  EXPECT_LT(bm->blocks_fetched, 10u);
}

// Posting blocks kept in the shared search cache: a repeated search reads
// no posting block again and answers exactly as an uncached segment does,
// with the same counts, reservation and modeled peak (a cached block is
// charged as a decoded one).
TEST(TextV4Search, cached_posting_blocks_answer_alike_without_reads) {
  SearchWorkspacePool pool(256 << 20);
  std::mt19937_64 rng(77);
  Model model;
  // Only the effect on the model is wanted here; the returned pushes are not used.
  mutate(model, rng, 400, 10);
  const auto stats = statistics_of(model);
  ASSERT_GT(stats.document_count, 0u);
  auto config = text_config();
  config.posting_block_cardinality = 8;
  auto [base, plain] = base_of(model, config);
  ASSERT_TRUE(base && plain);
  SharedCacheBudgets budgets;
  budgets.sst = 1 << 20;
  budgets.search_index = 64 << 20;
  budgets.cache_path_registry = 4 << 20;
  auto cache = SharedCache::build(budgets);
  auto cached = open_text_v4_segment(
      std::make_shared<FaultRangeSource>(base->object), base->object.size(), text_generation(),
      base->segment.segment,
      SearchBlockCache(cache, CacheKind::TextIndex, "ns/sst/text-base", "gen-1"));
  ASSERT_TRUE(cached) << cached.error().to_string();
  // The cache is kept across queries, so the first run of a later query may already find some of
  // its blocks there. For that reason only the second run has to be served from the cache in full.
  for (int qn = 0; qn < 40; ++qn) {
    const auto req = random_request(rng, stats);
    for (const bool block_max : {false, true}) {
      auto run = [&](const TextV4Segment& seg) {
        return block_max ? search_text_v4_base_block_max(seg, req, pool)
                         : search_text_v4_exact(seg, req, pool);
      };
      auto want = run(*plain);
      auto first = run(**cached);
      auto second = run(**cached);
      ASSERT_TRUE(want && first && second);
      for (const auto* got : {&*first, &*second}) {
        EXPECT_EQ(got->hits, want->hits);
        EXPECT_EQ(got->blocks_fetched, want->blocks_fetched);
        EXPECT_EQ(got->postings_decoded, want->postings_decoded);
        EXPECT_EQ(got->blocks_skipped, want->blocks_skipped);
        EXPECT_EQ(got->reservation, want->reservation);
        EXPECT_EQ(got->modeled_peak, want->modeled_peak);
      }
      EXPECT_EQ(want->blocks_cached, 0u);
      // Blocks from the cache still count as fetched, so equal numbers mean that none had to be
      // read.
      EXPECT_EQ(second->blocks_cached, second->blocks_fetched);
    }
  }
}

TEST(TextV4Search, request_errors_and_empty_results) {
  SearchWorkspacePool pool(256 << 20);
  Model model = {{0, {"alpha beta", 1}}, {1, {"beta gamma", 2}}};
  auto [base, seg] = base_of(model);
  ASSERT_TRUE(base && seg);
  TextV4SearchRequest r;
  r.k = 5;
  r.statistics = statistics_of(model);
  r.query = parse_text_query("alpha");
  auto omit = r;
  omit.statistics.document_frequency.erase("alpha");
  EXPECT_EQ(fault_of(search_text_v4_exact(*seg, omit, pool)),
            "global BM25 statistics omit query term alpha");
  auto bad = r;
  // Three documents with alpha cannot be right in a collection of two, and the search refuses such
  // numbers before it scores with them.
  bad.statistics.document_frequency["alpha"] = 3;
  EXPECT_EQ(fault_of(search_text_v4_exact(*seg, bad, pool)),
            "global BM25 statistics are inconsistent");
  auto phrase = r;
  // The word zeta is missing from the segment and from the statistics. The required phrase cannot
  // match, so the answer is empty and not an error, although beta alone would have hits.
  phrase.query = parse_text_query("beta \"alpha zeta\"");
  auto none = search_text_v4_exact(*seg, phrase, pool);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  auto absent_value = r;
  absent_value.filters = {{"tag", {FilterValue::of_i64(9)}}};
  auto filtered = search_text_v4_exact(*seg, absent_value, pool);
  ASSERT_TRUE(filtered);
  EXPECT_TRUE(filtered->hits.empty());
  // A pool too small for the reservation refuses before reading postings.
  SearchWorkspacePool tiny(4096);
  auto refused = search_text_v4_exact(*seg, r, tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
}

TEST(TextV4Search, interruption_is_checked_every_1024_documents) {
  const CancelFlag cancelled = make_cancel_flag();
  // The flag is set before any search starts, so the result depends only on whether a search gets
  // as far as a check.
  cancelled->store(true);
  const QueryContext cancel{cancelled, std::nullopt};
  // The deadline is the present moment and has passed by the time a search looks at it.
  const QueryContext expired{nullptr, std::chrono::steady_clock::now()};
  struct Case {
    uint64_t documents;
    std::optional<QueryContext> context;
    std::optional<StorageErrorKind> error;
  };
  // With 1,023 documents the search ends before the first check and succeeds despite the set flag;
  // one document more reaches it. The last case shows that the larger size alone is no error.
  const std::vector<Case> cases = {
      {1023, cancel, std::nullopt},
      {1024, cancel, StorageErrorKind::Cancelled},
      {1024, expired, StorageErrorKind::Timeout},
      {1024, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Model model;
    for (uint64_t i = 0; i < c.documents; ++i) model[i] = {"a", 0};
    auto [base, seg] = base_of(model);
    ASSERT_TRUE(base && seg);
    TextV4SearchRequest r;
    r.query = parse_text_query("a");
    // Above every document count used here, so a completed search returns all documents.
    r.k = 5000;
    r.statistics = statistics_of(model);
    SearchWorkspacePool pool(256 << 20);
    // Set only after the base is built and opened, so that the context affects the searches and
    // not the preparation.
    QueryContextScope scope(c.context);
    for (const bool block_max : {false, true}) {
      auto hits = block_max ? search_text_v4_base_block_max(*seg, r, pool)
                            : search_text_v4_exact(*seg, r, pool);
      if (c.error) {
        ASSERT_FALSE(hits) << c.documents;
        EXPECT_EQ(hits.error().kind(), *c.error);
      } else {
        ASSERT_TRUE(hits) << c.documents;
        EXPECT_EQ(hits->hits.size(), c.documents);
      }
      EXPECT_EQ(pool.stats().reserved_bytes, 0u);  // the lease is back, also on failure
    }
  }
}

// One field at a time, each refusal of the authoritative base.
TEST(TextV4Search, authoritative_base_refusals) {
  Model model = {{0, {"alpha beta", 1}}, {1, {"beta gamma", 2}}};
  auto [base, seg] = base_of(model);
  ASSERT_TRUE(base && seg);
  // A plan that is accepted as it stands, which the first assertion proves. Each row then changes
  // one field of a copy, so a refusal can come from that field alone.
  TextV4SearchPlan plan;
  plan.generation = text_generation();
  plan.generation.next_event_seq = 10;
  plan.generation.base_frontier = 10;
  // The plan holds a plain pointer to the segment, so seg has to outlive the plan and its copies.
  plan.segments = {{base->segment.segment, seg.get()}};
  plan.statistics = statistics_of(model);
  ASSERT_EQ(authoritative_text_base(plan), &plan.segments[0]);
  struct Row {
    const char* name;
    std::function<void(TextV4SearchPlan&)> change;
  };
  const std::vector<Row> rows = {
      {"delta records", [](auto& p) { p.version_records = 1; }},
      {"two segments", [](auto& p) { p.segments.push_back(p.segments[0]); }},
      {"role", [](auto& p) { p.segments[0].catalog.role = SearchSegmentRole::Delta; }},
      {"format", [](auto& p) { p.segments[0].catalog.format = SearchSegmentFormat::TextV3Base; }},
      {"event range end", [](auto& p) { p.generation.next_event_seq = 11; }},
      {"frontier", [](auto& p) { p.generation.base_frontier = 9; }},
      {"no frontier", [](auto& p) { p.generation.base_frontier.reset(); }},
      {"suppress count", [](auto& p) { p.segments[0].catalog.suppress_count = 1; }},
      {"equal lsn conflicts", [](auto& p) { p.segments[0].catalog.equal_lsn_conflict_count = 1; }},
      {"df violations",
       [](auto& p) {
         std::get<TextSegmentStats>(p.segments[0].catalog.stats).term_df_violation_count = 1;
       }},
      {"delta stats",
       [](auto& p) {
         // The count is still 2 and right for the model, but it is stored as a delta and not as an
         // absolute count, and a base needs the latter.
         std::get<TextSegmentStats>(p.segments[0].catalog.stats).doc_count = SearchStatDelta{2};
       }},
      {"document count", [](auto& p) { p.statistics.document_count = 3; }},
      {"total length", [](auto& p) { p.statistics.total_length += 1; }},
      {"mutation count", [](auto& p) { p.segments[0].catalog.mutation_count = 3; }},
      {"catalog copy", [](auto& p) { p.segments[0].catalog.content_xxh3 ^= 1; }},
  };
  for (const auto& row : rows) {
    // The rows change the copy in place, and a fresh one for each row keeps an earlier change from
    // causing a later refusal.
    TextV4SearchPlan p = plan;
    row.change(p);
    EXPECT_EQ(authoritative_text_base(p), nullptr) << row.name;
  }
  // Residual filtering: a property the segment does not carry completely.
  EXPECT_FALSE(filters_need_residual_check({"tag"}, plan.segments));
  // The base was built with tag as its only filter property, so it cannot decide a filter on color
  // by itself and the documents must be checked afterwards.
  EXPECT_TRUE(filters_need_residual_check({"color"}, plan.segments));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
