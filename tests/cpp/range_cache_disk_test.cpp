#include "storage/cache/range_cache_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::ScratchDir;

DiskTier::Options small_tier(const ScratchDir& d) {
  return DiskTier::Options{d.path(), 8 * 16384, 16384, 8192};
}

SharedBytes value_of(int i, size_t n = 3000) {
  std::string s(n, static_cast<char>('a' + i % 26));
  s[0] = static_cast<char>(i);
  return SharedBytes::copy_of(s);
}

TEST(RangeCacheDisk, entries_survive_reopening_the_directory) {
  ScratchDir d;
  {
    auto t = DiskTier::open(small_tier(d));
    ASSERT_TRUE(t) << t.error().to_string();
    // The flusher takes one write buffer at a time; flushing between inserts
    // keeps every entry (a burst beyond two buffers is dropped by design).
    for (int i = 0; i < 10; ++i) {
      (*t)->insert("key" + std::to_string(i), value_of(i));
      (*t)->flush();
    }
    ASSERT_TRUE((*t)->lookup("key3"));
  }
  auto t = DiskTier::open(small_tier(d));
  ASSERT_TRUE(t);
  for (int i = 0; i < 10; ++i) {
    auto v = (*t)->lookup("key" + std::to_string(i));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, value_of(i)) << i;
  }
  EXPECT_FALSE((*t)->lookup("absent"));
}

TEST(RangeCacheDisk, oldest_block_is_reclaimed_when_full) {
  ScratchDir d;
  auto t = DiskTier::open(small_tier(d));
  ASSERT_TRUE(t);
  // 8 blocks of 16 KiB hold about 40 entries of 3 KiB; write 100.
  for (int i = 0; i < 100; ++i) {
    (*t)->insert("key" + std::to_string(i), value_of(i));
    (*t)->flush();
  }
  EXPECT_FALSE((*t)->lookup("key0"));
  auto last = (*t)->lookup("key99");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, value_of(99));
  auto s = (*t)->stats();
  EXPECT_GT(s.reclaimed_blocks, 0u);
  EXPECT_LE(s.entries, 40u);
}

TEST(RangeCacheDisk, damaged_record_is_a_miss_not_wrong_bytes) {
  ScratchDir d;
  {
    auto t = DiskTier::open(small_tier(d));
    (*t)->insert("victim", value_of(1));
    (*t)->flush();
  }
  int fd = ::open((d.path() / std::string(kRangeCacheDataFile)).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Flip a byte inside the value of the first entry of the first block.
  uint8_t b;
  off_t at = kDiskBlockHeaderBytes + kDiskEntryHeaderBytes + 6 + 100;
  ASSERT_EQ(::pread(fd, &b, 1, at), 1);
  b ^= 0xff;
  ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
  ::close(fd);
  auto t = DiskTier::open(small_tier(d));
  EXPECT_FALSE((*t)->lookup("victim"));
}

TEST(RangeCacheDisk, entry_too_large_for_a_block_is_dropped) {
  ScratchDir d;
  auto t = DiskTier::open(small_tier(d));
  (*t)->insert("big", value_of(0, 16384));
  (*t)->flush();
  EXPECT_FALSE((*t)->lookup("big"));
  EXPECT_EQ((*t)->stats().dropped, 1u);
}

TEST(RangeCacheDisk, second_process_finds_the_directory_busy) {
  ScratchDir d;
  auto lock = lock_cache_directory(d.path());
  ASSERT_TRUE(lock);
  struct stat st;
  ASSERT_EQ(::stat((d.path() / std::string(kRangeCacheLockFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto again = lock_cache_directory(d.path());
    if (again) _exit(1);
    if (again.error().kind != RangeCacheErrorKind::DirectoryBusy) _exit(2);
    if (again.error().text != d.path().string()) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  // Released with the last handle: a later locker (a process whose
  // predecessor crashed) gets it.
  lock->reset();
  EXPECT_TRUE(lock_cache_directory(d.path()));
}

TEST(RangeCacheDisk, busy_error_names_the_directory) {
  auto e =
      RangeCacheError::directory_busy("/cache", "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(e.to_string(),
            "range cache directory /cache is already in use: Resource temporarily unavailable (os "
            "error 11)");
  EXPECT_FALSE(e.is_corruption());
  EXPECT_EQ(e.debug_string(),
            "DirectoryBusy { path: \"/cache\", source: \"Resource temporarily unavailable (os "
            "error 11)\" }");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::ScratchDir;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A link planted in the cache directory must never be followed: the file it
// names keeps its bytes and the tier (or the lock) is refused.
TEST(RangeCacheDiskPlanted, symbolic_links_in_the_directory_are_refused) {
  struct Case {
    std::string_view file;
    bool lock;  // planted at the lock file (else at the data file)
  };
  for (const Case& c : {Case{kRangeCacheDataFile, false}, Case{kRangeCacheLockFile, true}}) {
    SCOPED_TRACE(c.file);
    ScratchDir victim_dir, cache;
    const auto victim = victim_dir / "victim";
    { std::ofstream(victim) << "nineteen bytes here"; }
    std::filesystem::create_symlink(victim, cache / std::string(c.file));
    if (c.lock) {
      auto r = lock_cache_directory(cache.path());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, RangeCacheErrorKind::Io);
    } else {
      auto r = DiskTier::open(small_tier(cache));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, RangeCacheErrorKind::Io);
    }
    EXPECT_EQ(file_text(victim), "nineteen bytes here");
  }
}

TEST(RangeCacheDiskPlanted, hard_link_in_the_directory_is_refused) {
  ScratchDir victim_dir, cache;
  const auto victim = victim_dir / "victim";
  { std::ofstream(victim) << "nineteen bytes here"; }
  std::filesystem::create_hard_link(victim, cache / std::string(kRangeCacheDataFile));
  auto r = DiskTier::open(small_tier(cache));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RangeCacheErrorKind::Io);
  EXPECT_EQ(file_text(victim), "nineteen bytes here");
}

TEST(RangeCacheDiskPlanted, directory_others_can_write_or_another_user_owns_is_refused) {
  ScratchDir cache;
  ASSERT_EQ(::chmod(cache.path().c_str(), 0777), 0);
  auto open = DiskTier::open(small_tier(cache));
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().text.find("writable by group or others"), std::string::npos)
      << open.error().text;
  EXPECT_FALSE(lock_cache_directory(cache.path()));
  ASSERT_EQ(::chmod(cache.path().c_str(), 0700), 0);
  EXPECT_TRUE(DiskTier::open(small_tier(cache)));
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  ASSERT_EQ(::chown(cache.path().c_str(), 4242, 4242), 0);
  auto foreign = lock_cache_directory(cache.path());
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().text.find("owned by uid 4242"), std::string::npos)
      << foreign.error().text;
}

// A record copied to another place in the file (another position, same
// bytes) is a miss: the checksum binds the record to its offset and key.
TEST(RangeCacheDiskPlanted, record_moved_to_another_offset_is_a_miss) {
  ScratchDir d;
  const uint64_t record = kDiskEntryHeaderBytes + 4 + 3000;
  {
    auto t = DiskTier::open(small_tier(d));
    ASSERT_TRUE(t);
    (*t)->insert("key1", value_of(1));
    (*t)->insert("key2", value_of(2));
    (*t)->flush();
  }
  const auto data = d / std::string(kRangeCacheDataFile);
  int fd = ::open(data.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> first(record);
  ASSERT_EQ(::pread(fd, first.data(), record, kDiskBlockHeaderBytes), static_cast<ssize_t>(record));
  ASSERT_EQ(::pwrite(fd, first.data(), record, kDiskBlockHeaderBytes + record),
            static_cast<ssize_t>(record));
  ::close(fd);
  auto t = DiskTier::open(small_tier(d));
  ASSERT_TRUE(t);
  EXPECT_FALSE((*t)->lookup("key1"));
  EXPECT_FALSE((*t)->lookup("key2"));
}

// Removals are written to the file as tombstones: a removed entry does not
// come back after a restart, not even from an older copy of the same key.
TEST(RangeCacheDiskTombstones, removed_entries_stay_removed_across_reopen) {
  ScratchDir d;
  {
    auto t = DiskTier::open(small_tier(d));
    ASSERT_TRUE(t);
    (*t)->insert("twice", value_of(1));
    (*t)->flush();
    for (auto [key, i] : {std::pair{"twice", 2}, {"kept", 3}, {"back", 4}}) {
      (*t)->insert(key, value_of(i));
      (*t)->flush();
    }
    (*t)->remove("twice");
    (*t)->remove("back");
    (*t)->flush();
    (*t)->insert("back", value_of(5));
    // Removed while still queued: never written.
    (*t)->insert("queued", value_of(6));
    (*t)->remove("queued");
    (*t)->flush();
    EXPECT_FALSE((*t)->lookup("twice"));
    EXPECT_FALSE((*t)->lookup("queued"));
    EXPECT_GE((*t)->stats().tombstones, 2u);
  }
  auto t = DiskTier::open(small_tier(d));
  ASSERT_TRUE(t);
  EXPECT_FALSE((*t)->lookup("twice"));
  EXPECT_FALSE((*t)->lookup("queued"));
  ASSERT_TRUE((*t)->lookup("kept"));
  auto back = (*t)->lookup("back");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value_of(5));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
