/*
 * Follows a namespace's manifest from its creation through epoch claims and the repair of
 * interrupted commits to races between threads and processes. A version is published as a body,
 * then a pointer to it, then a refreshed copy of the current pointer. Opening for writing
 * publishes a version of its own with a higher epoch, which shuts out earlier writers. A body
 * without a pointer blocks that version number until a repair either adds the pointer or deletes
 * the body. Most tests inject faults or run hooks at a chosen store call, which makes an
 * interleaving repeatable.
 */
#include "storage/manifest/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <thread>

#include "core/text_format.h"
#include "core/xxh3.h"
#include "manifest_protocol_util.h"
#include "storage/object_store/local_file_store.h"
#include "storage/wal/wal_segment.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::manifest_at;
using testing::ProtocolFixture;
using testing::StoreOp;

// ---- bootstrap ----

using Bootstrap = ProtocolFixture;

TEST_F(Bootstrap, creates_an_empty_version_zero) {
  Uuid id = Uuid::now_v7();
  auto view = bootstrap_namespace(ns, id);
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  const Manifest& m = view->manifest();
  EXPECT_EQ(m.version, 0u);
  EXPECT_EQ(m.epoch, 0u);
  EXPECT_EQ(m.writer_id, id);
  EXPECT_EQ(m.schema, Schema{});
  EXPECT_TRUE(m.ssts.empty() && m.wal_segments.empty() && m.label_dict.names().empty() &&
              m.vector_indexes.empty() && m.text_indexes.empty() && m.search_index_builds.empty() &&
              m.search_lsm.empty());
  EXPECT_EQ(view->pointer(), pointer_of(0, 0));
  EXPECT_EQ(read_raw(namespace_path(loc, kManifestDir, kCurrentPointerCopy)),
            ManifestPointer::to_json(pointer_of(0, 0)));
  // Reading the namespace afresh must give the same manifest that bootstrap returned, so the view
  // is not ahead of the store.
  auto current = read_current_manifest(ns);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->manifest(), m);
}

TEST_F(Bootstrap, second_bootstrap_is_a_precondition_failure) {
  ASSERT_TRUE(bootstrap_namespace(ns, Uuid::now_v7()).has_value());
  auto again = bootstrap_namespace(ns, Uuid::now_v7());
  ASSERT_FALSE(again.has_value());
  // The error names the pointer of version 0, since its existence is what marks the namespace as
  // created.
  EXPECT_EQ(again.error().to_string(),
            StorageError::precondition(
                fill(kAlreadyBootstrapped, {"acme", manifest_pointer_path(loc, 0).str()}))
                .to_string());
}

TEST_F(Bootstrap, adopts_the_body_of_an_interrupted_bootstrap_untouched) {
  Manifest earlier = manifest_at(0, 0);
  earlier.schema = Schema{};
  std::string bytes = testing::body_bytes(earlier);
  // A body without a pointer is what remains when a bootstrap stops between its first and second
  // put.
  put_raw(manifest_body_path(loc, 0), bytes);
  auto view = bootstrap_namespace(ns, Uuid::now_v7());
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  EXPECT_EQ(read_raw(manifest_body_path(loc, 0)), bytes);
  EXPECT_TRUE(exists(manifest_pointer_path(loc, 0)));
  EXPECT_TRUE(exists(namespace_path(loc, kManifestDir, kCurrentPointerCopy)));
  // The view holds what readers will load.
  EXPECT_EQ(view->manifest(), earlier);
  EXPECT_EQ(read_current_manifest(ns).value().manifest(), earlier);
}

// A pointer to a body nobody can read would lock the namespace for good.
TEST_F(Bootstrap, refuses_to_point_at_a_foreign_body) {
  // The first body does not parse, the second claims version 3 at the key of version 0, and the
  // third carries epoch 2 where a new namespace starts at 0.
  for (std::string bytes : {std::string("garbage"), testing::body_bytes(manifest_at(3, 0)),
                            testing::body_bytes(manifest_at(0, 2))}) {
    put_raw(manifest_body_path(loc, 0), bytes);
    auto view = bootstrap_namespace(ns, Uuid::now_v7());
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_EQ(view.error().path_text(), manifest_body_path(loc, 0).str());
    EXPECT_FALSE(exists(manifest_pointer_path(loc, 0)));
  }
}

TEST_F(Bootstrap, failed_current_json_write_still_bootstraps) {
  faults->fail_nth(StoreOp::Put, 3);  // body, pointer, copy
  auto view = bootstrap_namespace(ns, Uuid::now_v7());
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  EXPECT_FALSE(exists(namespace_path(loc, kManifestDir, kCurrentPointerCopy)));
  // Reading still works without the copy, because the current version can be found from the
  // numbered pointers.
  EXPECT_EQ(read_current_manifest(ns).value().pointer().version, 0u);
}

TEST_F(Bootstrap, store_failures_are_object_store) {
  // The first round fails the body put. The second lets the body through and fails the pointer
  // put, so neither may be reported as success. The counts must restart each round, or the nth put
  // would be reckoned from the round before.
  for (uint64_t nth : {1, 2}) {
    faults->clear_faults();
    faults->reset_counts();
    faults->fail_nth(StoreOp::Put, nth);
    auto view = bootstrap_namespace(ns, Uuid::now_v7());
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), StorageErrorKind::ObjectStore) << nth;
  }
}

// ---- epoch claim ----

struct Claim : ProtocolFixture {
  // Each test starts at version 7, epoch 2, so an undisturbed claim lands on version 8 with epoch
  // 3.
  void SetUp() override { store_version(7, 2); }
  // Runs `hook` once, just before the first create-only put of `key`.
  void before_first_put_of(ObjectPath key, std::function<void()> hook) {
    // The flag is shared so that copies of the callback agree on whether the hook has run.
    // Everything is captured by value because the callback outlives this call.
    auto done = std::make_shared<bool>(false);
    scripted->before_put = [key, hook, done](const ObjectPath& p,
                                             const PutOptions&) -> std::optional<ObjectStoreError> {
      // The flag is set before the hook runs, so a put of the same key made inside the hook cannot
      // start it again.
      if (!*done && p == key) {
        *done = true;
        hook();
      }
      // No error here lets the put go on to the store, where it meets whatever the hook has just
      // written.
      return std::nullopt;
    };
  }
  // The current writer of epoch 2 commits version 8 directly in the store.
  void commit_of_current_writer() {
    // Works through the raw handle, so this commit stays out of the way of the handle under test.
    ManifestView seven = read_current_manifest(raw).value();
    Manifest next = next_manifest_version(seven.manifest(), Uuid::now_v7());
    ASSERT_TRUE(publish_manifest(raw, WriterIdentity{next.writer_id, 2}, seven, next).has_value());
  }
};

TEST_F(Claim, raises_the_epoch_and_fences_the_earlier_writer) {
  ManifestView seven = read_current_manifest(ns).value();
  auto claimed = load_manifest(ns);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  EXPECT_EQ(claimed->view.pointer(), pointer_of(8, 3));
  EXPECT_EQ(claimed->view.manifest().epoch, 3u);
  EXPECT_EQ(claimed->identity.epoch, 3u);
  EXPECT_EQ(claimed->identity.writer_id.version(), 7);
  EXPECT_EQ(claimed->view.manifest().writer_id, claimed->identity.writer_id);
  // Takes version 7 as the base and replaces the four fields a claim may change. A claim that
  // dropped or altered anything else would fail the comparison.
  Manifest expected = seven.manifest();
  expected.version = 8;
  expected.epoch = 3;
  expected.writer_id = claimed->view.manifest().writer_id;
  expected.created_at = claimed->view.manifest().created_at;
  EXPECT_EQ(claimed->view.manifest(), expected);

  // The session of epoch 2 publishes nothing any more.
  const size_t objects = manifest_object_count();
  WriterIdentity stale{Uuid::now_v7(), 2};
  auto r =
      publish_manifest(ns, stale, seven, next_manifest_version(seven.manifest(), stale.writer_id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), StorageError::fenced(2, 3).to_string());
  // The first attempt was built on the outdated version 7. This one starts from the current
  // manifest, so the epoch alone is what refuses it.
  ManifestView now = read_current_manifest(ns).value();
  r = publish_manifest(ns, stale, now, next_manifest_version(now.manifest(), stale.writer_id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), StorageError::fenced(2, 3).to_string());
  // An unchanged count shows that both refusals happened without leaving a body or pointer behind.
  EXPECT_EQ(manifest_object_count(), objects);
}

TEST_F(Claim, lost_to_a_commit_retries_without_repair) {
  before_first_put_of(manifest_body_path(loc, 8), [&] { commit_of_current_writer(); });
  auto claimed = load_manifest(ns);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  // The rival commit took version 8 but kept epoch 2, so the claim may try again on top of it and
  // gets version 9 with epoch 3. Nothing is removed, since that body has its pointer.
  EXPECT_EQ(claimed->view.pointer(), pointer_of(9, 3));
  EXPECT_EQ(faults->count(StoreOp::Remove), 0u);
}

TEST_F(Claim, lost_to_another_claim_is_fenced) {
  // The outer optional tells whether the hook ran, the inner result whether the rival claim
  // succeeded.
  std::optional<StorageResult<ClaimedManifest>> other;
  before_first_put_of(manifest_body_path(loc, 8), [&] { other = load_manifest(raw); });
  auto mine = load_manifest(ns);
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_EQ((*other)->view.pointer(), pointer_of(8, 3));
  ASSERT_FALSE(mine.has_value());
  // Unlike a plain commit, the rival claim raised the epoch from 2 to 3. The loser gives up
  // instead of retrying, or it would at once fence the writer that has just opened.
  EXPECT_EQ(mine.error().to_string(), StorageError::fenced(2, 3).to_string());
}

TEST_F(Claim, empty_namespace_passes_the_not_found_on) {
  auto fresh = std::make_shared<InMemoryObjectStore>();
  auto r = load_manifest(NamespaceHandle{loc, fresh});
  ASSERT_FALSE(r.has_value());
  // Opening a namespace that was never bootstrapped reports the missing object and does not create
  // one.
  EXPECT_TRUE(r.error().is_store(ObjectStoreErrorKind::NotFound));
}

// ---- orphan repair ----

// Version 7 (epoch 2) holds one node SST and WAL segment 1; the orphan body
// of version 8 adds a node SST with property pages and WAL segment 2, all
// present and intact unless a case breaks them.
struct RepairScenario : testing::ProtocolEnv {
  Manifest current = manifest_at(7, 2);
  Manifest orphan;
  std::vector<uint8_t> segment2;

  RepairScenario() {
    current.ssts = {sst("sst/level0/old.parquet", 1)};
    current.wal_segments = {{1, wal_segment_path(loc, 1).str(), 5, 1}};
    store_version(current);

    orphan = next_manifest_version(current, Uuid::now_v7());
    orphan.ssts.push_back(sst("sst/level0/new.parquet", 2));
    // The descriptor below has to match these bytes: its last LSN is 12, that of the second
    // record, and its digest is taken over the whole encoded segment.
    segment2 = WalSegment::encode(std::vector<WalRecord>{{SharedBytes::copy_of("a"), 11},
                                                         {SharedBytes::copy_of("b"), 12}})
                   .value();
    orphan.wal_segments.push_back({2, wal_segment_path(loc, 2).str(), 12, xxh3_64(segment2)});
  }

  // Builds a node SST whose page descriptor agrees with it in id, parent id and node count. The
  // invalid cases later break one of these links at a time.
  static SstDescriptor sst(std::string path, uint64_t seed) {
    SstDescriptor s = testing::full_node_sst(seed);
    s.path = path;
    NodePropertyPagesDescriptor& pages = *s.node_locator->property_pages;
    pages.id = s.id;
    pages.parent_sst_id = s.id;
    pages.path = path + ".pages";
    pages.size_bytes = 300;
    pages.node_count = s.row_count;
    return s;
  }
  // Gives a reference into the orphan itself, so a change made through it reaches the store if it
  // comes before lay_out. It requires that the last SST has property pages.
  NodePropertyPagesDescriptor& new_pages() {
    return *orphan.ssts.back().node_locator->property_pages;
  }

  // Writes the orphan body and the objects it adds (as far as they match).
  void lay_out(std::string_view body = {}) {
    const SstDescriptor& added = orphan.ssts.back();
    put_raw(object_path_join_unchecked(loc, added.path), "sst");
    put_raw(object_path_join_unchecked(loc, added.node_locator->property_pages->path),
            std::string(300, 'p'));
    put_raw(wal_segment_path(loc, 2),
            std::string_view(reinterpret_cast<const char*>(segment2.data()), segment2.size()));
    put_raw(manifest_body_path(loc, 8), body.empty() ? testing::body_bytes(orphan) : body);
  }
};

// Keeping the scenario apart from the test base lets a table-driven test build a fresh one for
// each row.
struct Repair : ::testing::Test, RepairScenario {};

TEST_F(Repair, complete_orphan_gets_its_pointer_and_the_claim_follows) {
  orphan.epoch = 2;
  lay_out();
  std::atomic<int> body8_puts{0}, copy_puts{0};
  // The hook sees each attempt before the store decides, so puts refused because the key is taken
  // are counted too.
  scripted->before_put = [&](const ObjectPath& p,
                             const PutOptions&) -> std::optional<ObjectStoreError> {
    if (p == manifest_body_path(loc, 8)) ++body8_puts;
    if (p.filename() == kCurrentPointerCopy) ++copy_puts;
    return std::nullopt;
  };
  auto claimed = load_manifest(ns);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  EXPECT_EQ(body8_puts.load(), 9);  // the ninth lost claim at version 7 repairs
  EXPECT_EQ(copy_puts.load(), 2);   // the repair's pointer and the claim's
  EXPECT_EQ(read_raw(manifest_pointer_path(loc, 8)), ManifestPointer::to_json(pointer_of(8, 2)));
  EXPECT_EQ(claimed->view.pointer(), pointer_of(9, 3));
  // The claim builds on the repaired version 8, so the SST and the segment added by the
  // interrupted commit are kept.
  Manifest nine = claimed->view.manifest();
  EXPECT_EQ(nine.ssts, orphan.ssts);
  EXPECT_EQ(nine.wal_segments, orphan.wal_segments);
  EXPECT_EQ(faults->count(StoreOp::Remove), 0u);
}

TEST_F(Repair, complete_orphan_keeps_its_own_higher_epoch) {
  orphan.epoch = 5;
  lay_out();
  auto claimed = load_manifest(ns);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  // The pointer takes epoch 5 from the body, not 2 from the current version, and the claim then
  // goes one higher, to 6. The rise from 2 to 5 came about through this open's own repair and does
  // not fence it.
  EXPECT_EQ(read_raw(manifest_pointer_path(loc, 8)), ManifestPointer::to_json(pointer_of(8, 5)));
  EXPECT_EQ(claimed->view.pointer(), pointer_of(9, 6));
  EXPECT_EQ(claimed->identity.epoch, 6u);
}

TEST_F(Repair, missing_wal_segment_is_taken_by_an_empty_one_and_the_body_deleted) {
  lay_out();
  ASSERT_TRUE(memory->remove(wal_segment_path(loc, 2)).has_value());
  auto claimed = load_manifest(ns);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  std::vector<uint8_t> empty = WalSegment::encode_empty();
  // The repair fills the missing key with an empty segment. Puts there are create-only, so the
  // orphan's writer can no longer supply the segment and make the body valid after it was judged.
  EXPECT_EQ(read_raw(wal_segment_path(loc, 2)), std::string(empty.begin(), empty.end()));
  EXPECT_EQ(claimed->view.pointer(), pointer_of(8, 3));
  EXPECT_EQ(claimed->view.manifest().ssts, current.ssts);
  // The one removal is the orphan body. The empty segment stays where it is.
  EXPECT_EQ(faults->count(StoreOp::Remove), 1u);
}

// Every way an orphan can fail its checks: it is deleted and the claim then
// takes its version.
TEST_F(Repair, invalid_orphans_are_deleted) {
  struct Case {
    const char* name;
    std::function<void(RepairScenario&)> before_layout;  // changes the orphan
    std::function<void(RepairScenario&)> after_layout;   // changes the store
    std::string body;                                    // replaces the body bytes
  };
  // Each row breaks one rule and keeps the rest consistent, so that a single check has to catch
  // it. Where the edit would also upset a digest or a size, that value is adjusted as well.
  const std::vector<Case> cases = {
      {"undecodable", nullptr, nullptr, "{\"version\":8"},
      {"version 9 at key 8", [](RepairScenario& r) { r.orphan.version = 9; }, nullptr, ""},
      {"epoch below current", [](RepairScenario& r) { r.orphan.epoch = 1; }, nullptr, ""},
      {"sst object missing", nullptr,
       [](RepairScenario& r) {
         ASSERT_TRUE(r.memory->remove(object_path_join_unchecked(r.loc, "sst/level0/new.parquet"))
                         .has_value());
       },
       ""},
      {"pages of 271 bytes", [](RepairScenario& r) { r.new_pages().size_bytes = 271; },
       [](RepairScenario& r) {
         // The object shrinks together with its descriptor, so the two sizes agree and the length
         // of 271 itself is the reason for rejection.
         r.put_raw(object_path_join_unchecked(r.loc, r.new_pages().path), std::string(271, 'p'));
       },
       ""},
      {"pages object size differs", [](RepairScenario& r) { r.new_pages().size_bytes = 301; },
       nullptr, ""},
      {"pages id differs", [](RepairScenario& r) { r.new_pages().id = Uuid::now_v7(); }, nullptr,
       ""},
      {"pages parent differs",
       [](RepairScenario& r) { r.new_pages().parent_sst_id = Uuid::now_v7(); }, nullptr, ""},
      {"pages node count differs", [](RepairScenario& r) { r.new_pages().node_count += 1; },
       nullptr, ""},
      {"pages on an edge sst",
       [](RepairScenario& r) { r.orphan.ssts.back().kind = SstKind::EdgesFwd; }, nullptr, ""},
      {"pages object missing", nullptr,
       [](RepairScenario& r) {
         ASSERT_TRUE(
             r.memory->remove(object_path_join_unchecked(r.loc, r.new_pages().path)).has_value());
       },
       ""},
      {"wal without xxh3", [](RepairScenario& r) { r.orphan.wal_segments.back().xxh3.reset(); },
       nullptr, ""},
      {"wal xxh3 differs", [](RepairScenario& r) { *r.orphan.wal_segments.back().xxh3 ^= 1; },
       nullptr, ""},
      {"wal last lsn differs",
       [](RepairScenario& r) { r.orphan.wal_segments.back().last_lsn = 11; }, nullptr, ""},
      {"wal segment without records",
       [](RepairScenario& r) {
         // Digest and last LSN are set to fit the empty segment, which leaves the lack of records
         // as the flaw.
         r.segment2 = WalSegment::encode_empty();
         r.orphan.wal_segments.back().xxh3 = xxh3_64(r.segment2);
         r.orphan.wal_segments.back().last_lsn = 0;
       },
       nullptr, ""},
      {"wal segment corrupt",
       [](RepairScenario& r) {
         // The digest is taken after the damage and therefore matches, so decoding the segment has
         // to find the corruption.
         r.segment2.back() ^= 1;
         r.orphan.wal_segments.back().xxh3 = xxh3_64(r.segment2);
       },
       nullptr, ""},
      {"wal path not its seq",
       [](RepairScenario& r) {
         r.orphan.wal_segments.back().path = wal_segment_path(r.loc, 3).str();
       },
       nullptr, ""},
  };
  for (const Case& c : cases) {
    // A new scenario for each row keeps deletions and counts of one case out of the next.
    RepairScenario r;
    if (c.before_layout) c.before_layout(r);
    r.lay_out(c.body);
    if (c.after_layout) c.after_layout(r);
    auto claimed = load_manifest(r.ns);
    ASSERT_TRUE(claimed.has_value()) << c.name << ": " << claimed.error().to_string();
    // Version 8 with epoch 3 and the old SST list shows that the claim took over the freed number
    // and nothing of the orphan.
    EXPECT_EQ(claimed->view.pointer(), r.pointer_of(8, 3)) << c.name;
    EXPECT_EQ(claimed->view.manifest().ssts, r.current.ssts) << c.name;
    EXPECT_EQ(r.faults->count(StoreOp::Remove), 1u) << c.name;
  }
}

// Relative keys in a stored body are untrusted: one that would leave the
// namespace makes the orphan invalid and is never probed.
TEST_F(Repair, keys_leaving_the_namespace_are_never_probed) {
  // The four paths climb out with "..", start at the root, contain an empty part and contain a "."
  // part.
  for (std::string bad : {"../other/sst/x.parquet", "/tenants/other/x", "sst//x", "sst/./x"}) {
    RepairScenario r;
    // This object exists outside the namespace, so a probe that went there would find it and the
    // check below would see its key.
    r.put_raw(ObjectPath::from_text("tenants/other/sst/x.parquet"), "foreign");
    r.lay_out();
    // The layout is complete and the path is changed just in the body, so the bad key is the one
    // thing wrong with this orphan.
    Manifest body = r.orphan;
    body.ssts.back().path = bad;
    r.put_raw(manifest_body_path(r.loc, 8), testing::body_bytes(body));
    std::vector<std::string> heads;
    std::mutex mu;
    r.scripted->before_get = [&](const ObjectPath& p,
                                 const GetOptions&) -> std::optional<StoreResult<GetResult>> {
      std::lock_guard lock(mu);
      heads.push_back(p.str());
      return std::nullopt;
    };
    auto claimed = load_manifest(r.ns);
    ASSERT_TRUE(claimed.has_value()) << bad;
    EXPECT_EQ(claimed->view.pointer(), r.pointer_of(8, 3)) << bad;
    // A correct final state is not enough: each recorded key must also lie below the namespace's
    // own prefix.
    for (const std::string& key : heads) {
      EXPECT_TRUE(ObjectPath::from_raw(key).starts_with(namespace_path(r.loc))) << key;
    }
  }
}

TEST_F(Repair, segment_written_meanwhile_is_judged_as_found) {
  lay_out();
  ASSERT_TRUE(memory->remove(wal_segment_path(loc, 2)).has_value());
  orphan.epoch = 2;
  // lay_out already stored the body with the former epoch, so it has to be written again to carry
  // epoch 2.
  put_raw(manifest_body_path(loc, 8), testing::body_bytes(orphan));
  // The orphan's writer finishes its segment just before the repair's put.
  scripted->before_put = [&](const ObjectPath& p,
                             const PutOptions&) -> std::optional<ObjectStoreError> {
    if (p != wal_segment_path(loc, 2)) return std::nullopt;
    // The segment goes directly into the underlying store, and the repair's own put then gets the
    // answer a taken key would give. The repair must read what is there now and judge that, which
    // completes the version.
    EXPECT_TRUE(memory->put(p, SharedBytes::from_vector(segment2)).has_value());
    return store_already_exists(p);
  };
  ASSERT_TRUE(repair_orphan_body(ns, view_of(current), 8).has_value());
  EXPECT_EQ(read_raw(manifest_pointer_path(loc, 8)), ManifestPointer::to_json(pointer_of(8, 2)));
}

// While the repair judges an invalid orphan, its writer deletes it and
// writes the version afresh: the new body is not the one judged and stays.
TEST_F(Repair, body_replaced_while_it_is_judged_is_left_alone) {
  lay_out();
  ASSERT_TRUE(memory->remove(wal_segment_path(loc, 2)).has_value());  // makes it invalid
  Manifest again = next_manifest_version(current, Uuid::now_v7());
  const std::string replacement = testing::body_bytes(again);
  const ObjectPath segment = wal_segment_path(loc, 2), body = manifest_body_path(loc, 8);
  // The segment is fetched after the body has been read and before the verdict, so the swap falls
  // between judging and deleting. A delete by key alone would destroy the replacement.
  faults->on_call(
      StoreOp::Get, [&](const ObjectPath& p, uint64_t) { return p == segment; },
      [&] {
        ASSERT_TRUE(memory->remove(body).has_value());
        put_raw(body, replacement);
      });
  auto repaired = repair_orphan_body(ns, view_of(current), 8);
  // Finding a different body counts as success: the orphan that was judged is gone, so nothing is
  // left to repair.
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  EXPECT_EQ(read_raw(body), replacement);
}

// Another repair completes the version while this one judges it: the body
// a pointer names is never deleted.
TEST_F(Repair, body_completed_while_it_is_judged_is_left_alone) {
  lay_out();
  ASSERT_TRUE(memory->remove(wal_segment_path(loc, 2)).has_value());  // makes it invalid
  const ObjectPath segment = wal_segment_path(loc, 2);
  // The pointer appears after the repair has begun to check the orphan. A look at the pointer made
  // only at the start would be out of date, and deleting the body would leave a pointer to
  // nothing.
  faults->on_call(
      StoreOp::Get, [&](const ObjectPath& p, uint64_t) { return p == segment; },
      [&] { put_raw(manifest_pointer_path(loc, 8), ManifestPointer::to_json(pointer_of(8, 2))); });
  auto repaired = repair_orphan_body(ns, view_of(current), 8);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  EXPECT_TRUE(exists(manifest_body_path(loc, 8)));
}

TEST_F(Repair, repeated_repair_finds_the_work_done) {
  lay_out();
  ASSERT_TRUE(repair_orphan_body(ns, view_of(current), 8).has_value());
  faults->reset_counts();
  // The pointer from the first call settles the matter, so the second call neither writes nor
  // deletes.
  ASSERT_TRUE(repair_orphan_body(ns, view_of(current), 8).has_value());
  EXPECT_EQ(faults->count(StoreOp::Put), 0u);
  EXPECT_EQ(faults->count(StoreOp::Remove), 0u);
  // Nothing at all at version 9.
  ASSERT_TRUE(repair_orphan_body(ns, view_of(current), 9).has_value());
}

TEST_F(Repair, store_failures_end_the_repair) {
  struct Case {
    const char* name;
    StoreOp op;
    std::function<bool(const ObjectPath&)> pick;
  };
  const ObjectPath body = manifest_body_path(loc, 8);
  const ObjectPath pointer = manifest_pointer_path(loc, 8);
  // Each row fails a different step. None may be read as "object missing", because an unreachable
  // store would then get an intact orphan deleted.
  const std::vector<Case> cases = {
      {"pointer head", StoreOp::Head, [&](const ObjectPath& p) { return p == pointer; }},
      {"body get", StoreOp::Get, [&](const ObjectPath& p) { return p == body; }},
      {"sst head", StoreOp::Head,
       [&](const ObjectPath& p) { return p.filename() == "new.parquet"; }},
      {"segment get", StoreOp::Get,
       [&](const ObjectPath& p) { return p == wal_segment_path(loc, 2); }},
      {"pointer create", StoreOp::Put, [&](const ObjectPath& p) { return p == pointer; }},
  };
  // One layout serves all rows, as no failed repair gets as far as creating the pointer.
  lay_out();
  for (const Case& c : cases) {
    faults->clear_faults();
    faults->fail_if(c.op, [&](const ObjectPath& p, uint64_t) { return c.pick(p); });
    auto r = repair_orphan_body(ns, view_of(current), 8);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore) << c.name;
  }
  // A failed delete of an invalid orphan.
  faults->clear_faults();
  // An undecodable body is sure to be rejected, which leads the repair to the delete that is made
  // to fail.
  put_raw(body, "garbage");
  faults->fail_nth(StoreOp::Remove, 1);
  auto r = repair_orphan_body(ns, view_of(current), 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore);
}

TEST_F(Repair, four_repairs_that_do_not_clear_the_blockage_give_up) {
  lay_out("garbage");
  // With removals ignored the body stays in place after each repair, so the claim keeps losing the
  // same key and would loop forever without a limit.
  scripted->ignore_removes = true;
  std::atomic<int> body8_puts{0};
  scripted->before_put = [&](const ObjectPath& p,
                             const PutOptions&) -> std::optional<ObjectStoreError> {
    if (p == manifest_body_path(loc, 8)) ++body8_puts;
    return std::nullopt;
  };
  auto claimed = load_manifest(ns);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().to_string(), StorageError::orphan_manifest_body(8).to_string());
  // 9 lost claims to the first repair, 8 to each of the next three, 8 more.
  EXPECT_EQ(body8_puts.load(), 9 + 3 * 8 + 8);
  // Four deletes were asked for, one per repair, though none took effect.
  EXPECT_EQ(faults->count(StoreOp::Remove), 4u);
}

// ---- several writers ----

// Writers open at once and then commit at once: whoever lost the claim race
// is fenced at open, and of the open ones only the newest epoch publishes;
// the others write nothing at all.
TEST(ManifestWriters, stale_writers_are_fenced_and_publish_nothing_threads) {
  auto memory = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{{"tenants", "acme"}, memory};
  ASSERT_TRUE(bootstrap_namespace(ns, Uuid::now_v7()).has_value());
  constexpr int kWriters = 6;
  constexpr int kCommits = 5;
  // The vectors have their full size before the threads start and each thread writes just its own
  // slot, so no lock is needed.
  std::vector<std::optional<ClaimedManifest>> opened(kWriters);
  std::vector<std::optional<StorageError>> open_errors(kWriters);
  {
    std::barrier start(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        // The barrier holds the writers until all six have arrived, which makes their claims
        // overlap.
        start.arrive_and_wait();
        auto r = load_manifest(ns);
        if (r) {
          opened[i] = std::move(*r);
        } else {
          open_errors[i] = r.error();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  uint64_t newest = 0;
  for (int i = 0; i < kWriters; ++i) {
    if (open_errors[i]) {
      EXPECT_EQ(open_errors[i]->kind(), StorageErrorKind::Fenced) << open_errors[i]->to_string();
    } else {
      // Several opens can succeed one after another, each with a higher epoch. The highest one is
      // the only writer still entitled to publish.
      newest = std::max(newest, opened[i]->identity.epoch);
    }
  }
  const ManifestView after_open = read_current_manifest(ns).value();
  EXPECT_EQ(after_open.manifest().epoch, newest);
  const size_t objects_after_open =
      memory->list(namespace_path(ns.location, kManifestDir)).value().size();

  std::vector<int> successes(kWriters, 0);
  std::vector<std::optional<StorageError>> first_error(kWriters);
  {
    std::barrier start(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        // A writer that failed to open must still arrive here before it returns. The barrier waits
        // for all six, so the others would otherwise never start.
        start.arrive_and_wait();
        if (!opened[i]) return;
        ManifestView view = opened[i]->view;
        for (int c = 0; c < kCommits; ++c) {
          Manifest next = next_manifest_version(view.manifest(), opened[i]->identity.writer_id);
          auto r = publish_manifest(ns, opened[i]->identity, view, next);
          if (!r) {
            first_error[i] = r.error();
            return;
          }
          // Each commit builds on the view the previous one returned. The newest writer has no
          // rival of its epoch and so needs no retry.
          view = *r;
          ++successes[i];
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  int total = 0;
  for (int i = 0; i < kWriters; ++i) {
    if (!opened[i]) continue;
    if (opened[i]->identity.epoch == newest) {
      EXPECT_EQ(successes[i], kCommits);
    } else {
      // A fenced writer stops at its first attempt, and the error names its own epoch and the
      // newest one.
      EXPECT_EQ(successes[i], 0);
      ASSERT_TRUE(first_error[i].has_value());
      EXPECT_EQ(first_error[i]->to_string(),
                StorageError::fenced(opened[i]->identity.epoch, newest).to_string());
    }
    total += successes[i];
  }
  EXPECT_EQ(total, kCommits);
  EXPECT_EQ(read_current_manifest(ns).value().pointer().version,
            after_open.pointer().version + kCommits);
  // Bodies and pointers of the new versions only: no orphan of a fenced writer.
  EXPECT_EQ(memory->list(namespace_path(ns.location, kManifestDir)).value().size(),
            objects_after_open + 2 * kCommits);
}

// Every version in order: pointer and body agree, epochs never fall, and a
// version that keeps the epoch was written by the writer that claimed it.
void expect_consistent_history(const NamespaceHandle& ns) {
  // Relies on the namespace being at rest, since the current version is read once and the walk
  // runs up to it.
  ManifestView current = read_current_manifest(ns).value();
  std::map<uint64_t, Uuid> claimer;
  uint64_t epoch = 0;
  for (uint64_t v = 0; v <= current.pointer().version; ++v) {
    auto pointer = ns.objects().get(manifest_pointer_path(ns.location, v));
    ASSERT_TRUE(pointer.has_value()) << v;
    auto p = ManifestPointer::from_json(pointer->bytes.view()).value();
    auto body = ns.objects().get(manifest_body_path(ns.location, v));
    ASSERT_TRUE(body.has_value()) << v;
    Manifest m = Manifest::from_json(body->bytes.view()).value();
    EXPECT_EQ(m.version, v);
    EXPECT_EQ(p.epoch, m.epoch);
    EXPECT_GE(m.epoch, epoch) << v;
    // A rise in epoch marks a claim, so its writer is recorded as the owner of that epoch. With
    // epochs 0, 1, 1, 2 the third version must carry the same writer id as the second.
    if (v == 0 || m.epoch > epoch) {
      claimer[m.epoch] = m.writer_id;
    } else {
      EXPECT_EQ(m.writer_id, claimer[m.epoch]) << "version " << v << " by a stale writer";
    }
    epoch = m.epoch;
  }
  // No body beyond the current version.
  EXPECT_FALSE(ns.objects().head(manifest_body_path(ns.location, current.pointer().version + 1)));
}

// Publishes up to `commits` versions with the identity of `claimed`; a lost
// race rebases on the current version, fencing ends the run. Returns the
// number published.
int commit_loop(const NamespaceHandle& ns, ClaimedManifest claimed, int commits) {
  // The identity stays fixed while the view moves on. After a newer claim, rebasing therefore does
  // not help, and the next publish ends with the fencing error.
  ManifestView view = claimed.view;
  int done = 0;
  while (done < commits) {
    Manifest next = next_manifest_version(view.manifest(), claimed.identity.writer_id);
    auto r = publish_manifest(ns, claimed.identity, view, next);
    if (r) {
      view = *r;
      ++done;
      continue;
    }
    // Just a lost race for the version number is worth another try. A lost race does not count
    // towards the commits done.
    if (r.error().kind() != StorageErrorKind::ManifestCommitCas) return done;
    auto current = read_current_manifest(ns);
    if (!current) return done;
    view = *current;
  }
  return done;
}

// Each call opens its own store object on the directory, so a child process can work without the
// handle of its parent.
NamespaceHandle open_local(const std::filesystem::path& root) {
  return NamespaceHandle{{"", "acme"}, LocalFileObjectStore::open(root).value()};
}

// Runs `body` in a forked child; returns its exit code (or 128 + signal).
int run_in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
  // from the test program. Failed expectations in the child would not reach the parent either,
  // which is why results travel as exit codes.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 yields 137, which cannot be mistaken for the small codes the bodies
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Something that is no object where the next manifest body belongs (a link,
// a directory, a FIFO) takes the key from every claim while reads find
// nothing there: the open fails saying what stands at which key, not that a
// body exists.
TEST(ManifestWriters, a_non_object_at_the_next_body_key_is_named_not_taken_for_a_body) {
  struct Case {
    const char* name;
    // Returns 0 on success, as the system calls used for it do.
    std::function<int(const std::filesystem::path&)> place;
    std::string_view what;
  };
  const Case cases[] = {
      {"link", [](const std::filesystem::path& p) { return ::symlink("elsewhere", p.c_str()); },
       kLinkStandsThere},
      {"directory", [](const std::filesystem::path& p) { return ::mkdir(p.c_str(), 0755); },
       kDirectoryStandsThere},
      {"fifo", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0644); },
       kSpecialFileStandsThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    NamespaceHandle ns = open_local(dir.path());
    ASSERT_TRUE(bootstrap_namespace(ns, Uuid::now_v7()).has_value());
    // Bootstrap made version 0, so the claim tries the body of version 1. Its directory already
    // exists, which lets the plain system calls create the entry.
    const ObjectPath body = manifest_body_path(ns.location, 1);
    ASSERT_EQ(c.place(dir.path() / body.str()), 0);
    auto claimed = load_manifest(ns);
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error().kind(), StorageErrorKind::Corrupted) << claimed.error().to_string();
    EXPECT_EQ(claimed.error().path_text(), body.str());
    EXPECT_NE(claimed.error().detail().find(c.what), std::string::npos) << claimed.error().detail();
    // The message must also name the pointer key of version 1, so that both keys involved can be
    // looked up.
    EXPECT_NE(claimed.error().detail().find(manifest_pointer_path(ns.location, 1).str()),
              std::string::npos);
  }
}

TEST(ManifestWriters, writer_fenced_by_another_process_publishes_nothing) {
  testing::ScratchDir dir;
  NamespaceHandle ns = open_local(dir.path());
  ASSERT_TRUE(bootstrap_namespace(ns, Uuid::now_v7()).has_value());
  auto mine = load_manifest(ns);
  ASSERT_TRUE(mine.has_value());
  // Bootstrap leaves epoch 0 and the first claim raises it to 1, so the child must get 2.
  ASSERT_EQ(mine->identity.epoch, 1u);

  // Exit code 1 means that the child's claim went wrong, 2 that it published fewer than three
  // versions.
  int code = run_in_child([&] {
    NamespaceHandle child_ns = open_local(dir.path());
    auto theirs = load_manifest(child_ns);
    if (!theirs || theirs->identity.epoch != 2) return 1;
    return commit_loop(child_ns, *theirs, 3) == 3 ? 0 : 2;
  });
  ASSERT_EQ(code, 0);

  const ObjectPath manifest_dir = namespace_path(ns.location, kManifestDir);
  const size_t objects = ns.objects().list(manifest_dir).value().size();
  // The loop gives up at the fencing error with nothing published. The direct call after it shows
  // the error itself, with epochs 1 and 2.
  EXPECT_EQ(commit_loop(ns, *mine, 1), 0);
  auto r = publish_manifest(ns, mine->identity, mine->view,
                            next_manifest_version(mine->view.manifest(), mine->identity.writer_id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), StorageError::fenced(1, 2).to_string());
  EXPECT_EQ(ns.objects().list(manifest_dir).value().size(), objects);
  expect_consistent_history(ns);
}

// Two processes open and commit at the same time on one file:// namespace.
TEST(ManifestWriters, two_processes_racing_keep_a_consistent_history) {
  testing::ScratchDir dir;
  {
    // The inner scope drops this store handle before any child is forked.
    NamespaceHandle ns = open_local(dir.path());
    ASSERT_TRUE(bootstrap_namespace(ns, Uuid::now_v7()).has_value());
  }
  for (int round = 0; round < 3; ++round) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // Exit code 0 covers both a finished run and a claim lost to the other process. Code 1 is an
    // unexpected open error and 3 a failed wait at the pipe.
    auto contender = [&]() -> int {
      char c;
      // The read blocks until the parent writes, so neither child starts before both have been
      // forked.
      if (read(go[0], &c, 1) != 1) return 3;
      NamespaceHandle ns = open_local(dir.path());
      auto claimed = load_manifest(ns);
      if (!claimed) return claimed.error().kind() == StorageErrorKind::Fenced ? 0 : 1;
      // The number published is ignored: the other process may claim a newer epoch at any moment
      // and end this run early.
      commit_loop(ns, *claimed, 20);
      return 0;
    };
    pid_t a = fork();
    if (a == 0) _exit(contender());
    pid_t b = fork();
    if (b == 0) _exit(contender());
    close(go[0]);
    // Two bytes go out in one write and each child takes one, which releases both at nearly the
    // same time.
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    for (pid_t pid : {a, b}) {
      int status = 0;
      waitpid(pid, &status, 0);
      // A child ended by a signal has no exit code, so this is checked before the code is read.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Both children have been waited for, so the history is complete. It grows over the three
    // rounds, and each check walks it again from version 0.
    expect_consistent_history(open_local(dir.path()));
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
