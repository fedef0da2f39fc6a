#include "storage/object_store/local_file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "storage/object_store/open_file_table.h"
#include "storage/object_store/spooled_object.h"
#include "support/file_step_recorder.h"
#include "support/immutable_dir.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FileStepEvent;
using testing::FileStepRecorder;
using testing::ScratchDir;

ObjectPath P(const char* s) { return ObjectPath::from_text(s); }
SharedBytes B(std::string_view s) { return SharedBytes::copy_of(s); }

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = LocalFileObjectStore::open(dir_.path());
    ASSERT_TRUE(s) << s.error().message;
    store_ = *s;
  }
  ScratchDir dir_;
  std::shared_ptr<LocalFileObjectStore> store_;
};

// Several ranges from one open answer as get_opts does range by range, and
// the whole call fails on a missing object or a failed entity-tag check.
TEST_F(LocalStoreTest, get_ranges_answers_each_range_as_get_opts_does) {
  ASSERT_TRUE(store_->put(P("a/obj"), B("0123456789abcdef")));
  const std::vector<ByteRange> ranges = {{4, 8}, {0, 2}, {10, 99}, {4, 8}};
  auto got = store_->get_ranges(P("a/obj"), ranges, GetOptions{});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto one = store_->get_range(P("a/obj"), ranges[i]);
    ASSERT_TRUE(one);
    EXPECT_EQ((*got)[i].bytes.view(), one->bytes.view()) << i;
    EXPECT_EQ((*got)[i].range, one->range) << i;
    EXPECT_EQ((*got)[i].meta.e_tag, one->meta.e_tag) << i;
  }
  auto missing = store_->get_ranges(P("a/none"), ranges, GetOptions{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ObjectStoreErrorKind::NotFound);
  GetOptions stale;
  stale.if_match = "\"not-the-tag\"";
  auto refused = store_->get_ranges(P("a/obj"), ranges, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ObjectStoreErrorKind::Precondition);
}

TEST_F(LocalStoreTest, keys_that_could_leave_the_root_are_refused_everywhere) {
  const std::string bad[] = {
      "",      "../escape",        "a/../../b",  "/abs",   "a//b",
      "a/./b", ".tavrin/cas.lock", ".tavrinx/y", "trail/", std::string("nul\0byte", 8)};
  for (const auto& k : bad) {
    ObjectPath p = ObjectPath::from_raw(k);
    auto put = store_->put(p, B("x"));
    ASSERT_FALSE(put) << k;
    EXPECT_EQ(put.error().kind, ObjectStoreErrorKind::InvalidPath) << k;
    EXPECT_EQ(store_->get(p).error().kind, ObjectStoreErrorKind::InvalidPath) << k;
    EXPECT_FALSE(store_->remove(p)) << k;
    EXPECT_FALSE(store_->put_multipart(p)) << k;
  }
  // Nothing was written beside the root.
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists("/abs"));
}

TEST_F(LocalStoreTest, escaped_dot_segments_stay_inside_the_root) {
  ObjectPath p = ObjectPath::from_text("../x");  // escapes to %2E%2E/x
  ASSERT_TRUE(store_->put(p, B("inside")));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "%2E%2E" / "x"));
}

TEST_F(LocalStoreTest, listing_hides_the_store_directory) {
  ASSERT_TRUE(store_->put_opts(P("a"), B("1"), PutOptions::update({})));  // creates cas.lock
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / ".tavrin" / "cas.lock"));
  auto all = store_->list(ObjectPath());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].location.str(), "a");
  auto lvl = store_->list_with_delimiter(ObjectPath());
  ASSERT_TRUE(lvl);
  EXPECT_TRUE(lvl->common_prefixes.empty());
  EXPECT_EQ(lvl->objects.size(), 1u);
}

TEST_F(LocalStoreTest, puts_leave_no_temporary_files) {
  ASSERT_TRUE(store_->put(P("x/y"), B("1")));
  ASSERT_FALSE(store_->put_opts(P("x/y"), B("2"), PutOptions::create()));
  auto up = store_->put_multipart(P("m"));
  ASSERT_TRUE((*up)->put_part(0, B("p")));
  ASSERT_TRUE((*up)->abort());
  auto up2 = store_->put_multipart(P("m2"));
  ASSERT_TRUE((*up2)->put_part(0, B("p")));
  up2->reset();  // dropped without completion
  auto tmp = dir_.path() / ".tavrin" / "tmp";
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "m"));
}

std::string text_of(const std::shared_ptr<LocalFileObjectStore>& store, const char* key) {
  auto g = store->get(P(key));
  return g ? std::string(g->bytes.view()) : std::string("<missing>");
}

// Parts cut evenly are written once, into the file that becomes the object:
// the object's inode is the one temporary file the parts went into.
TEST_F(LocalStoreTest, multipart_parts_are_written_once_into_the_object_file) {
  for (PutMode mode : {PutMode::Overwrite, PutMode::Create}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const char* key = mode == PutMode::Create ? "once/c" : "once/o";
    auto up = store_->put_multipart(P(key));
    ASSERT_TRUE(up);
    // Out of order, the short last part first among the rest.
    ASSERT_TRUE((*up)->put_part(0, B("aaaa")));
    ASSERT_TRUE((*up)->put_part(2, B("cc")));
    ASSERT_TRUE((*up)->put_part(1, B("bbbb")));
    auto tmp = dir_.path() / ".tavrin" / "tmp";
    std::vector<std::filesystem::path> temps;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) temps.push_back(e.path());
    ASSERT_EQ(temps.size(), 1u);
    struct stat before;
    ASSERT_EQ(::stat(temps[0].c_str(), &before), 0);
    ASSERT_TRUE((*up)->complete(mode));
    struct stat after;
    ASSERT_EQ(::stat((dir_.path() / key).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(text_of(store_, key), "aaaabbbbcc");
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// Parts that do not follow one size still make the right object.
TEST_F(LocalStoreTest, multipart_parts_of_uneven_sizes_are_assembled) {
  auto up = store_->put_multipart(P("uneven"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(2, B("c")));    // first put: sets the layout size to 1
  ASSERT_TRUE((*up)->put_part(0, B("aaa")));  // does not fit: a file of its own
  ASSERT_TRUE((*up)->put_part(1, B("bb")));
  ASSERT_TRUE((*up)->put_part(1, B("BB")));  // a part put again replaces it
  ASSERT_TRUE((*up)->complete(PutMode::Overwrite));
  EXPECT_EQ(text_of(store_, "uneven"), "aaaBBc");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / ".tavrin" / "tmp"));
  auto gap = store_->put_multipart(P("gap"));
  ASSERT_TRUE((*gap)->put_part(0, B("aa")));
  ASSERT_TRUE((*gap)->put_part(2, B("aa")));
  auto r = (*gap)->complete(PutMode::Overwrite);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing part 1"), std::string::npos);
}

// Large aligned bodies go to the device past the page cache, their unaligned
// tail and unaligned bodies through it: every shape reads back byte for byte.
TEST_F(LocalStoreTest, large_bodies_read_back_whole_however_they_are_aligned) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* key;
    size_t size;
    size_t skew;  // bytes the body starts past a page boundary
  };
  const Case cases[] = {{"direct/whole", 40 * kMiB, 0},
                        {"direct/tail", 40 * kMiB + 777, 0},
                        {"direct/skewed", 40 * kMiB + 5, 8},
                        {"direct/small", 4 * kMiB, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const size_t total = c.skew + c.size;
    std::shared_ptr<uint8_t> buf(
        static_cast<uint8_t*>(std::aligned_alloc(4096, (total + 4095) / 4096 * 4096)), std::free);
    ASSERT_NE(buf, nullptr);
    for (size_t i = 0; i < total; ++i) buf.get()[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const SharedBytes body = SharedBytes::from_owner(buf, buf.get() + c.skew, c.size);
    ASSERT_TRUE(store_->put_opts(P(c.key), body, PutOptions::create()));
    auto got = store_->get(P(c.key));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->bytes.size(), c.size);
    EXPECT_TRUE(got->bytes.view() == body.view());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / ".tavrin" / "tmp"));
}

TEST_F(LocalStoreTest, copy_rename_and_remove_many_follow_the_put_rules) {
  ASSERT_TRUE(store_->put(P("a/src"), B("source")));
  ASSERT_TRUE(store_->put(P("a/taken"), B("old")));
  // Create mode refuses an existing target and leaves it alone.
  auto taken = store_->copy(P("a/src"), P("a/taken"), PutMode::Create);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(text_of(store_, "a/taken"), "old");
  ASSERT_TRUE(store_->copy(P("a/src"), P("a/taken")));
  EXPECT_EQ(text_of(store_, "a/taken"), "source");
  ASSERT_TRUE(store_->copy(P("a/src"), P("new/dir/copy"), PutMode::Create));
  EXPECT_EQ(text_of(store_, "new/dir/copy"), "source");
  EXPECT_EQ(store_->copy(P("a/absent"), P("a/x")).error().kind, ObjectStoreErrorKind::NotFound);
  EXPECT_FALSE(store_->copy(P("a/src"), P("a/x"), PutMode::Update));
  // A source reached through a planted link is not followed.
  std::filesystem::create_symlink(dir_.path() / "a" / "src", dir_.path() / "a" / "link");
  EXPECT_EQ(store_->copy(P("a/link"), P("a/y")).error().kind, ObjectStoreErrorKind::NotFound);
  ASSERT_TRUE(store_->rename(P("a/src"), P("b/moved"), PutMode::Create));
  EXPECT_EQ(text_of(store_, "b/moved"), "source");
  EXPECT_FALSE(store_->head(P("a/src")));
  const std::vector<ObjectPath> doomed = {P("a/taken"), P("a/never-was"), P("b/moved")};
  auto removed = store_->remove_many(doomed);
  ASSERT_EQ(removed.size(), 3u);
  for (const auto& r : removed) EXPECT_TRUE(r);
  EXPECT_FALSE(store_->head(P("a/taken")));
  EXPECT_FALSE(store_->head(P("b/moved")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / ".tavrin" / "tmp"));
}

TEST_F(LocalStoreTest, relative_root_keeps_working_after_chdir) {
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::filesystem::create_directory("rel");
  auto s = LocalFileObjectStore::open("rel");
  ASSERT_TRUE(s);
  ScratchDir elsewhere;
  std::filesystem::current_path(elsewhere.path());
  auto put = (*s)->put_opts(P("k"), B("v"), PutOptions::update({}));
  auto create = (*s)->put_opts(P("c/d"), B("v"), PutOptions::create());
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(put) << put.error().message;
  ASSERT_TRUE(create) << create.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "rel" / "k"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "rel"));
  EXPECT_EQ((*s)->display(), "LocalFileObjectStore { root: \"rel\" }");
}

TEST_F(LocalStoreTest, repeated_updates_always_change_the_entity_tag) {
  // Same size, written back to back: inode reuse and coarse clocks must not
  // let an old tag match again.
  auto prev = store_->put(P("p"), B("aaaa"));
  ASSERT_TRUE(prev);
  std::set<std::string> seen{*prev->e_tag};
  for (int i = 0; i < 200; ++i) {
    auto next =
        store_->put_opts(P("p"), B("bbbb"), PutOptions::update({prev->e_tag, std::nullopt}));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(seen.insert(*next->e_tag).second) << "tag reused: " << *next->e_tag;
    prev = next;
  }
}

// Every contender (threads here, plus one forked process) tries to replace the
// same generation; exactly one may win per round.
TEST_F(LocalStoreTest, compare_and_swap_has_one_winner_across_threads_and_processes) {
  constexpr int kRounds = 25;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    auto base = store_->put(P("ns/pointer"), B("base"));
    ASSERT_TRUE(base);
    UpdateVersion expected{base->e_tag, std::nullopt};
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      auto s = LocalFileObjectStore::open(dir_.path());
      if (!s) _exit(3);
      auto r = (*s)->put_opts(P("ns/pointer"), B("proc"), PutOptions::update(expected));
      if (r) _exit(0);
      _exit(r.error().kind == ObjectStoreErrorKind::Precondition ? 1 : 2);
    }
    close(go[0]);
    std::atomic<int> wins{0}, losses{0}, other{0};
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!start.load()) std::this_thread::yield();
        auto r = store_->put_opts(P("ns/pointer"), B("thread" + std::to_string(t)),
                                  PutOptions::update(expected));
        if (r)
          ++wins;
        else if (r.error().kind == ObjectStoreErrorKind::Precondition)
          ++losses;
        else
          ++other;
      });
    }
    (void)!write(go[1], "g", 1);
    start = true;
    for (auto& th : threads) th.join();
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == 1) << "child exit " << code;
    if (code == 0)
      ++wins;
    else
      ++losses;
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(losses.load(), kThreads);
  }
}

TEST_F(LocalStoreTest, create_only_has_one_winner_across_threads) {
  for (int round = 0; round < 20; ++round) {
    std::string key = "claims/p" + std::to_string(round);
    std::atomic<int> wins{0}, exists{0};
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    std::atomic<int> winner{-1};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!start.load()) std::this_thread::yield();
        StoreResult<PutResult> r;
        if (t % 4 == 0) {
          r = store_->put_opts(ObjectPath::from_text(key), B("w" + std::to_string(t)),
                               PutOptions::create());
        } else if (t % 4 == 2) {
          auto staged = store_->prepare_put(ObjectPath::from_text(key), B("w" + std::to_string(t)),
                                            PutOptions::create());
          if (!staged) return;
          r = (*staged)->complete();
        } else {
          auto up = store_->put_multipart(ObjectPath::from_text(key));
          if (!up) return;
          (void)(*up)->put_part(0, B("w" + std::to_string(t)));
          r = (*up)->complete(PutMode::Create);
        }
        if (r) {
          ++wins;
          winner = t;
        } else if (r.error().kind == ObjectStoreErrorKind::AlreadyExists) {
          ++exists;
        }
      });
    }
    start = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(exists.load(), 7);
    EXPECT_EQ(store_->get(ObjectPath::from_text(key))->bytes.view(),
              "w" + std::to_string(winner.load()));
  }
}

TEST_F(LocalStoreTest, objects_are_files_at_their_key) {
  ASSERT_TRUE(store_->put(P("ns/sst/level0/a.sst"), B("data")));
  std::ifstream f(dir_.path() / "ns" / "sst" / "level0" / "a.sst");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(s, "data");
}

TEST_F(LocalStoreTest, streamed_whole_get_hands_over_the_objects_own_file) {
  ASSERT_TRUE(store_->put(P("ns/sst/level0/a.sst"), B("data")));
  struct TakesFile final : GetBodySink {
    bool begin(const ObjectMeta&, const ByteRange&) override { return ++begins, true; }
    bool append(std::span<const uint8_t>) override { return ++appends, true; }
    bool accepts_local_file() const override { return true; }
    int begins = 0;
    int appends = 0;
  };
  TakesFile sink;
  auto r = store_->get_streamed(P("ns/sst/level0/a.sst"), GetOptions{}, sink);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->local_file.valid());
  EXPECT_EQ(sink.begins, 1);  // the answer is announced, so it can be checked
  EXPECT_EQ(sink.appends, 0);
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(::fstat(r->local_file.get(), &opened), 0);
  ASSERT_EQ(::stat((dir_.path() / "ns/sst/level0/a.sst").c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  EXPECT_EQ(r->meta.size, 4u);

  // A ranged read is delivered as bytes even to a sink that takes files.
  TakesFile ranged_sink;
  GetOptions ranged;
  ranged.range = ByteRange{1, 3};
  auto part = store_->get_streamed(P("ns/sst/level0/a.sst"), ranged, ranged_sink);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_FALSE(part->local_file.valid());
  EXPECT_EQ(ranged_sink.appends, 1);
}

// A deleted object whose directory entry is not synced can come back after
// a power loss. A delete that finds the object gone syncs its directory too:
// an earlier delete may have unlinked it and then failed its sync, and the
// retry must not report success while the removal is still not durable.
TEST_F(LocalStoreTest, delete_syncs_the_directory_it_removed_the_entry_from) {
  ASSERT_TRUE(store_->put(P("wal/a.wal"), B("x")).has_value());
  const uint64_t before = store_->removal_syncs();
  ASSERT_TRUE(store_->remove(P("wal/a.wal")).has_value());
  EXPECT_EQ(store_->removal_syncs(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wal/a.wal"));
  ASSERT_TRUE(store_->remove(P("wal/a.wal")).has_value());  // already gone
  EXPECT_EQ(store_->removal_syncs(), before + 2);
  // Nothing to sync where the directory itself is missing.
  ASSERT_TRUE(store_->remove(P("nowhere/a.wal")).has_value());
  EXPECT_EQ(store_->removal_syncs(), before + 2);

  ASSERT_TRUE(store_->put(P("wal/b.wal"), B("x")).has_value());
  {
    testing::FileStepRecorder steps(dir_.path());
    steps.fail_nth(FileStep::SyncDirectory, "wal", 1);
    auto failed = store_->remove(P("wal/b.wal"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("cannot sync directory"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "wal/b.wal"));
    // The retry finds nothing to unlink and syncs the directory before it
    // reports success.
    (void)steps.take();
    ASSERT_TRUE(store_->remove(P("wal/b.wal")).has_value());
    EXPECT_EQ(steps.take(),
              (std::vector<testing::FileStepEvent>{{FileStep::SyncDirectory, "wal"}}));
  }
}

// Records the directories synced while it lives, relative to `root`
// (the root itself as "").
class SyncRecorder {
 public:
  explicit SyncRecorder(std::filesystem::path root)
      : root_(std::filesystem::canonical(root).string()) {
    set_directory_sync_observer([this](const std::string& dir) {
      std::lock_guard lock(mutex_);
      if (dir == root_) {
        synced_.push_back("");
      } else if (dir.rfind(root_ + "/", 0) == 0) {
        synced_.push_back(dir.substr(root_.size() + 1));
      }
    });
  }
  ~SyncRecorder() { set_directory_sync_observer({}); }
  std::multiset<std::string> take() {
    std::lock_guard lock(mutex_);
    std::multiset<std::string> out(synced_.begin(), synced_.end());
    synced_.clear();
    return out;
  }

 private:
  std::string root_;
  std::mutex mutex_;
  std::vector<std::string> synced_;
};

// A new directory's entry lives in its parent: until the parent is synced, a
// crash can lose the directory and every object written below it.
TEST_F(LocalStoreTest, every_created_directory_is_synced_into_its_parent) {
  SyncRecorder syncs(dir_.path());
  std::string err;
  ASSERT_EQ(create_dir_all_durable(std::filesystem::canonical(dir_.path()) / "a" / "b", &err), 0)
      << err;
  EXPECT_EQ(syncs.take(), (std::multiset<std::string>{"", "a"}));
  // Existing directories need nothing more.
  ASSERT_EQ(create_dir_all_durable(std::filesystem::canonical(dir_.path()) / "a" / "b", &err), 0);
  EXPECT_TRUE(syncs.take().empty());

  // A put syncs the object's directory, and the parent of each directory it
  // created, up to the root.
  ASSERT_TRUE(store_->put(P("ns/sst/level0/x.sst"), B("x")).has_value());
  EXPECT_EQ(syncs.take(), (std::multiset<std::string>{"", "ns", "ns/sst", "ns/sst/level0"}));
  // Beside it, only the object's own directory.
  ASSERT_TRUE(store_->put(P("ns/sst/level0/y.sst"), B("y")).has_value());
  EXPECT_EQ(syncs.take(), (std::multiset<std::string>{"ns/sst/level0"}));
  // A new branch under a durable directory stops at that directory.
  ASSERT_TRUE(store_->put(P("ns/wal/w1"), B("w")).has_value());
  EXPECT_EQ(syncs.take(), (std::multiset<std::string>{"ns", "ns/wal"}));
}

// A best-effort put syncs nothing and marks no directory durable, so the
// first durable put below a directory it created still syncs that chain.
TEST_F(LocalStoreTest, best_effort_put_syncs_nothing_and_leaves_new_directories_to_later_puts) {
  SyncRecorder syncs(dir_.path());
  ASSERT_TRUE(
      store_->put_opts(P("ns/manifest/current.json"), B("1"), PutOptions::overwrite_best_effort())
          .has_value());
  EXPECT_TRUE(syncs.take().empty());
  ASSERT_TRUE(
      store_->put_opts(P("ns/manifest/current.json"), B("22"), PutOptions::overwrite_best_effort())
          .has_value());
  EXPECT_TRUE(syncs.take().empty());
  EXPECT_EQ(store_->get(P("ns/manifest/current.json")).value().bytes.view(), "22");

  ASSERT_TRUE(store_->put(P("ns/manifest/v1.json"), B("x")).has_value());
  EXPECT_EQ(syncs.take(), (std::multiset<std::string>{"", "ns", "ns/manifest"}));
}

std::vector<std::string> temporaries(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root / ".tavrin" / "tmp")) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// A prepared put writes its file at once and shows nothing until it
// completes; completion syncs the file before the entry appears, then the
// entry's directory; dropped, it leaves nothing behind.
TEST_F(LocalStoreTest, prepared_put_appears_only_at_completion_after_its_sync) {
  ASSERT_TRUE(store_->put(P("d/seed"), B("s")));  // "d" and its entry exist
  FileStepRecorder steps(dir_.path());
  for (PutOptions options : {PutOptions::create(), PutOptions::overwrite()}) {
    const FileStep place = options.mode == PutMode::Create ? FileStep::Link : FileStep::Rename;
    ASSERT_TRUE(store_->remove(P("d/obj")));
    (void)steps.take();
    auto staged = store_->prepare_put(P("d/obj"), B("new"), options);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_TRUE(steps.take().empty());
    EXPECT_EQ(store_->get(P("d/obj")).error().kind, ObjectStoreErrorKind::NotFound);
    EXPECT_EQ(temporaries(dir_.path()).size(), 1u);

    auto done = (*staged)->complete();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(steps.take(), (std::vector<FileStepEvent>{{FileStep::SyncFile, "d/obj"},
                                                        {place, "d/obj"},
                                                        {FileStep::SyncDirectory, "d"}}));
    EXPECT_EQ(text_of(store_, "d/obj"), "new");
    EXPECT_EQ(done->e_tag, store_->head(P("d/obj"))->e_tag);
    EXPECT_FALSE((*staged)->complete());  // once only
    EXPECT_TRUE(temporaries(dir_.path()).empty());
  }

  // Dropped uncompleted: no object, no temporary file.
  auto dropped = store_->prepare_put(P("d/other"), B("x"), PutOptions::create());
  ASSERT_TRUE(dropped);
  dropped->reset();
  EXPECT_EQ(store_->get(P("d/other")).error().kind, ObjectStoreErrorKind::NotFound);
  EXPECT_TRUE(temporaries(dir_.path()).empty());

  // Create mode decides at completion: a key taken meanwhile is refused and
  // keeps its object.
  auto late = store_->prepare_put(P("d/taken"), B("late"), PutOptions::create());
  ASSERT_TRUE(late);
  ASSERT_TRUE(store_->put(P("d/taken"), B("first")));
  auto refused = (*late)->complete();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(text_of(store_, "d/taken"), "first");
  EXPECT_TRUE(temporaries(dir_.path()).empty());

  // Best effort: nothing synced, before or at completion.
  steps.take();
  auto quick = store_->prepare_put(P("d/copy"), B("c"), PutOptions::overwrite_best_effort());
  ASSERT_TRUE(quick);
  ASSERT_TRUE((*quick)->complete());
  EXPECT_EQ(steps.take(), (std::vector<FileStepEvent>{{FileStep::Rename, "d/copy"}}));

  // Update mode is decided under the lock at completion: nothing is staged.
  auto tag = store_->head(P("d/obj"))->e_tag;
  auto update = store_->prepare_put(P("d/obj"), B("cas"), PutOptions::update({tag, {}}));
  ASSERT_TRUE(update);
  EXPECT_TRUE(steps.take().empty());
  ASSERT_TRUE(store_->put(P("d/obj"), B("moved on")));
  auto stale = (*update)->complete();
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ObjectStoreErrorKind::Precondition);
  EXPECT_EQ(text_of(store_, "d/obj"), "moved on");
}

// A put written piece by piece (in any order, from several threads) holds
// exactly the bytes written once prepared and completed; until then nothing
// shows. Dropped, or prepared with bytes missing at its end or written
// past it, it leaves no object and no temporary file.
TEST_F(LocalStoreTest, piece_wise_put_holds_its_pieces_once_completed) {
  std::string bytes(3 * 4096 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
  auto piece = [&](size_t from, size_t to) {
    return ByteView(reinterpret_cast<const uint8_t*>(bytes.data()) + from, to - from);
  };
  {
    auto put = store_->begin_put(P("d/obj"), PutOptions::create());
    ASSERT_TRUE(put) << put.error().message;
    std::thread a([&] { (*put)->write_at(4096, piece(4096, 3 * 4096)); });
    std::thread b([&] { (*put)->write_at(3 * 4096, piece(3 * 4096, bytes.size())); });
    a.join();
    b.join();
    (*put)->write_at(0, piece(0, 4096));
    EXPECT_EQ(temporaries(dir_.path()).size(), 1u);
    auto staged = (*put)->prepare(bytes.size());
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_FALSE((*put)->prepare(bytes.size()));  // once only
    EXPECT_EQ(store_->get(P("d/obj")).error().kind, ObjectStoreErrorKind::NotFound);
    ASSERT_TRUE((*staged)->complete());
    EXPECT_EQ(text_of(store_, "d/obj"), bytes);
    EXPECT_TRUE(temporaries(dir_.path()).empty());
  }
  struct Case {
    const char* name;
    size_t written;   // bytes written from the start
    size_t declared;  // the size prepare() is told
  };
  const Case cases[] = {
      {"dropped unprepared", bytes.size(), 0},
      {"last bytes missing", bytes.size() - 1, bytes.size()},
      {"bytes past the end", bytes.size(), bytes.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = store_->begin_put(P("d/other"), PutOptions::create());
    ASSERT_TRUE(put) << put.error().message;
    (*put)->write_at(0, piece(0, c.written));
    if (c.declared > 0) EXPECT_FALSE((*put)->prepare(c.declared));
    put->reset();
    EXPECT_EQ(store_->get(P("d/other")).error().kind, ObjectStoreErrorKind::NotFound);
    EXPECT_TRUE(temporaries(dir_.path()).empty());
  }
  // Update mode is decided under the lock: nothing can be written ahead.
  auto update = store_->begin_put(P("d/obj"), PutOptions::update({"tag", {}}));
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().kind, ObjectStoreErrorKind::NotSupported);
}

// Completed together, prepared puts sync every file before any entry
// appears and each directory once, after all the entries it holds; the
// results are each put's own.
TEST_F(LocalStoreTest,
       puts_completed_together_sync_files_then_place_then_sync_each_directory_once) {
  ASSERT_TRUE(store_->put(P("x/seed"), B("s")));
  ASSERT_TRUE(store_->put(P("y/seed"), B("s")));
  ASSERT_TRUE(store_->put(P("x/taken"), B("old")));
  FileStepRecorder steps(dir_.path());
  std::vector<std::unique_ptr<PreparedPut>> staged;
  for (const char* key : {"x/a", "y/b", "x/c", "x/taken"}) {
    auto p = store_->prepare_put(P(key), B(key), PutOptions::create());
    ASSERT_TRUE(p) << p.error().message;
    staged.push_back(std::move(*p));
  }
  std::vector<PreparedPut*> group;
  for (auto& p : staged) group.push_back(p.get());
  auto done = store_->complete_puts(group);
  ASSERT_EQ(done.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(done[i]) << i << ": " << done[i].error().message;
    EXPECT_EQ(done[i]->e_tag, store_->head(group[i]->location())->e_tag);
  }
  ASSERT_FALSE(done[3]);
  EXPECT_EQ(done[3].error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(text_of(store_, "x/taken"), "old");
  EXPECT_EQ(text_of(store_, "y/b"), "y/b");
  EXPECT_EQ(steps.take(), (std::vector<FileStepEvent>{{FileStep::SyncFile, "x/a"},
                                                      {FileStep::SyncFile, "y/b"},
                                                      {FileStep::SyncFile, "x/c"},
                                                      {FileStep::SyncFile, "x/taken"},
                                                      {FileStep::Link, "x/a"},
                                                      {FileStep::Link, "y/b"},
                                                      {FileStep::Link, "x/c"},
                                                      {FileStep::Link, "x/taken"},
                                                      {FileStep::SyncDirectory, "x"},
                                                      {FileStep::SyncDirectory, "y"}}));
  EXPECT_TRUE(temporaries(dir_.path()).empty());

  // A failed file sync fails only its own put; the others still land.
  auto a = store_->prepare_put(P("x/d"), B("d"), PutOptions::create());
  auto b = store_->prepare_put(P("y/e"), B("e"), PutOptions::create());
  ASSERT_TRUE(a && b);
  steps.fail(FileStep::SyncFile, "x/d");
  PreparedPut* pair[] = {a->get(), b->get()};
  auto mixed = store_->complete_puts(pair);
  EXPECT_FALSE(mixed[0]);
  EXPECT_TRUE(mixed[1]);
  EXPECT_EQ(text_of(store_, "x/d"), "<missing>");
  EXPECT_EQ(text_of(store_, "y/e"), "e");
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// A step that fails fails the put; a failure before the entry is placed
// leaves the key as it was and no temporary file, one after it says the
// object is placed but not durable.
TEST_F(LocalStoreTest, failed_file_step_fails_the_put) {
  struct Case {
    FileStep step;
    const char* path;
    PutOptions options;
    bool prepared;
    const char* left;  // what the key holds afterwards
  };
  const Case cases[] = {
      {FileStep::SyncFile, "k/new", PutOptions::create(), false, "<missing>"},
      {FileStep::SyncFile, "k/new", PutOptions::create(), true, "<missing>"},
      {FileStep::Link, "k/new", PutOptions::create(), false, "<missing>"},
      {FileStep::Link, "k/new", PutOptions::create(), true, "<missing>"},
      {FileStep::Rename, "k/old", PutOptions::overwrite(), false, "old"},
      {FileStep::Rename, "k/old", PutOptions::overwrite(), true, "old"},
      // Placed but not known durable: the put still reports the failure.
      {FileStep::SyncDirectory, "k", PutOptions::create(), false, "v"},
      {FileStep::SyncDirectory, "k", PutOptions::create(), true, "v"},
      {FileStep::SyncDirectory, "k", PutOptions::overwrite(), false, "v"},
      {FileStep::SyncDirectory, "k", PutOptions::overwrite(), true, "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.prepared ? " prepared" : " direct") + " step " +
                 std::to_string(static_cast<int>(c.step)));
    ASSERT_TRUE(store_->remove(P("k/new")));
    ASSERT_TRUE(store_->put(P("k/old"), B("old")));
    FileStepRecorder steps(dir_.path());
    steps.fail(c.step, c.path);
    const ObjectPath key = c.options.mode == PutMode::Create ? P("k/new") : P("k/old");
    StoreResult<PutResult> r;
    if (c.prepared) {
      auto staged = store_->prepare_put(key, B("v"), c.options);
      r = staged ? (*staged)->complete() : StoreResult<PutResult>(std::unexpected(staged.error()));
    } else {
      r = store_->put_opts(key, B("v"), c.options);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Generic);
    EXPECT_NE(r.error().message.find("Input/output error"), std::string::npos) << r.error().message;
    EXPECT_EQ(text_of(store_, key.str().c_str()), c.left);
    EXPECT_EQ(r.error().placed_not_durable, c.step == FileStep::SyncDirectory);
    // Only a failure before the file is placed proves the key unchanged: an
    // I/O error of the link or rename itself proves nothing.
    EXPECT_EQ(r.error().placed_nothing, c.step == FileStep::SyncFile);
    EXPECT_TRUE(temporaries(dir_.path()).empty());
  }
}

// A link or rename refused with an error that proves the directory
// unchanged says the put placed nothing, so a caller need not treat the
// outcome as open; other errors stay open.
TEST_F(LocalStoreTest, placement_refused_unchanged_says_nothing_was_placed) {
  struct Case {
    int error;
    bool placed_nothing;
  };
  const Case cases[] = {
      {EPERM, true}, {EACCES, true},  {EROFS, true},  {ENOSPC, true},
      {EIO, false},  {ENOMEM, false}, {EINTR, false},
  };
  struct Way {
    const char* name;
    PutOptions options;
    bool prepared;
  };
  const Way ways[] = {{"create", PutOptions::create(), false},
                      {"prepared create", PutOptions::create(), true},
                      {"overwrite", PutOptions::overwrite(), false}};
  for (const Case& c : cases) {
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(w.name) + " errno " + std::to_string(c.error));
      ASSERT_TRUE(store_->put(P("k/old"), B("old")));
      const bool create = w.options.mode == PutMode::Create;
      const ObjectPath key = create ? P("k/new") : P("k/old");
      FileStepRecorder steps(dir_.path());
      steps.fail(create ? FileStep::Link : FileStep::Rename, key.str(), c.error);
      StoreResult<PutResult> r;
      if (w.prepared) {
        auto staged = store_->prepare_put(key, B("v"), w.options);
        ASSERT_TRUE(staged) << staged.error().message;
        r = (*staged)->complete();
      } else {
        r = store_->put_opts(key, B("v"), w.options);
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Generic);
      EXPECT_EQ(r.error().placed_nothing, c.placed_nothing) << r.error().message;
      EXPECT_FALSE(r.error().placed_not_durable);
      EXPECT_EQ(text_of(store_, key.str().c_str()), create ? "<missing>" : "old");
      EXPECT_TRUE(temporaries(dir_.path()).empty());
    }
  }
}

// The same through the file system: a directory marked immutable refuses
// the link with EPERM.
TEST_F(LocalStoreTest, create_in_an_immutable_directory_places_nothing) {
  ASSERT_TRUE(store_->put(P("k/seed"), B("s")));
  testing::ImmutableDir frozen(dir_.path() / "k");
  if (!frozen.set()) GTEST_SKIP() << frozen.why();
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    StoreResult<PutResult> r;
    if (prepared) {
      auto staged = store_->prepare_put(P("k/new"), B("v"), PutOptions::create());
      ASSERT_TRUE(staged) << staged.error().message;
      r = (*staged)->complete();
    } else {
      r = store_->put_opts(P("k/new"), B("v"), PutOptions::create());
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Operation not permitted"), std::string::npos)
        << r.error().message;
    EXPECT_TRUE(r.error().placed_nothing);
    EXPECT_EQ(text_of(store_, "k/new"), "<missing>");
  }
}

TEST_F(LocalStoreTest, create_dir_all_durable_makes_nested_directories) {
  std::string err;
  EXPECT_EQ(create_dir_all_durable(dir_.path() / "a" / "b" / "c", &err), 0) << err;
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "a" / "b" / "c"));
  std::ofstream(dir_.path() / "file") << "x";
  EXPECT_NE(create_dir_all_durable(dir_.path() / "file" / "sub", &err), 0);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(LocalStoreOpen, removes_day_old_temporaries_only) {
  testing::ScratchDir dir;
  ASSERT_TRUE(LocalFileObjectStore::open(dir.path()));
  auto tmp = dir.path() / ".tavrin" / "tmp";
  std::ofstream(tmp / "old.tmp") << "x";
  std::ofstream(tmp / "fresh.tmp") << "y";
  std::filesystem::last_write_time(
      tmp / "old.tmp", std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  ASSERT_TRUE(LocalFileObjectStore::open(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(tmp / "old.tmp"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "fresh.tmp"));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

ObjectPath key(const std::string& s) { return ObjectPath::from_text(s); }
SharedBytes bytes(std::string_view s) { return SharedBytes::copy_of(s); }

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Every entry below `dir` (links not followed) with its type and contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "link";
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      out[rel] = "file:" + text.str();
    }
  }
  return out;
}

// A directory of the store replaced by a link to a directory outside it,
// between two calls: nothing the store does may reach through it.
struct PlantedLink {
  const char* dir;     // the directory replaced, relative to the root
  const char* prefix;  // where the operations' keys live
  bool reads_refused;  // reads below `prefix` go through the link
};

TEST(LocalStorePlantedLinks, a_directory_link_below_the_root_is_never_followed) {
  const PlantedLink cases[] = {
      {"ns", "ns", true},
      {"ns/manifest", "ns/manifest", true},
      {"ns/manifest/pointer", "ns/manifest/pointer", true},
      {"ns/wal", "ns/wal", true},
      {"ns/sst", "ns/sst", true},
      {"ns/sst/level0", "ns/sst/level0", true},
      {".tavrin", "ns/manifest", false},
      {".tavrin/tmp", "ns/manifest", false},
  };
  ScratchDir root;
  ScratchDir aside;
  ScratchDir spool;
  auto opened = LocalFileObjectStore::open(root.path());
  ASSERT_TRUE(opened) << opened.error().message;
  auto store = *opened;
  for (const char* dir :
       {"ns", "ns/manifest", "ns/manifest/pointer", "ns/wal", "ns/sst", "ns/sst/level0"}) {
    ASSERT_TRUE(store->put(key(std::string(dir) + "/current.json"), bytes("real")));
  }
  ASSERT_TRUE(store->put(key("elsewhere/src"), bytes("src")));
  int n = 0;
  for (const PlantedLink& c : cases) {
    SCOPED_TRACE(c.dir);
    ScratchDir outside;
    write_file(outside.path() / "current.json", "precious");
    write_file(outside.path() / "sub" / "other.json", "foreign");
    const auto before = snapshot(outside.path());
    const fs::path saved = aside.path() / std::to_string(n++);
    fs::rename(root.path() / c.dir, saved);
    fs::create_symlink(outside.path(), root.path() / c.dir);
    const std::string p = c.prefix;

    // Every kind of write fails, and names the link.
    auto over = store->put(key(p + "/current.json"), bytes("lost"));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message.find("is a symbolic link"), std::string::npos)
        << over.error().message;
    EXPECT_FALSE(store->put_opts(key(p + "/new.json"), bytes("x"), PutOptions::create()));
    EXPECT_FALSE(store->put_opts(key(p + "/deeper/new.json"), bytes("x"), PutOptions::create()));
    EXPECT_FALSE(store->put_opts(key(p + "/current.json"), bytes("x"),
                                 PutOptions::update({std::nullopt, std::nullopt})));
    auto prepared = store->prepare_put(key(p + "/prepared.json"), bytes("x"), PutOptions::create());
    if (prepared) {
      PreparedPut* one = prepared->get();
      EXPECT_FALSE(store->complete_puts(std::span<PreparedPut* const>(&one, 1))[0]);
    }
    auto up = store->put_multipart(key(p + "/multi.bin"));
    ASSERT_TRUE(up);
    auto part = (*up)->put_part(0, bytes("part"));
    if (part) EXPECT_FALSE((*up)->complete(PutMode::Overwrite));
    auto file = SpoolFile::create_anonymous(spool.path());
    ASSERT_TRUE(file);
    const std::string spooled = "spooled";
    ASSERT_TRUE(file->write_all(
        std::span(reinterpret_cast<const uint8_t*>(spooled.data()), spooled.size())));
    std::vector<SpoolFile> files;
    files.push_back(std::move(*file));
    auto object = SpooledObject::from_parts({}, std::move(files), spooled.size());
    EXPECT_FALSE(store->put_spooled(key(p + "/spooled.bin"), object, PutOptions::overwrite()));
    EXPECT_FALSE(store->copy(key("elsewhere/src"), key(p + "/copied.json")));

    // Reads never see what lies behind it.
    auto got = store->get(key(p + "/current.json"));
    if (c.reads_refused) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find("is a symbolic link"), std::string::npos)
          << got.error().message;
      EXPECT_FALSE(store->get(key(p + "/sub/other.json")));
      EXPECT_FALSE(store->copy(key(p + "/current.json"), key("elsewhere/stolen")));
      EXPECT_FALSE(store->list(key(p)));
      EXPECT_FALSE(store->list_with_delimiter(key(p)));
      EXPECT_FALSE(store->remove(key(p + "/current.json")));
    } else {
      EXPECT_TRUE(got && got->bytes.view() == "real");
    }
    auto all = store->list(ObjectPath());
    ASSERT_TRUE(all) << all.error().message;
    for (const ObjectMeta& m : *all) {
      EXPECT_EQ(m.location.str().find("other.json"), std::string::npos) << m.location.str();
    }
    EXPECT_FALSE(store->get(key("elsewhere/stolen")));

    EXPECT_EQ(snapshot(outside.path()), before);
    fs::remove(root.path() / c.dir);
    fs::rename(saved, root.path() / c.dir);
  }
  // Once the directories are back, the store works as before.
  ASSERT_TRUE(store->put(key("ns/manifest/pointer/current.json"), bytes("again")));
  auto got = store->get(key("ns/manifest/pointer/current.json"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.view(), "again");
}

// The root itself may be a link: that is where the user chose to keep it.
TEST(LocalStorePlantedLinks, a_root_given_as_a_link_works) {
  ScratchDir real;
  ScratchDir links;
  const fs::path link = links.path() / "root";
  fs::create_symlink(real.path(), link);
  auto opened = LocalFileObjectStore::open(link);
  ASSERT_TRUE(opened) << opened.error().message;
  auto store = *opened;
  ASSERT_TRUE(store->put(key("ns/manifest/current.json"), bytes("1")));
  ASSERT_TRUE(store->put_opts(key("ns/wal/1.wal"), bytes("w"), PutOptions::create()));
  auto got = store->get(key("ns/manifest/current.json"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes.view(), "1");
  auto all = store->list(key("ns"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  ASSERT_TRUE(store->remove(key("ns/wal/1.wal")));
  EXPECT_TRUE(fs::exists(real.path() / "ns" / "manifest" / "current.json"));
  EXPECT_FALSE(fs::exists(real.path() / "ns" / "wal" / "1.wal"));
}

// A FIFO where an object's file belongs: every read returns an error at
// once instead of waiting for a writer that never comes.
TEST(LocalStoreFifo, reads_of_a_fifo_fail_promptly) {
  struct Read {
    const char* name;
    std::function<bool(LocalFileObjectStore&, const ObjectPath&)> ok;
  };
  const Read reads[] = {
      {"get", [](LocalFileObjectStore& s, const ObjectPath& k) { return s.get(k).has_value(); }},
      {"head", [](LocalFileObjectStore& s, const ObjectPath& k) { return s.head(k).has_value(); }},
      {"get_ranges",
       [](LocalFileObjectStore& s, const ObjectPath& k) {
         const ByteRange r{0, 1};
         return s.get_ranges(k, std::span(&r, 1), GetOptions{}).has_value();
       }},
      {"copy", [](LocalFileObjectStore& s,
                  const ObjectPath& k) { return s.copy(k, key("ns/copy")).has_value(); }},
  };
  ScratchDir root;
  auto store = *LocalFileObjectStore::open(root.path());
  fs::create_directories(root.path() / "ns");
  const fs::path fifo = root.path() / "ns" / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    auto done = std::async(std::launch::async, [&] { return r.ok(*store, key("ns/fifo")); });
    const bool prompt = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A read stuck in open(2) is let go by a writer, so that a failure here
    // ends the test instead of hanging it.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    EXPECT_TRUE(prompt);
    EXPECT_FALSE(done.get());
  }
}

// ---- descriptors kept open for reads ----

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// After a first read keeps its file open, a change made behind the store's
// back answers exactly as a fresh store (which opens the path) answers:
// a deleted, replaced or truncated object is never read through the old
// descriptor.
TEST_F(LocalStoreTest, kept_descriptors_answer_as_a_fresh_open_after_the_file_changes) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& f) { fs::remove(f); }},
      {"replaced by a rename",
       [](const fs::path& f) {
         const fs::path other = f.string() + ".new";
         std::ofstream(other, std::ios::binary) << "replacement bytes, longer";
         fs::rename(other, f);
       }},
      {"truncated in place", [](const fs::path& f) { fs::resize_file(f, 4); }},
      {"replaced by a link",
       [](const fs::path& f) {
         const fs::path target = f.string() + ".target";
         std::ofstream(target, std::ios::binary) << "behind the link";
         fs::remove(f);
         fs::create_symlink(target, f);
       }},
      {"replaced by a directory",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  for (bool pinned : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pinned ? ", pinned" : ""));
      const std::string key = std::string(pinned ? "pinned/" : "kept/") + c.name;
      GetOptions options;
      options.pinned = pinned;
      auto read = [&](LocalFileObjectStore& store, ByteRange range) {
        GetOptions o = options;
        o.range = range;
        return store.get_opts(P(key.c_str()), o);
      };
      ASSERT_TRUE(store_->put(P(key.c_str()), B("0123456789abcdef")));
      ASSERT_TRUE(read(*store_, ByteRange{0, 16}));
      ASSERT_TRUE(read(*store_, ByteRange{2, 6}));
      c.change(dir_.path() / key);
      auto fresh_store = LocalFileObjectStore::open(dir_.path());
      ASSERT_TRUE(fresh_store);
      for (const ByteRange& range : {ByteRange{0, 16}, ByteRange{2, 6}}) {
        auto got = read(*store_, range);
        auto fresh = read(**fresh_store, range);
        ASSERT_EQ(got.has_value(), fresh.has_value());
        if (!fresh) {
          EXPECT_EQ(got.error().kind, fresh.error().kind);
          EXPECT_EQ(got.error().message, fresh.error().message);
          continue;
        }
        EXPECT_EQ(got->bytes.view(), fresh->bytes.view());
        EXPECT_EQ(got->meta.size, fresh->meta.size);
        EXPECT_EQ(got->meta.e_tag, fresh->meta.e_tag);
        auto many = store_->get_ranges(P(key.c_str()), std::vector<ByteRange>{range}, options);
        ASSERT_TRUE(many);
        EXPECT_EQ((*many)[0].bytes.view(), fresh->bytes.view());
      }
    }
  }
}

// A pinned read (an immutable object its reader found before) answers from
// the kept file without finding the key again: a directory of its path
// swapped for a link afterwards is never walked, while a plain GET refuses
// the link as always.
TEST_F(LocalStoreTest, pinned_reads_answer_from_the_kept_file_without_walking_the_path) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(store_->put(P("ns/sst/obj"), B("0123456789")));
  GetOptions pinned;
  pinned.pinned = true;
  ASSERT_TRUE(store_->get_opts(P("ns/sst/obj"), pinned));
  ScratchDir outside;
  std::ofstream(outside.path() / "obj", std::ios::binary) << "foreign!!!";
  fs::rename(dir_.path() / "ns" / "sst", dir_.path() / "ns" / "sst.moved");
  fs::create_symlink(outside.path(), dir_.path() / "ns" / "sst");
  auto got = store_->get_opts(P("ns/sst/obj"), pinned);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes.view(), "0123456789");
  EXPECT_FALSE(store_->get(P("ns/sst/obj")));
  // Once the object is gone, a pinned read fails as any read does.
  fs::remove(dir_.path() / "ns" / "sst.moved" / "obj");
  auto gone = store_->get_opts(P("ns/sst/obj"), pinned);
  ASSERT_FALSE(gone);
  fs::remove(dir_.path() / "ns" / "sst");
  fs::rename(dir_.path() / "ns" / "sst.moved", dir_.path() / "ns" / "sst");
  EXPECT_EQ(store_->get_opts(P("ns/sst/obj"), pinned).error().kind, ObjectStoreErrorKind::NotFound);
}

// Reads keep descriptors open, never more than the table holds; a delete
// through the store closes the object's descriptor at once (a kept
// descriptor would otherwise hold the deleted file's space).
TEST_F(LocalStoreTest, kept_descriptors_are_bounded_and_closed_by_a_delete) {
  const size_t before = open_descriptors();
  ASSERT_TRUE(store_->put(P("few/one"), B("one")));
  ASSERT_TRUE(store_->get(P("few/one")));
  ASSERT_TRUE(store_->get(P("few/one")));
  EXPECT_EQ(open_descriptors(), before + 1);
  ASSERT_TRUE(store_->remove(P("few/one")));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(store_->get(P("few/one")).error().kind, ObjectStoreErrorKind::NotFound);

  for (size_t i = 0; i < 3 * kKeptObjectFiles; ++i) {
    const std::string key = "many/" + std::to_string(i);
    ASSERT_TRUE(store_->put(P(key.c_str()), B(key)));
    auto got = store_->get(P(key.c_str()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes.view(), key);
  }
  EXPECT_EQ(open_descriptors(), before + kKeptObjectFiles);
  auto again = store_->get(P("many/0"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes.view(), "many/0");
  EXPECT_EQ(open_descriptors(), before + kKeptObjectFiles);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
