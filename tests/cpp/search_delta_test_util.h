// Version tables for the search-delta tests: a builder that writes one
// through SearchVersionTableWriter behind an 8-byte magic, and a range source
// that counts requests and injects faults.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/shared_bytes.h"
#include "storage/cache/pinned_range_source.h"
#include "storage/sst/search_delta/version_table_writer.h"

namespace tavrin::testing {

// NodeIds with gaps between them (the odd values are never used).
inline NodeId sv_node(uint64_t i) { return NodeId::from_halves(0, 2 * i + 2); }

// Holds the whole scratch file, magic included, so the table proper starts at byte 8 of `object`.
// `records` keeps the pushed rows in push order for comparison with what a reader returns.
struct BuiltTable {
  std::string object;  // "DELTAMAG" then the table
  SearchVersionTableRef ref;
  std::vector<SearchVersionRecord> records;
};

// n records: every third a suppression, LSNs 1 + (i * 7) % 1000.
inline BuiltTable build_version_table(uint64_t n) {
  BuiltTable t;
  auto file = ScratchFile::create_in(::testing::TempDir());
  EXPECT_TRUE(file.has_value());
  // The magic goes in before the writer takes the file over, because the table has to follow it.
  EXPECT_TRUE(file->append("DELTAMAG").has_value());
  auto w = SearchVersionTableWriter::create(std::move(*file));
  EXPECT_TRUE(w.has_value());
  for (uint64_t i = 0; i < n; ++i) {
    // For i = 2 this gives the id half 6, LSN 15 and a suppression. Ids rise with i, but LSNs do
    // not: i = 142 has 995 and i = 143 wraps to 2.
    SearchVersionRecord r{
        sv_node(i), 1 + (i * 7) % 1000, i * 0x9e3779b97f4a7c15ull,
        i % 3 == 2 ? SearchVersionOperation::suppress() : SearchVersionOperation::live(i)};
    EXPECT_TRUE(w->push_record(r.node_id, r.lsn, r.payload_fingerprint, r.operation).has_value());
    t.records.push_back(r);
  }
  auto done = std::move(*w).finish();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  // EXPECT_TRUE does not stop the function, so a failed finish returns here, before `done` is
  // dereferenced; `object` then stays empty although `records` is filled.
  if (!done) return t;
  t.ref = done->second;
  ScratchFile f = std::move(done->first);
  t.object.resize(f.length());
  EXPECT_TRUE(
      f.read_at(0, reinterpret_cast<uint8_t*>(t.object.data()), t.object.size()).has_value());
  return t;
}

// Serves `object` and counts requests; hooks may alter what is returned.
class FaultRangeSource final : public RangeSource {
 public:
  explicit FaultRangeSource(std::string object) : object_(std::move(object)) {}

  StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) override {
    // Counted before the fault check, so a request that fails still shows up in the count.
    single_.fetch_add(1);
    if (fail) return std::unexpected(*fail);
    auto b = slice(start, end);
    if (b && on_range) on_range(start, *b);
    return b;
  }
  StorageResult<std::vector<SharedBytes>> read_ranges(std::span<const ByteRange> ranges) override {
    multi_.fetch_add(1);
    {
      // A vector cannot be appended to atomically as the counters are, hence the lock. It is
      // released before the slicing and the hook run.
      std::lock_guard lock(mutex_);
      batch_sizes_.push_back(ranges.size());
    }
    if (fail) return std::unexpected(*fail);
    std::vector<SharedBytes> out;
    for (const ByteRange& r : ranges) {
      TRY_ASSIGN(SharedBytes b, slice(r.start, r.end));
      out.push_back(std::move(b));
    }
    // The hook gets the whole vector, so it can drop or add buffers as well as alter them.
    if (on_batch) on_batch(out);
    return out;
  }

  uint64_t single_reads() const { return single_.load(); }
  uint64_t multi_reads() const { return multi_.load(); }
  std::vector<size_t> batch_sizes() const {
    std::lock_guard lock(mutex_);
    return batch_sizes_;
  }
  std::string& object() { return object_; }

  std::function<void(uint64_t start, SharedBytes&)> on_range;
  std::function<void(std::vector<SharedBytes>&)> on_batch;
  // Stays in force for both kinds of read until it is reset.
  std::optional<StorageError> fail;

 private:
  StorageResult<SharedBytes> slice(uint64_t start, uint64_t end) {
    // Testing start > end first keeps the unsigned end - start from wrapping. An empty range
    // passes, even at the very end of the object.
    if (start > end || end > object_.size())
      return std::unexpected(StorageError::corrupted("<test>", "range outside the object"));
    return SharedBytes::copy_of(std::string_view(object_).substr(start, end - start));
  }

  std::string object_;
  std::atomic<uint64_t> single_{0}, multi_{0};
  mutable std::mutex mutex_;
  std::vector<size_t> batch_sizes_;
};

}  // namespace tavrin::testing
