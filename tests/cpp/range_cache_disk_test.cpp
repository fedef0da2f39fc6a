#include "storage/cache/range_cache_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scratch_dir.h"

namespace tavrin {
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
  auto e = RangeCacheError::directory_busy("/cache", "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(e.to_string(),
            "range cache directory /cache is already in use: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(e.is_corruption());
  EXPECT_EQ(e.debug_string(),
            "DirectoryBusy { path: \"/cache\", source: \"Resource temporarily unavailable (os error 11)\" }");
}

}  // namespace
}  // namespace tavrin
