/*
 * Drives ScratchFile through append, overwrite, rewind, read, truncate, front insertion and the
 * move into a spool file, with a new file for each test. Appended bytes may still sit in a buffer,
 * so length() and file_size() are compared without any explicit flush in between. The tests that
 * insert in front depend on the file system of the spool directory and ask can_insert_front()
 * first.
 */
#include "storage/sst/scratch_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sst_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(ScratchFile, appends_reads_back_and_rewrites_in_place) {
  auto f = ScratchFile::create();
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  std::string big(200000, 'x');
  // The pattern repeats every 26 bytes, so a chunk that is lost, doubled or misplaced breaks the
  // final comparison unless it is off by a multiple of 26.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(f->append(std::string("head")).has_value());
  ASSERT_TRUE(f->append(big).has_value());
  // Replaces bytes 1 and 2 of "head", giving "hEAd"; the length stays at 4 + 200000 = 200004.
  ASSERT_TRUE(f->write_at(1, std::string("EA")).has_value());
  EXPECT_EQ(f->length(), 4 + big.size());
  EXPECT_EQ(*f->file_size(), 4 + big.size());
  ASSERT_TRUE(f->rewind().has_value());
  std::string back(f->length(), '\0');
  ASSERT_TRUE(f->read_exact(reinterpret_cast<uint8_t*>(back.data()), back.size()).has_value());
  EXPECT_EQ(back, "hEAd" + big);
  uint8_t extra;
  // The end of the file is a successful read of 0 bytes, not an error.
  EXPECT_EQ(*f->read_some(&extra, 1), 0u);
  // Asks for 3 bytes at offset 200002 of 200004: a read that cannot be filled fails.
  auto short_read = f->read_at(f->length() - 2, reinterpret_cast<uint8_t*>(back.data()), 3);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind(), StorageErrorKind::Io);
}

// Both flushed and still-buffered bytes go; the file is reused from offset 0.
TEST(ScratchFile, truncate_drops_written_and_buffered_bytes) {
  auto f = ScratchFile::create();
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  ASSERT_TRUE(f->append(std::string(100000, 'x')).has_value());
  ASSERT_TRUE(f->append(std::string("tail")).has_value());
  ASSERT_TRUE(f->truncate().has_value());
  EXPECT_EQ(f->length(), 0u);
  EXPECT_EQ(*f->file_size(), 0u);
  ASSERT_TRUE(f->append(std::string("new")).has_value());
  EXPECT_EQ(*f->file_size(), 3u);
  std::string back(3, '\0');
  // There is no rewind() here, so after truncate() the read has to start at offset 0 although an
  // append came in between.
  ASSERT_TRUE(f->read_exact(reinterpret_cast<uint8_t*>(back.data()), 3).has_value());
  EXPECT_EQ(back, "new");
}

TEST(ScratchFile, is_unnamed_private_and_in_the_spool_directory) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavrin_scratch_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto f = ScratchFile::create_in(dir);
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir));  // no name left behind
  // With no path left to stat, the permission bits are read through the descriptor.
  struct stat st;
  ASSERT_EQ(::fstat(f->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // create_in() does not make a missing directory.
  auto missing = ScratchFile::create_in(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), StorageErrorKind::Io);
  std::filesystem::remove_all(dir);
}

TEST(ScratchFile, hands_over_to_the_spooled_upload) {
  auto f = ScratchFile::create();
  ASSERT_TRUE(f->append(std::string("payload")).has_value());
  auto spool = std::move(*f).into_spool_file();
  ASSERT_TRUE(spool.has_value());
  char buf[8] = {};
  // A raw read starts at the descriptor's own offset, so the hand-over must have written out the
  // buffered bytes and left the offset at 0.
  EXPECT_EQ(::read(spool->fd(), buf, 7), 7);
  EXPECT_EQ(std::string(buf), "payload");
}

// Where the file system can insert ranges the content moves back by whole
// units behind zeros; a length that is not a whole unit is refused with
// the file unchanged.
TEST(ScratchFile, inserts_whole_units_in_front_of_its_content) {
  auto f = ScratchFile::create();
  ASSERT_TRUE(f.has_value());
  // The probe must leave the file as empty as it found it.
  auto can = f->can_insert_front();
  ASSERT_TRUE(can.has_value()) << can.error().to_string();
  EXPECT_EQ(f->length(), 0u);
  EXPECT_EQ(*f->file_size(), 0u);
  if (!*can) GTEST_SKIP() << "the spool directory's file system cannot insert ranges";
  std::string body(10000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(f->append(body).has_value());  // still buffered when the insert comes
  auto odd = f->insert_front(kScratchInsertUnit / 2);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind(), StorageErrorKind::Io);
  ASSERT_TRUE(f->insert_front(2 * kScratchInsertUnit).has_value());
  // Lands in the zeros just inserted, while the append that follows must go behind the moved body,
  // not to its old end.
  ASSERT_TRUE(f->write_at(0, std::string("front")).has_value());
  ASSERT_TRUE(f->append(std::string("tail")).has_value());
  EXPECT_EQ(f->length(), 2 * kScratchInsertUnit + body.size() + 4);
  EXPECT_EQ(*f->file_size(), f->length());
  ASSERT_TRUE(f->rewind().has_value());
  const std::vector<uint8_t> back = testing::read_all(*f);
  std::string want = "front" + std::string(2 * kScratchInsertUnit - 5, '\0') + body + "tail";
  EXPECT_EQ(std::string(back.begin(), back.end()), want);
}

TEST(ScratchFile, cannot_insert_on_tmpfs) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  auto f = ScratchFile::create_in("/dev/shm");
  ASSERT_TRUE(f.has_value());
  auto can = f->can_insert_front();
  ASSERT_TRUE(can.has_value());
  // Lack of support is a successful "false", not an error.
  EXPECT_FALSE(*can);
  EXPECT_EQ(*f->file_size(), 0u);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
