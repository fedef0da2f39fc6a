// Snapshots taken from a writer session: what each form captures, that they
// are fixed views (later commits do not show), and the session's own reads
// of node SSTs through the snapshot reads it installs.
#include <gtest/gtest.h>

#include "storage/ingest/writer_session.h"
#include "storage/read/snapshot.h"
#include "support/snapshot_model.h"

namespace tavrin {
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

}  // namespace
}  // namespace tavrin
