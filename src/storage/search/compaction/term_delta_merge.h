// Term-delta merge: the text v4 DeltaRun sources' dictionaries merged in
// term order into one signed document-frequency change per distinct term,
// the changes summed in source order. Memory is one decoded dictionary
// block per source, one heap entry per source and one batch.
//
// Errors: Invariant and Corrupted texts of term_delta_msg; the dictionary
// reader's errors pass unchanged. After any error the merge refuses further
// use (Precondition).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/search/compaction/source_open.h"

namespace tavrin {

namespace term_delta_msg {
inline constexpr std::string_view kZeroLimit = "FT4 term merge batch limit must be positive";
inline constexpr std::string_view kDictionaryLabel = "<text-delta-dictionary>";
inline constexpr std::string_view kDictionariesLabel = "<text-delta-dictionaries>";
inline constexpr std::string_view kEmptyBlock = "FT4 dictionary contains an empty term-delta block";
inline constexpr std::string_view kOffsetOverflow = "FT4 term block offset overflows";
inline constexpr std::string_view kOrdinalOverflow = "FT4 term block ordinal overflows";
inline constexpr std::string_view kLostRecord = "FT4 term cursor lost its current record";
inline constexpr std::string_view kOutOfBounds = "FT4 term heap source is out of bounds";
inline constexpr std::string_view kExhausted = "FT4 term heap points at an exhausted cursor";
inline constexpr std::string_view kKeyDisagrees =
    "FT4 term heap key disagrees with its dictionary record";
inline constexpr std::string_view kSumOverflow =
    "signed document frequency for term '{}' overflows";  // the term
inline constexpr std::string_view kUsedAfterFailure = "FT4 term merge is used after a failure";
}  // namespace term_delta_msg

inline constexpr uint64_t kTermDeltaBatch = 512;

// A term and its summed document-frequency change (zero included).
using TermDelta = std::pair<std::string, int64_t>;

// The signed sum a + b, or the Corrupted overflow error naming `term`.
StorageResult<int64_t> add_term_delta(std::string_view term, int64_t a, int64_t b);

class TermDeltaMerge {
 public:
  // `sources` are verified text v4 sources, in the DeltaRun's order; they
  // must outlive the merge. Loads block 0 of every source that has one.
  static StorageResult<TermDeltaMerge> open(std::vector<const DeltaRunSource*> sources);

  // Up to `limit` pairs, terms strictly ascending across batches; empty when
  // every source is exhausted.
  StorageResult<std::vector<TermDelta>> next_batch(uint64_t limit);

 private:
  struct Cursor {
    TextV4TermBlock terms;  // null when exhausted or without blocks
    uint64_t block = 0;
    uint64_t position = 0;
  };
  using HeapEntry = std::pair<std::string, size_t>;  // smallest on top

  TermDeltaMerge() = default;
  StorageResult<void> load(size_t source);
  StorageResult<void> advance(size_t source);
  void push(std::string term, size_t source);
  HeapEntry pop();

  std::vector<const DeltaRunSource*> sources_;
  std::vector<Cursor> cursors_;
  std::vector<HeapEntry> heap_;
  bool failed_ = false;
};

}  // namespace tavrin
