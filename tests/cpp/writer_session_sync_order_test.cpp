// The order of a commit's file steps on the local-file store. A commit is
// published when its pointer appears, so the pointer may be linked only once
// the segment and the body it names are durable (files and directory
// entries); the pointer's own file may be written and synced earlier, and
// is, beside the other two. A failure of any step before the link leaves
// the old version current and the commit failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/paths.h"
#include "support/file_step_recorder.h"
#include "support/immutable_dir.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FileStepEvent;
using testing::FileStepRecorder;
using testing::ScratchDir;

NodeId node(uint64_t i) { return NodeId::from_halves(0x5151, i); }

// One namespace on a local store with a session that committed node 1.
struct CommitWorld {
  CommitWorld() {
    store = LocalFileObjectStore::open(dir.path()).value();
    ns = NamespaceHandle{loc, store};
    session = open_session();
    if (!session) return;
    EXPECT_TRUE(session->upsert_node("P", node(1), {}, 0).has_value());
    EXPECT_TRUE(session->commit_batch().has_value());
    base_version = session->manifest().manifest().version;
  }
  std::unique_ptr<WriterSession> open_session() {
    auto s = WriterSession::open(ns);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }
  // Keys of the next commit's objects, relative to the store root.
  std::string segment() const { return wal_segment_path(loc, session->next_wal_seq()).str(); }
  std::string body() const { return manifest_body_path(loc, base_version + 1).str(); }
  std::string pointer() const { return manifest_pointer_path(loc, base_version + 1).str(); }

  ScratchDir dir;
  NamespaceLocation loc{"", "graph"};
  std::shared_ptr<LocalFileObjectStore> store;
  NamespaceHandle ns;
  std::unique_ptr<WriterSession> session;
  uint64_t base_version = 0;
};

std::string dir_of(const std::string& key) { return key.substr(0, key.rfind('/')); }

class CommitSteps : public ::testing::Test, public CommitWorld {
 protected:
  void SetUp() override { ASSERT_TRUE(session); }
};

size_t index_of(const std::vector<FileStepEvent>& events, FileStep step, const std::string& path) {
  auto it = std::find(events.begin(), events.end(), FileStepEvent{step, path});
  EXPECT_NE(it, events.end()) << "no step " << static_cast<int>(step) << " on " << path;
  return static_cast<size_t>(it - events.begin());
}

TEST_F(CommitSteps, pointer_is_linked_only_after_what_it_names_is_durable) {
  const std::string seg = segment(), bod = body(), ptr = pointer();
  FileStepRecorder steps(dir.path());
  ASSERT_TRUE(session->upsert_node("P", node(2), {}, 0).has_value());
  auto receipt = session->commit_batch();
  ASSERT_TRUE(receipt.has_value()) << receipt.error().to_string();
  const auto events = steps.take();

  const size_t link = index_of(events, FileStep::Link, ptr);
  for (const FileStepEvent& before :
       {FileStepEvent{FileStep::SyncFile, seg}, FileStepEvent{FileStep::SyncFile, bod},
        FileStepEvent{FileStep::SyncFile, ptr}, FileStepEvent{FileStep::Link, seg},
        FileStepEvent{FileStep::Link, bod}}) {
    EXPECT_LT(index_of(events, before.step, before.path), link) << before.path;
  }
  // Each directory entry is synced after its link and before the pointer's.
  for (const std::string& key : {seg, bod}) {
    auto synced = std::find_if(events.begin() + index_of(events, FileStep::Link, key), events.end(),
                               [&](const FileStepEvent& e) {
                                 return e.step == FileStep::SyncDirectory && e.path == dir_of(key);
                               });
    ASSERT_NE(synced, events.end()) << key;
    EXPECT_LT(static_cast<size_t>(synced - events.begin()), link) << key;
  }
  // The pointer's entry is durable before the commit returns.
  auto ptr_dir = std::find(events.begin() + link, events.end(),
                           FileStepEvent{FileStep::SyncDirectory, dir_of(ptr)});
  EXPECT_NE(ptr_dir, events.end());
  // Three files and three directories synced, nothing for the pointer copy.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.step == FileStep::SyncFile; }),
            3);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.step == FileStep::SyncDirectory; }),
            3);
  EXPECT_EQ(std::count(events.begin(), events.end(),
                       FileStepEvent{FileStep::Rename, "graph/manifest/current.json"}),
            1);
}

// The segment and the body are made durable together: both files are
// synced before either entry appears, and each directory after both links,
// so neither waits for the other's syncs.
TEST_F(CommitSteps, segment_and_body_files_sync_before_either_entry_appears) {
  const std::string seg = segment(), bod = body();
  FileStepRecorder steps(dir.path());
  ASSERT_TRUE(session->upsert_node("P", node(2), {}, 0).has_value());
  ASSERT_TRUE(session->commit_batch().has_value());
  const auto events = steps.take();
  const size_t first_link =
      std::min(index_of(events, FileStep::Link, seg), index_of(events, FileStep::Link, bod));
  const size_t last_link =
      std::max(index_of(events, FileStep::Link, seg), index_of(events, FileStep::Link, bod));
  EXPECT_LT(index_of(events, FileStep::SyncFile, seg), first_link);
  EXPECT_LT(index_of(events, FileStep::SyncFile, bod), first_link);
  EXPECT_GT(index_of(events, FileStep::SyncDirectory, dir_of(seg)), last_link);
  EXPECT_GT(index_of(events, FileStep::SyncDirectory, dir_of(bod)), last_link);
}

// A failed step of the commit fails it and leaves the old version current;
// on reopen the batch is absent and the earlier commit present.
TEST(CommitStepFailure, failed_step_before_the_pointer_link_keeps_the_old_version) {
  struct Case {
    const char* name;
    FileStep step;
    int object;  // 0 segment, 1 body, 2 pointer: its file, its link or its directory
  };
  const Case cases[] = {
      {"segment file sync", FileStep::SyncFile, 0},
      {"segment link", FileStep::Link, 0},
      {"segment directory sync", FileStep::SyncDirectory, 0},
      {"body file sync", FileStep::SyncFile, 1},
      {"body link", FileStep::Link, 1},
      {"body directory sync", FileStep::SyncDirectory, 1},
      {"pointer file sync", FileStep::SyncFile, 2},
      {"pointer link", FileStep::Link, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitWorld w;
    ASSERT_TRUE(w.session);
    const std::string keys[] = {w.segment(), w.body(), w.pointer()};
    const std::string& key = keys[c.object];
    {
      FileStepRecorder steps(w.dir.path());
      steps.fail(c.step, c.step == FileStep::SyncDirectory ? dir_of(key) : key);
      ASSERT_TRUE(w.session->upsert_node("P", node(2), {}, 0).has_value());
      EXPECT_FALSE(w.session->commit_batch().has_value());
    }
    // Poisoned means "may become durable": the reopen's repair may then
    // complete the orphaned body; a plain failure leaves nothing to adopt.
    const bool may_land = w.session->poisoned();
    auto current = read_current_manifest(w.ns);
    ASSERT_TRUE(current.has_value()) << current.error().to_string();
    EXPECT_EQ(current->manifest().version, w.base_version);
    EXPECT_FALSE(w.store->head(ObjectPath::from_raw(w.pointer())).has_value());
    w.session.reset();
    auto reopened = w.open_session();
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened->read_view()->lookup(MemKey::node(node(1))), nullptr);
    if (!may_land) EXPECT_EQ(reopened->read_view()->lookup(MemKey::node(node(2))), nullptr);
  }
}

// A link that the file system refused without changing anything (EPERM, as
// from an immutable directory) proves the object absent: the commit fails
// plainly, leaves none of its objects behind and the session goes on. An
// I/O error of the link proves nothing, so the session stops.
TEST(CommitStepFailure, link_refused_unchanged_fails_the_commit_without_poisoning) {
  struct Case {
    const char* name;
    int object;  // 0 segment, 1 body, 2 pointer
    int error;
    bool poisoned;
  };
  const Case cases[] = {
      {"segment EPERM", 0, EPERM, false}, {"body EPERM", 1, EPERM, false},
      {"pointer EPERM", 2, EPERM, false}, {"segment EIO", 0, EIO, true},
      {"body EIO", 1, EIO, true},         {"pointer EIO", 2, EIO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitWorld w;
    ASSERT_TRUE(w.session);
    const std::string keys[] = {w.segment(), w.body(), w.pointer()};
    {
      FileStepRecorder steps(w.dir.path());
      steps.fail(FileStep::Link, keys[c.object], c.error);
      ASSERT_TRUE(w.session->upsert_node("P", node(2), {}, 0).has_value());
      EXPECT_FALSE(w.session->commit_batch().has_value());
    }
    EXPECT_EQ(w.session->poisoned(), c.poisoned);
    EXPECT_EQ(read_current_manifest(w.ns)->manifest().version, w.base_version);
    if (c.poisoned) continue;
    for (const std::string& key : keys) {
      EXPECT_FALSE(w.store->head(ObjectPath::from_raw(key)).has_value()) << key << " left behind";
    }
    // The batch stayed staged: the same session commits it now.
    auto again = w.session->commit_batch();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    w.session.reset();
    auto reopened = w.open_session();
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened->read_view()->lookup(MemKey::node(node(2))), nullptr);
  }
}

// The same through the file system: an immutable WAL directory refuses the
// segment's link, and the session commits once it is writable again.
TEST(CommitStepFailure, immutable_wal_directory_fails_the_commit_without_poisoning) {
  CommitWorld w;
  ASSERT_TRUE(w.session);
  ASSERT_TRUE(w.session->upsert_node("P", node(2), {}, 0).has_value());
  {
    testing::ImmutableDir frozen(w.dir.path() / dir_of(w.segment()));
    if (!frozen.set()) GTEST_SKIP() << frozen.why();
    auto r = w.session->commit_batch();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("Operation not permitted"), std::string::npos)
        << r.error().to_string();
    EXPECT_FALSE(w.session->poisoned());
    EXPECT_FALSE(w.store->head(ObjectPath::from_raw(w.body())).has_value());
  }
  auto again = w.session->commit_batch();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(read_current_manifest(w.ns)->manifest().version, w.base_version + 1);
}

// The pointer linked but its directory sync failed: readers may see the
// version, yet a crash may lose it, so neither a commit nor a flush may
// report success; the session is poisoned and the reopen adopts what the
// store holds.
TEST(CommitStepFailure, pointer_placed_but_not_durable_poisons_instead_of_succeeding) {
  for (const bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flush" : "commit");
    CommitWorld w;
    ASSERT_TRUE(w.session);
    if (!flush) ASSERT_TRUE(w.session->upsert_node("P", node(2), {}, 0).has_value());
    const std::string ptr = w.pointer();
    {
      FileStepRecorder steps(w.dir.path());
      steps.fail(FileStep::SyncDirectory, dir_of(ptr));
      if (flush) {
        auto r = w.session->flush();
        ASSERT_FALSE(r.has_value()) << "flush reported success";
        EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
      } else {
        auto r = w.session->commit_batch();
        ASSERT_FALSE(r.has_value()) << "commit reported success";
        EXPECT_NE(r.error().to_string().find("commit outcome indeterminate"), std::string::npos)
            << r.error().to_string();
      }
    }
    EXPECT_TRUE(w.session->poisoned());
    EXPECT_EQ(read_current_manifest(w.ns)->manifest().version, w.base_version + 1);
    w.session.reset();
    auto reopened = w.open_session();
    ASSERT_TRUE(reopened);
    if (flush) {
      EXPECT_FALSE(reopened->manifest().manifest().ssts.empty());
    } else {
      EXPECT_NE(reopened->read_view()->lookup(MemKey::node(node(2))), nullptr);
    }
  }
}

// Two publishers of one version, each completing its staged pointer at the
// same moment: the link decides, exactly one wins.
TEST_F(CommitSteps, staged_pointers_of_one_version_have_one_winner) {
  auto base = read_current_manifest(ns).value();
  session.reset();
  WriterIdentity me{base.manifest().writer_id, base.manifest().epoch};
  Manifest next = next_manifest_version(base.manifest(), me.writer_id);
  for (int round = 0; round < 10; ++round) {
    auto pointer = write_manifest_body(ns, me, base, next);
    ASSERT_TRUE(pointer.has_value()) << pointer.error().to_string();
    std::atomic<bool> go{false};
    StorageResult<ManifestView> results[2] = {std::unexpected(StorageError::invariant("unset")),
                                              std::unexpected(StorageError::invariant("unset"))};
    {
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          auto staged = stage_manifest_pointer(ns, next);
          ASSERT_TRUE(staged.has_value());
          while (!go.load()) std::this_thread::yield();
          results[t] = swing_manifest_pointer(ns, me, base, next, *pointer, *staged);
        });
      }
      go = true;
      for (auto& th : threads) th.join();
    }
    const int wins = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(wins, 1) << round;
    const auto& lost = results[0].has_value() ? results[1] : results[0];
    EXPECT_EQ(lost.error().kind(), StorageErrorKind::ManifestCommitCas);
    EXPECT_EQ(read_current_manifest(ns)->manifest().version, next.version);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / ".tavrin" / "tmp"));
    // The next round races for the next version.
    base = read_current_manifest(ns).value();
    next = next_manifest_version(base.manifest(), me.writer_id);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
