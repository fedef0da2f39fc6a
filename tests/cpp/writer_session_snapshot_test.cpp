// Snapshots taken from a writer session: what each form captures, that they
// are fixed views (later commits do not show), and the session's own reads
// of node SSTs through the snapshot reads it installs.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/text_format.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/ingest/writer_session.h"
#include "storage/read/snapshot.h"
#include "support/snapshot_model.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

struct Session {
  NamespaceHandle ns{NamespaceLocation{"tenants", "sessnap"},
                     std::make_shared<InMemoryObjectStore>()};
  std::unique_ptr<WriterSession> s;
  Session() {
    auto opened = WriterSession::open(ns, {});
    EXPECT_TRUE(opened.has_value());
    s = std::move(*opened);
  }
  void put(uint64_t i, std::string_view label, std::string_view email) {
    ValueMap p;
    p.emplace("email", Value::str(std::string(email)));
    ASSERT_TRUE(s->upsert_node(label, model_id(i), p, 1).has_value());
  }
};

TEST(SessionSnapshot, committed_and_staged_forms_capture_what_they_promise) {
  Session f;
  f.put(1, "Person", "a");
  ASSERT_TRUE(f.s->commit_batch().has_value());
  f.put(2, "Robot", "b");  // a label the manifest does not know yet

  auto committed = f.s->snapshot();
  EXPECT_TRUE(committed->memtable_version().has_value());
  EXPECT_FALSE(committed->has_staged_node_writes());
  EXPECT_EQ(committed->staged(), nullptr);
  EXPECT_TRUE(*committed->lookup_node("Person", model_id(1)));
  EXPECT_FALSE(*committed->lookup_node("", model_id(2)));

  auto staged = f.s->snapshot_with_staged();
  EXPECT_FALSE(staged->memtable_version().has_value());
  EXPECT_TRUE(staged->has_staged_node_writes());
  EXPECT_EQ(staged->shared_node_cache(), nullptr);
  auto robot = staged->lookup_node("Robot", model_id(2));
  ASSERT_TRUE(robot.has_value() && *robot);
  EXPECT_EQ((*robot)->labels, std::vector<std::string>{"Robot"});

  // Only edges staged: still no shared caches for a view over staged writes.
  ASSERT_TRUE(f.s->commit_batch().has_value());
  ASSERT_TRUE(f.s->upsert_edge("KNOWS", model_id(1), model_id(2), {}, 1).has_value());
  auto edges = f.s->snapshot_with_staged();
  EXPECT_FALSE(edges->has_staged_node_writes());
  EXPECT_FALSE(edges->memtable_version().has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  // Nothing staged: the committed form.
  auto plain = f.s->snapshot_with_staged();
  EXPECT_TRUE(plain->memtable_version().has_value());
  EXPECT_EQ(plain->staged(), nullptr);
}

TEST(SessionSnapshot, a_snapshot_keeps_its_view_across_later_commits) {
  Session f;
  f.put(1, "Person", "a");
  ASSERT_TRUE(f.s->commit_batch().has_value());
  auto before = f.s->snapshot();
  ASSERT_TRUE(f.s->tombstone_node(model_id(1)).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  auto still = before->scan_label("Person");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->size(), 1u);
  auto after = f.s->snapshot()->scan_label("Person");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

// With node SSTs in the manifest, the session's unique checks read them
// through the installed snapshot reads instead of failing.
TEST(SessionSnapshot, unique_checks_read_node_ssts_through_snapshots) {
  Session f;
  ASSERT_TRUE(f.s->upsert_node("Person", model_id(7), {}, 1).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());  // interns Person as label 0
  NodeWriteRecord r;
  r.labels = {0};
  r.properties["email"] = Value::str("held");
  auto d = write_node_sst(*f.ns.store, f.ns.location, {FixtureRow{model_id(3), 1, r}});
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  auto published = f.s->publish_manifest_update([&](Manifest& next) -> StorageResult<void> {
    next.ssts.push_back(*d);
    return {};
  });
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
  Value held = Value::str("held");
  UniquePair pairs[] = {{"email", &held}};
  auto probe = f.s->check_unique_constraint("Person", pairs, model_id(9));
  ASSERT_TRUE(probe.has_value()) << probe.error().to_string();
  ASSERT_TRUE(probe->has_value());
  EXPECT_FALSE((*probe)->available);
  EXPECT_EQ((*probe)->claimant, model_id(3));
  auto seen = f.s->snapshot()->lookup_node("Person", model_id(3));
  ASSERT_TRUE(seen.has_value() && *seen);

  // Counts stay exact through a commit that changes an SST-resident node:
  // the commit reads its old labels through the same reads. (A reopened
  // session counts once by scanning; the counts carried over the manifest
  // update above did not know the planted SST.)
  f.s.reset();
  auto reopened = WriterSession::open(f.ns, {});
  ASSERT_TRUE(reopened.has_value());
  f.s = std::move(*reopened);
  auto counted = f.s->snapshot()->count_nodes("Person");
  ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
  EXPECT_EQ(*counted, 2u);
  ASSERT_TRUE(f.s->upsert_node("Robot", model_id(3), {}, 1).has_value());
  ASSERT_TRUE(f.s->commit_batch().has_value());
  CachePin pin = f.s->pin_caches(false);
  EXPECT_EQ(pin.count_nodes("Person"), std::optional<uint64_t>(1));
  EXPECT_EQ(pin.count_nodes("Robot"), std::optional<uint64_t>(1));
  EXPECT_EQ(pin.count_nodes(std::nullopt), std::optional<uint64_t>(2));
}

// Hits, misses and insert attempts of every kind, summed.
uint64_t cache_traffic(const SharedCache& c, bool hits_only = false) {
  uint64_t n = 0;
  for (size_t k = 0; k < kCacheKindCount; ++k) {
    const auto kind = static_cast<CacheKind>(k);
    n += c.counters().get(CacheCounters::hits(kind));
    if (hits_only) continue;
    n += c.counters().get(CacheCounters::misses(kind)) +
         c.counters().get(CacheCounters::inserts(kind));
  }
  return n;
}

// A snapshot taken with a cache set of its own reads objects through that
// set only: the session's shared caches neither count nor keep anything of
// its reads, and the session's own snapshots still carry the session's set.
TEST(SessionSnapshot, a_given_cache_set_takes_the_place_of_the_sessions_own) {
  Session f;
  SharedCacheBudgets b;
  b.sst = b.decoded_node_rg = b.sst_metadata = b.bloom_filter = 1 << 20;
  b.cache_path_registry = 1 << 20;
  auto session_caches = SharedCache::build(b);
  auto client_caches = SharedCache::build(b);
  f.s->set_shared_cache(session_caches);
  // Answers from the node cache would skip the SSTs altogether.
  f.s->set_shared_node_cache(nullptr);
  f.put(1, "Person", "a");
  f.put(2, "Person", "b");
  ASSERT_TRUE(f.s->flush().has_value());

  auto snap = f.s->snapshot_with_caches(client_caches);
  EXPECT_EQ(snap->shared_caches(), client_caches);
  EXPECT_TRUE(snap->memtable_version().has_value());
  auto found = snap->lookup_node("Person", model_id(1));
  ASSERT_TRUE(found.has_value() && *found) << (found ? "" : found.error().to_string());
  const CacheStats first = client_caches->stats();
  EXPECT_GT(first.misses, 0u);
  EXPECT_GT(first.inserts, 0u);
  EXPECT_GT(first.usage_bytes, 0u);
  EXPECT_EQ(cache_traffic(*client_caches, true), 0u);
  // A later snapshot on the same set is served by what the first one left.
  auto other = f.s->snapshot_with_caches(client_caches)->lookup_node("Person", model_id(2));
  ASSERT_TRUE(other.has_value() && *other);
  EXPECT_GT(cache_traffic(*client_caches, true), 0u);
  EXPECT_EQ(cache_traffic(*session_caches), 0u);
  EXPECT_EQ(session_caches->stats().usage_bytes, 0u);

  // The session's own snapshots still read through the session's set.
  auto own = f.s->snapshot();
  EXPECT_EQ(own->shared_caches(), session_caches);
  const uint64_t client_before = cache_traffic(*client_caches);
  ASSERT_TRUE(own->lookup_node("Person", model_id(1)).has_value());
  EXPECT_GT(cache_traffic(*session_caches), 0u);
  EXPECT_EQ(cache_traffic(*client_caches), client_before);

  // No set at all: the reads still answer, caching nothing.
  auto bare = f.s->snapshot_with_caches(nullptr);
  EXPECT_EQ(bare->shared_caches(), nullptr);
  auto again = bare->lookup_node("Person", model_id(2));
  ASSERT_TRUE(again.has_value() && *again);
}

// Batched lookups read flushed nodes through their exact records, whose side
// objects' HEADs the client's caches keep across snapshots: after a second
// flush and after a compaction pass that merges both SSTs, the same caches
// answer with the newest writes, never from a replaced object.
TEST(SessionSnapshot, side_object_heads_kept_across_snapshots_never_answer_stale) {
  Session f;
  SharedCacheBudgets b;
  b.sst = b.decoded_node_rg = b.sst_metadata = b.bloom_filter = 1 << 20;
  b.cache_path_registry = 1 << 20;
  auto client = SharedCache::build(b);
  f.s->set_shared_node_cache(nullptr);
  std::vector<NodeId> ids;
  std::map<uint64_t, std::string> want;
  for (uint64_t i = 0; i < 40; ++i) ids.push_back(model_id(i));
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (int round = 0; round < 2; ++round) {  // the second on what the first kept
      auto got = f.s->snapshot_with_caches(client)->batch_lookup_nodes("Person", ids);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      for (uint64_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE((*got)[i]) << i;
        EXPECT_EQ((*got)[i]->properties.at("email").as_str(), want[i]) << i;
      }
    }
  };
  for (uint64_t i = 0; i < ids.size(); ++i) f.put(i, "Person", want[i] = "v1-" + dec(i));
  ASSERT_TRUE(f.s->flush().has_value());
  check("first flush");
  for (uint64_t i = 0; i < ids.size(); i += 3) f.put(i, "Person", want[i] = "v2-" + dec(i));
  ASSERT_TRUE(f.s->flush().has_value());
  check("second flush");
  auto pass = run_compaction_pass(*f.s);
  ASSERT_TRUE(pass.has_value()) << pass.error().to_string();
  ASSERT_TRUE(pass->applied);
  check("compaction");
  EXPECT_GT(client->counters().get(CacheCounters::hits(CacheKind::SstMetadata)), 0u);
}

// A node SST entry that does not describe the object its path names: every
// read that opens the object refuses it, with its footer read or cached,
// instead of answering from it (or missing nodes because of it).
TEST(SessionSnapshot, an_entry_that_does_not_describe_its_object_is_refused) {
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
    size_t entry;    // the entry the change leaves wrong
    uint64_t probe;  // a node the reads look for through it
  };
  const std::vector<Case> cases = {
      {"another SST's object",
       [](Manifest& m) {
         m.ssts[1].path = m.ssts[0].path;
         m.ssts[1].size_bytes = m.ssts[0].size_bytes;
       },
       1, 4},
      {"a key range narrower than the object",
       [](Manifest& m) { m.ssts[0].max_key = m.ssts[0].min_key; }, 0, 1},
  };
  using Read = std::function<std::optional<StorageError>(const Snapshot&, const NodeId&)>;
  struct Route {
    const char* name;
    Read read;
    // The entry's exact records would answer a batch lookup (rightly)
    // without opening the object.
    bool without_locator = false;
  };
  auto error_of = [](const auto& r) {
    return r ? std::optional<StorageError>() : std::optional<StorageError>(r.error());
  };
  const std::vector<Route> routes = {
      {"lookup",
       [&](const Snapshot& s, const NodeId& id) { return error_of(s.lookup_node("", id)); }},
      {"batch lookup",
       [&](const Snapshot& s, const NodeId& id) {
         return error_of(s.batch_lookup_nodes("", std::span(&id, 1)));
       },
       true},
      {"scan",
       [&](const Snapshot& s, const NodeId&) { return error_of(s.scan_label(std::nullopt)); }},
      {"projected scan",
       [&](const Snapshot& s, const NodeId&) {
         return error_of(s.scan_label(std::nullopt, {}, std::vector<std::string>{"email"}));
       }},
      {"limited scan",
       [&](const Snapshot& s, const NodeId&) {
         return error_of(s.scan_label_limited(std::nullopt, {}, std::nullopt, 100));
       }},
  };
  for (const Case& c : cases) {
    for (const Route& route : routes) {
      SCOPED_TRACE(std::string(c.name) + ", " + route.name);
      Session f;
      f.s->set_shared_node_cache(nullptr);
      for (uint64_t i : {1, 2, 3}) f.put(i, "Person", "a");
      ASSERT_TRUE(f.s->commit_batch().has_value());
      ASSERT_TRUE(f.s->flush().has_value());
      for (uint64_t i : {3, 4, 5}) f.put(i, "Person", "b");
      ASSERT_TRUE(f.s->commit_batch().has_value());
      ASSERT_TRUE(f.s->flush().has_value());
      const ManifestView current = f.s->manifest();
      Manifest m = current.manifest();
      ASSERT_EQ(m.ssts.size(), 2u);
      c.change(m);
      if (route.without_locator) m.ssts[c.entry].node_locator.reset();
      const SstDescriptor& wrong = m.ssts[c.entry];
      const std::string detail = fill(node_read_msg::kOutsideKeyRange,
                                      {"0", wrong.min_key.to_string(), wrong.max_key.to_string()});
      const ManifestView view(current.pointer(), std::nullopt, std::nullopt, std::move(m));
      SharedCacheBudgets b;
      b.sst = b.decoded_node_rg = b.sst_metadata = b.bloom_filter = 1 << 20;
      b.cache_path_registry = 1 << 20;
      f.s->set_shared_cache(SharedCache::build(b));
      for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "footer cached" : "first read");
        if (cached) {
          // Reads through the true manifest leave the object's footer and
          // row groups in the cache, under the key the wrong entry names.
          auto truth = f.s->snapshot();
          const NodeId first = model_id(1);
          ASSERT_TRUE(truth->lookup_node("", first).has_value());
          ASSERT_TRUE(truth->batch_lookup_nodes("", std::span(&first, 1)).has_value());
        }
        auto error = route.read(*f.s->snapshot_at(view, f.s->read_view()), model_id(c.probe));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), StorageErrorKind::Corrupted) << error->to_string();
        EXPECT_EQ(error->detail(), detail) << error->to_string();
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
