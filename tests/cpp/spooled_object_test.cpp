/*
 * Tests the upload of objects whose bytes lie partly in memory and partly in spool files. One
 * fixture sends them through a fault-injecting wrapper around the local store, which counts,
 * delays and fails single puts and multipart calls. The other uses the local store directly and
 * records its file steps, to see whether a spool file is linked in or copied and when data is
 * synced. In both, a test builds a spooled object with a declared length, uploads it, then checks
 * the stored bytes, the error and that the store's temporary directory is empty. The last tests
 * cover spool files and the reader on their own.
 */
#include "storage/object_store/spooled_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

#include "core/text_format.h"
#include "storage/cancel.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "support/fault_store.h"
#include "support/file_step_recorder.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::FileStepEvent;
using testing::FileStepRecorder;
using testing::ScratchDir;
using testing::StoreOp;

// Neighbouring bytes differ by 16 or 17 and the sequence repeats only every 2048 bytes: with seed
// 1 it starts 0, 16, 32, 49. Pieces joined in the wrong order or shifted by a few bytes therefore
// show up in a comparison.
std::vector<uint8_t> pattern(uint64_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
  return v;
}

// The wrapper sits on a real local store, so a test can count and fail the calls and still look at
// what ended up on disk.
class SpooledUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = LocalFileObjectStore::open(dir_.path());
    ASSERT_TRUE(local);
    store_ = std::make_shared<FaultInjectingStore>(*local);
  }

  // A spooled object of `bytes`: a small in-memory prefix and two spool files.
  SpooledObject spooled(const std::vector<uint8_t>& bytes, uint64_t declared) {
    // The prefix is a quarter of the bytes, at most 1000, and the files halve the rest: 101 bytes
    // become 25 in memory and two files of 38. An empty input gives an empty prefix and two empty
    // files.
    size_t a = std::min<size_t>(bytes.size() / 4, 1000);
    size_t b = a + (bytes.size() - a) / 2;
    std::vector<SpoolFile> files;
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, bytes.size()}}) {
      auto f = SpoolFile::create_anonymous(spool_.path());
      EXPECT_TRUE(f);
      EXPECT_TRUE(f->write_all(std::span(bytes.data() + from, to - from)));
      files.push_back(std::move(*f));
    }
    // The declared length is passed on as given, not taken from the bytes, so that tests can make
    // the two disagree.
    return SpooledObject::from_parts({SharedBytes::copy_of(std::span(bytes.data(), a))},
                                     std::move(files), declared);
  }

  // The local store keeps unfinished writes here, so a leftover entry means that a failed or
  // finished upload did not clean up.
  bool temp_dir_empty() { return std::filesystem::is_empty(dir_.path() / ".tavrin" / "tmp"); }

  // Members are destroyed in reverse order, so the fixture lets go of the store before its
  // directories go away. Spool files live in a directory of their own, outside the store's tree.
  ScratchDir dir_;
  ScratchDir spool_;
  std::shared_ptr<FaultInjectingStore> store_;
};

struct SizeCase {
  uint64_t length;
  uint64_t expected_puts;
  uint64_t expected_parts;
};

TEST_F(SpooledUploadTest, sizes_choose_single_put_or_parts) {
  // The switch to multipart comes exactly at kSpoolMinPartBytes: one byte less is a single put,
  // that length is an upload of one part. In the last case the 17 bytes beyond three parts need a
  // fourth.
  const SizeCase cases[] = {
      {0, 1, 0},
      {kSpoolMinPartBytes - 1, 1, 0},
      {kSpoolMinPartBytes, 0, 1},
      {3 * kSpoolMinPartBytes + 17, 0, 4},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Counts add up across uploads, so they are cleared for each case.
    store_->reset_counts();
    auto bytes = pattern(c.length, static_cast<uint8_t>(i));
    ObjectPath loc = ObjectPath::from_text("ns/sst/obj" + std::to_string(i++));
    auto r = upload_spooled_object(*store_, loc, spooled(bytes, c.length));
    ASSERT_TRUE(r) << c.length << ": " << r.error().to_string();
    EXPECT_EQ(store_->count(StoreOp::Put), c.expected_puts) << c.length;
    EXPECT_EQ(store_->count(StoreOp::PutPart), c.expected_parts) << c.length;
    // Either path costs one HEAD. The counts are read before the test's own get below.
    EXPECT_EQ(store_->count(StoreOp::Head), 1u) << c.length;
    auto got = store_->get(loc);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes.to_vector(), bytes) << c.length;
  }
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(SpooledUploadTest, plan_for_large_objects_stays_within_part_limits) {
  // Divided into 10,000 parts, the most S3 allows, this length needs 10,000,000 bytes per part.
  // The part size has to grow with the object to keep the count within the limit.
  auto p = plan_spooled_upload(100'000'000'000ull);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->part_size, 10'000'000u);
  EXPECT_EQ(p->part_count, 10'000u);
  auto too_big = plan_spooled_upload(kSpoolMaxObjectBytes + 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(),
            fill("spooled object length {} exceeds the S3 object limit {}",
                 {dec(kSpoolMaxObjectBytes + 1), dec(kSpoolMaxObjectBytes)}));
  // The limit itself is still accepted; only the byte beyond it, tried above, is refused.
  EXPECT_TRUE(plan_spooled_upload(kSpoolMaxObjectBytes));
}

TEST_F(SpooledUploadTest, single_put_refuses_existing_object_multipart_replaces_it) {
  ObjectPath loc = ObjectPath::from_text("ns/x");
  ASSERT_TRUE(store_->put(loc, SharedBytes::copy_of("old")));
  // Ten bytes go up as a single create-only put, so the existing object blocks them. The larger
  // upload below goes through multipart, whose completion overwrites.
  auto small = upload_spooled_object(*store_, loc, spooled(pattern(10), 10));
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().is_store(ObjectStoreErrorKind::AlreadyExists));
  auto big_bytes = pattern(kSpoolMinPartBytes + 5);
  ASSERT_TRUE(upload_spooled_object(*store_, loc, spooled(big_bytes, big_bytes.size())));
  EXPECT_EQ(store_->get(loc)->bytes.to_vector(), big_bytes);
}

// The declared length is what the descriptor promises, and observed is the count the error message
// must report.
struct LengthFault {
  uint64_t actual;
  uint64_t declared;
  std::string reason;
  uint64_t observed;
};

TEST_F(SpooledUploadTest, content_disagreeing_with_declared_length_fails_and_leaves_nothing) {
  const uint64_t big = 2 * kSpoolMinPartBytes;
  // The small lengths take the single put and the big ones take multipart, so both paths have to
  // notice an object that is too long or too short.
  const LengthFault cases[] = {
      {101, 100, "spool file contains trailing bytes", 101},
      {big + 1, big, "spool file contains trailing bytes", big + 1},
      {99, 100, "spool ended before the descriptor length", 99},
      {big - 7, big, "spool ended before the descriptor length", big - 7},
  };
  int i = 0;
  for (const auto& c : cases) {
    ObjectPath loc = ObjectPath::from_text("ns/bad" + std::to_string(i++));
    auto r = upload_spooled_object(*store_, loc, spooled(pattern(c.actual), c.declared));
    ASSERT_FALSE(r) << c.actual;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(
        r.error().message(),
        fill("spooled object length disagrees with descriptor: expected {} bytes, observed at "
             "least {}: {}",
             {dec(c.declared), dec(c.observed), c.reason}));
    // A failed result is not enough: no object may be visible under the name either.
    EXPECT_FALSE(store_->head(loc)) << c.actual;
  }
  EXPECT_TRUE(temp_dir_empty());
}

TEST_F(SpooledUploadTest, failed_part_aborts_after_waiting_for_parts_in_flight) {
  // Long enough that the next part is read from the spool while one is still
  // going up, even on a loaded machine.
  store_->delay(StoreOp::PutPart, std::chrono::milliseconds(250));
  // The third of ten parts fails, so some parts have already been sent and others are still to
  // come.
  store_->fail_nth(StoreOp::PutPart, 3);
  ObjectPath loc = ObjectPath::from_text("ns/sst/big");
  auto bytes = pattern(10 * kSpoolMinPartBytes);
  auto r = upload_spooled_object(*store_, loc, spooled(bytes, bytes.size()));
  ASSERT_FALSE(r);
  // The caller gets the error of the part itself, not one from the cleanup that follows it.
  EXPECT_EQ(r.error().object_store(), FaultInjectingStore::injected());
  EXPECT_EQ(store_->count(StoreOp::Abort), 1u);
  EXPECT_EQ(store_->count(StoreOp::Complete), 0u);
  // Nothing may still be uploading once the call has returned. The maximum checked next shows that
  // parts did overlap, without which this check would prove little.
  EXPECT_EQ(store_->in_flight(StoreOp::PutPart), 0u);
  EXPECT_GT(store_->max_in_flight(StoreOp::PutPart), 1u);
  EXPECT_LE(store_->max_in_flight(StoreOp::PutPart), kSpoolPartsInFlight);
  EXPECT_FALSE(store_->head(loc));
  EXPECT_TRUE(temp_dir_empty());
}

// Parts go up on pool threads under the uploading query's context, so its
// deadline and cancellation reach them.
TEST_F(SpooledUploadTest, parts_run_under_the_callers_query_context) {
  // Parts may run at the same time on several threads, hence the atomic counters.
  std::atomic<int> with_context{0}, without{0};
  const CancelFlag flag = make_cancel_flag();
  // The predicate serves as a hook: it runs for each part and looks at the context there, and by
  // returning false it lets the part go through.
  store_->fail_if(StoreOp::PutPart, [&](const ObjectPath&, uint64_t) {
    auto ctx = current_query_context();
    (ctx && ctx->cancel == flag ? with_context : without)++;
    return false;
  });
  auto bytes = pattern(3 * kSpoolMinPartBytes);
  {
    // The context holds only inside this block, so a part that sees the flag must have been given
    // the context of the uploading thread. No deadline is set.
    QueryContextScope scope(QueryContext{flag, std::nullopt});
    ASSERT_TRUE(upload_spooled_object(*store_, ObjectPath::from_text("ns/sst/ctx"),
                                      spooled(bytes, bytes.size())));
  }
  EXPECT_EQ(with_context.load(), 3);
  EXPECT_EQ(without.load(), 0);
}

TEST_F(SpooledUploadTest, failed_completion_or_start_leaves_nothing) {
  auto bytes = pattern(2 * kSpoolMinPartBytes);
  store_->fail_nth(StoreOp::Complete, 1);
  ObjectPath loc = ObjectPath::from_text("ns/c");
  ASSERT_FALSE(upload_spooled_object(*store_, loc, spooled(bytes, bytes.size())));
  // Read before the second failure below, so this one abort belongs to the failed completion.
  EXPECT_EQ(store_->count(StoreOp::Abort), 1u);
  // The occurrence is counted from the start, not from this call. One multipart upload has been
  // created by now, so adding 1 picks the next.
  store_->fail_nth(StoreOp::CreateMultipart, store_->count(StoreOp::CreateMultipart) + 1);
  ASSERT_FALSE(upload_spooled_object(*store_, loc, spooled(bytes, bytes.size())));
  EXPECT_FALSE(store_->head(loc));
  EXPECT_TRUE(temp_dir_empty());
  store_->clear_faults();
  // With the faults gone the same key works, so neither failure left anything that blocks a retry.
  ASSERT_TRUE(upload_spooled_object(*store_, loc, spooled(bytes, bytes.size())));
}

TEST_F(SpooledUploadTest, verification_rejects_a_wrong_size) {
  ObjectPath loc = ObjectPath::from_text("ns/v");
  ASSERT_TRUE(store_->put(loc, SharedBytes::copy_of("abc")));
  // Three bytes are stored and four expected. The message gives the path twice: the one asked for
  // and the one the HEAD returned.
  auto r = verify_uploaded_object(*store_, loc, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "uploaded object verification failed for ns/v: HEAD returned ns/v with 3 bytes, expected 4");
}

TEST_F(SpooledUploadTest, guard_aborts_when_dropped_and_refuses_reuse) {
  {
    auto up = store_->put_multipart(ObjectPath::from_text("ns/g"));
    ASSERT_TRUE(up);
    // The guard takes over the upload and leaves this block without complete(), so its destructor
    // has to abort.
    MultipartUploadGuard guard(ObjectPath::from_text("ns/g"), std::move(*up));
    ASSERT_TRUE(guard.upload().put_part(0, SharedBytes::copy_of("x")));
  }
  EXPECT_EQ(store_->count(StoreOp::Abort), 1u);
  auto up = store_->put_multipart(ObjectPath::from_text("ns/h"));
  MultipartUploadGuard guard(ObjectPath::from_text("ns/h"), std::move(*up));
  ASSERT_TRUE(guard.upload().put_part(0, SharedBytes::copy_of("x")));
  ASSERT_TRUE(guard.complete());
  // A completed guard is spent: a second complete() reports an error instead of reaching the store
  // again.
  auto again = guard.complete();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "multipart upload guard used after completion");
  // The second guard is still alive here, so completing the upload, not destroying the guard, must
  // have emptied the directory.
  EXPECT_TRUE(temp_dir_empty());
}

// ---- the local store's own spooled put ----

// How a spooled object holds its bytes.
enum class Shape : uint8_t {
  PrefixAndFiles,  // an in-memory prefix, then two anonymous spool files
  OneAnonymous,    // one anonymous spool file and nothing else
  OneNamed,        // one spool file that keeps its name
  Empty,           // no prefix, no files
};

// Without the wrapper in between, uploads reach the local store's own put_spooled, which sees the
// spool files and can link or copy them rather than receive their bytes in parts.
class LocalSpooledPutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = LocalFileObjectStore::open(dir_.path());
    ASSERT_TRUE(s);
    store_ = *s;
  }

  SpooledObject make(Shape shape, const std::vector<uint8_t>& bytes, uint64_t declared) {
    std::vector<SharedBytes> prefix;
    std::vector<std::pair<size_t, size_t>> pieces;
    // The split is the one the other fixture uses, but only PrefixAndFiles applies it. The
    // single-file shapes put all the bytes into one file, and Empty ignores them.
    const size_t a = std::min<size_t>(bytes.size() / 4, 1000);
    const size_t b = a + (bytes.size() - a) / 2;
    if (shape == Shape::PrefixAndFiles) {
      prefix.push_back(SharedBytes::copy_of(std::span(bytes.data(), a)));
      pieces = {{a, b}, {b, bytes.size()}};
    } else if (shape != Shape::Empty) {
      pieces = {{0, bytes.size()}};
    }
    std::vector<SpoolFile> files;
    for (auto [from, to] : pieces) {
      // Whether the file keeps a name decides how the store can take it over, so the two kinds are
      // made separately.
      auto f = shape == Shape::OneNamed ? SpoolFile::create_named(spool_.path())
                                        : SpoolFile::create_anonymous(spool_.path());
      EXPECT_TRUE(f);
      EXPECT_TRUE(f->write_all(std::span(bytes.data() + from, to - from)));
      files.push_back(std::move(*f));
    }
    return SpooledObject::from_parts(std::move(prefix), std::move(files), declared);
  }

  std::vector<uint8_t> read(const char* key) {
    auto got = store_->get(ObjectPath::from_text(key));
    EXPECT_TRUE(got) << key;
    // A failed get is reported above and yields an empty vector, so the caller's comparison runs
    // without touching a missing result.
    return got ? got->bytes.to_vector() : std::vector<uint8_t>{};
  }
  bool temp_dir_empty() { return std::filesystem::is_empty(dir_.path() / ".tavrin" / "tmp"); }
  mode_t mode_of(const char* key) {
    struct stat st;
    // lstat reports on a symbolic link itself, not on its target; the planted-link test depends on
    // that.
    EXPECT_EQ(::lstat((dir_.path() / key).c_str(), &st), 0) << key;
    return st.st_mode;
  }

  ScratchDir dir_;
  ScratchDir spool_;
  std::shared_ptr<LocalFileObjectStore> store_;
};

bool has_step(const std::vector<FileStepEvent>& events, FileStep step) {
  return std::any_of(events.begin(), events.end(),
                     [&](const FileStepEvent& e) { return e.step == step; });
}

struct ShapeCase {
  const char* name;
  Shape shape;
  uint64_t length;
  bool linked;  // the spool file becomes the object file
  bool copied;  // spool bytes copied inside the kernel
};

// Whatever holds the bytes, the object gets them all, durably, with the mode
// of any other put; one anonymous spool file is linked in, not copied.
TEST_F(LocalSpooledPutTest, every_shape_is_written_whole_by_link_or_in_kernel_copy) {
  ASSERT_TRUE(store_->put(ObjectPath::from_text("ns/reference"), SharedBytes::copy_of("r")));
  // The expected mode is taken from an ordinary put, so the test does not depend on the umask it
  // runs under.
  const mode_t put_mode = mode_of("ns/reference");
  // Only a lone anonymous file can be linked in. A prefix, a second file or a file that keeps its
  // name forces a copy, and an empty object needs neither. Two shapes are repeated at multipart
  // size, because the object is put in place differently there.
  const ShapeCase cases[] = {
      {"prefix and files", Shape::PrefixAndFiles, 300'000, false, true},
      {"prefix and files, multipart size", Shape::PrefixAndFiles, kSpoolMinPartBytes + 3, false,
       true},
      {"one anonymous file", Shape::OneAnonymous, 300'000, true, false},
      {"one anonymous file, multipart size", Shape::OneAnonymous, kSpoolMinPartBytes + 3, true,
       false},
      {"one named file", Shape::OneNamed, 300'000, false, true},
      {"empty", Shape::Empty, 0, false, false},
  };
  FileStepRecorder steps(dir_.path());
  int i = 0;
  for (const ShapeCase& c : cases) {
    const std::string key = "ns/obj" + std::to_string(i);
    const auto bytes = pattern(c.length, static_cast<uint8_t>(i++));
    // Taking the events empties the recorder, so the next take returns only the steps of this
    // upload.
    steps.take();
    auto r =
        upload_spooled_object(*store_, ObjectPath::from_text(key), make(c.shape, bytes, c.length));
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    const auto events = steps.take();
    EXPECT_EQ(read(key.c_str()), bytes) << c.name;
    EXPECT_EQ(has_step(events, FileStep::AdoptSpool), c.linked) << c.name;
    EXPECT_EQ(has_step(events, FileStep::CopyRange), c.copied) << c.name;
    // Durable like a put: the file is synced before it appears, then its
    // directory.
    const FileStep place = c.length < kSpoolMinPartBytes ? FileStep::Link : FileStep::Rename;
    // Only the last three steps matter here. The min keeps the iterator inside the vector when
    // fewer were recorded, and the comparison then fails normally.
    std::vector<FileStepEvent> tail(events.end() - std::min<size_t>(events.size(), 3),
                                    events.end());
    // Below one part the upload is create-only and the file is placed with a link, which cannot
    // replace an existing name. From that size on it overwrites, so a rename places it.
    EXPECT_EQ(tail, (std::vector<FileStepEvent>{
                        {FileStep::SyncFile, key}, {place, key}, {FileStep::SyncDirectory, "ns"}}))
        << c.name;
    EXPECT_EQ(mode_of(key.c_str()), put_mode) << c.name;
    EXPECT_TRUE(temp_dir_empty()) << c.name;
  }
  // The spooled objects were temporaries, so by now even the named spool file must have been
  // removed.
  EXPECT_TRUE(std::filesystem::is_empty(spool_.path()));

  // Best effort: nothing is synced.
  const auto bytes = pattern(1000);
  for (Shape shape : {Shape::OneAnonymous, Shape::PrefixAndFiles}) {
    auto obj = make(shape, bytes, bytes.size());
    steps.take();
    const auto key =
        ObjectPath::from_text(shape == Shape::OneAnonymous ? "ns/quick1" : "ns/quick2");
    // The relaxed mode gives up the syncs only; the content check below still has to hold for both
    // a linked and a copied file.
    ASSERT_TRUE(store_->put_spooled(key, obj, PutOptions::overwrite_best_effort()));
    const auto events = steps.take();
    EXPECT_FALSE(has_step(events, FileStep::SyncFile));
    EXPECT_FALSE(has_step(events, FileStep::SyncDirectory));
    EXPECT_EQ(store_->get(key)->bytes.to_vector(), bytes);
  }
}

// Where the store's new files take the group of its set-group-ID directory,
// a spool file of another group is copied rather than linked, so the object
// gets the group any put would give it.
TEST_F(LocalSpooledPutTest, a_spool_file_of_another_group_than_new_files_get_is_copied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a directory a foreign group";
  const auto tmp = dir_.path() / ".tavrin" / "tmp";
  // Any group other than the process's own would do; the offset just makes it different.
  const gid_t group = ::getegid() + 4242;
  // An owner of -1 leaves the owner unchanged, so only the group is set.
  ASSERT_EQ(::chown(tmp.c_str(), static_cast<uid_t>(-1), group), 0);
  // The leading 2 is the set-group-ID bit: files created in the directory take its group instead
  // of that of the process.
  ASSERT_EQ(::chmod(tmp.c_str(), 02777), 0);
  // The store is opened again after the change, so this instance starts out with the new group and
  // mode.
  auto reopened = LocalFileObjectStore::open(dir_.path());
  ASSERT_TRUE(reopened);
  FileStepRecorder steps(dir_.path());
  const auto bytes = pattern(100'000);
  auto r = upload_spooled_object(**reopened, ObjectPath::from_text("ns/grouped"),
                                 make(Shape::OneAnonymous, bytes, bytes.size()));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto events = steps.take();
  EXPECT_FALSE(has_step(events, FileStep::AdoptSpool));
  EXPECT_TRUE(has_step(events, FileStep::CopyRange));
  struct stat st;
  ASSERT_EQ(::stat((dir_.path() / "ns" / "grouped").c_str(), &st), 0);
  // The upload succeeds either way, so only the group and the steps above tell a copy from a link.
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(read("ns/grouped"), bytes);
}

// Each case refuses the link, the in-kernel copy or both, and the upload still has to succeed.
struct FallbackCase {
  const char* name;
  Shape shape;
  bool refuse_link;
  int copy_error;  // what copy_file_range is made to fail with; 0: nothing
};

// A refused link falls back to copying, and copy_file_range refused for the
// reasons that mean "not between these files" falls back to read and write.
TEST_F(LocalSpooledPutTest, refused_link_or_in_kernel_copy_falls_back_to_copying) {
  // Only the second case fails twice: the link is refused and then the in-kernel copy, which
  // leaves plain read and write. The last four start with the copy, since their shape cannot be
  // linked.
  const FallbackCase cases[] = {
      {"link refused", Shape::OneAnonymous, true, 0},
      {"link and copy range refused", Shape::OneAnonymous, true, EXDEV},
      {"cross device", Shape::PrefixAndFiles, false, EXDEV},
      {"no system call", Shape::PrefixAndFiles, false, ENOSYS},
      {"invalid", Shape::PrefixAndFiles, false, EINVAL},
      {"not supported", Shape::PrefixAndFiles, false, EOPNOTSUPP},
  };
  int i = 0;
  for (const FallbackCase& c : cases) {
    const std::string key = "ns/fb" + std::to_string(i);
    const auto bytes = pattern(kSpoolMinPartBytes + 1000, static_cast<uint8_t>(i++));
    // A recorder per case keeps the failures set for one key away from the next case.
    FileStepRecorder steps(dir_.path());
    if (c.refuse_link) steps.fail(FileStep::AdoptSpool, key, EPERM);
    if (c.copy_error != 0) steps.fail(FileStep::CopyRange, key, c.copy_error);
    auto r = upload_spooled_object(*store_, ObjectPath::from_text(key),
                                   make(c.shape, bytes, bytes.size()));
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(read(key.c_str()), bytes) << c.name;
    // The step is recorded even when it is made to fail. After a refused link it shows that the
    // copy was tried, and in the other cases that the in-kernel copy came before the fallback.
    EXPECT_TRUE(has_step(steps.take(), FileStep::CopyRange)) << c.name;
    EXPECT_TRUE(temp_dir_empty()) << c.name;
  }
}

// Create mode never replaces an object, whichever way the file was made;
// overwrite mode does.
TEST_F(LocalSpooledPutTest, create_mode_refuses_an_existing_object_overwrite_replaces_it) {
  const auto bytes = pattern(kSpoolMinPartBytes + 10);
  for (Shape shape : {Shape::OneAnonymous, Shape::PrefixAndFiles}) {
    const auto key = ObjectPath::from_text("ns/taken");
    ASSERT_TRUE(store_->put(key, SharedBytes::copy_of("old")));
    auto obj = make(shape, bytes, bytes.size());
    // The options are passed to put_spooled directly, because upload_spooled_object would
    // overwrite at this size and never try create mode.
    auto refused = store_->put_spooled(key, obj, PutOptions::create());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_store(ObjectStoreErrorKind::AlreadyExists));
    EXPECT_EQ(store_->get(key)->bytes.view(), "old");
    EXPECT_TRUE(temp_dir_empty());
    // Below one part the upload is create-only too.
    auto small = upload_spooled_object(*store_, key, make(shape, pattern(10), 10));
    ASSERT_FALSE(small);
    EXPECT_TRUE(small.error().is_store(ObjectStoreErrorKind::AlreadyExists));
    EXPECT_EQ(store_->get(key)->bytes.view(), "old");

    // The bytes are spooled afresh, so the test does not rely on an object being usable after a
    // refused put.
    auto again = make(shape, bytes, bytes.size());
    ASSERT_TRUE(store_->put_spooled(key, again, PutOptions::overwrite()));
    EXPECT_EQ(store_->get(key)->bytes.to_vector(), bytes);
    // Frees the key, so the second shape starts from the same state as the first.
    ASSERT_TRUE(store_->remove(key));
    EXPECT_TRUE(temp_dir_empty());
  }
}

struct WriteFault {
  const char* name;
  Shape shape;
  FileStep step;
  uint64_t nth;  // which occurrence of the step fails
};

// A failure at any step before the object appears leaves neither an object
// nor a temporary file.
TEST_F(LocalSpooledPutTest, a_failure_mid_write_leaves_no_object_and_no_temporary_file) {
  // With 200,000 bytes the prefix holds 1000 and each file 99,500, so the second CopyRange fails
  // when the first file is already in the temporary copy. The later cases fail at the sync and at
  // the final link, when all the bytes are in place.
  const WriteFault cases[] = {
      {"second file's copy", Shape::PrefixAndFiles, FileStep::CopyRange, 2},
      {"sync of the copy", Shape::PrefixAndFiles, FileStep::SyncFile, 1},
      {"sync of the linked spool file", Shape::OneAnonymous, FileStep::SyncFile, 1},
      {"placing the linked spool file", Shape::OneAnonymous, FileStep::Link, 1},
  };
  const auto bytes = pattern(200'000);
  for (const WriteFault& c : cases) {
    FileStepRecorder steps(dir_.path());
    steps.fail_nth(c.step, "ns/f", c.nth);
    auto r = upload_spooled_object(*store_, ObjectPath::from_text("ns/f"),
                                   make(c.shape, bytes, bytes.size()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore) << c.name;
    // Error 5 is EIO on Linux. Finding it in the text shows that the failure of the step itself
    // reached the caller.
    EXPECT_NE(r.error().to_string().find("os error 5"), std::string::npos) << c.name;
    EXPECT_FALSE(store_->head(ObjectPath::from_text("ns/f"))) << c.name;
    EXPECT_TRUE(temp_dir_empty()) << c.name;
  }
}

// A link planted where the object goes is never followed: create mode
// refuses it, overwrite mode replaces the link itself.
TEST_F(LocalSpooledPutTest, a_planted_link_at_the_destination_is_not_followed) {
  // The target lies outside the store's directory, so a write through the link would change a file
  // the store does not own.
  ScratchDir outside;
  const auto victim = outside.path() / "victim";
  {
    std::FILE* f = std::fopen(victim.c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  // Nothing has been stored yet, so the directory for the link has to be made by hand.
  std::filesystem::create_directories(dir_.path() / "ns");
  const auto bytes = pattern(kSpoolMinPartBytes + 1);
  for (Shape shape : {Shape::OneAnonymous, Shape::PrefixAndFiles}) {
    for (PutOptions options : {PutOptions::create(), PutOptions::overwrite()}) {
      // Removes what the previous round left, a link or a regular file, and does nothing in the
      // first round. Removing a link leaves its target alone.
      std::filesystem::remove(dir_.path() / "ns" / "obj");
      std::filesystem::create_symlink(victim, dir_.path() / "ns" / "obj");
      auto obj = make(shape, bytes, bytes.size());
      auto r = store_->put_spooled(ObjectPath::from_text("ns/obj"), obj, options);
      if (options.mode == PutMode::Create) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_store(ObjectStoreErrorKind::AlreadyExists));
        // Refusing is not enough: the link must still be there, neither replaced nor deleted.
        EXPECT_TRUE(S_ISLNK(mode_of("ns/obj")));
      } else {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(S_ISREG(mode_of("ns/obj")));
        EXPECT_EQ(read("ns/obj"), bytes);
      }
      // Read again after every round, so a write through the link in either mode would be noticed.
      std::ifstream in(victim);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "keep");
      EXPECT_TRUE(temp_dir_empty());
    }
  }
}

// Bytes that disagree with the declared length fail exactly as reading the
// object back does, before anything is written.
TEST_F(LocalSpooledPutTest, content_disagreeing_with_declared_length_fails_as_the_reader_does) {
  const uint64_t big = 2 * kSpoolMinPartBytes;
  const LengthFault cases[] = {
      {101, 100, "spool file contains trailing bytes", 101},
      {big + 1, big, "spool file contains trailing bytes", big + 1},
      {99, 100, "spool ended before the descriptor length", 99},
      {big - 7, big, "spool ended before the descriptor length", big - 7},
  };
  // One recorder watches all the cases, because the check after the loops expects no step from any
  // of them.
  FileStepRecorder steps(dir_.path());
  for (Shape shape : {Shape::OneAnonymous, Shape::PrefixAndFiles}) {
    for (const auto& c : cases) {
      auto r = upload_spooled_object(*store_, ObjectPath::from_text("ns/bad"),
                                     make(shape, pattern(c.actual), c.declared));
      ASSERT_FALSE(r) << c.actual;
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
      EXPECT_EQ(
          r.error().message(),
          fill("spooled object length disagrees with descriptor: expected {} bytes, observed at "
               "least {}: {}",
               {dec(c.declared), dec(c.observed), c.reason}));
      EXPECT_FALSE(store_->head(ObjectPath::from_text("ns/bad")));
    }
  }
  // An empty record means the lengths were compared before the store touched a file, so there was
  // nothing to clean up.
  EXPECT_TRUE(steps.take().empty());
  EXPECT_TRUE(temp_dir_empty());
  // A prefix longer than the declared length.
  auto prefix_only = SpooledObject::from_parts({SharedBytes::copy_of("abcdef")}, {}, 4);
  auto r = store_->put_spooled(ObjectPath::from_text("ns/bad"), prefix_only, PutOptions::create());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("observed at least 5: prefix contains trailing bytes"),
            std::string::npos);
}

TEST(SpoolFile, files_are_private_and_named_ones_vanish_on_drop) {
  ScratchDir dir;
  std::filesystem::path named_path;
  {
    auto named = SpoolFile::create_named(dir.path());
    ASSERT_TRUE(named);
    named_path = named->path();
    struct stat st;
    ASSERT_EQ(::stat(named_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The name must not be the bare template, so the X characters have been replaced by something
    // unique.
    EXPECT_NE(named_path.filename().string(), "tavrin-spool-XXXXXX");
    auto anon = SpoolFile::create_anonymous(dir.path());
    ASSERT_TRUE(anon);
    EXPECT_TRUE(anon->path().empty());
    struct stat ast;
    // An anonymous file has no path to look up, so its mode is read through the descriptor.
    ASSERT_EQ(::fstat(anon->fd(), &ast), 0);
    EXPECT_EQ(ast.st_mode & 0777, 0600u);
  }
  // Both files went out of scope above: the named one must have deleted its name, and the
  // anonymous one never left any.
  EXPECT_FALSE(std::filesystem::exists(named_path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A missing directory is reported as an error and not created.
  EXPECT_FALSE(SpoolFile::create_named(dir.path() / "missing"));
}

// The named fallback of an anonymous spool file must lose its name; when the
// unlink fails that is an error, not a name left behind silently.
TEST(SpoolFile, failed_unlink_of_a_named_spool_file_is_an_error) {
  ScratchDir dir;
  auto named = SpoolFile::create_named(dir.path());
  ASSERT_TRUE(named);
  const auto path = named->path();
  // Detaching deletes the name from the directory and clears the path.
  ASSERT_TRUE(named->detach_name());
  EXPECT_TRUE(named->path().empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto gone = SpoolFile::create_named(dir.path());
  ASSERT_TRUE(gone);
  std::filesystem::remove(gone->path());  // the unlink below finds nothing
  auto r = gone->detach_name();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Io);
  EXPECT_NE(r.error().to_string().find("cannot unlink spool file"), std::string::npos);
}

TEST(SpooledReader, parts_have_exact_sizes_across_chunk_and_file_boundaries) {
  ScratchDir dir;
  auto bytes = pattern(1000);
  std::vector<SpoolFile> files;
  // One file holds a single byte and the other the remaining 699, so a part can begin in the
  // prefix, use up the first file and end in the second.
  for (auto [a, b] : {std::pair{300, 301}, std::pair{301, 1000}}) {
    auto f = SpoolFile::create_anonymous(dir.path());
    ASSERT_TRUE(f->write_all(std::span(bytes.data() + a, static_cast<size_t>(b - a))));
    files.push_back(std::move(*f));
  }
  // An empty chunk between two filled ones must be skipped, not taken for the end of the prefix.
  SpooledObject o =
      SpooledObject::from_parts({SharedBytes::copy_of(std::span(bytes.data(), 100)), SharedBytes(),
                                 SharedBytes::copy_of(std::span(bytes.data() + 100, 200))},
                                std::move(files), 1000);
  auto reader = SpooledObjectReader::open(o);
  ASSERT_TRUE(reader);
  std::vector<uint8_t> all;
  for (;;) {
    // Parts come out as 333, 333, 333 and 1 bytes. The first takes 300 from the prefix, 1 from the
    // first file and 32 from the second.
    auto p = reader->next_part(333);
    ASSERT_TRUE(p) << p.error().to_string();
    // A successful result without a value marks the end, unlike an error, which the line above
    // catches.
    if (!*p) break;
    EXPECT_EQ((*p)->size(), std::min<uint64_t>(333, 1000 - all.size()));
    all.insert(all.end(), (*p)->data(), (*p)->data() + (*p)->size());
  }
  EXPECT_EQ(all, bytes);
  EXPECT_TRUE(reader->finished());
  // Asking again after the end gives the same empty answer.
  EXPECT_FALSE(*reader->next_part(10));
}

TEST(SpooledReader, trailing_prefix_bytes_and_chunks_are_reported) {
  SpooledObject extra_bytes = SpooledObject::from_parts({SharedBytes::copy_of("abcdef")}, {}, 4);
  auto r1 = SpooledObjectReader::open(extra_bytes);
  // The mismatch is reported by the read, not by open, which accepts the object.
  auto p1 = r1->next_part(100);
  ASSERT_FALSE(p1);
  EXPECT_NE(p1.error().message().find("observed at least 5: prefix contains trailing bytes"),
            std::string::npos);
  // Here the first chunk fills the four declared bytes exactly, so the excess is a further chunk
  // and not the rest of one, and the message differs.
  SpooledObject extra_chunk = SpooledObject::from_parts(
      {SharedBytes::copy_of("abcd"), SharedBytes(), SharedBytes::copy_of("z")}, {}, 4);
  auto r2 = SpooledObjectReader::open(extra_chunk);
  auto p2 = r2->next_part(100);
  ASSERT_FALSE(p2);
  EXPECT_NE(p2.error().message().find("prefix contains trailing chunks"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
