// The dictionary of a text v3 segment, written at finish from the output
// assembler's term spool: chunks of 128 term spool records become one zstd
// dictionary block each, appended to the output, and each block's
// DictionaryBlockRef goes to the sparse directory, a spool of records (u32
// length, u32 CRC-32 of the record, serialised DictionaryBlockRef) from which
// the footer's directory is copied. Every spool length and record checksum
// is verified before the bytes are used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "storage/sst/scratch_file.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/text/v3_external/output_assembler.h"
#include "storage/storage_error.h"

namespace tavrin {

struct SparseDirectory {
  ScratchFile file;
  uint64_t entries = 0;
  uint64_t length = 0;

  static StorageResult<SparseDirectory> create(const std::optional<std::filesystem::path>& dir);
};

// Where one term spool record's payload (a serialised TermEntry) lies.
struct SpoolRecordRef {
  uint64_t offset = 0;  // of the payload in the term spool
  uint32_t length = 0;
  uint32_t crc32 = 0;
};

// Writes the dictionary blocks for the assembler's finished terms onto the
// end of `output` and their references into `sparse`. Invariant errors for
// a term spool that fails a check; Precondition when a block outgrows the
// format's limits.
StorageResult<void> finish_assembler(OutputAssembler& assembler, ScratchFile& output,
                                     SparseDirectory& sparse);

// One dictionary block of 1 to 128 term spool payloads, appended to `output`.
StorageResult<text_v3::BlockRef> write_dictionary_block(ScratchFile& output,
                                                        ScratchFile& term_spool,
                                                        const std::vector<SpoolRecordRef>& chunk);

StorageResult<void> append_sparse_directory_entry(SparseDirectory& dir,
                                                  const text_v3::DictionaryBlockRef& ref);

}  // namespace tavrin
