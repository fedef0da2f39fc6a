/*
 * Builds text and vector base segments out of Nodes SSTs and checks the merge, the winner proof,
 * the errors and the search results. The SearchBasePrefix tests mostly write SSTs into a
 * BaseSpace, make plans over its manifest and call either the whole pass or a build fed by hand,
 * where the delivery order can be spoiled. The round-trip test goes through LsmWorld instead: a
 * writer session flushes random histories into deltas, the queries are recorded, the new bases are
 * installed in the manifest, and the same queries must give the same hits.
 */
#include "storage/compaction/search_base_prefix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/xxh3.h"
#include "storage/ingest/snapshot_sst_reads.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/compaction/base_feed.h"
#include "storage/search/compaction/base_prefix_finish.h"
#include "storage/search/compaction/install_rebase.h"
#include "storage/search/compaction/plan.h"
#include "storage/search/flush/search_flush.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_identity.h"
#include "storage/search/read/object_access.h"
#include "storage/search/read/read_common.h"
#include "storage/search/read/text_query.h"
#include "storage/search/read/vector_query.h"
#include "storage/text/text_query.h"
#include "support/fault_store.h"
#include "support/node_sst_fixture.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::FixtureRow;
using testing::live_row;
using testing::StoreOp;
using testing::tombstone_row;

namespace pm = base_prefix_msg;

constexpr uint32_t kDoc = 0;  // label ids of the fixture's dictionary
constexpr uint32_t kOther = 1;

// The high half is fixed, so keys differ and sort by n alone; the tests rely on that for min_key
// and for the order of the merge.
NodeId key(uint64_t n) { return NodeId::from_halves(0x77, n); }

TextIndexDescriptor docs_index() { return TextIndexDescriptor::create("docs", "Doc", {"body"}); }
// Two dimensions suit the hand-written vectors; LsmWorld changes its copy to three.
VectorIndexDescriptor emb_index() {
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = "Doc";
  v.property = "vec";
  v.dim = 2;
  v.metric = VectorMetric::Cosine;
  return v;
}

// One set of properties feeds both indexes: "body" the text index, "vec" the vector index. Without
// a tag the property is absent, not empty.
ValueMap doc_props(std::string body, std::vector<float> vec, std::optional<std::string> tag = {}) {
  ValueMap p{{"body", Value::str(std::move(body))}, {"vec", Value::vec(std::move(vec))}};
  if (tag) p.emplace("tag", Value::str(*tag));
  return p;
}

// Nodes SSTs written by the real writers into a memory store behind a
// counting store, a manifest declaring "docs" and "emb" on label Doc (with
// the native filter property "tag"), and plans over it.
struct BaseSpace {
  testing::SnapshotNamespace space;
  // Wraps the store inside space, so space has to be declared first; members are initialised in
  // order of declaration.
  std::shared_ptr<FaultInjectingStore> store =
      std::make_shared<FaultInjectingStore>(space.ns.store);
  // Refers into space, and the store hook below captures this, so a BaseSpace has to stay where it
  // was constructed.
  Manifest& m = space.manifest;
  std::mutex gets_mutex;
  std::map<std::string, int> gets;  // guarded by gets_mutex

  BaseSpace() {
    m.label_dict = LabelDict::from_names({"Doc", "Other"});
    m.schema.labels["Doc"] =
        LabelDef{"Doc", {PropertyDef{"tag", DataType::of(DataTypeKind::Utf8), true, false, true}}};
    m.text_indexes.push_back(docs_index());
    m.vector_indexes.push_back(emb_index());
    // Counts Gets by object path. The lock is needed because fetching can run on a thread other
    // than the test's, as it does in build().
    store->on_call(
        StoreOp::Get,
        [this](const ObjectPath& p, uint64_t) {
          std::lock_guard lock(gets_mutex);
          ++gets[p.str()];
          return false;
        },
        [] {});
  }

  const SstDescriptor& add(std::vector<FixtureRow> rows, std::string scope = "") {
    testing::SstOptions o;
    o.scope = std::move(scope);
    return space.add(std::move(rows), o);
  }

  // Hands out the wrapping store rather than space.ns.store, so that Gets of the code under test
  // are counted and can be made to fail.
  NamespaceHandle ns() const { return NamespaceHandle{space.ns.location, store}; }

  // Makes a plan by hand, without the planner. The signature is taken from the schema as it is
  // now, so the schema must be set up before. The event ranges and the digest are arbitrary, but
  // they enter the winner proof, and ProofBytes reads them back from the plan.
  SearchLsmCompactionPlan plan(SearchIndexKind kind) const {
    SearchLsmCompactionPlan p;
    p.state.kind = kind;
    p.state.index_name = kind == SearchIndexKind::Text ? "docs" : "emb";
    p.state.catalog_signature = kind == SearchIndexKind::Text
                                    ? compute_text_catalog_signature(docs_index(), m.schema)
                                    : compute_catalog_signature(emb_index(), m.schema);
    Uuid::Bytes g{};
    g[0] = 0x42;
    // The last byte carries the kind, so the text and the vector plan of one test get different
    // generation ids.
    g[15] = static_cast<uint8_t>(kind);
    p.state.generation_id = Uuid(g);
    p.state.status = SearchLsmStatus::Active;
    p.owned_event_ranges = {{0, 3}, {5, 6}};
    p.coverage_digest = 0x0123456789abcdefull;
    p.selection = SearchLsmSelection::BasePrefix;
    return p;
  }

  // The whole pass, fetch and build together, over the manifest as it stands at the call; a test
  // that wants a bad descriptor edits m first.
  StorageResult<std::vector<PreparedSearchCompaction>> run(
      std::vector<SearchLsmCompactionPlan> plans, const Env& env) {
    return run_search_lsm_base_prefixes(ns(), m, std::move(plans), SearchCompactionClock::now(),
                                        env);
  }

  // The build fed by hand: `order` of positions sent, then the sender closes.
  StorageResult<std::vector<PreparedSearchCompaction>> build(
      std::vector<SearchLsmCompactionPlan> plans, std::vector<NodesBaseInput> inputs,
      std::vector<size_t> order, const Env& env) {
    // Read again from the manifest here, so an SST that a test added after computing its own
    // inputs still has a descriptor for the position named in order.
    auto all = nodes_base_inputs(m);
    EXPECT_TRUE(all.has_value());
    auto [sender, receiver] = bounded_channel<NodesBaseBody>(kBaseFetchChannelCapacity);
    // Fetching needs its own thread: the channel is bounded, and a sender that fills it waits for
    // the build to take bodies out. The fetch result is dropped because these tests judge the
    // build's error. Moving the sender into the call lets the stream end when fetching does.
    std::thread feed([&, sender = std::move(sender)]() mutable {
      (void)fetch_search_base_inputs(ns(), all->descriptors, order, std::move(sender), env);
    });
    auto out =
        build_search_lsm_base_prefixes(m, std::move(plans), std::move(inputs), std::move(receiver),
                                       all->total_bytes, SearchCompactionClock::now(), env);
    // Joined only after the build has returned; joining before it could wait for ever once the
    // channel is full.
    feed.join();
    return out;
  }
};

// The proof stream written out byte by byte, as the file comment of
// base_feed.h draws it.
struct ProofBytes {
  std::string bytes;
  void u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  // Least significant byte first: 0x0123456789abcdef is appended as ef cd ab 89 67 45 23 01.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(std::string_view s) { bytes.append(s); }
  void id(const NodeId& n) { bytes.append(reinterpret_cast<const char*>(n.bytes().data()), 16); }
  // Writes the header that ties the proof to one plan: kind, generation, index name, catalog
  // signature, coverage digest and event ranges, in this order. The order is part of the format,
  // since moving a field changes the digest.
  explicit ProofBytes(const SearchLsmCompactionPlan& p) {
    raw("Tavrin/SearchLsmBaseWinner/v1");
    u8(p.state.kind == SearchIndexKind::Text ? 1 : 0);
    bytes.append(reinterpret_cast<const char*>(p.state.generation_id.bytes().data()), 16);
    raw(p.state.index_name);
    raw(p.state.catalog_signature);
    u64(p.coverage_digest);
    for (const auto& r : p.owned_event_ranges) {
      u64(r.start);
      u64(r.end);
    }
  }
  // Adds 26 bytes for a node: 16 of key, 8 of LSN, the live flag and a closing 0. Records must be
  // added in key order, as the merge meets the nodes.
  void record(uint64_t n, uint64_t lsn, bool live) {
    id(key(n));
    u64(lsn);
    u8(live);
    u8(0);
  }
  uint64_t digest() const { return nonzero_digest_of(xxh3_64(ByteView(bytes))); }
};

TEST(SearchBasePrefix, winner_proof_of_empty_outputs_binds_every_winner_of_the_stream) {
  BaseSpace s;
  // No node is a member of either index: node 1's newest version moved to
  // Other, node 2 is deleted, node 3 has no string body and an all-zero
  // vector (no direction under cosine), node 4's vector has the wrong size.
  s.add({live_row(key(1), 4, {kDoc}, doc_props("old", {1, 0})), tombstone_row(key(2), 6),
         live_row(key(3), 5, {kDoc}, {{"body", Value::i64(3)}, {"vec", Value::vec({0, 0})}})});
  s.add({live_row(key(1), 9, {kOther}, doc_props("moved", {1, 1})),
         live_row(key(2), 2, {kDoc}, doc_props("older", {1, 1})),
         live_row(key(4), 3, {kDoc}, {{"vec", Value::vec({1, 2, 3})}})});
  MapEnv env;
  auto out = s.run({s.plan(SearchIndexKind::Vector), s.plan(SearchIndexKind::Text)}, env);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  ASSERT_EQ(out->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const PreparedSearchCompaction& p = (*out)[i];
    // The highest LSN wins for each node: node 1 has 4 and 9, so 9; node 2 has a tombstone at 6
    // over a live row at 2, so 6 and not live. Nodes 3 and 4 have one version each. Nodes outside
    // the index are recorded too, so both plans get the same four records.
    ProofBytes want(p.plan);
    want.record(1, 9, true);
    want.record(2, 6, false);
    want.record(3, 5, true);
    want.record(4, 3, true);
    EXPECT_EQ(p.winner_proof, std::optional<uint64_t>(want.digest())) << i;
    // With no member there is nothing to upload, yet the result is still a valid prepared
    // compaction that carries its proof.
    EXPECT_FALSE(p.output_segment);
    EXPECT_FALSE(p.artifact_file);
    EXPECT_EQ(p.artifact_bytes, 0u);
    EXPECT_TRUE(validate_prepared_search_compaction(p).has_value()) << i;
  }
  // Results come back in the order of the plans, here vector first.
  EXPECT_EQ((*out)[0].plan.state.kind, SearchIndexKind::Vector);
  // The records are equal, so the difference comes from the headers.
  EXPECT_NE((*out)[0].winner_proof, (*out)[1].winner_proof);
}

TEST(SearchBasePrefix, equal_lsn_versions_resolve_to_the_earlier_sst_in_the_manifest) {
  // Node 1 has a member and a non-member version at LSN 7. The SST listed
  // second always has the smaller min_key, so it is activated first: the
  // manifest position, not the activation order, decides.
  for (const bool member_first : {true, false}) {
    BaseSpace s;
    const FixtureRow member = live_row(key(1), 7, {kDoc}, doc_props("first", {1, 0}));
    const FixtureRow other = live_row(key(1), 7, {kOther}, doc_props("second", {0, 1}));
    s.add({member_first ? member : other});
    // Node 0 makes this SST's min_key smaller than that of the first. It carries the label Other,
    // so it adds nothing to the counts below.
    s.add({live_row(key(0), 1, {kOther}), member_first ? other : member});
    MapEnv env;
    auto out = s.run({s.plan(SearchIndexKind::Vector), s.plan(SearchIndexKind::Text)}, env);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    for (const PreparedSearchCompaction& p : *out) {
      // If the Doc version is listed first it wins, giving one payload and a segment; if the Other
      // version is first, the node is no member, giving zero payloads and no segment.
      EXPECT_EQ(p.live_payload_count, member_first ? 1u : 0u) << member_first;
      EXPECT_EQ(p.output_segment.has_value(), member_first);
    }
  }
}

TEST(SearchBasePrefix, each_nodes_sst_is_fetched_once_and_only_overlapping_inputs_are_resident) {
  BaseSpace s;
  std::vector<FixtureRow> a, b, c;
  for (uint64_t i = 1; i <= 10; ++i)
    a.push_back(live_row(key(i), i, {kDoc}, doc_props("a", {1, 0})));
  // Keys 5 to 10 are in both A and B. B's versions have LSNs 25 to 30 against 5 to 10 in A, so B
  // wins them and each such key counts once.
  for (uint64_t i = 5; i <= 15; ++i)
    b.push_back(live_row(key(i), 20 + i, {kDoc}, doc_props("b", {0, 1})));
  for (uint64_t i = 20; i <= 30; ++i)
    c.push_back(live_row(key(i), 50 + i, {kDoc}, doc_props("c", {1, 1})));
  // The declarators are evaluated from left to right, so the manifest lists A, B, C; the sizes are
  // copied out at once.
  const uint64_t sa = s.add(a).size_bytes, sb = s.add(b).size_bytes, sc = s.add(c).size_bytes;
  MapEnv env;
  auto out = s.run({s.plan(SearchIndexKind::Vector), s.plan(SearchIndexKind::Text)}, env);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Two plans share the run, so a count of 1 shows that they also share the fetched body. The map
  // is read without the lock because the run is over.
  for (const SstDescriptor& d : s.m.ssts) EXPECT_EQ(s.gets[s.space.key(d.path)], 1) << d.path;
  for (const PreparedSearchCompaction& p : *out) {
    EXPECT_EQ(p.input_bytes, sa + sb + sc);
    // C starts only after A and B are exhausted.
    EXPECT_EQ(p.peak_input_bytes, std::max(sa + sb, sc));
    // 15 keys from A and B together plus 11 from C make 26.
    EXPECT_EQ(p.live_payload_count, 26u);  // keys 1..15 and 20..30
    ASSERT_TRUE(p.output_segment);
    EXPECT_TRUE(validate_prepared_search_compaction(p).has_value());
  }
}

TEST(SearchBasePrefix, membership_by_label_id_or_by_the_scope_of_unlabelled_rows) {
  struct Case {
    // Empty when the index's label has no id in the dictionary; then no labelled row can match and
    // only the scope of an unlabelled one is left.
    std::optional<uint32_t> label_id;
    std::vector<uint32_t> labels;
    std::string scope;
    bool member;
  };
  const std::vector<Case> cases = {
      {kDoc, {kOther, kDoc}, "", true},
      {kDoc, {kOther}, "Doc", false},  // labelled rows never fall back to the scope
      {kDoc, {}, "Doc", true},
      {std::nullopt, {}, "Doc", true},
      {kDoc, {}, "Other", false},
      {std::nullopt, {kDoc}, "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(node_has_index_label(c.label_id, "Doc", c.labels, c.scope), c.member) << i;
  }
  // Through a build: an unlabelled row in a Doc-scoped SST is indexed.
  BaseSpace s;
  s.add({live_row(key(1), 3, {}, doc_props("scoped", {1, 0}))}, "Doc");
  s.add({live_row(key(2), 4, {}, doc_props("unscoped", {1, 0}))}, "Other");
  MapEnv env;
  auto out = s.run({s.plan(SearchIndexKind::Vector)}, env);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ((*out)[0].live_payload_count, 1u);
  // Only node 1 may be in the output, so it is both the smallest and the largest key.
  EXPECT_EQ((*out)[0].output_descriptor.min_key, key(1));
  EXPECT_EQ((*out)[0].output_descriptor.max_key, key(1));
}

TEST(SearchBasePrefix, stream_and_catalog_faults_end_the_build) {
  struct Case {
    const char* name;
    // Spoils one part of a set-up that would otherwise build: the space, the plans, the inputs or
    // the delivery order. It runs after all four are prepared, so a change to the manifest does
    // not reach plans or inputs already made.
    std::function<void(BaseSpace&, std::vector<SearchLsmCompactionPlan>&,
                       std::vector<NodesBaseInput>&, std::vector<size_t>&)>
        arrange;
    StorageErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fetch ends early",
       [](BaseSpace&, auto&, auto&, std::vector<size_t>& order) { order.pop_back(); },
       StorageErrorKind::Invariant, std::string(pm::kFetchEnded)},
      {"delivered out of order",
       [](BaseSpace&, auto&, auto&, std::vector<size_t>& order) { std::swap(order[0], order[1]); },
       StorageErrorKind::Invariant, std::string(pm::kFetchOrder)},
      {"first row is not min_key",
       [](BaseSpace&, auto&, std::vector<NodesBaseInput>& in, auto&) { in[1].min_key = key(4); },
       StorageErrorKind::Corrupted, std::string(pm::kFirstKey)},
      {"an input without rows",
       [](BaseSpace& s, auto&, std::vector<NodesBaseInput>& in, std::vector<size_t>& order) {
         // The manifest gets a third SST, so build() finds a descriptor at position 2. The inputs
         // were computed earlier and need the matching entry added by hand.
         const SstDescriptor& empty = s.add({});
         in.push_back(NodesBaseInput{{}, "", empty.min_key, empty.size_bytes});
         // The empty input is delivered first, so the build meets it before any row and reports it
         // instead of a wrong delivery order.
         order = {2, 0, 1};
       },
       StorageErrorKind::Invariant, std::string(pm::kEmptyInput)},
      {"text index undeclared", [](BaseSpace& s, auto&, auto&, auto&) { s.m.text_indexes.clear(); },
       StorageErrorKind::Precondition, std::string(base_feed_msg::kTextCatalog)},
      {"vector index declared twice",
       [](BaseSpace& s, auto&, auto&, auto&) { s.m.vector_indexes.push_back(emb_index()); },
       StorageErrorKind::Precondition, std::string(base_feed_msg::kVectorCatalog)},
      {"no plan", [](BaseSpace&, auto& plans, auto&, auto&) { plans.clear(); },
       StorageErrorKind::Invariant, std::string(base_feed_msg::kNoMemoryShare)},
  };
  for (const Case& c : cases) {
    BaseSpace s;
    s.add({live_row(key(1), 3, {kDoc}, doc_props("one", {1, 0}))});
    s.add({live_row(key(5), 4, {kDoc}, doc_props("five", {1, 0}))});
    std::vector<SearchLsmCompactionPlan> plans = {s.plan(SearchIndexKind::Vector),
                                                  s.plan(SearchIndexKind::Text)};
    std::vector<NodesBaseInput> inputs = nodes_base_inputs(s.m)->inputs;
    // Positions in order of min_key, 1 before 5, which is the order the build expects its bodies
    // in.
    std::vector<size_t> order = {0, 1};
    c.arrange(s, plans, inputs, order);
    MapEnv env;
    auto out = s.build(std::move(plans), std::move(inputs), order, env);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind(), c.kind) << c.name << ": " << out.error().to_string();
    // The message is searched for as a part of the text, since the error may add context around
    // it; the kind alone would not tell the Invariant cases apart.
    EXPECT_NE(out.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << out.error().to_string();
  }
}

TEST(SearchBasePrefix, the_pass_entry_needs_nodes_inputs_and_reports_fetch_errors_first) {
  MapEnv env;
  {
    BaseSpace s;
    // Without plans the pass succeeds with no results, even though there are no Nodes SSTs either;
    // the same lack of SSTs is an error once there is a plan. The build called directly refuses an
    // empty plan list.
    auto none = s.run({}, env);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto out = s.run({s.plan(SearchIndexKind::Text)}, env);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), StorageErrorKind::Precondition);
    EXPECT_NE(out.error().to_string().find(pm::kNoNodesInputs), std::string::npos);
  }
  {
    // The second fetch fails: the build sees its stream end early, the
    // caller gets the store's error.
    BaseSpace s;
    s.add({live_row(key(1), 3, {kDoc}, doc_props("one", {1, 0}))});
    s.add({live_row(key(5), 4, {kDoc}, doc_props("five", {1, 0}))});
    // Of the two SSTs one body arrives, so the build has begun when the fetch breaks off. Its own
    // complaint about the short stream must not hide the store error.
    s.store->fail_nth(StoreOp::Get, 2);
    auto out = s.run({s.plan(SearchIndexKind::Text)}, env);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), StorageErrorKind::ObjectStore) << out.error().to_string();
  }
}

// An environment whose memory setting throws when the build reads it.
struct ThrowingEnv final : Env {
  std::optional<std::string> get(std::string_view name) const override {
    // Any other setting is reported as unset, so defaults apply and the throw comes from this one
    // lookup.
    if (name == "TAVRIN_INDEX_BUILD_MEMORY_BYTES") throw std::runtime_error("boom");
    return std::nullopt;
  }
};

TEST(SearchBasePrefix, an_exception_escaping_the_build_is_reported_and_stops_the_fetch) {
  BaseSpace s;
  // Six SSTs with separate keys 1, 11, up to 51. The bound at the end tells a stopped fetch from a
  // complete one only while kBaseFetchChannelCapacity + 2 is below six; add inputs if the capacity
  // grows.
  for (uint64_t i = 0; i < 6; ++i)
    s.add({live_row(key(10 * i + 1), 3, {kDoc}, doc_props("one", {1, 0}))});
  ThrowingEnv env;
  auto out = s.run({s.plan(SearchIndexKind::Text)}, env);
  ASSERT_FALSE(out.has_value());
  // The exception must come back as an error result with its text kept, not leave the call.
  EXPECT_EQ(out.error().kind(), StorageErrorKind::Invariant);
  EXPECT_NE(out.error().to_string().find("Search-LSM base compaction build panicked: boom"),
            std::string::npos)
      << out.error().to_string();
  // The fetch stage stopped once the build was gone: at most the bodies the
  // channel holds and the one being sent were read.
  EXPECT_LE(s.store->count(StoreOp::Get), kBaseFetchChannelCapacity + 2);
}

TEST(SearchBasePrefix, a_filter_value_of_another_type_does_not_block_the_vector_base) {
  // "tag" is declared Utf8, but nothing stops a write from storing a number.
  BaseSpace s;
  ValueMap odd = doc_props("odd", {1, 0});
  odd.emplace("tag", Value::i64(5));
  s.add({live_row(key(1), 3, {kDoc}, doc_props("one", {1, 0}, "red")),
         live_row(key(2), 4, {kDoc}, std::move(odd))});
  MapEnv env;
  auto out = s.run({s.plan(SearchIndexKind::Vector)}, env);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Both rows are counted: the one with the number is neither dropped nor a reason to fail.
  EXPECT_EQ((*out)[0].live_payload_count, 2u);
}

// Counts the entries of /proc/self/fd, which Linux keeps for open descriptors. The iterator's own
// descriptor is counted in every call, so two results can be compared.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SearchBasePrefix, a_failing_build_leaves_no_spool_file_open_or_named) {
  testing::ScratchDir dir;
  MapEnv env;
  // Both spool settings point at the scratch directory, so a file left with a name shows up there,
  // while the descriptor count covers files without one.
  env.set("TAVRIN_INDEX_BUILD_SPOOL_DIR", dir.path().string());
  env.set("TAVRIN_SPOOL_DIR", dir.path().string());
  // 512 KiB in total, small enough for the 300000-byte token below to be refused; with a much
  // larger budget that case would no longer fail.
  env.set("TAVRIN_INDEX_BUILD_MEMORY_BYTES", "524288");
  struct Case {
    const char* name;
    std::function<void(BaseSpace&)> arrange;
  };
  const std::vector<Case> cases = {
      // One token larger than the text builder's per-record budget.
      {"text builder refuses a push",
       [](BaseSpace& s) {
         s.add({live_row(key(1), 3, {kDoc}, doc_props("ok", {1, 0})),
                live_row(key(2), 4, {kDoc}, doc_props(std::string(300000, 'x'), {1, 0}))});
       }},
      // Both builders have taken rows when the second input turns out bad.
      {"merge fails after rows were pushed",
       [](BaseSpace& s) {
         s.add({live_row(key(1), 3, {kDoc}, doc_props("one", {1, 0}))});
         s.add({live_row(key(5), 4, {kDoc}, doc_props("five", {1, 0}))});
         // The stored SST still begins with key 5, so the mismatch appears only when this input is
         // opened, after node 1 has gone to the builders.
         s.m.ssts[1].min_key = key(4);
       }},
  };
  for (const Case& c : cases) {
    BaseSpace s;
    c.arrange(s);
    // Taken after the set-up, so that descriptors opened by arrange do not count against the
    // build.
    const size_t before = open_descriptors();
    auto out = s.run({s.plan(SearchIndexKind::Vector), s.plan(SearchIndexKind::Text)}, env);
    ASSERT_FALSE(out.has_value()) << c.name;
    // At most as many: a descriptor another part of the process closed in
    // the meantime is no leak of this build.
    EXPECT_LE(open_descriptors(), before) << c.name << ": " << out.error().to_string();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
  }
}

// A namespace written through a writer session whose flushes run the search
// flush: several flushes leave several overlapping Nodes SSTs and a text
// and a vector index made of deltas.
struct LsmWorld {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{loc, memory};
  std::unique_ptr<WriterSession> s;
  MapEnv env;
  // Shared by the flusher and its search hook, and kept in the world so that it outlives every
  // flush.
  FlushBuildGate gate;

  LsmWorld() {
    s = std::move(*WriterSession::open(ns, {}));
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
    // only recorded here.
    EXPECT_TRUE(s->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
                   m.schema.labels["Doc"] = LabelDef{
                       "Doc",
                       {PropertyDef{"tag", DataType::of(DataTypeKind::Utf8), true, false, true}}};
                   VectorIndexDescriptor v = emb_index();
                   // Changes the copy only; the vectors and queries of the round trip have three
                   // components.
                   v.dim = 3;
                   m.vector_indexes.push_back(v);
                   m.text_indexes.push_back(docs_index());
                   return {};
                 }).has_value());
  }

  // Flushes what has been committed and, through the hook, adds the search deltas for it. Commit
  // the batch before calling.
  void flush() {
    SstFlusher f(ns, s->identity(),
                 std::make_shared<SearchLsmFlushHook>(
                     ns, std::make_shared<SnapshotSstNodeReads>(ns, nullptr), env, gate),
                 env, gate);
    auto r = s->flush(f);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  const Manifest& manifest() { return s->manifest().manifest(); }

  // Uploads a prepared base, installs it by the rebase with a new barrier
  // and drops the segments it replaces.
  void install(const PreparedSearchCompaction& p) {
    ASSERT_TRUE(validate_prepared_search_compaction(p).has_value());
    // A copy, not a reference: old points into it and is still read in the update callback, when
    // the session's manifest is being replaced.
    const Manifest m = manifest();
    const SearchLsmState* old = nullptr;
    for (const SearchLsmState& st : m.search_lsm)
      if (st.index_name == p.plan.state.index_name) old = &st;
    ASSERT_NE(old, nullptr);
    // The prepared base was planned on an earlier manifest, so it is fitted to the index's present
    // state. For the second of two installs the manifest already contains the first one's changes.
    auto rebased = rebase_physical_search_compaction(m, p, *old);
    ASSERT_TRUE(rebased.has_value()) << rebased.error().to_string();
    SearchLsmState state = *rebased;
    // A base without members has no file; then nothing is uploaded, and no descriptor is added
    // below.
    if (p.artifact_file) {
      std::string bytes(p.artifact_bytes, '\0');
      // pread with offset 0 reads the whole artifact wherever the file's own offset stands.
      ASSERT_EQ(::pread(p.artifact_file->fd(), bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(bytes.size()));
      ASSERT_TRUE(memory->put(*object_path_join(loc, p.output_descriptor.path),
                              SharedBytes::copy_of(bytes)));
    }
    // Made from the rebased state, so it must follow the rebase. Like the segment, its object is
    // stored before the manifest names it, so a reader of the new manifest finds both.
    auto barrier = prepare_search_lsm_barrier(state, 0);
    ASSERT_TRUE(barrier.has_value());
    ASSERT_TRUE(
        memory->put(*object_path_join(loc, barrier->path), SharedBytes::copy_of(barrier->bytes)));
    auto published = s->publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
      // Removes the index's former barrier, if it has one, and the segments the base was built to
      // replace. Descriptors of Nodes SSTs and of the other index stay.
      std::erase_if(next.ssts, [&](const SstDescriptor& d) {
        if (old->compat_barrier_sst_id && d.id == *old->compat_barrier_sst_id) return true;
        for (const SstDescriptor& sel : p.plan.selected_descriptors)
          if (sel.id == d.id) return true;
        return false;
      });
      if (p.output_segment) next.ssts.push_back(p.output_descriptor);
      next.ssts.push_back(barrier->descriptor);
      // Segments, barrier and state change in one update, so no published manifest refers to a
      // segment already dropped.
      for (SearchLsmState& st : next.search_lsm)
        if (st.index_name == state.index_name) st = state;
      return {};
    });
    ASSERT_TRUE(published.has_value()) << published.error().to_string();
  }
};

// One list of hits for each query, in the order asked, so equal positions in two Answers belong to
// the same query.
struct Answers {
  std::vector<std::vector<ScoredTextHit>> text;
  std::vector<std::vector<ScoredVectorHit>> vector;
};

// The base-only state of index `name` searched through its opened segments.
StorageResult<SearchLsmVectorOutcome> search_vector_base(const Snapshot& snap,
                                                         std::string_view name,
                                                         std::span<const float> q,
                                                         std::span<const SearchQueryFilter> f,
                                                         SearchWorkspacePool& pool) {
  const Manifest& m = snap.manifest();
  const SearchLsmState* state = nullptr;
  // The state is looked up by name and must exist, as it is used below without a test.
  for (const SearchLsmState& st : m.search_lsm)
    if (st.index_name == name) state = &st;
  // The name does not choose the descriptor: LsmWorld declares a single vector index, so the first
  // is the right one.
  const VectorIndexDescriptor& index = m.vector_indexes.at(0);
  // Resolves a segment reference by SST id through the snapshot's manifest. It gives nullopt if
  // the id is not listed or the object has no source, and passes real errors on.
  const VectorSegmentOpener open =
      [&](const SearchSegmentRef& ref) -> StorageResult<std::optional<VectorSegmentObject>> {
    for (const SstDescriptor& d : m.ssts) {
      if (d.id != ref.sst_id) continue;
      TRY_ASSIGN(std::shared_ptr<PinnedObjectRangeSource> source,
                 open_search_object_source(snap, d));
      if (!source) return std::nullopt;
      return VectorSegmentObject{std::move(source), d.size_bytes, d};
    }
    return std::nullopt;
  };
  TRY_ASSIGN(auto segments, open_vector_lsm_segments(*state, index, open, pool.capacity()));
  // If the segments cannot be opened as a set, the outcome says so instead of returning partial
  // hits.
  if (!segments) return SearchLsmVectorOutcome::of(SearchLsmVectorOutcome::Kind::NotAuthoritative);
  return search_vector_lsm_segments(
      *segments, index, *sum_vector_segment_live_counts(state->segments), q, f, 1000, 1000, pool);
}

const std::vector<std::string> kWords = {"apple", "fig", "kiwi", "lime", "pear", "plum"};

Answers ask(LsmWorld& w) {
  Answers a;
  // One snapshot serves all queries, so the answers describe a single manifest.
  const auto snap = w.s->snapshot();
  SearchWorkspacePool pool(uint64_t{1} << 28);
  // No filter, one value, and two values of which either may match. With 6 words and 2 vectors
  // this gives 18 text and 6 vector queries.
  const std::vector<std::vector<SearchQueryFilter>> filters = {
      {}, {{"tag", {Value::str("red")}}}, {{"tag", {Value::str("blue"), Value::str("red")}}}};
  for (const auto& f : filters) {
    for (const std::string& word : kWords) {
      auto got =
          search_text_v4_segments(1000, *snap, "docs", parse_text_query(word), f, {}, pool, w.env);
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
      // A failed query adds no list, so the comparison of the list counts in the test would notice
      // it as well.
      if (!got) continue;
      EXPECT_EQ(got->kind, SearchLsmTextOutcome::Kind::Hits) << word;
      a.text.push_back(got->hits);
    }
    for (const std::vector<float>& q : std::vector<std::vector<float>>{{1, 0, 0}, {-1, 2, 0.5f}}) {
      auto got = search_vector_v6_segments(*snap, "emb", q, f, 1000, 1000, pool);
      // A state made of one v5 base is read by the base search.
      if (got && got->kind == SearchLsmVectorOutcome::Kind::NotSearchLsm)
        got = search_vector_base(*snap, "emb", q, f, pool);
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
      if (!got) continue;
      EXPECT_EQ(got->kind, SearchLsmVectorOutcome::Kind::Hits);
      a.vector.push_back(got->result.hits);
    }
  }
  return a;
}

TEST(SearchBasePrefixRoundTrip, a_new_base_answers_as_the_deltas_did_on_random_histories) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    LsmWorld w;
    std::mt19937 rng(seed);
    // The sequence of mt19937 is fixed by the standard, while the library's distributions may
    // differ between platforms; the plain remainder keeps each seed's history the same everywhere.
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int round = 0; round < 5; ++round) {
      // Five rounds of 25 operations over 40 keys make many nodes change again in later rounds, so
      // versions in different SSTs compete.
      for (int i = 0; i < 25; ++i) {
        const NodeId id = key(pick(40));
        ValueMap p;
        // Selects the odd cases: 0 deletes, 1 stores a number as body, 2 an all-zero vector, 3 an
        // int8 vector, 4 no vector, 5 another label. 6 to 9 are plain documents.
        const uint32_t op = pick(10);
        if (op == 0) {
          ASSERT_TRUE(w.s->tombstone_node(id).has_value());
          continue;
        }
        std::string body;
        // The bound is drawn again at each check. t = 0 always passes and t = 4 never does, as 1 +
        // pick(4) is at most 4, so a body has one to four words, possibly repeated.
        for (int t = 0; t < 1 + static_cast<int>(pick(4)); ++t)
          body += (t ? " " : "") + kWords[pick(kWords.size())];
        p.emplace("body", op == 1 ? Value::i64(7) : Value::str(body));
        // Both lie between -2 and 2 and may be zero together; the third component of 1 still gives
        // the vector a direction.
        const float x = static_cast<float>(pick(5)) - 2, y = static_cast<float>(pick(5)) - 2;
        if (op == 2) {
          p.emplace("vec", Value::vec({0, 0, 0}));  // no direction under cosine
        } else if (op == 3) {
          p.emplace("vec", Value::vec_i8(VecI8{{1, -3, 2}, 0.5f}));
        } else if (op != 4) {
          p.emplace("vec", Value::vec({x, y, 1}));
        }
        // About one document in three has no tag, and the rest are split between red and blue, so
        // the filtered queries also meet rows without the property.
        if (pick(3) != 0) p.emplace("tag", Value::str(pick(2) ? "red" : "blue"));
        const char* label = op == 5 ? "Other" : "Doc";  // 5 relabels
        ASSERT_TRUE(w.s->upsert_node(label, id, p, 1).has_value());
      }
      ASSERT_TRUE(w.s->commit_batch().has_value());
      w.flush();
    }
    // Must be asked before any install, while the indexes still consist of deltas.
    const Answers before = ask(w);

    SearchLsmCompactionPolicy policy;
    // Makes the planner choose a base for both indexes, however little data the five flushes
    // produced.
    policy.force_base_compaction = true;
    // Planning and building use the same copy, which the installs below do not change.
    const Manifest captured = w.manifest();
    auto plans = plan_search_lsm_compaction(captured, policy);
    ASSERT_TRUE(plans.has_value()) << plans.error().to_string();
    ASSERT_EQ(plans->size(), 2u);
    for (const auto& p : *plans) ASSERT_EQ(p.selection, SearchLsmSelection::BasePrefix);
    auto out =
        run_search_lsm_base_prefixes(w.ns, captured, *plans, SearchCompactionClock::now(), w.env);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->size(), 2u);
    // Names, levels and LSN bounds of the two bases: a vector base spans
    // every covered Nodes SST's events, a text base its documents' LSNs.
    const PreparedSearchCompaction& vec = (*out)[0];
    const PreparedSearchCompaction& txt = (*out)[1];
    ASSERT_TRUE(vec.output_segment && txt.output_segment) << seed;
    EXPECT_NE(vec.output_descriptor.id, txt.output_descriptor.id);
    EXPECT_EQ(vec.output_descriptor.path,
              "sst/level1/" + vec.output_descriptor.id.to_string() + "-vector-graph-emb.vg");
    EXPECT_EQ(txt.output_descriptor.path,
              "sst/level1/" + txt.output_descriptor.id.to_string() + "-text-index-docs.ft4");
    // The largest Nodes LSN the plan covers; the vector base must reach it even if the newest
    // event was a delete or a row outside the index.
    uint64_t covered = 0;
    for (const SearchCoverage& c : vec.plan.state.coverage)
      covered = std::max(covered, c.node_sst_max_lsn);
    EXPECT_EQ(vec.output_descriptor.min_lsn, 0u);
    EXPECT_EQ(vec.output_descriptor.max_lsn, covered);
    EXPECT_EQ(vec.output_segment->max_lsn, covered);
    EXPECT_EQ(txt.output_descriptor.min_lsn, txt.output_segment->min_lsn);
    EXPECT_GT(txt.output_descriptor.min_lsn, 0u);
    for (const PreparedSearchCompaction& p : *out) w.install(p);
    for (const SearchLsmState& st : w.manifest().search_lsm) {
      // The base must have replaced all the deltas; one left behind would be searched as well and
      // could hide an error in the base.
      ASSERT_EQ(st.segments.size(), 1u);
      EXPECT_EQ(st.segments[0].role, SearchSegmentRole::Base);
    }
    const Answers after = ask(w);
    ASSERT_EQ(after.text.size(), before.text.size());
    for (size_t q = 0; q < before.text.size(); ++q) {
      // Checked with ASSERT because the loop below indexes both lists by the same position.
      ASSERT_EQ(after.text[q].size(), before.text[q].size()) << seed << " text query " << q;
      for (size_t h = 0; h < before.text[q].size(); ++h) {
        // Hits are compared by rank, so nodes with equal scores must also come out in the same
        // order from the base as from the deltas.
        EXPECT_EQ(after.text[q][h].node, before.text[q][h].node) << seed << " " << q;
        EXPECT_NEAR(after.text[q][h].score, before.text[q][h].score, 1e-9);
      }
    }
    ASSERT_EQ(after.vector.size(), before.vector.size());
    for (size_t q = 0; q < before.vector.size(); ++q) {
      ASSERT_EQ(after.vector[q].size(), before.vector[q].size()) << seed << " vector query " << q;
      for (size_t h = 0; h < before.vector[q].size(); ++h) {
        EXPECT_EQ(after.vector[q][h].node_id, before.vector[q][h].node_id) << seed << " " << q;
        EXPECT_NEAR(after.vector[q][h].score, before.vector[q][h].score, 1e-4);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
