// SectionAssembler: builds an edge SST object in one spool, section after
// section, checksumming each on its way in: the XXH3-64 of every page of
// kEdgeChecksumPageSize bytes (counted from the section's start) for the
// page checksum directory, and of the whole section for the footer table.
// Each byte is read from its section's spool once and written once (a
// section grown in the body itself is only read), and the object ends as
// one spool (memory, or one anonymous file a local store can
// link whole) rather than a part per section for the upload to copy.
//
// Not thread-safe; the body must outlive the assembler and is not written
// by anyone else meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/xxh3.h"
#include "storage/sst/edges/format.h"
#include "storage/sst/edges/spool.h"
#include "storage/storage_error.h"

namespace tavrin {

// One section as appended: its footer record and its page checksums.
struct AssembledSection {
  SectionRecord record;
  std::vector<uint64_t> page_checksums;
};

class SectionAssembler {
 public:
  // Sees the bytes of a section in order, in pieces of whole checksum
  // pages (the last piece excepted).
  using Observer = std::function<void(ByteView)>;

  explicit SectionAssembler(EdgeSpool& body);
  SectionAssembler(const SectionAssembler&) = delete;
  SectionAssembler& operator=(const SectionAssembler&) = delete;

  // Bytes outside any section (the header, the footer).
  StorageResult<void> append_raw(ByteView bytes);
  // Opens a section at the body's end; one at a time. `observe`, when set,
  // is shown the section's bytes.
  void begin(SectionKind kind, uint8_t codec, std::string name, Observer observe = nullptr);
  // Appends to the open section.
  StorageResult<void> append(ByteView bytes);
  // Appends the bytes of `part`, read straight into the page buffer.
  StorageResult<void> append_part(const SpoolPart& part);
  // Makes the body's bytes from `offset` to its end the open section, one
  // written in place (grown in the body itself): they are read back for the
  // checksums, not written again. Invariant kAsmInPlace when the open
  // section already holds bytes or `offset` is past the body's end.
  StorageResult<void> adopt_written(uint64_t offset);
  // Closes the section. Invariant kWPageCount past 2^32 - 1 pages.
  StorageResult<AssembledSection> end();

 private:
  // Checksums the buffered pages and, unless they are in the body already,
  // writes them out.
  StorageResult<void> flush(bool write = true);

  EdgeSpool& body_;
  std::vector<uint8_t> buf_;  // the open section's unwritten bytes, whole pages first
  size_t filled_ = 0;
  AssembledSection open_;
  Xxh3Hasher whole_;
  Observer observe_;
};

namespace edge_text {
inline constexpr std::string_view kAsmInPlace =
    "edge SST section taken in place must open the section and lie in the body";
}  // namespace edge_text

}  // namespace tavrin
