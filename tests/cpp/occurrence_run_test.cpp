/*
 * Writes small runs of text occurrence records to spool files, reads them back and merges them,
 * checking the bytes on disk as well as the exact error text. A run is a 28-byte header (magic,
 * record count, payload length, payload checksum) followed by the records, and the offsets in the
 * tests are counted from that layout. Record checks go through read_all, which takes ownership of
 * a run, so its bytes are captured before the run is moved away. The last test covers the spool
 * file itself, which leaves no visible name in its directory.
 */
#include "storage/sst/text/v3_external/occurrence_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/binary.h"
#include "core/crc32.h"
#include "run_file_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Records = std::vector<OccurrenceRecord>;
constexpr uint64_t kLimit = 1 << 20;

using run_file_test::bytes_of;
using run_file_test::kDir;
using run_file_test::run_of;

SpoolRun write_run(const Records& records) {
  return run_file_test::write_run<OccurrenceRunWriter>(records);
}

// Every record, then the error that ends the read ("" for a clean end).
std::pair<Records, std::string> read_all(SpoolRun run, uint64_t limit = kLimit) {
  // Filled as the read goes on, so a late error still comes back with the records that preceded
  // it; a failing open gives none.
  Records out;
  auto r = OccurrenceRunReader::open(std::move(run), limit);
  if (!r) return {out, r.error().to_string()};
  for (;;) {
    // Three outcomes are possible: an error, an empty optional at the end of the run, or a record.
    // The error has to be ruled out before the optional is looked at.
    auto rec = r->next();
    if (!rec) return {out, rec.error().to_string()};
    if (!*rec) return {out, ""};
    out.push_back(**rec);
  }
}

// In ascending order of term, document and position. The last term is two characters but three
// UTF-8 bytes.
const Records kThree = {{"a", 0, 0, 2}, {"a", 0, 1, 2}, {"b\u00e9", 5, 3, 9}};

TEST(OccurrenceRun, round_trip_and_header) {
  auto run = write_run(kThree);
  auto bytes = bytes_of(run);
  // A record takes 16 fixed bytes plus its term: 17 + 17 + 19 = 53, which makes the file 53 + 28 =
  // 81 bytes long.
  const uint64_t payload = (16 + 1) * 2 + 16 + 3;
  ASSERT_EQ(run.length, payload + 28);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TFTXRUN1");
  EXPECT_EQ(load_le<uint64_t>(bytes.data() + 8), 3u);
  EXPECT_EQ(load_le<uint64_t>(bytes.data() + 16), payload);
  EXPECT_EQ(load_le<uint32_t>(bytes.data() + 24), crc32(ByteView(bytes.data() + 28, payload)));
  auto [records, error] = read_all(std::move(run));
  EXPECT_EQ(records, kThree);
  EXPECT_EQ(error, "");
  auto [none, end] = read_all(write_run({}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(end, "");
}

TEST(OccurrenceRun, corruption_table) {
  auto good = write_run(kThree);
  const auto bytes = bytes_of(good);
  const uint64_t len = bytes.size();
  const std::string p = "invariant violation: text occurrence run ";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t length;
    size_t records;  // read before the error
    std::string message;
  };
  // Overwrites bytes in place on a copy. The stored checksum is not recomputed, so a case that
  // expects another message relies on that check coming before the checksum comparison.
  auto patched = [&](size_t at, std::vector<uint8_t> with) {
    auto b = bytes;
    std::copy(with.begin(), with.end(), b.begin() + at);
    return b;
  };
  auto le64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    store_le<uint64_t>(b.data(), v);
    return b;
  };
  auto cut = bytes;
  cut.pop_back();
  auto flipped = bytes;
  // Turns ordinal 0 into 1, which still parses as a valid record. Only the checksum, compared
  // after the last record, can tell, so all three records are handed out first.
  flipped[28 + 17 + 5] ^= 1;  // the document ordinal of the second record
  // In the overflow case the payload length is 2^64 - 11; adding the 28-byte header would wrap
  // round to 17.
  std::vector<Case> cases = {
      {"magic", patched(0, {'X'}), len, 0, p + "magic mismatch"},
      {"tiny file", {'T', 'F'}, 2, 0, p + "magic mismatch"},
      {"cut by one byte", cut, len, 0, p + "payload length is inconsistent"},
      {"length passed wrong", bytes, len + 1, 0, p + "payload length is inconsistent"},
      {"payload overflows", patched(16, le64(~uint64_t{0} - 10)), len, 0,
       p + "length overflows u64"},
      {"one record more", patched(8, le64(4)), len, 3, p + "record is truncated"},
      {"one record fewer", patched(8, le64(2)), len, 2,
       p + "has trailing or missing payload bytes"},
      {"flipped ordinal", flipped, len, 3, p + "checksum mismatch"},
      {"term too long", patched(28, {0xFF, 0, 0, 0}), len, 0,
       p + "term length exceeds remaining payload"},
      {"term not utf-8", patched(28 + 4, {0xFF}), len, 0, p + "term is not UTF-8"},
      {"position not below length", patched(28 + 17 + 9, {2}), len, 1,
       p + "position exceeds document length"},
  };
  for (auto& c : cases) {
    auto [records, error] = read_all(run_of(c.bytes, c.length));
    EXPECT_EQ(records.size(), c.records) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
  // The build limit bounds one record: term length + 40.
  auto [r0, limited] = read_all(run_of(bytes, len), 40);
  EXPECT_EQ(limited, p + "record requires 41 bytes, exceeding its build limit");
  // The longest term has 3 bytes and needs 3 + 40 = 43, so a limit equal to the need is still
  // enough.
  auto [r1, fits] = read_all(run_of(bytes, len), 43);
  EXPECT_EQ(fits, "");
}

TEST(OccurrenceRun, merge) {
  auto merged = merge_occurrence_runs(write_run({{"a", 0, 0, 1}, {"c", 0, 0, 1}}),
                                      write_run({{"b", 1, 0, 1}}), kDir, kLimit);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->length, 3u * 17 + 28);
  auto [records, error] = read_all(std::move(*merged));
  EXPECT_EQ(records, (Records{{"a", 0, 0, 1}, {"b", 1, 0, 1}, {"c", 0, 0, 1}}));
  EXPECT_EQ(error, "");

  auto dup =
      merge_occurrence_runs(write_run({{"a", 3, 0, 1}}), write_run({{"a", 3, 0, 2}}), kDir, kLimit);
  // The two records differ in document length, 1 against 2: term, document and position alone make
  // them duplicates.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(),
            "invariant violation: duplicate text occurrence encountered while merging runs");

  // An input out of order is caught by the merge's own check.
  auto unordered = merge_occurrence_runs(write_run({{"b", 0, 0, 1}, {"a", 0, 0, 1}}), write_run({}),
                                         kDir, kLimit);
  ASSERT_FALSE(unordered);
  EXPECT_EQ(unordered.error().to_string(),
            "invariant violation: text occurrence merge produced non-increasing records");
}

TEST(TextSpoolFile, directory_choice) {
  auto missing = create_spool_file(std::filesystem::path("/nonexistent-spool-dir"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageErrorKind::Io);
  // A given directory gets no visible file: the spool file has no name.
  auto dir = std::filesystem::temp_directory_path() / "h52-spool-test";
  std::filesystem::create_directories(dir);
  {
    // The inner scope destroys the spool file before its directory is removed.
    auto f = create_spool_file(dir);
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(create_spool_file(std::nullopt));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
