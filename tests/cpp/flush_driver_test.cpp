/*
 * Flushes a memtable into level 0 SSTs through a writer session over an in-memory object store,
 * and checks what is left in the manifest, the store and the memtable. A fixture commits writes,
 * then hands an SstFlusher to the session; on success the manifest names the new SSTs and drops
 * its WAL segments, and on failure both it and the memtable must be as before. Faults and put
 * counts come from a store wrapped around the memory store, which some checks read directly.
 * Several build tests skip the session and pass a hand-filled Memtable to the builders, and the
 * last test can export a Nodes SST for a reader in another process.
 */
#include "storage/flush/flush_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/write_record.h"
#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/memory_store.h"
#include "support/fault_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::StoreOp;

// The high half is fixed, so two test nodes are equal exactly when their numbers are, and a test
// can name a node again by its number.
NodeId node(uint64_t i) { return NodeId::from_halves(0x5000, i); }

PropertyDef indexed(std::string name, DataTypeKind kind) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.indexed = true;
  return p;
}

// A session on a fault-injecting memory store, with a few nodes and edges
// of two types committed.
struct FlushFixture {
  // Members initialise in declaration order, and the later ones use the earlier: the fault store
  // wraps the memory store, and the handle takes the location and the fault store. Keep this order
  // when adding members.
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultInjectingStore> store = std::make_shared<FaultInjectingStore>(memory);
  NamespaceHandle ns{loc, store};
  std::unique_ptr<WriterSession> s;
  MapEnv env;
  FlushBuildGate gate;

  // The session is opened through the fault store, so its own puts are counted too. Tests that
  // count puts call reset_counts() after their setup for that reason.
  FlushFixture() { s = std::move(*WriterSession::open(ns, {})); }

  // Publishes a manifest of its own, so a test that compares versions must read its starting
  // version after this call. Like write_graph, it returns void because the ASSERT macros leave a
  // function with a plain return.
  void schema_with_index() {
    Schema schema = s->manifest().manifest().schema;
    LabelDef person{"Person", {indexed("name", DataTypeKind::Utf8)}};
    schema.labels["Person"] = person;
    schema.indexes.push_back(IndexDef{"by_name_age", "Person", {"name", "age"}});
    ASSERT_TRUE(s->publish_manifest_update(schema).has_value());
  }

  // Even ids become City and odd ids Person, each node with one label. Names repeat every 7 ids
  // and ages never repeat, which is what fixes the distinct counts the tests expect: 20 nodes give
  // 7 names but 20 pairs of name and age.
  void write_graph(int nodes = 20) {
    for (int i = 0; i < nodes; ++i) {
      ValueMap p{{"name", Value::str("n" + std::to_string(i % 7))}, {"age", Value::i64(i)}};
      ASSERT_TRUE(s->upsert_node(i % 2 ? "Person" : "City", node(i), p, 1).has_value());
    }
    // This id was never written, so the tombstone is a row of its own instead of replacing an
    // upsert: 20 nodes give 21 node rows, and 3 give 4.
    ASSERT_TRUE(s->tombstone_node(node(nodes + 1)).has_value());
    // Each step adds one edge of both types: KNOWS forms a chain from i to i + 1, and LIVES points
    // every later node at node 0. For 20 nodes that is 19 edges of each type.
    for (int i = 0; i + 1 < nodes; ++i) {
      ASSERT_TRUE(s->upsert_edge("KNOWS", node(i), node(i + 1), {{"w", Value::i64(i)}}, 1));
      ASSERT_TRUE(s->upsert_edge("LIVES", node(i + 1), node(0), {}, 1));
    }
    // The KNOWS chain only runs upwards by one, so 3 to 1 is not among its edges and the tombstone
    // hides no upsert.
    ASSERT_TRUE(s->tombstone_edge("KNOWS", node(3), node(1)).has_value());
    ASSERT_TRUE(s->commit_batch().has_value());
  }

  // Takes the session's identity at the time of the call, so it must be called again after the
  // session is replaced. A flusher built earlier would carry the old writer's identity.
  SstFlusher flusher() {
    return SstFlusher(ns, s->identity(), std::make_shared<NoSearchFlush>(), env, gate);
  }

  // The outer result tells whether the flush failed; the inner optional is empty when there was
  // nothing to flush.
  StorageResult<std::optional<uint64_t>> flush() {
    SstFlusher f = flusher();
    return s->flush(f);
  }

  // Every object key under the namespace.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    // Lists the memory store directly, so neither injected faults nor the operation counts are
    // touched.
    auto listed = memory->list(ObjectPath());
    for (const auto& m : *listed) out.push_back(m.location.str());
    return out;
  }
};

// The memtable's entries as comparable values.
std::vector<std::pair<MemKey, MemEntry>> entries(const ReadView& view) {
  // The pairs are copied out of the view, so a snapshot taken before a flush can be compared with
  // what a later view, even one of another session, holds.
  std::vector<std::pair<MemKey, MemEntry>> out;
  for (auto it = view->begin(); it != view->end(); ++it) out.emplace_back(it->first, it->second);
  return out;
}

TEST(FlushDriver, publishes_level0_ssts_in_build_order_and_empties_the_wal_list) {
  FlushFixture f;
  f.schema_with_index();
  f.write_graph();
  // This is a copy, because the flush changes the session's current manifest. The reference named
  // after is only taken once the flush is done.
  const Manifest before = f.s->manifest().manifest();
  ASSERT_FALSE(before.wal_segments.empty());

  auto r = f.flush();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const Manifest& after = f.s->manifest().manifest();
  // A single step means that the SSTs appeared and the WAL segments went in the same publication,
  // with no manifest in between that had only one of the two changes.
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_TRUE(after.wal_segments.empty());
  EXPECT_TRUE(f.s->read_view()->empty());
  // One Nodes SST, plus a forward and an inverse SST for each of the two edge types: 1 + 2 * 2 =
  // 5.
  ASSERT_EQ(after.ssts.size(), 5u);
  const std::vector<std::pair<SstKind, std::string>> order = {{SstKind::Nodes, ""},
                                                              {SstKind::EdgesFwd, "KNOWS"},
                                                              {SstKind::EdgesInv, "KNOWS"},
                                                              {SstKind::EdgesFwd, "LIVES"},
                                                              {SstKind::EdgesInv, "LIVES"}};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(after.ssts[i].kind, order[i].first) << i;
    EXPECT_EQ(after.ssts[i].scope, order[i].second) << i;
    EXPECT_EQ(after.ssts[i].level, 0u);
  }
  // Every recorded object exists.
  const auto stored = f.keys();
  for (const auto& d : after.ssts) {
    // A descriptor can stand for several objects, its body and its sidecars. The keys are relative
    // to the namespace, so the prefix is added before they are looked up in the store.
    for (const auto& k : sst_object_keys(d)) {
      const std::string full = "root/ns/" + std::string(k.key);
      EXPECT_NE(std::find(stored.begin(), stored.end(), full), stored.end()) << full;
    }
  }
  const SstDescriptor& nodes = after.ssts[0];
  // The 21 rows are the 20 upserts and the one tombstone. A tombstone has to be kept as a row so
  // that it can hide an older version of the node.
  EXPECT_EQ(nodes.row_count, 21u);
  EXPECT_EQ(std::get<NodesSstStats>(nodes.kind_specific).tombstone_count, 1u);
  ASSERT_EQ(nodes.equality_property_indices.size(), 1u);
  EXPECT_EQ(nodes.equality_property_indices[0].distinct_values, 7u);
  ASSERT_EQ(nodes.composite_equality_indices.size(), 1u);
  // Only 10 of the 20 nodes are Person, so a count of 20 shows that the composite index covers
  // rows of both labels, not just the label it was declared on.
  EXPECT_EQ(nodes.composite_equality_indices[0].distinct_values, 20u);
  ASSERT_TRUE(nodes.label_index.has_value());
  // One posting for each live node with its single label. The tombstone carries no label and adds
  // none, while the locator below counts it and so reaches 21.
  EXPECT_EQ(nodes.label_index->posting_count, 20u);
  ASSERT_TRUE(nodes.node_locator.has_value());
  EXPECT_EQ(nodes.node_locator->entry_count, 21u);
  EXPECT_TRUE(nodes.node_locator->property_pages.has_value());
  // A forward SST keeps its edge points and is named for them.
  EXPECT_TRUE(after.ssts[1].path.ends_with(".ep.csr"));
  EXPECT_TRUE(after.ssts[2].path.ends_with(".csr"));
  // The shorter suffix also matches a name ending in .ep.csr, so the check above cannot tell the
  // two forms apart without this one.
  EXPECT_FALSE(after.ssts[2].path.ends_with(".ep.csr"));
}

// With no node rows there is no Nodes SST, not even an empty one, so the edge SSTs move up to
// positions 0 and 1. Code that reads the list must go by kind and not by position.
TEST(FlushDriver, a_memtable_of_one_kind_builds_only_that_kind) {
  {
    FlushFixture f;
    ASSERT_TRUE(f.s->upsert_edge("T", node(1), node(2), {}, 1).has_value());
    ASSERT_TRUE(f.s->commit_batch().has_value());
    ASSERT_TRUE(f.flush().has_value());
    const auto& ssts = f.s->manifest().manifest().ssts;
    ASSERT_EQ(ssts.size(), 2u);
    EXPECT_EQ(ssts[0].kind, SstKind::EdgesFwd);
    EXPECT_EQ(ssts[1].kind, SstKind::EdgesInv);
  }
  {
    FlushFixture f;
    ASSERT_TRUE(f.s->upsert_node("A", node(1), {}, 1).has_value());
    ASSERT_TRUE(f.s->commit_batch().has_value());
    ASSERT_TRUE(f.flush().has_value());
    const auto& ssts = f.s->manifest().manifest().ssts;
    ASSERT_EQ(ssts.size(), 1u);
    EXPECT_EQ(ssts[0].kind, SstKind::Nodes);
    EXPECT_TRUE(f.s->manifest().manifest().wal_segments.empty());
  }
}

TEST(FlushDriver, an_empty_memtable_publishes_nothing) {
  FlushFixture f;
  const uint64_t version = f.s->manifest().manifest().version;
  f.store->reset_counts();
  auto r = f.flush();
  ASSERT_TRUE(r.has_value());
  // Having nothing to flush is a success with an empty value, not an error, and it costs neither a
  // put nor a manifest version.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(f.s->manifest().manifest().version, version);
  EXPECT_EQ(f.store->count(StoreOp::Put), 0u);
}

// Fails each upload of a flush in turn, then its publication: every time
// the namespace keeps exactly its commits, the memtable is intact and a
// retry (after a reopen where the publication poisoned the session)
// succeeds.
TEST(FlushDriver, a_failed_upload_or_publication_leaves_everything_for_a_retry) {
  // Tells SST bodies and sidecars from the manifest and WAL puts that go through the same store,
  // so that the counter numbers only the uploads of the build.
  auto is_sst = [](const ObjectPath& p) { return p.str().find("/sst/") != std::string::npos; };
  uint64_t uploads = 0;
  {
    FlushFixture probe;
    probe.schema_with_index();
    probe.write_graph();
    probe.store->reset_counts();
    // Atomic because the uploads of one flush may call the predicate from several threads.
    std::atomic<uint64_t> seen{0};
    // The predicate is used here only to count: it returns false for every put, so the probe flush
    // succeeds and yields the number of rounds to run below.
    probe.store->fail_if(StoreOp::Put, [&](const ObjectPath& p, uint64_t) {
      if (is_sst(p)) ++seen;
      return false;
    });
    ASSERT_TRUE(probe.flush().has_value());
    uploads = seen.load();
  }
  // Guards the loop below: if the filter stopped matching the upload paths, the count would be 0
  // and the upload rounds would silently vanish.
  ASSERT_GE(uploads, 10u);
  // uploads + 1: the last round fails the manifest body instead.
  for (uint64_t k = 1; k <= uploads + 1; ++k) {
    FlushFixture f;
    f.schema_with_index();
    f.write_graph();
    const Manifest before = f.s->manifest().manifest();
    const auto memtable = entries(f.s->read_view());
    std::atomic<uint64_t> seen{0};
    const bool fail_publication = k > uploads;
    // The counter is raised before it is compared, so k counts from 1: round 1 fails the first SST
    // put to arrive and round k the k-th. Uploads may arrive in any order, so a round stands for a
    // position and not for a particular object.
    f.store->fail_if(StoreOp::Put, [&](const ObjectPath& p, uint64_t) {
      if (fail_publication) return p.str().find("/manifest/") != std::string::npos;
      return is_sst(p) && ++seen == k;
    });
    auto r = f.flush();
    ASSERT_FALSE(r.has_value()) << "round " << k;
    // A failed upload leaves the session usable; a manifest put that failed
    // with a store error may still land, so the session is poisoned and the
    // decision left to the repair on reopen.
    EXPECT_EQ(r.error().kind(),
              fail_publication ? StorageErrorKind::Precondition : StorageErrorKind::ObjectStore)
        << r.error().to_string();
    if (fail_publication) {
      EXPECT_TRUE(f.s->poisoned());
    }
    // The other uploads still ran to their end.
    if (!fail_publication) {
      // The counter goes on past the failed put, so it reaches the full number only if the flush
      // did not stop at the first error.
      EXPECT_EQ(seen.load(), uploads) << "round " << k;
    }
    EXPECT_EQ(f.s->manifest().manifest(), before) << "round " << k;
    EXPECT_EQ(entries(f.s->read_view()), memtable) << "round " << k;
    // Another writer opening now finds the same commits.
    f.store->clear_faults();
    {
      // Opened on the memory store, this session sees only what was really stored. Its memtable is
      // rebuilt from the WAL segments that the manifest still lists, which is why they must
      // outlive a failed flush.
      auto other = WriterSession::open(NamespaceHandle{f.loc, f.memory}, {});
      ASSERT_TRUE(other.has_value());
      EXPECT_EQ(entries((*other)->read_view()), memtable);
      EXPECT_EQ((*other)->manifest().manifest().wal_segments, before.wal_segments);
      EXPECT_TRUE((*other)->manifest().manifest().ssts.empty());
    }
    // That open fenced this session; a fresh one retries the flush.
    auto again = WriterSession::open(f.ns, {});
    ASSERT_TRUE(again.has_value());
    f.s = std::move(*again);
    auto retried = f.flush();
    ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
    // The retry gives the usual five SSTs. Objects that the failed attempt had already uploaded
    // neither block it nor show up in the manifest.
    EXPECT_EQ(f.s->manifest().manifest().ssts.size(), 5u);
    EXPECT_TRUE(f.s->read_view()->empty());
  }
}

TEST(FlushDriver, a_fenced_writer_builds_nothing) {
  FlushFixture f;
  f.write_graph(4);
  // Must be taken before the second open, which gives the session a new identity with a higher
  // epoch.
  const WriterIdentity stale = f.s->identity();
  // A newer writer claims the namespace; a flusher still carrying the old
  // identity must not build.
  f.s = std::move(*WriterSession::open(f.ns, {}));
  ASSERT_GT(f.s->manifest().manifest().epoch, stale.epoch);
  f.store->reset_counts();
  SstFlusher flusher(f.ns, stale, std::make_shared<NoSearchFlush>(), f.env, f.gate);
  // The session itself is current here and only the flusher is stale, so the Fenced error comes
  // from the check of the flusher's identity. No put may happen before that check.
  auto r = f.s->flush(flusher);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Fenced);
  EXPECT_EQ(f.store->count(StoreOp::Put), 0u);
  // The new session got the committed rows back on opening, and the refused flush has not dropped
  // them.
  EXPECT_FALSE(f.s->read_view()->empty());
}

TEST(FlushDriver, a_saturated_gate_abandons_the_flush_and_a_later_one_succeeds) {
  FlushFixture f;
  f.write_graph(4);
  // Without this the flush below would wait for the default of 600 seconds before it gave up.
  f.env.set(std::string(kEnvFlushBuildGateTimeoutSecs), "1");
  {
    // Taking the gate once is enough to saturate it. The inner scope matters: leaving it releases
    // the gate, and the flush after it would otherwise time out as well.
    auto held = f.gate.acquire(std::chrono::milliseconds(0));
    ASSERT_TRUE(held.has_value());
    f.store->reset_counts();
    auto r = f.flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
    // The message quotes the configured number of seconds, so it depends on the value set above.
    EXPECT_EQ(r.error().message(), fill(flush_msg::kGateSaturated, {"1"}));
    EXPECT_EQ(f.store->count(StoreOp::Put), 0u);
  }
  auto r = f.flush();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(f.s->manifest().manifest().ssts.size(), 5u);
}

TEST(FlushDriver, gate_timeout_setting) {
  // Unset, zero or unparsable text falls back to 600 seconds instead of failing. A leading plus is
  // accepted, but spaces are not trimmed and a minus is refused. The last two rows sit on the
  // 64-bit limit: 2^64 overflows and gives the default, while 2^64 - 1 is taken as it is.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 600},
      {"0", 600},
      {"abc", 600},
      {" 5", 600},
      {"5 ", 600},
      {"+5", 5},
      {"5", 5},
      {"", 600},
      {"+", 600},
      {"-5", 600},
      {"18446744073709551616", 600},
      {"18446744073709551615", UINT64_MAX}};
  for (const auto& [raw, want] : cases) {
    MapEnv env;
    if (raw) env.set(std::string(kEnvFlushBuildGateTimeoutSecs), *raw);
    EXPECT_EQ(flush_build_gate_timeout_secs(env), want) << raw.value_or("<unset>");
  }
}

// A record naming one label twice must not make the label index refuse the
// flush (and every retry of it).
TEST(FlushDriver, a_record_with_a_repeated_label_flushes) {
  FlushFixture f;
  const uint32_t a = f.s->intern_label("A");
  const uint32_t b = f.s->intern_label("B");
  NodeWriteRecord record;
  // The labels are out of order as well as repeated: the index must come out as a, then b, with
  // one posting each, so 2 in all and not 4.
  record.labels = {b, a, b, a};
  record.properties.emplace("k", Value::i64(1));
  // The record is staged by hand because upsert_node takes a single label and could not produce
  // this list.
  const uint64_t lsn = f.s->take_lsn();
  ASSERT_TRUE(
      f.s->stage(WalEntry{MemKey::node(node(1)),
                          WriteValue::upsert(SharedBytes::from_string(record.to_json())), lsn})
          .has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  auto r = f.flush();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const SstDescriptor& d = f.s->manifest().manifest().ssts.at(0);
  ASSERT_TRUE(d.label_index.has_value());
  EXPECT_EQ(d.label_index->posting_count, 2u);
  const std::vector<std::pair<uint32_t, uint64_t>> counts = {{a, 1}, {b, 1}};
  EXPECT_EQ(d.label_index->per_label_counts, counts);
}

TEST(FlushDriver, an_unreadable_record_fails_the_build_and_keeps_the_memtable) {
  FlushFixture f;
  const uint64_t lsn = f.s->take_lsn();
  // Staging and committing do not parse the value, so the broken text gets as far as the flush and
  // is first refused when the build decodes it.
  ASSERT_TRUE(
      f.s->stage(WalEntry{MemKey::node(node(1)),
                          WriteValue::upsert(SharedBytes::copy_of(std::string_view("{]"))), lsn})
          .has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  const auto memtable = entries(f.s->read_view());
  auto r = f.flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Json);
  EXPECT_EQ(entries(f.s->read_view()), memtable);
}

// The parts of the build run at once; whichever ends first, the failure
// reported is the first in build order: the Nodes SST, then the edge types
// by name.
TEST(FlushDriver, the_first_failure_in_build_order_is_reported) {
  const std::string_view bad_node = "{]", bad_a = "[1", bad_b = "{\"x\":}";
  // The expected text comes from running the real decoder on the same input, so the test does not
  // depend on the wording of the messages.
  auto node_error = [](std::string_view text) {
    // TRY_ASSIGN returns from the enclosing function on failure, so it needs one that returns a
    // StorageResult. Going through that type also gives the error the form in which the build
    // reports it.
    auto decode = [&]() -> StorageResult<void> {
      TRY_ASSIGN(NodeWriteRecord r, NodeWriteRecord::deserialize(text));
      return {};
    };
    return decode().error().to_string();
  };
  auto edge_error = [](std::string_view text) {
    auto decode = [&]() -> StorageResult<void> {
      TRY_ASSIGN(EdgeWriteRecord r, EdgeWriteRecord::deserialize(text));
      return {};
    };
    return decode().error().to_string();
  };
  struct Case {
    bool node, a, b;
    std::string want;
  };
  // With everything broken the node error wins; with both edge types broken, A wins over B; B is
  // reported only when it is alone. The last case leaves a gap at A to show that the order does
  // not depend on neighbours.
  const Case cases[] = {{true, true, true, node_error(bad_node)},
                        {false, true, true, edge_error(bad_a)},
                        {false, false, true, edge_error(bad_b)},
                        {true, false, true, node_error(bad_node)}};
  // If two of the texts were equal, a report of the wrong part would pass unnoticed.
  ASSERT_NE(node_error(bad_node), edge_error(bad_a));
  ASSERT_NE(edge_error(bad_a), edge_error(bad_b));
  const std::string good_edge = *EdgeWriteRecord{}.to_json();
  const std::string good_node = *NodeWriteRecord{}.to_json();
  for (const Case& c : cases) {
    Memtable table;
    uint64_t lsn = 1;
    // Many good rows before the bad ones, so that no part ends at once.
    for (uint64_t i = 0; i < 3000; ++i) {
      NodeWriteRecord r;
      r.properties.emplace("name", Value::str("n" + std::to_string(i)));
      table.insert(MemKey::node(node(i)), lsn++,
                   WriteValue::upsert(SharedBytes::from_string(r.to_json())));
      for (const char* type : {"A", "B"}) {
        table.insert(MemKey::edge(type, node(i), node(i + 1)), lsn++,
                     WriteValue::upsert(SharedBytes::copy_of(std::string_view(good_edge))));
      }
    }
    auto upsert = [&](MemKey key, std::string_view text) {
      table.insert(std::move(key), lsn++, WriteValue::upsert(SharedBytes::copy_of(text)));
    };
    // Id 5000 lies beyond the good ids, 0 to 2999, and no good edge starts there, so these three
    // records replace none of the earlier rows.
    upsert(MemKey::node(node(5000)), c.node ? bad_node : std::string_view(good_node));
    upsert(MemKey::edge("A", node(5000), node(1)), c.a ? bad_a : std::string_view(good_edge));
    upsert(MemKey::edge("B", node(5000), node(1)), c.b ? bad_b : std::string_view(good_edge));
    // Called without a session, gate or store: the error comes from the build alone, before any
    // upload could play a part.
    auto built = build_l0_ssts(NamespaceLocation{"root", "ns"}, group_memtable(table), Schema{},
                               LabelDict{});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().to_string(), c.want) << c.node << c.a << c.b;
  }
}

// Node rows are read and decoded batch by batch: a record that cannot be
// decoded fails the build wherever it falls, first in its batch included,
// and never leaves a Nodes SST without its rows.
TEST(FlushDriver, an_unreadable_record_in_any_batch_fails_the_nodes_build) {
  const std::string good = *NodeWriteRecord{{{"n", Value::i64(1)}}, 0, {0}}.to_json();
  // The table has ten rows more than one batch, so it makes two batches. The bad row falls first
  // and last in the first batch, then first and eighth in the second.
  for (const uint64_t bad :
       {uint64_t{0}, kFlushNodeBatchRows - 1, kFlushNodeBatchRows, kFlushNodeBatchRows + 7}) {
    Memtable table;
    for (uint64_t i = 0; i < kFlushNodeBatchRows + 10; ++i) {
      const std::string_view text = i == bad ? std::string_view("{]") : std::string_view(good);
      table.insert(MemKey::node(node(i)), i + 1, WriteValue::upsert(SharedBytes::copy_of(text)));
    }
    auto built = build_l0_nodes_sst(NamespaceLocation{"root", "ns"}, table, Schema{}, LabelDict{});
    ASSERT_FALSE(built.has_value()) << bad;
    EXPECT_EQ(built.error().kind(), StorageErrorKind::Json) << bad;
  }
}

// Records are decoded by several workers, a few thousand rows each: when
// two records cannot be decoded, the error is the one of the earlier row,
// wherever the two fall.
TEST(FlushDriver, the_earliest_unreadable_record_is_the_one_reported) {
  const std::string good = *NodeWriteRecord{{{"n", Value::i64(1)}}, 0, {0}}.to_json();
  const std::string_view first_text = "{]", second_text = "[1";
  // The decoder's error is wrapped in a StorageError so that its text has the same form as the one
  // the build returns.
  auto error_of = [](std::string_view text) {
    return StorageError(NodeWriteRecord::deserialize(text).error()).to_string();
  };
  ASSERT_NE(error_of(first_text), error_of(second_text));
  // The earlier row comes first in each pair. Some pairs are adjacent, such as 4095 and 4096, and
  // others far apart, such as 0 and 9000. The highest row is 16390, so kFlushNodeBatchRows + 10
  // must stay above that or the second bad record would never enter the table.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1},         {0, 9000},     {4095, 4096},
                                                 {4096, 12000},  {5000, 15000}, {300, 16383},
                                                 {16383, 16384}, {20, 16390}};
  for (const auto& [first, second] : cases) {
    Memtable table;
    for (uint64_t i = 0; i < kFlushNodeBatchRows + 10; ++i) {
      std::string_view text = good;
      if (i == first) text = first_text;
      if (i == second) text = second_text;
      table.insert(MemKey::node(node(i)), i + 1, WriteValue::upsert(SharedBytes::copy_of(text)));
    }
    auto built = build_l0_nodes_sst(NamespaceLocation{"root", "ns"}, table, Schema{}, LabelDict{});
    ASSERT_FALSE(built.has_value()) << first << " " << second;
    EXPECT_EQ(built.error().to_string(), error_of(first_text)) << first << " " << second;
  }
}

// The search update lands after the flush's own descriptors.
class AddingSearchFlush final : public SearchFlushHook {
 public:
  StorageResult<SearchFlushResult> flush(const Memtable& table, const BuiltSst& nodes,
                                         const ManifestView&) override {
    rows_seen = memtable_node_count(table);
    nodes_id = nodes.descriptor.id;
    SearchFlushResult r;
    SstDescriptor d;
    d.kind = SstKind::TextIndex;
    d.scope = "idx";
    d.path = "sst/level0/search.ft";
    r.update.ssts.push_back(d);
    return r;
  }
  size_t rows_seen = 0;
  Uuid nodes_id;
};

TEST(FlushDriver, search_descriptors_follow_the_flush_descriptors) {
  FlushFixture f;
  f.write_graph(3);
  // The test holds on to its own pointer, because the values recorded by the hook are read after
  // the flush.
  auto hook = std::make_shared<AddingSearchFlush>();
  SstFlusher flusher(f.ns, f.s->identity(), hook, f.env, f.gate);
  auto r = f.s->flush(flusher);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& ssts = f.s->manifest().manifest().ssts;
  // Three nodes still give both edge types, so the flush makes its usual five SSTs and the hook
  // adds the sixth. The hook counts 4 node rows, 3 upserts and a tombstone.
  ASSERT_EQ(ssts.size(), 6u);
  EXPECT_EQ(ssts.back().kind, SstKind::TextIndex);
  EXPECT_EQ(hook->rows_seen, 4u);
  EXPECT_EQ(hook->nodes_id, ssts[0].id);
}

TEST(FlushDriver, bloom_sidecar_descriptor_is_read_back_from_its_bytes) {
  const NamespaceLocation loc{"root", "ns"};
  const Uuid id = Uuid::now_v7();
  // Without a filter there is no sidecar, and the caller gets an empty optional and not an empty
  // object.
  EXPECT_FALSE(write_bloom_sidecar(loc, 0, id, "nodes", "", std::nullopt).has_value());
  BloomFilter bloom = BloomFilter::for_keys(1000, 10);
  for (uint64_t i = 0; i < 1000; ++i) bloom.insert(ByteView(node(i).bytes().data(), 16));
  auto side = write_bloom_sidecar(loc, 0, id, "edges-fwd", "a/b", bloom);
  ASSERT_TRUE(side.has_value());
  const BloomDescriptor& d = side->descriptor;
  // The descriptor's path is relative to the namespace, while the object path below carries root
  // and ns. The slash in the scope is escaped, since it would otherwise start a new path segment.
  EXPECT_EQ(d.path, "sst/level0/" + id.to_string() + "-edges-fwd-a~2Fb.bloom");
  EXPECT_EQ(side->path.str(), "root/ns/sst/level0/" + id.to_string() + "-edges-fwd-a~2Fb.bloom");
  EXPECT_EQ(d.size_bytes, side->bytes.size());
  // 1000 keys at 10 bits each ask for 10000 bits, which come to 40 blocks. These figures must
  // agree with the encoded bytes, as must the digest, which is read from their trailer.
  EXPECT_EQ(d.block_count, 40u);
  EXPECT_EQ(d.key_count, 1000u);
  EXPECT_EQ(d.bits_per_key, 10u);
  EXPECT_EQ(d.xxhash3_64, bloom_trailer_digest(side->bytes.span()));
  auto decoded = BloomFilter::decode(side->bytes.span(), d.path);
  ASSERT_TRUE(decoded.has_value());
  // A Bloom filter has no false negatives, so a key that was inserted must be found after
  // decoding. Testing an absent key would prove nothing, as it may match by chance.
  EXPECT_TRUE(decoded->might_contain(ByteView(node(7).bytes().data(), 16)));
}

TEST(FlushDriver, applying_a_search_update_replaces_superseded_ssts_and_states) {
  Manifest m;
  for (int i = 0; i < 3; ++i) {
    SstDescriptor d;
    d.id = Uuid::now_v7();
    d.path = "sst/level0/" + std::to_string(i);
    m.ssts.push_back(d);
  }
  SearchLsmState old_state;
  old_state.index_name = "v";
  old_state.kind = SearchIndexKind::Vector;
  old_state.next_event_seq = 1;
  SearchLsmState other = old_state;
  other.index_name = "w";
  m.search_lsm = {old_state, other};

  SearchFlushUpdate u;
  // SSTs are superseded by id. Removing the middle one shows that the survivors keep their order
  // and that new descriptors go to the end: 0, 1, 2 becomes 0, 2, new.
  u.superseded.insert(m.ssts[1].id);
  SstDescriptor added;
  added.path = "sst/level0/new";
  u.ssts.push_back(added);
  // It has the name and kind of old_state but a later sequence number, so it must replace that
  // state and not stand beside it. The old one is removed and the new one appended, which leaves w
  // first and v second.
  SearchLsmState fresh = old_state;
  fresh.next_event_seq = 9;
  u.states.push_back(fresh);
  // Copied before the update, which shifts the elements of m.ssts.
  const std::string first = m.ssts[0].path, last = m.ssts[2].path;
  apply_search_flush_update(u, m);
  ASSERT_EQ(m.ssts.size(), 3u);
  EXPECT_EQ(m.ssts[0].path, first);
  EXPECT_EQ(m.ssts[1].path, last);
  EXPECT_EQ(m.ssts[2].path, "sst/level0/new");
  ASSERT_EQ(m.search_lsm.size(), 2u);
  EXPECT_EQ(m.search_lsm[0].index_name, "w");
  EXPECT_EQ(m.search_lsm[1].next_event_seq, 9u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Writes the Nodes SST of a flush to TAVRIN_TEST_FLUSH_SST_OUT for the
// Python test that reads it with pyarrow.
TEST(FlushParquetFile, writes_the_flushed_nodes_sst_for_pyarrow) {
  FlushFixture f;
  for (uint64_t i = 0; i < 50; ++i) {
    // Ids 9, 19, 29, 39 and 49 become tombstones, so the file has 45 live rows and 5 deleted ones
    // for the reader to tell apart.
    if (i % 10 == 9) {
      ASSERT_TRUE(f.s->tombstone_node(node(i)).has_value());
      continue;
    }
    ValueMap p{{"name", Value::str("n" + std::to_string(i))}, {"age", Value::i64(int64_t(i))}};
    // Only odd ids carry the list, so the property is missing from some live rows and present in
    // others.
    if (i % 2) p.emplace("tags", Value::list({Value::str("x")}));
    ASSERT_TRUE(f.s->upsert_node(i % 3 ? "Person" : "City", node(i), p, 7).has_value());
  }
  ASSERT_TRUE(f.s->commit_batch().has_value());
  ASSERT_TRUE(f.flush().has_value());
  const SstDescriptor& d = f.s->manifest().manifest().ssts.at(0);
  auto body = f.memory->get(object_path_join_unchecked(f.loc, d.path));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->bytes.size(), d.size_bytes);
  // When the variable is not set, the test ends with the size check above and writes no file.
  if (const char* path = std::getenv("TAVRIN_TEST_FLUSH_SST_OUT")) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(body->bytes.data()),
              static_cast<std::streamsize>(body->bytes.size()));
    ASSERT_TRUE(out.good());
    // Rows refer to labels by number, so the names are written beside the SST, one on each line in
    // dictionary order.
    std::ofstream labels(std::string(path) + ".labels");
    for (const auto& name : f.s->manifest().manifest().label_dict.names()) labels << name << "\n";
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
