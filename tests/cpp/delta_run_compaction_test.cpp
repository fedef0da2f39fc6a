/*
 * Merges the delta segments of a text or vector search index into one run and checks that queries
 * answer as before, and that bad plans, damaged sources and a failing builder end in the expected
 * error with no spool file left. A DeltaRunWorld produces real flushed segments in a memory store,
 * and delta_run_plan picks the deltas of one index. The compaction call turns that plan into a
 * prepared output, which install swaps into a copy of the manifest. Manifests are plain values and
 * install deletes no stored object, so snapshots of the old and the new state can both be
 * searched. Two further tests call winner reconciliation and batch sizing directly, without a
 * store.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include "core/text_format.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/snapshot.h"
#include "storage/search/compaction/captured_payloads.h"
#include "storage/search/compaction/delta_run_feed.h"
#include "storage/search/compaction/delta_run_text.h"
#include "storage/search/compaction/delta_run_vector.h"
#include "storage/search/compaction/install_rebase.h"
#include "storage/search/flush/search_flush.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/state_validation.h"
#include "storage/search/read/text_query.h"
#include "storage/search/read/vector_query.h"
#include "storage/text/text_query.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace tm = text_delta_run_msg;
namespace vm = vector_delta_run_msg;

// The high half is fixed, so the same i names the same node in every flush. That is how later
// flushes come to overwrite or suppress earlier versions.
NodeId node(uint64_t i) { return NodeId::from_halves(0x7100, i); }

// The vocabulary is kept small so that words recur across nodes; text_answers uses the same list
// as its queries, so a word added here is also searched for.
const std::vector<std::string> kWords = {"amber", "birch", "cedar", "delta", "ember", "fjord"};

// Open file descriptors that point into `dir` (anonymous spool files
// included, which no directory listing shows).
size_t open_files_in(const std::filesystem::path& dir) {
  // The links are compared by prefix, not equality, because Linux shows an unlinked file as its
  // old path followed by a marker. A sibling directory whose name starts with `dir` would count
  // too, so the spool directories of these tests must not be prefixes of one another.
  size_t n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can be gone by the time its link is read; the error then skips that entry
    // instead of throwing.
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir.string())) ++n;
  }
  return n;
}

// A writer session on a memory store whose flushes run the real search
// flush for a text index "docs" (Doc: body, title; filter property tag) and
// a cosine vector index "emb" (Doc: vec, 3 dimensions).
struct DeltaRunWorld {
  // Declaration order matters: `ns` is initialised from `loc` and `store`, so both must stay above
  // it.
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{loc, store};
  std::unique_ptr<WriterSession> s;
  // Stays empty, so flushes run with defaults. Tests pass a separate environment to the
  // compaction, and its memory limit and spool directories do not touch the flushes.
  MapEnv env;  // the flush's
  FlushBuildGate gate;

  DeltaRunWorld() {
    s = std::move(*WriterSession::open(ns, {}));
    EXPECT_TRUE(
        s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
           LabelDef doc{"Doc", {}};
           doc.properties.push_back(
               PropertyDef{"tag", DataType::of(DataTypeKind::Utf8), true, false, true});
           m.schema.labels.emplace("Doc", doc);
           m.text_indexes.push_back(TextIndexDescriptor::create("docs", "Doc", {"body", "title"}));
           VectorIndexDescriptor v;
           v.name = "emb";
           v.label = "Doc";
           v.property = "vec";
           v.dim = 3;
           v.metric = VectorMetric::Cosine;
           m.vector_indexes.push_back(v);
           return {};
         }).has_value());
  }

  // Writes out what was committed before the call, so callers run commit_batch first. The ASSERT
  // leaves this helper only: a failed flush marks the test as failed, but the caller goes on
  // running.
  void flush() {
    SstFlusher f(ns, s->identity(),
                 std::make_shared<SearchLsmFlushHook>(
                     ns, std::make_shared<SnapshotSstNodeReads>(ns, nullptr), env, gate),
                 env, gate);
    auto flushed = s->flush(f);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  }

  Manifest manifest() { return s->manifest().manifest(); }

  void put(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(store->put(object_path_join_unchecked(loc, path), SharedBytes::copy_of(bytes)));
  }
  // A failed read comes back as an empty string, the same as an empty object.
  std::string object(const std::string& path) {
    auto got = store->get(object_path_join_unchecked(loc, path));
    return got ? std::string(got->bytes.view()) : std::string();
  }
};

// A random history over 40 nodes, one flush per round: Doc upserts with
// text in one or both indexed properties (or only a non-string), a filter
// tag or none, vectors (some all zero, some absent), relabels to another
// label, property-only changes and deletions.
void write_random_history(DeltaRunWorld& w, uint64_t seed, int flushes) {
  // The engine's output is fixed by the C++ standard, so a seed reported by a failing test replays
  // the same sequence of operations.
  std::mt19937_64 rng(seed);
  auto words = [&] {
    std::string t;
    for (int i = 0, n = 1 + rng() % 4; i < n; ++i)
      t += (i ? " " : "") + kWords[rng() % kWords.size()];
    return t;
  };
  // Mirrors the last Doc properties written per node. Deletions and relabels must erase the entry,
  // otherwise a later property-only change would bring back the text and vector of a node that had
  // left the index.
  std::map<uint64_t, ValueMap> live;
  for (int round = 0; round < flushes; ++round) {
    for (int op = 0; op < 30; ++op) {
      const uint64_t id = rng() % 40;
      // Out of ten values, 0 deletes, 1 relabels and 2 changes the tag of a live node. The rest,
      // and 2 for a node that is not live, write a fresh set of properties.
      const int action = rng() % 10;
      if (action == 0) {
        // The id may never have been written or may already be deleted; the tombstone is expected
        // to succeed all the same.
        ASSERT_TRUE(w.s->tombstone_node(node(id)).has_value());
        live.erase(id);
        continue;
      }
      if (action == 1) {
        // The body is still a string here, but the indexes cover the label Doc, so the node must
        // drop out of them on account of its label and not for lack of text.
        ASSERT_TRUE(w.s->upsert_node("Other", node(id), {{"body", Value::str(words())}}, 1));
        live.erase(id);
        continue;
      }
      ValueMap p;
      if (action == 2 && live.count(id)) {
        p = live[id];  // a property change only
        // Text and vector stay as they were while the filter value is drawn again, possibly to the
        // same colour. A run that kept the older version would show up in the filtered queries.
        p["tag"] = Value::str(rng() % 2 ? "red" : "blue");
      } else {
        // 0 gives a number as body, 2 gives body and title, and 1, 3 and 4 give the body alone.
        const int text = rng() % 5;
        if (text != 0) p["body"] = Value::str(words());
        if (text == 2) p["title"] = Value::str(words());
        if (text == 0) p["body"] = Value::i64(7);  // not a string: no text member
        if (rng() % 3 != 0) p["tag"] = Value::str(rng() % 2 ? "red" : "blue");
        const int vec = rng() % 6;
        if (vec == 0) p["vec"] = Value::vec({0, 0, 0});  // no direction under cosine
        // A value of 1 falls through both tests and leaves the vector absent. For 2 to 5 the first
        // two components lie between -2 and 2 and the third is 1, so such a vector is never all
        // zeros.
        if (vec >= 2) {
          p["vec"] = Value::vec(
              {static_cast<float>(rng() % 5) - 2.0f, static_cast<float>(rng() % 5) - 2.0f, 1.0f});
        }
      }
      ASSERT_TRUE(w.s->upsert_node("Doc", node(id), p, 1));
      live[id] = p;
    }
    ASSERT_TRUE(w.s->commit_batch().has_value());
    w.flush();
  }
}

// Returns a reference into `m`, which must outlive it. The manifest must already hold a state of
// this kind, because the search result is dereferenced without a check; in these tests a flush has
// come first.
const SearchLsmState& state_of(const Manifest& m, SearchIndexKind kind) {
  return *std::find_if(m.search_lsm.begin(), m.search_lsm.end(),
                       [&](const SearchLsmState& s) { return s.kind == kind; });
}

// The DeltaRun plan of every delta of the index.
SearchLsmCompactionPlan delta_run_plan(const Manifest& m, SearchIndexKind kind) {
  SearchLsmCompactionPolicy policy;
  policy.max_segments = 32;
  // The threshold is taken from the index's present segment count, so the plan covers however many
  // flushes the test made. The selection is checked below, and a planner that picked another kind
  // of compaction is reported here rather than as a puzzling failure later.
  policy.compact_segments = state_of(m, kind).segments.size();
  policy.base_stale_percent = UINT64_MAX;
  auto plans = plan_search_lsm_compaction(m, policy);
  EXPECT_TRUE(plans.has_value()) << plans.error().to_string();
  // The planner may return plans for both indexes, so the wanted one is found by kind. This relies
  // on the manifest having one index of each kind.
  for (SearchLsmCompactionPlan& p : *plans)
    if (p.state.kind == kind) {
      EXPECT_EQ(p.selection, SearchLsmSelection::DeltaRun);
      return std::move(p);
    }
  // A fatal gtest assertion cannot be used in a function that returns a value, so the failure is
  // recorded and an empty plan handed back.
  ADD_FAILURE() << "no plan";
  return {};
}

std::string spool_bytes(const SpoolFile& file) {
  std::string out;
  char buf[65536];
  // pread takes its own position and leaves the file's offset alone, so the prepared artifact is
  // not disturbed. A short read just advances `at` by what arrived; zero means the end, and a
  // negative result fails the expectation and returns the bytes read so far.
  for (off_t at = 0;;) {
    const ssize_t n = pread(file.fd(), buf, sizeof buf, at);
    EXPECT_GE(n, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// What the pass does with a prepared DeltaRun: upload, validate, rebase,
// write a new barrier and swap the sources for the output.
Manifest install(DeltaRunWorld& w, const Manifest& m, PreparedSearchCompaction& p) {
  // The output must be in the store under the descriptor's path before a snapshot of the new
  // manifest reads it, and its length must equal the size the descriptor promises.
  const std::string bytes = spool_bytes(*p.artifact_file);
  EXPECT_EQ(bytes.size(), p.output_descriptor.size_bytes);
  w.put(p.output_descriptor.path, bytes);
  const auto valid = validate_prepared_search_compaction(p);
  EXPECT_TRUE(valid.has_value()) << valid.error().to_string();
  // Refers into `m`, not into the copy made below, so it still describes the old sources and the
  // old barrier while the copy is edited.
  const SearchLsmState& old = state_of(m, p.plan.state.kind);
  auto rebased = rebase_physical_search_compaction(m, p, old);
  EXPECT_TRUE(rebased.has_value()) << rebased.error().to_string();
  SearchLsmState state = std::move(*rebased);
  auto barrier = prepare_search_lsm_barrier(state, 0);
  EXPECT_TRUE(barrier.has_value());
  w.put(barrier->path, barrier->bytes);
  Manifest out = m;
  // Drops the old barrier together with the merged sources. The new barrier is added below, so
  // keeping the old one would leave two for the same index. Tables of the other index match
  // neither test and stay.
  std::erase_if(out.ssts, [&](const SstDescriptor& d) {
    if (d.id == *old.compat_barrier_sst_id) return true;
    return std::any_of(p.plan.selected_descriptors.begin(), p.plan.selected_descriptors.end(),
                       [&](const SstDescriptor& s) { return s.id == d.id; });
  });
  out.ssts.push_back(p.output_descriptor);
  out.ssts.push_back(barrier->descriptor);
  for (SearchLsmState& s : out.search_lsm)
    if (s.kind == state.kind) s = state;
  // Checks the whole manifest after the swap, so a state and a table list that no longer agree are
  // caught here, before any query runs.
  const auto checked = SearchLsmState::validate(out);
  EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
  return out;
}

// Reads straight from the given manifest, with a pointer made from its own version and epoch. The
// manifests that install returns are never published through the session, so this is the way to
// query them.
SnapshotPtr snapshot_of(DeltaRunWorld& w, const Manifest& m) {
  return Snapshot::create(SnapshotSources(
      w.ns, ManifestView(ManifestPointer{m.version, m.epoch, {}}, std::nullopt, std::nullopt, m)));
}

using Hits = std::vector<std::pair<NodeId, double>>;

// No filter, one tag value, and both values in one filter. The two-value case must find red and
// blue nodes through the same filter.
std::vector<std::vector<SearchQueryFilter>> filter_cases() {
  return {{}, {{"tag", {Value::str("red")}}}, {{"tag", {Value::str("blue"), Value::str("red")}}}};
}

// Every text query (each word, and two words) with and without filters.
std::vector<Hits> text_answers(const Snapshot& snap) {
  // Lists are appended in a fixed order, filters outside and queries inside: 3 filter cases times
  // 7 queries make 21. expect_same_answers pairs them by position, so both calls must walk the
  // same order.
  std::vector<Hits> out;
  SearchWorkspacePool pool(uint64_t{1} << 28);
  MapEnv env;
  std::vector<std::string> queries = kWords;
  queries.push_back("amber cedar");
  for (const auto& filters : filter_cases()) {
    for (const std::string& q : queries) {
      auto got = search_text_v4_segments(std::nullopt, snap, "docs", parse_text_query(q), filters,
                                         {}, pool, env);
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
      // Returning early leaves the list short, and the size check in expect_same_answers then
      // stops the comparison if the other side is complete.
      if (!got) return out;
      EXPECT_EQ(got->kind, SearchLsmTextOutcome::Kind::Hits) << q;
      Hits h;
      for (const ScoredTextHit& hit : got->hits) h.emplace_back(hit.node, hit.score);
      // Sorted by node, so hits with equal scores may come back in another order without failing
      // the test. Ranking is compared through the scores alone.
      std::sort(h.begin(), h.end());
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::vector<Hits> vector_answers(const Snapshot& snap) {
  std::vector<Hits> out;
  SearchWorkspacePool pool(uint64_t{1} << 28);
  // Three queries under three filter cases give nine lists, again paired by position.
  const std::vector<std::vector<float>> queries = {{1, 0, 0}, {-1, 2, 1}, {0, 0, 1}};
  for (const auto& filters : filter_cases()) {
    for (const auto& q : queries) {
      auto got = search_vector_v6_segments(snap, "emb", q, filters, 100, 200, pool);
      EXPECT_TRUE(got.has_value()) << got.error().to_string();
      if (!got) return out;
      EXPECT_EQ(got->kind, SearchLsmVectorOutcome::Kind::Hits);
      Hits h;
      for (const auto& hit : got->result.hits) h.emplace_back(hit.node_id, hit.score);
      std::sort(h.begin(), h.end());
      out.push_back(std::move(h));
    }
  }
  return out;
}

// Nodes must match exactly, while scores may differ by rounding up to 1e-9. The size assertions
// come before the element loops because those index both sides with the same i and j.
void expect_same_answers(const std::vector<Hits>& before, const std::vector<Hits>& after) {
  ASSERT_EQ(before.size(), after.size());
  size_t matches = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(before[i].size(), after[i].size()) << "query " << i;
    for (size_t j = 0; j < before[i].size(); ++j) {
      EXPECT_EQ(before[i][j].first, after[i][j].first) << "query " << i;
      EXPECT_NEAR(before[i][j].second, after[i][j].second, 1e-9) << "query " << i;
    }
    matches += before[i].size();
  }
  EXPECT_GT(matches, 0u);  // the histories must give the searches something to find
}

TEST(DeltaRunCompaction, searches_answer_the_same_after_a_text_and_a_vector_run) {
  // Three seeds give three independent histories, each in a world of its own; the trace names the
  // seed that failed.
  for (uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    DeltaRunWorld w;
    write_random_history(w, seed, 4);
    const Manifest before = w.manifest();
    ASSERT_EQ(state_of(before, SearchIndexKind::Text).segments.size(), 4u);
    // The answers over four segments are the reference for those over the merged one.
    const auto text_before = text_answers(*snapshot_of(w, before));
    const auto vector_before = vector_answers(*snapshot_of(w, before));

    MapEnv env;
    auto text =
        compact_text_delta_run(delta_run_plan(before, SearchIndexKind::Text), w.ns, before, env);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    // One row is touched per winning node. A node written in all four flushes is four source
    // records but one row, hence the upper bound in the next check.
    EXPECT_EQ(text->touched_rows, text->output_segment->mutation_count);
    EXPECT_LE(text->touched_rows, text->total_source_records);
    EXPECT_TRUE(text->output_descriptor.path.ends_with("-text-index-docs.ft4"));
    Manifest after = install(w, before, *text);

    // Planned from `after`, where the text run is already installed. Planning and installing from
    // `before` would return a manifest that still lists the old text sources and lacks the text
    // run.
    auto vector =
        compact_vector_delta_run(delta_run_plan(after, SearchIndexKind::Vector), w.ns, after, env);
    ASSERT_TRUE(vector.has_value()) << vector.error().to_string();
    EXPECT_TRUE(vector->output_descriptor.path.ends_with("-vector-graph-emb.vg6"));
    after = install(w, after, *vector);
    EXPECT_EQ(state_of(after, SearchIndexKind::Text).segments.size(), 1u);
    EXPECT_EQ(state_of(after, SearchIndexKind::Vector).segments.size(), 1u);

    // Both indexes are queried on the final manifest, so this also shows that installing the
    // vector run left the text run intact.
    expect_same_answers(text_before, text_answers(*snapshot_of(w, after)));
    expect_same_answers(vector_before, vector_answers(*snapshot_of(w, after)));
  }
}

// A node whose vector becomes all zeros under cosine is suppressed by the
// flush; the run must agree (one membership rule), not report it corrupt.
TEST(DeltaRunCompaction, an_all_zero_cosine_vector_is_a_suppression_the_run_accepts) {
  DeltaRunWorld w;
  ASSERT_TRUE(w.s->upsert_node("Doc", node(1), {{"vec", Value::vec({1, 2, 3})}}, 1));
  ASSERT_TRUE(w.s->upsert_node("Doc", node(2), {{"vec", Value::vec({3, 2, 1})}}, 1));
  ASSERT_TRUE(w.s->commit_batch().has_value());
  w.flush();
  // Same node, same label, new vector: the newer version has to win over the live one from the
  // first flush.
  ASSERT_TRUE(w.s->upsert_node("Doc", node(1), {{"vec", Value::vec({0, 0, 0})}}, 1));
  ASSERT_TRUE(w.s->commit_batch().has_value());
  w.flush();
  const Manifest m = w.manifest();
  MapEnv env;
  auto run = compact_vector_delta_run(delta_run_plan(m, SearchIndexKind::Vector), w.ns, m, env);
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  // The two flushes hold three records: nodes 1 and 2 live, then node 1 suppressed. Two winners
  // remain, the suppression of node 1 and the live node 2, so the counts are 2 touched, 1
  // suppressed and 1 live.
  EXPECT_EQ(run->touched_rows, 2u);
  EXPECT_EQ(run->output_segment->suppress_count, 1u);
  EXPECT_EQ(run->live_payload_count, 1u);
}

// Every node deleted after the first flush: each winner is a suppression,
// sent without a payload, and each is one version of the output.
TEST(DeltaRunCompaction, a_run_of_only_suppressions_keeps_one_version_per_winner) {
  DeltaRunWorld w;
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(w.s->upsert_node(
        "Doc", node(i), {{"body", Value::str("fjord")}, {"vec", Value::vec({1, 0, 0})}}, 1));
  }
  ASSERT_TRUE(w.s->commit_batch().has_value());
  w.flush();
  // A second flush is needed: the deletions must sit in a newer segment than the live versions
  // they replace.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(w.s->tombstone_node(node(i)).has_value());
  ASSERT_TRUE(w.s->commit_batch().has_value());
  w.flush();
  const Manifest m = w.manifest();
  MapEnv env;
  // Both runs start from the same manifest. Neither output is installed, so the first cannot
  // influence the second.
  for (SearchIndexKind kind : {SearchIndexKind::Text, SearchIndexKind::Vector}) {
    auto run = kind == SearchIndexKind::Text
                   ? compact_text_delta_run(delta_run_plan(m, kind), w.ns, m, env)
                   : compact_vector_delta_run(delta_run_plan(m, kind), w.ns, m, env);
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    // Six records go in, three live and three suppressions, and three winners come out.
    // Suppressions are kept, not dropped, because an older segment outside a run could still hold
    // a live version of the node.
    EXPECT_EQ(run->touched_rows, 3u);
    EXPECT_EQ(run->output_segment->mutation_count, 3u);
    EXPECT_EQ(run->output_segment->suppress_count, 3u);
    EXPECT_EQ(run->live_payload_count, 0u);
  }
}

// Failures the run reports before it starts a builder: nothing is prepared
// and no spool file is opened.
TEST(DeltaRunCompaction, bad_plans_and_corrupt_sources_fail_before_any_build) {
  DeltaRunWorld w;
  // Three flushes give sources 0, 1 and 2; the cases below damage source 1 or 2 and need them to
  // exist.
  write_random_history(w, 5, 3);
  const Manifest m = w.manifest();
  const SearchLsmCompactionPlan text_plan = delta_run_plan(m, SearchIndexKind::Text);
  const SearchLsmCompactionPlan vector_plan = delta_run_plan(m, SearchIndexKind::Vector);
  const std::string spool = ::testing::TempDir() + "delta_run_spool_bad";
  std::filesystem::create_directories(spool);
  // Both settings point to one directory that this test alone uses, so one check covers whatever
  // either of them would place there.
  MapEnv env{{"TAVRIN_SPOOL_DIR", spool}, {"TAVRIN_INDEX_BUILD_SPOOL_DIR", spool}};

  struct Case {
    const char* name;
    SearchIndexKind kind;
    // Breaks one thing per case: the plan, the captured manifest or a stored object.
    std::function<void(SearchLsmCompactionPlan&, Manifest&, DeltaRunWorld&)> arrange;
    // Called with the plan after it was changed. Left null where the bytes of a source are
    // damaged; the expected text is then obtained by opening that source directly.
    std::function<std::string(const SearchLsmCompactionPlan&)> want;  // the error's text
  };
  auto corrupted = [](const std::string& at, std::string_view detail) {
    return StorageError::corrupted(at, std::string(detail)).to_string();
  };
  auto invariant = [](std::string_view t) { return StorageError::invariant(t).to_string(); };
  auto precondition = [](std::string_view t) {
    return StorageError::precondition(std::string(t)).to_string();
  };
  const std::vector<Case> cases = {
      {"text index dropped", SearchIndexKind::Text,
       [](auto&, Manifest& c, auto&) { c.text_indexes.clear(); },
       [&](auto&) { return precondition(tm::kCatalogEntry); }},
      {"vector index declared twice", SearchIndexKind::Vector,
       [](auto&, Manifest& c, auto&) { c.vector_indexes.push_back(c.vector_indexes[0]); },
       [&](auto&) { return precondition(vm::kCatalogEntry); }},
      {"one descriptor too few", SearchIndexKind::Text,
       [](SearchLsmCompactionPlan& p, auto&, auto&) { p.selected_descriptors.pop_back(); },
       [&](auto&) { return invariant(tm::kCardinality); }},
      {"a source that is not a delta", SearchIndexKind::Vector,
       [](SearchLsmCompactionPlan& p, auto&, auto&) {
         p.state.segments.back().role = SearchSegmentRole::Base;
       },
       [&](auto&) { return invariant(vm::kNotVg6Delta); }},
      {"input bytes overflow", SearchIndexKind::Text,
       [](SearchLsmCompactionPlan& p, auto&, auto&) {
         // Added to the non-zero size of source 0 this exceeds 64 bits. The stored object's size
         // disagrees as well, yet the overflow is the expected error, so the sum has to be checked
         // before the object's size is compared.
         p.selected_descriptors[1].size_bytes = UINT64_MAX;  // after source 0 is verified
       },
       [&](auto&) { return invariant(tm::kInputBytesOverflow); }},
      {"descriptor rows disagree with the version tables", SearchIndexKind::Vector,
       [](SearchLsmCompactionPlan& p, auto&, auto&) { p.selected_descriptors[1].row_count += 1; },
       [&](auto&) { return corrupted("<search-delta-version-tables>", vm::kVersionCounts); }},
      {"HEAD size disagrees with the descriptor", SearchIndexKind::Text,
       [](SearchLsmCompactionPlan& p, auto&, auto&) { p.selected_descriptors[1].size_bytes -= 1; },
       [&](const SearchLsmCompactionPlan& p) {
         // The case took one byte off the descriptor, so adding one gives the true size. For an
         // object of 900 bytes the plan says 899, and the message names 900 first and 899 second.
         const SstDescriptor& d = p.selected_descriptors[1];
         const std::string at = object_path_join_unchecked({"root", "ns"}, d.path).str();
         return corrupted(
             at, fill(kCompactionHeadDisagrees, {at, dec(d.size_bytes + 1), dec(d.size_bytes)}));
       }},
      {"a vector source's trailer damaged", SearchIndexKind::Vector,
       [](SearchLsmCompactionPlan& p, auto&, DeltaRunWorld& world) {
         // One bit of the last byte changes and the length stays the same, so the size comparison
         // passes and the content check has to find the damage.
         const std::string& path = p.selected_descriptors[2].path;
         std::string bytes = world.object(path);
         bytes[bytes.size() - 1] ^= 0x40;
         world.put(path, bytes);
       },
       nullptr},
      {"a byte in the middle of a text source flipped", SearchIndexKind::Text,
       [](SearchLsmCompactionPlan& p, auto&, DeltaRunWorld& world) {
         // As with the trailer, the length is unchanged; here the damage lies inside the object's
         // body.
         const std::string& path = p.selected_descriptors[2].path;
         std::string bytes = world.object(path);
         bytes[bytes.size() / 2] ^= 0x01;
         world.put(path, bytes);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaRunWorld& world = w;
    // Plan and manifest are copied afresh for each case, so changes to them do not carry over. The
    // stored objects are shared between cases and have to be put back by hand.
    SearchLsmCompactionPlan plan = c.kind == SearchIndexKind::Text ? text_plan : vector_plan;
    Manifest captured = m;
    // Must be read before arrange overwrites the object.
    const std::string kept = c.want ? "" : world.object(plan.selected_descriptors[2].path);
    c.arrange(plan, captured, world);
    auto got = c.kind == SearchIndexKind::Text
                   ? compact_text_delta_run(plan, world.ns, captured, env)
                   : compact_vector_delta_run(plan, world.ns, captured, env);
    ASSERT_FALSE(got.has_value());
    if (c.want) {
      EXPECT_EQ(got.error().to_string(), c.want(plan));
    } else {
      // The damaged source's own verification failure, passed on unchanged.
      const SstDescriptor& d = plan.selected_descriptors[2];
      // Descriptors are numbered within the selection but segments within the whole state, so the
      // offset of the first selected segment is added to reach the same source.
      const SearchSegmentRef& seg = plan.state.segments[plan.first_selected_segment + 2];
      // Has to run while the object is still damaged, that is before the good bytes are written
      // back below.
      auto opened = c.kind == SearchIndexKind::Text
                        ? open_text_delta_run_source(world.ns, plan.state, seg, d)
                        : open_vector_delta_run_source(world.ns, plan.state, seg, d,
                                                       captured.vector_indexes[0]);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), StorageErrorKind::Corrupted);
      EXPECT_EQ(got.error().to_string(), opened.error().to_string());
      // Without this a case added later would meet the damaged source and fail for the wrong
      // reason.
      world.put(d.path, kept);
    }
    // The two checks complement each other: the first sees files that are open but have no name,
    // the second sees named files that were closed and left behind.
    EXPECT_EQ(open_files_in(spool), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(spool));
  }
}

// Winners fed one at a time to a text builder whose per-record workspace
// (half of 256 KiB over 64 bytes a byte) refuses the first node's long text:
// the builder stops and poisons itself, the feed finds the channel closed
// and stops, the run reports the feed's error, and the builder's spool
// files are gone.
TEST(DeltaRunCompaction, a_builder_failing_mid_feed_stops_the_feeder_and_leaves_no_spool_file) {
  DeltaRunWorld w;
  // Half of 262144 is 131072, and at 64 bytes of workspace per text byte that allows 2048 bytes,
  // so 3000 are refused. The other nodes carry five bytes and would fit.
  ASSERT_TRUE(w.s->upsert_node("Doc", node(0), {{"body", Value::str(std::string(3000, 'a'))}}, 1));
  for (uint64_t i = 1; i < 40; ++i)
    ASSERT_TRUE(w.s->upsert_node("Doc", node(i), {{"body", Value::str("cedar")}}, 1));
  ASSERT_TRUE(w.s->commit_batch().has_value());
  w.flush();
  // Rewrites the 20 odd nodes, so the run has two deltas to merge and 40 winners among 60 records.
  for (uint64_t i = 1; i < 40; i += 2)
    ASSERT_TRUE(w.s->upsert_node("Doc", node(i), {{"body", Value::str("birch")}}, 1));
  ASSERT_TRUE(w.s->commit_batch().has_value());
  w.flush();
  const Manifest m = w.manifest();
  const std::string spool = ::testing::TempDir() + "delta_run_spool_feed";
  std::filesystem::create_directories(spool);
  MapEnv env{{"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "262144"},
             {"TAVRIN_INDEX_BUILD_SPOOL_DIR", spool},
             {"TAVRIN_SPOOL_DIR", spool}};
  auto got = compact_text_delta_run(delta_run_plan(m, SearchIndexKind::Text), w.ns, m, env);
  ASSERT_FALSE(got.has_value());
  // The message is the feed's, about winners that were not taken, and not the builder's own
  // refusal of the long text.
  EXPECT_EQ(got.error().to_string(),
            StorageError::precondition(std::string(tm::kStoppedWinners)).to_string());
  EXPECT_EQ(open_files_in(spool), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(spool));

  // The same run with room for the text succeeds, and its artifact is the
  // only spool file until the prepared record is dropped.
  env.set("TAVRIN_INDEX_BUILD_MEMORY_BYTES", "1048576");
  {
    // With 1048576 bytes the same sum gives 8192 bytes per text, enough for 3000. The inner scope
    // ends the prepared record's life, which closes the artifact before the last count.
    auto ok = compact_text_delta_run(delta_run_plan(m, SearchIndexKind::Text), w.ns, m, env);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->touched_rows, 40u);
    EXPECT_EQ(open_files_in(spool), 1u);
  }
  EXPECT_EQ(open_files_in(spool), 0u);
}

// A winner whose captured node no longer matches it is corrupt captured
// state: the text of reconcile_text_winner, at the captured nodes' label.
TEST(DeltaRunCompaction, text_reconciliation_checks_membership_and_fingerprints) {
  // No store or flush is involved here: winners and captured nodes are built by hand, so each
  // mismatch can be produced alone.
  const TextIndexDescriptor index = TextIndexDescriptor::create("docs", "Doc", {"a", "b"});
  const std::vector<std::string> filters = {"tag"};
  NodeView doc;
  doc.id = node(9);
  doc.labels = {"Doc"};
  doc.properties = {{"a", Value::str("x")}, {"b", Value::str("y")}, {"tag", Value::str("t")}};
  // Runs the text through the validation that yields its fingerprint, with the same tag as `doc`.
  // A live winner can therefore differ from the captured node in its text alone.
  auto fp_of = [&](const std::string& text) {
    return *validate_text_v4_push(TextDocument{text, {{"tag", FilterValue::of_str("t")}}});
  };
  const std::string id = compaction_node_id_text(node(9));
  auto live = [&](uint64_t fp) {
    return SearchVersionRecord{node(9), 5, fp, SearchVersionOperation::live(3)};
  };
  const SearchVersionRecord gone{node(9), 5, kCanonicalSuppressionFingerprint,
                                 SearchVersionOperation::suppress()};
  // Text and tag are those of `doc`; the label alone takes the node out of the index.
  NodeView other = doc;
  other.labels = {"Other"};
  // Replaces the whole property map, so `b` and the tag are gone too and no string is left to
  // index.
  NodeView numbers = doc;
  numbers.properties = {{"a", Value::i64(1)}};
  const std::string at_nodes = "<captured-nodes-snapshot>";

  struct Case {
    const char* name;
    SearchVersionRecord winner;
    const NodeView* captured;
    std::string error;  // empty: reconciled
  };
  // The words "y x" are those of the captured text in another order and must still count as a
  // different text. In that message the captured node's fingerprint comes first and the winner's
  // second. The last case blames the version tables instead of the captured nodes, because the
  // record itself is at fault.
  const std::vector<Case> cases = {
      {"live member", live(fp_of("x y")), &doc, ""},
      {"suppression of a missing node", gone, nullptr, ""},
      {"suppression of a relabelled node", gone, &other, ""},
      {"suppression of non-string properties", gone, &numbers, ""},
      {"live winner of a missing node", live(fp_of("x y")), nullptr,
       StorageError::corrupted(at_nodes, fill(tm::kMembership, {id})).to_string()},
      {"live winner of non-string properties", live(fp_of("x y")), &numbers,
       StorageError::corrupted(at_nodes, fill(tm::kMembership, {id})).to_string()},
      {"suppression of a member", gone, &doc,
       StorageError::corrupted(at_nodes, fill(tm::kMembership, {id})).to_string()},
      {"live winner of another text", live(fp_of("y x")), &doc,
       StorageError::corrupted(
           at_nodes, fill(tm::kFingerprint, {id, compaction_fingerprint_text(fp_of("x y")),
                                             compaction_fingerprint_text(fp_of("y x"))}))
           .to_string()},
      {"suppression with another fingerprint",
       SearchVersionRecord{node(9), 5, 99, SearchVersionOperation::suppress()}, nullptr,
       StorageError::corrupted("<search-delta-version-tables>",
                               fill(tm::kNonCanonicalSuppression, {id}))
           .to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A running total passed by reference. A live document of two words takes it from 10 to 12,
    // while a suppression leaves it at 10.
    uint64_t tokens = 10;
    auto got = reconcile_text_winner(c.winner, c.captured, index, filters, tokens);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->document.has_value(), c.winner.operation.is_live());
    if (got->document) {
      EXPECT_EQ(got->document->text, "x y");  // the properties in index order, one space
      EXPECT_EQ(tokens, 12u);
    } else {
      EXPECT_EQ(tokens, 10u);
    }
  }
  // Two more tokens do not fit on top of the largest 64-bit value, so the call must report an
  // error instead of wrapping round to 1.
  uint64_t full = UINT64_MAX;
  auto overflow = reconcile_text_winner(live(fp_of("x y")), &doc, index, filters, full);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().to_string(), StorageError::invariant(tm::kTokenOverflow).to_string());
}

TEST(DeltaRunCompaction, winner_batches_follow_the_memory_share) {
  struct Case {
    uint64_t share;
    uint64_t dim;
    uint64_t text;
    uint64_t vector;
  };
  // The text column fits one winner per 512 KiB of share, held between 1 and 512: 64 MiB gives
  // 128, 256 MiB gives 512, and a single byte still gives 1. The vector batch also depends on the
  // dimension: doubling the share at 768 dimensions goes from 18 to 36, while 2^20 dimensions
  // leave 1 even with 64 MiB. The last row puts both arguments at their maximum, where the
  // arithmetic must not wrap.
  const std::vector<Case> cases = {
      {512 * 1024, 768, 1, 18},          {1 << 20, 768, 2, 36}, {256ull << 20, 1536, 512, 512},
      {64ull << 20, 1ull << 20, 128, 1}, {1, 3, 1, 1},          {UINT64_MAX, UINT64_MAX, 512, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_delta_run_batch_size(c.share), c.text) << c.share;
    EXPECT_EQ(vector_delta_run_batch_size(c.share, c.dim), c.vector) << c.share << " " << c.dim;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
