// The dictionary and filter sections of a text v4 object, written at finish
// from the spools the postings assembly filled: dictionary blocks from the
// term spool (read one entry at a time, blocks closed by entry count or
// by the per-record budget), then the filter posting blocks from the filter
// spool in property and value order. Both check every spooled byte again
// (lengths, CRC-32, order, filter cardinalities and bitmaps) before it goes
// into the object, and keep their resident directories within R.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/sst/scratch_file.h"
#include "storage/sst/search_delta/segment_binding.h"
#include "storage/sst/text/v4_external/postings_assembler.h"

namespace tavrin {

struct TextV4SectionLimits {
  uint64_t per_record_budget = 0;  // P
  uint64_t resident_budget = 0;    // R
  uint64_t dictionary_block_cardinality = 0;
  int32_t compression_level = 3;
};

struct TextV4DictionaryOutput {
  std::vector<TextV4DictionaryBlockRef> blocks;
  uint64_t resident = 0;
  uint64_t largest_block = 0;
};

// Reads `term_count` entries from `term_spool` (rewound, `spool_length`
// bytes) and appends the dictionary blocks to `output`.
StorageResult<TextV4DictionaryOutput> write_text_v4_dictionary(ScratchFile& output,
                                                               ScratchFile& term_spool,
                                                               uint64_t term_count,
                                                               uint64_t spool_length,
                                                               const TextV4SectionLimits& limits);

struct TextV4FilterOutput {
  std::vector<FilterDirectoryEntry> properties;
  uint64_t resident = 0;
  uint64_t largest_block = 0;
};

// Appends the filter posting blocks of every complete property (sorted,
// distinct) to `output`, a property without values listed with none.
// Invariant "text v4 filter spool contains unadvertised property {}" for a
// directory entry of another property.
StorageResult<TextV4FilterOutput> write_text_v4_filters(
    ScratchFile& output, ScratchFile& filter_spool, uint64_t spool_length,
    const std::vector<TextV4FilterSpoolEntry>& directory,
    const std::vector<std::string>& complete_properties, uint64_t document_count,
    const TextV4SectionLimits& limits);

}  // namespace tavrin
