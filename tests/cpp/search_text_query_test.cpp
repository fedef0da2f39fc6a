#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "search_delta_test_util.h"
#include "storage/cancel.h"
#include "storage/search/read/text_query.h"
#include "storage/settings.h"
#include "storage/text/tokenizer.h"
#include "text_v4_test_util.h"

namespace tavrin {
namespace {

using namespace tavrin::testing;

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

std::string random_text(std::mt19937_64& rng) {
  std::string t;
  const size_t n = 1 + rng() % 12;
  for (size_t i = 0; i < n; ++i) {
    const size_t w = std::min<size_t>(kWords.size() - 1, (rng() % kWords.size()) * (rng() % 3) / 2);
    t += kWords[w] + (i + 1 < n ? " " : "");
  }
  return t;
}

Uuid segment_uuid(uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "0190a1b2-c3d4-7e5f-8a9b-%012llx",
                static_cast<unsigned long long>(n + 1));
  return *Uuid::parse(text);
}

// An index held in memory: its state and one object per segment.
struct Index {
  SearchLsmState state = text_generation();
  std::vector<std::shared_ptr<FaultRangeSource>> objects;  // parallel to state.segments
  std::set<Uuid> missing;

  TextSegmentOpener opener() {
    return [this](const SearchSegmentRef& ref) -> StorageResult<std::optional<TextSegmentObject>> {
      if (missing.count(ref.sst_id)) return std::optional<TextSegmentObject>();
      for (size_t i = 0; i < state.segments.size(); ++i) {
        if (state.segments[i].sst_id == ref.sst_id) {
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
    if (!done || !*done) return false;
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
  std::map<uint64_t, TextV4Mutation> pushes;
  const size_t steps = 1 + rng() % 12;
  for (size_t s = 0; s < steps; ++s) {
    const uint64_t node = rng() % nodes;
    TextV4Mutation& m = pushes[node];
    if (!m.lsn) {
      m.node_id = text_node(node);
      m.lsn = lsn;
      if (auto it = model.find(node); it != model.end())
        m.before = text_doc(it->second.text, tag_of(it->second));
    }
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
    if (m.before || m.after) out.push_back(std::move(m));
  }
  return out;
}

// A base of `model` and then `deltas` random flushes; the model follows.
Index random_index(Model& model, std::mt19937_64& rng, size_t deltas, uint64_t nodes) {
  Index index;
  for (uint64_t n = 0; n < nodes; ++n) {
    if (rng() % 3 != 0) model[n] = Doc{random_text(rng), int64_t(rng() % 3)};
  }
  EXPECT_TRUE(index.add(base_mutations(model, 5), false, 0, 1));
  index.state.base_frontier = 1;
  uint64_t event = 1;
  for (size_t i = 0; i < deltas; ++i) {
    const auto muts = random_flush(model, rng, 10 + i, nodes);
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
  uint64_t n = 0, total = 0;
  std::map<std::string, uint64_t> df;
  for (const auto& [id, d] : model) {
    const auto tokens = tokenize_text(d.text);
    ++n;
    total += tokens.size();
    for (const auto& t : std::set<std::string>(tokens.begin(), tokens.end())) ++df[t];
  }
  std::set<std::string> terms(q.terms.begin(), q.terms.end());
  for (const auto& ph : q.phrases) terms.insert(ph.begin(), ph.end());
  terms.insert(expansions.begin(), expansions.end());
  const double avgdl = bm25_avgdl(n, total);
  std::vector<ScoredTextHit> out;
  for (const auto& [id, d] : model) {
    bool pass = true;
    for (const auto& f : filters) {
      pass = pass && std::any_of(f.values.begin(), f.values.end(),
                                 [&](const Value& v) { return v.as_i64() == d.tag; });
    }
    const auto tokens = tokenize_text(d.text);
    for (const auto& ph : q.phrases) {
      bool found = false;
      for (size_t i = 0; i + ph.size() <= tokens.size() && !found; ++i) {
        found = std::equal(ph.begin(), ph.end(), tokens.begin() + i);
      }
      pass = pass && found;
    }
    if (!pass) continue;
    double score = 0.0;
    for (const auto& t : terms) {  // byte order, as the cursors add them
      const uint64_t tf = std::count(tokens.begin(), tokens.end(), t);
      if (tf) score += bm25_weight(bm25_idf(n, df[t]), tf, tokens.size(), avgdl);
    }
    if (score > 0) out.push_back({text_node(id), score});
  }
  sort_scored_hits(out);
  if (k && out.size() > *k) out.resize(*k);
  return out;
}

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

SearchLsmTextPlan plan_of(Index& index, uint64_t capacity = 1 << 28) {
  auto plan = build_text_plan(index.state, index.opener(), capacity);
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().to_string());
  EXPECT_TRUE(plan && *plan);
  return plan && *plan ? std::move(**plan) : SearchLsmTextPlan{};
}

// The terms of the index's dictionaries that start with `prefix`.
std::set<std::string> dictionary_expansion(const SearchLsmTextPlan& plan,
                                           const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& s : plan.segments) {
    auto e = expand_text_v4_prefix(*s.reader, prefix);
    EXPECT_TRUE(e.has_value());
    if (e) out.insert(e->begin(), e->end());
  }
  return out;
}

TEST(SearchTextQuery, TopHitsOverBaseAndDeltasEqualBruteForceOverCurrentDocuments) {
  std::mt19937_64 rng(65);
  SearchWorkspacePool pool(uint64_t{1} << 28);
  const MapEnv env = result_env(kDefaultSearchMaxResultBytes);
  size_t compared = 0, hits_seen = 0, not_authoritative = 0;
  for (int round = 0; round < 24; ++round) {
    Model model;
    Index index = random_index(model, rng, 1 + round % 8, 60);
    const SearchLsmTextPlan plan = plan_of(index);
    ASSERT_EQ(plan.doc_count, model.size());
    for (int qi = 0; qi < 12; ++qi) {
      const TextQuery q = random_query(rng);
      std::vector<SearchQueryFilter> filters;
      if (rng() % 3 == 0) filters.push_back({"tag", {Value::i64(int64_t(rng() % 3))}});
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
        continue;
      }
      ASSERT_EQ(got->kind, SearchLsmTextOutcome::Kind::Hits) << "round " << round;
      const auto want = brute_force(model, q, expansions, filters, k);
      ASSERT_EQ(got->hits.size(), want.size()) << "round " << round << " query " << qi;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got->hits[i].node, want[i].node) << "round " << round << " hit " << i;
        EXPECT_EQ(std::bit_cast<uint64_t>(got->hits[i].score),
                  std::bit_cast<uint64_t>(want[i].score));
      }
      ++compared;
      hits_seen += want.size();
    }
  }
  EXPECT_GT(compared, 200u);
  EXPECT_GT(hits_seen, 500u);
  RecordProperty("not_authoritative", std::to_string(not_authoritative));
}

}  // namespace
}  // namespace tavrin
