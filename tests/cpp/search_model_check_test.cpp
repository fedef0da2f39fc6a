// Model check of the search indexes under random histories: commits of
// creates, text, vector and filter updates, relabels and deletes; flushes
// (each runs the search flush); compaction passes (DeltaRuns, forced
// BasePrefixes, and the authoritative Nodes rewrite that rebuilds every base
// once an index is declared again); and reopened clients. After every step
// the manifest's search states validate, no index holds more segments than
// the cap, and every BM25 query and k-NN query over the indexes answers as
// an exact search over a model of the flushed nodes does.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "storage/ann/space.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/flush/search_flush.h"
#include "storage/search/lsm/state_validation.h"
#include "storage/search/read/legacy_text_search.h"
#include "storage/search/read/text_query.h"
#include "storage/search/read/vector_query.h"
#include "storage/text/bm25.h"
#include "storage/text/exact_fallback.h"
#include "storage/text/text_query.h"
#include "support/scoped_process_env.h"
#include "support/v5_base_search.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr uint64_t kNodes = 28;
constexpr size_t kDim = 4;
constexpr uint64_t kMaxSegments = 6;
const std::vector<std::string> kWords = {"amber", "birch", "cedar", "delta", "ember", "fjord"};
const std::vector<std::string> kTextProperties = {"body", "title"};

NodeId node(uint64_t i) { return NodeId::from_halves(0x7300, i); }

TextIndexDescriptor text_index() {
  return TextIndexDescriptor::create("docs", "Doc", kTextProperties);
}

VectorIndexDescriptor vector_index(std::string name, VectorQuantization q) {
  VectorIndexDescriptor v;
  v.name = std::move(name);
  v.label = "Doc";
  v.property = "vec";
  v.dim = kDim;
  v.metric = VectorMetric::Cosine;
  v.quantization = q;
  return v;
}

// The committed form of a node: its one label (none: unlabelled) and its
// properties.
struct ModelNode {
  std::optional<std::string> label;
  ValueMap props;
};
using Model = std::map<uint64_t, ModelNode>;

struct Counts {
  uint64_t refused = 0, steps = 0, flushes = 0, passes = 0, applied = 0, reopens = 0,
           redeclared = 0;
  uint64_t declined_text = 0, legacy_text = 0, legacy_vector = 0, checked_text = 0,
           checked_vector = 0, text_hits = 0, vector_hits = 0;
};

// A spool directory in memory where there is one: the builders sync their
// spool files, and hundreds of flushes and passes should not wait on a disk.
struct MemorySpool {
  std::filesystem::path path;
  MemorySpool() {
    std::error_code ec;
    const std::filesystem::path root =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : ::testing::TempDir();
    std::string tmpl = (root / "tavrin-model-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~MemorySpool() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The client under test and the model of what it committed and flushed.
struct ModelWorld {
  MemorySpool spool;
  // Scratch files read the process's setting.
  testing::ScopedProcessEnv spool_env{"TAVRIN_SPOOL_DIR", spool.path.c_str()};
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{loc, store};
  std::unique_ptr<WriterSession> s;
  // A low cap and a low staleness bound: the passes plan DeltaRuns and
  // BasePrefixes often.
  MapEnv env{{std::string(kEnvSearchLsmMaxSegments), std::to_string(kMaxSegments)},
             {std::string(kEnvSearchLsmBaseStalePercent), "100"},
             {"TAVRIN_SPOOL_DIR", spool.path.string()}};
  FlushBuildGate gate;
  std::mt19937_64 rng;
  Model committed, flushed;
  bool pending = false;  // commits since the last flush
  Counts counts;

  explicit ModelWorld(uint64_t seed) : rng(seed) {
    reopen();
    EXPECT_TRUE(s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
                   LabelDef doc{"Doc", {}};
                   // A declared filter property: the indexes evaluate it natively.
                   doc.properties.push_back(
                       PropertyDef{"tag", DataType::of(DataTypeKind::Utf8), true, false, true});
                   m.schema.labels.emplace("Doc", doc);
                   m.text_indexes.push_back(text_index());
                   m.vector_indexes.push_back(vector_index("emb", VectorQuantization::None));
                   m.vector_indexes.push_back(vector_index("emb8", VectorQuantization::Int8));
                   return {};
                 }).has_value());
  }

  void reopen() {
    s.reset();
    auto opened = WriterSession::open(ns, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    s = std::move(*opened);
  }

  const Manifest& manifest() { return s->manifest().manifest(); }

  std::string words() {
    std::string t;
    for (int i = 0, n = 1 + rng() % 4; i < n; ++i)
      t += (i ? " " : "") + kWords[rng() % kWords.size()];
    return t;
  }
  Value vec() {
    std::vector<float> v(kDim);
    for (float& x : v) x = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 250.0f;
    return Value::vec(std::move(v));
  }

  // One staged write: a new Doc, a change of one of its text, vector or
  // filter properties, a relabel (to another label or to none), a delete.
  void stage_write() {
    const uint64_t id = rng() % kNodes;
    auto it = committed.find(id);
    const int action = rng() % 12;
    if (action == 0) {
      ASSERT_TRUE(s->tombstone_node(node(id)).has_value());
      committed.erase(id);
      return;
    }
    ModelNode n;
    if (action == 7 && rng() % 3 == 0) {
      // Edge values: a text without tokens, an empty one, a vector of
      // another dimension, one that is not finite. The commit may refuse a
      // write; the model then keeps what was there.
      n.label = "Doc";
      const int edge = rng() % 4;
      if (edge == 0) n.props["body"] = Value::str("?! -- ..");
      if (edge == 1) n.props["body"] = Value::str("");
      if (edge == 2) n.props["vec"] = Value::vec({1, 2, 3});
      if (edge == 3) n.props["vec"] = Value::vec({1, NAN, 0, 0});
      n.props["title"] = Value::str(words());
    } else if (it != committed.end() && action <= 6) {
      n = it->second;
      switch (action) {
        case 1:
          n.label = "Other";  // the label removed, another one given
          break;
        case 2:
          n.label.reset();
          break;
        case 3:
          n.label = "Doc";  // the label added back to the same properties
          break;
        case 4:
          if (rng() % 4 == 0) {
            n.props.erase("tag");
          } else {
            n.props["tag"] = Value::str(rng() % 2 ? "red" : "blue");
          }
          break;
        case 5:
          n.props[kTextProperties[rng() % 2]] = Value::str(words());
          break;
        case 6:
          n.props["vec"] = vec();
          break;
      }
    } else {
      n.label = "Doc";
      const int text = rng() % 6;
      if (text != 0) n.props["body"] = Value::str(words());
      if (text == 2) n.props["title"] = Value::str(words());
      if (text == 3) n.props["title"] = Value::i64(3);  // not a string: no text of its own
      if (text == 0 && rng() % 2) n.props["body"] = Value::i64(7);
      if (rng() % 3 != 0) n.props["tag"] = Value::str(rng() % 2 ? "red" : "blue");
      if (rng() % 2) n.props["kind"] = Value::str(rng() % 2 ? "note" : "memo");
      const int v = rng() % 8;
      if (v == 0) n.props["vec"] = Value::vec(std::vector<float>(kDim, 0.0f));  // no direction
      if (v >= 2) n.props["vec"] = vec();
    }
    auto put = s->upsert_node(n.label ? std::optional<std::string_view>(*n.label) : std::nullopt,
                              node(id), n.props, 1);
    if (!put) {
      ++counts.refused;
      return;
    }
    committed[id] = std::move(n);
  }

  void commit() {
    for (int i = 0, n = 1 + rng() % 5; i < n; ++i) {
      stage_write();
      if (::testing::Test::HasFatalFailure()) return;
    }
    auto done = s->commit_batch();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    pending = true;
  }

  size_t most_segments() {
    size_t n = 0;
    for (const SearchLsmState& st : manifest().search_lsm) n = std::max(n, st.segments.size());
    return n;
  }

  void compact(bool force_base) {
    MapEnv pass_env = env;
    if (force_base) pass_env.set(std::string(kEnvSearchLsmForceBaseCompaction), "1");
    auto report = run_compaction_pass(*s, {}, pass_env);
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    ++counts.passes;
    counts.applied += report->applied;
  }

  void flush() {
    // The client compacts before an index reaches its segment cap.
    if (most_segments() + 1 >= kMaxSegments) {
      compact(false);
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_LT(most_segments() + 1, kMaxSegments) << "a pass left an index at its segment cap";
    }
    SstFlusher f(ns, s->identity(),
                 std::make_shared<SearchLsmFlushHook>(
                     ns, std::make_shared<SnapshotSstNodeReads>(ns, nullptr), env, gate),
                 env, gate);
    auto done = s->flush(f);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    flushed = committed;
    pending = false;
    ++counts.flushes;
  }

  bool text_declared = true, emb_declared = true, kind_declared = false;

  // Drops an index (and half the time declares it again at once), declares
  // a dropped one, or declares or drops a second filter property of Doc,
  // which changes every index's catalog signature. A dropped index's
  // generation is retired; a declared one is built by the next pass in an
  // authoritative Nodes rewrite.
  void change_schema() {
    const int what = rng() % 3;
    const bool again = rng() % 2;
    auto publish = [&](auto&& edit) {
      auto done = s->publish_manifest_update([&](Manifest& m) -> StorageResult<void> {
        edit(m);
        return {};
      });
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    };
    auto set_text = [&](bool on) {
      publish([&](Manifest& m) {
        if (on)
          m.text_indexes.push_back(text_index());
        else
          m.text_indexes.clear();
      });
      text_declared = on;
    };
    auto set_emb = [&](bool on) {
      publish([&](Manifest& m) {
        if (on) {
          m.vector_indexes.push_back(vector_index("emb", VectorQuantization::None));
        } else {
          std::erase_if(m.vector_indexes,
                        [](const VectorIndexDescriptor& d) { return d.name == "emb"; });
        }
      });
      emb_declared = on;
    };
    if (what == 0) {
      set_text(!text_declared);
      if (!text_declared && again) set_text(true);
    } else if (what == 1) {
      set_emb(!emb_declared);
      if (!emb_declared && again) set_emb(true);
    } else {
      publish([&](Manifest& m) {
        std::vector<PropertyDef>& props = m.schema.labels.at("Doc").properties;
        if (kind_declared) {
          std::erase_if(props, [](const PropertyDef& p) { return p.name == "kind"; });
        } else {
          props.push_back(PropertyDef{"kind", DataType::of(DataTypeKind::Utf8), true, false, true});
        }
      });
      kind_declared = !kind_declared;
    }
    ++counts.redeclared;
  }

  std::string last;  // the last step's kind, for failure messages

  void step() {
    ++counts.steps;
    const int r = rng() % 100;
    last = r < 45   ? "commit"
           : r < 70 ? "commit+flush"
           : r < 80 ? "flush"
           : r < 88 ? "pass"
           : r < 92 ? "forced base pass"
           : r < 97 ? "reopen"
                    : "schema change";
    if (r < 45) {
      commit();
    } else if (r < 70) {
      commit();
      if (!::testing::Test::HasFatalFailure()) flush();
    } else if (r < 80) {
      flush();
    } else if (r < 88) {
      compact(false);
    } else if (r < 92) {
      compact(true);
    } else if (r < 97) {
      reopen();
      ++counts.reopens;
    } else {
      change_schema();
    }
  }

  const SearchLsmState* state_of(SearchIndexKind kind, std::string_view name) {
    for (const SearchLsmState& st : manifest().search_lsm)
      if (st.kind == kind && st.index_name == name) return &st;
    return nullptr;
  }
};

// ---- the oracle: exact searches over the flushed model ----

using Hits = std::vector<std::pair<NodeId, double>>;

bool passes(const ModelNode& n, const std::vector<SearchQueryFilter>& filters) {
  for (const SearchQueryFilter& f : filters) {
    auto it = n.props.find(f.property);
    if (it == n.props.end()) return false;
    if (it->second.kind() != ValueKind::Str) return false;
    const bool listed = std::any_of(f.values.begin(), f.values.end(), [&](const Value& v) {
      return v.as_str() == it->second.as_str();  // the filters here list strings only
    });
    if (!listed) return false;
  }
  return true;
}

Hits exact_text(const Model& model, const TextQuery& q,
                const std::vector<SearchQueryFilter>& filters) {
  std::map<uint64_t, ExactTextDocument> docs;
  uint64_t total = 0;
  for (const auto& [id, n] : model) {
    if (n.label != "Doc") continue;
    auto doc = exact_full_text_document(n.props, kTextProperties, UINT64_MAX, {});
    EXPECT_TRUE(doc.has_value());
    if (!doc || !*doc) continue;
    total += (*doc)->length;
    docs.emplace(id, std::move(**doc));
  }
  const double avgdl = bm25_avgdl(docs.size(), total);
  std::vector<ScoredTextHit> hits;
  for (const auto& [id, doc] : docs) {
    if (!passes(model.at(id), filters)) continue;
    double score = 0;
    for (const std::string& term : q.terms) {
      auto tf = doc.term_frequencies.find(term);
      if (tf == doc.term_frequencies.end()) continue;
      uint64_t df = 0;
      for (const auto& [other, d] : docs) df += d.term_frequencies.contains(term);
      score += bm25_weight(bm25_idf(docs.size(), df), tf->second, doc.length, avgdl);
    }
    if (score > 0) hits.push_back({node(id), score});
  }
  sort_scored_hits(hits);
  Hits out;
  for (const ScoredTextHit& h : hits) out.emplace_back(h.node, h.score);
  return out;
}

Hits exact_vector(const Model& model, const std::vector<float>& q, uint64_t k,
                  const std::vector<SearchQueryFilter>& filters) {
  std::vector<ScoredVectorHit> hits;
  for (const auto& [id, n] : model) {
    if (n.label != "Doc" || !passes(n, filters)) continue;
    auto it = n.props.find("vec");
    if (it == n.props.end() || it->second.kind() != ValueKind::Vec) continue;
    const std::vector<float>& v = it->second.as_vec();
    if (v.size() != kDim || ann::squared_norm_f32(v) == 0.0f) continue;  // no direction: no member
    hits.push_back(
        {node(id), static_cast<float>(ann::exact_metric_value(VectorMetric::Cosine, v, q))});
  }
  sort_vector_hits_reverse(hits);
  if (hits.size() > k) hits.resize(k);
  Hits out;
  for (const ScoredVectorHit& h : hits) out.emplace_back(h.node_id, h.score);
  return out;
}

// Same ids in the same order, scores within `tolerance`; where two exact
// scores lie within the tolerance of each other either order is accepted.
void expect_same(const Hits& want, const Hits& got, double tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i].second, want[i].second, tolerance) << what << " rank " << i;
    if (got[i].first == want[i].first) continue;
    const bool tie = std::any_of(want.begin(), want.end(), [&](const auto& w) {
      return w.first == got[i].first && std::abs(w.second - want[i].second) <= 2 * tolerance;
    });
    EXPECT_TRUE(tie) << what << " rank " << i;
  }
}

std::vector<std::vector<SearchQueryFilter>> filter_cases() {
  return {{}, {{"tag", {Value::str("red")}}}, {{"tag", {Value::str("blue"), Value::str("red")}}}};
}

// The k nearest of a lone v5 base, every page probed.
Hits legacy_vector_hits(const Snapshot& snap, const Uuid& base, const std::vector<float>& q,
                        const std::vector<SearchQueryFilter>& filters, uint64_t k,
                        SearchWorkspacePool& pool) {
  const SstDescriptor* d = nullptr;
  for (const SstDescriptor& sst : snap.manifest().ssts)
    if (sst.id == base) d = &sst;
  EXPECT_NE(d, nullptr);
  if (!d) return {};
  Hits out;
  for (const ScoredVectorHit& h : testing::probe_every_v5_page(snap, *d, q, k, filters, pool))
    out.emplace_back(h.node_id, h.score);
  return out;
}

// Why searches fell back so far, to name the cause of a failure.
std::string fallbacks(const Manifest* m = nullptr) {
  std::string out;
  if (m) {
    for (const SearchLsmState& st : m->search_lsm) {
      out += " [" + st.index_name + " status " + std::to_string(int(st.status)) + ":";
      for (const SearchSegmentRef& seg : st.segments)
        out += " " + std::to_string(int(seg.role)) + "/" + std::to_string(int(seg.format));
      out += "]";
    }
  }
  for (const auto& [cause, n] : search_fallback_counts())
    out += " " + cause + "=" + std::to_string(n);
  return out;
}

// The indexes as the last flush left them, against the flushed model.
void check(ModelWorld& w, const std::string& where) {
  const Manifest& m = w.manifest();
  const auto valid = SearchLsmState::validate(m);
  ASSERT_TRUE(valid.has_value()) << where << ": " << valid.error().to_string();
  for (const SearchLsmState& st : m.search_lsm)
    ASSERT_LE(st.segments.size(), kMaxSegments) << where << " " << st.index_name;

  // A dropped index keeps no state.
  ASSERT_EQ(w.state_of(SearchIndexKind::Text, "docs") != nullptr && !w.text_declared, false)
      << where;
  ASSERT_EQ(w.state_of(SearchIndexKind::Vector, "emb") != nullptr && !w.emb_declared, false)
      << where;
  SnapshotPtr snap = w.s->snapshot();
  SearchWorkspacePool pool(uint64_t{1} << 28);
  const SearchLsmState* text = w.state_of(SearchIndexKind::Text, "docs");
  // Only an active generation must answer; a building one leaves the
  // answer to the exact path.
  if (text && text->status == SearchLsmStatus::Active) {
    // A base a Nodes rewrite rebuilt keeps its own format until a base
    // compaction folds it: the text query leaves such a state to the exact
    // path (as it may).
    const bool rebuilt_text_base = std::any_of(
        text->segments.begin(), text->segments.end(),
        [](const SearchSegmentRef& seg) { return seg.format == SearchSegmentFormat::TextV3Base; });
    std::vector<std::string> queries = kWords;
    queries.push_back("amber cedar fjord");
    for (const auto& filters : filter_cases()) {
      for (const std::string& qs : queries) {
        const TextQuery q = parse_text_query(qs);
        auto got =
            search_text_v4_segments(std::nullopt, *snap, "docs", q, filters, {}, pool, w.env);
        ASSERT_TRUE(got.has_value()) << where << ": " << got.error().to_string();
        if (got->kind != SearchLsmTextOutcome::Kind::Hits && rebuilt_text_base) {
          // A lone rebuilt base is the legacy reader's; it declines while
          // writes are unflushed and takes no filters.
          if (text->segments.size() == 1 && !w.pending && filters.empty()) {
            auto legacy = search_text_v3_base(std::nullopt, *snap, "docs", "Doc", q, pool, w.env);
            ASSERT_TRUE(legacy.has_value()) << where << ": " << legacy.error().to_string();
            ASSERT_TRUE(legacy->has_value()) << where << " '" << qs << "': the base declined";
            Hits hits;
            for (const ScoredTextHit& h : **legacy) hits.emplace_back(h.node, h.score);
            expect_same(exact_text(w.flushed, q, filters), hits, 1e-9,
                        where + " legacy text '" + qs + "'");
            ++w.counts.legacy_text;
          } else {
            ++w.counts.declined_text;
          }
          continue;
        }
        ASSERT_EQ(got->kind, SearchLsmTextOutcome::Kind::Hits)
            << where << " '" << qs << "'" << fallbacks(&m);
        Hits hits;
        for (const ScoredTextHit& h : got->hits) hits.emplace_back(h.node, h.score);
        expect_same(exact_text(w.flushed, q, filters), hits, 1e-9,
                    where + " text '" + qs + "' filters " + std::to_string(filters.size()));
        ++w.counts.checked_text;
        w.counts.text_hits += hits.size();
      }
    }
  }
  struct VectorCase {
    std::string name;
    double tolerance;
  };
  for (const VectorCase& vc : {VectorCase{"emb", 1e-5}, VectorCase{"emb8", 2e-2}}) {
    const SearchLsmState* st = w.state_of(SearchIndexKind::Vector, vc.name);
    if (!st || st->status != SearchLsmStatus::Active) continue;
    const std::vector<std::vector<float>> queries = {{1, 0, 0, 0}, {-1, 2, 1, 0.5f}};
    for (const auto& filters : filter_cases()) {
      for (const auto& q : queries) {
        for (uint64_t k : {3u, 100u}) {
          auto got = search_vector_v6_segments(*snap, vc.name, q, filters, k, 200, pool);
          ASSERT_TRUE(got.has_value()) << where << ": " << got.error().to_string();
          Hits hits;
          if (got->kind == SearchLsmVectorOutcome::Kind::NotSearchLsm && st->segments.size() == 1 &&
              st->segments[0].format == SearchSegmentFormat::VectorV5Base) {
            // A lone rebuilt base is the legacy reader's: every page probed,
            // its answer is exact.
            hits = legacy_vector_hits(*snap, st->segments[0].sst_id, q, filters, k, pool);
            if (::testing::Test::HasFatalFailure()) return;
            ++w.counts.legacy_vector;
          } else {
            ASSERT_EQ(got->kind, SearchLsmVectorOutcome::Kind::Hits)
                << where << " " << vc.name << fallbacks(&m);
            for (const auto& h : got->result.hits) hits.emplace_back(h.node_id, h.score);
          }
          expect_same(exact_vector(w.flushed, q, k, filters), hits, vc.tolerance,
                      where + " " + vc.name + " k " + std::to_string(k) + " filters " +
                          std::to_string(filters.size()));
          ++w.counts.checked_vector;
          w.counts.vector_hits += hits.size();
        }
      }
    }
  }
}

TEST(SearchModelCheck, random_histories_answer_as_the_exact_search) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    ModelWorld w(seed);
    for (int i = 0; i < 300; ++i) {
      w.step();
      if (HasFatalFailure()) return;
      // A commit alone changes no index.
      if (w.last == "commit") continue;
      check(w, "seed " + std::to_string(seed) + " step " + std::to_string(i) + " (" + w.last + ")");
      if (HasFatalFailure() || HasFailure()) return;
    }
    const Counts& c = w.counts;
    // The histories must exercise what the check is about.
    EXPECT_GT(c.flushes, 50u);
    EXPECT_GT(c.applied, 10u);
    EXPECT_GT(c.redeclared, 3u);
    EXPECT_GT(c.text_hits, 1000u);
    EXPECT_GT(c.vector_hits, 1000u);
    std::printf(
        "seed %llu: %llu writes refused, %llu flushes, %llu passes (%llu applied), %llu reopens, "
        "%llu schema changes, "
        "%llu text (%llu left to the exact path, %llu by the legacy base) and %llu vector (%llu by "
        "the legacy base) queries checked\n",
        (unsigned long long)seed, (unsigned long long)c.refused, (unsigned long long)c.flushes,
        (unsigned long long)c.passes, (unsigned long long)c.applied, (unsigned long long)c.reopens,
        (unsigned long long)c.redeclared, (unsigned long long)c.checked_text,
        (unsigned long long)c.declined_text, (unsigned long long)c.legacy_text,
        (unsigned long long)c.checked_vector, (unsigned long long)c.legacy_vector);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
