/*
 * Converts the fixed 12-byte tail of an occurrence record to and from three little-endian u32
 * fields.
 */
#include "storage/sst/text/v3_external/occurrence_run.h"

#include "core/binary.h"

namespace tavrin {

void OccurrenceRunCodec::encode_tail(const Record& r, uint8_t* out) {
  store_le<uint32_t>(out, r.document);
  store_le<uint32_t>(out + 4, r.position);
  store_le<uint32_t>(out + 8, r.document_length);
}

StorageResult<OccurrenceRecord> OccurrenceRunCodec::decode(std::string term, const uint8_t* tail) {
  OccurrenceRecord rec;
  rec.term = std::move(term);
  rec.document = load_le<uint32_t>(tail);
  rec.position = load_le<uint32_t>(tail + 4);
  rec.document_length = load_le<uint32_t>(tail + 8);
  // Positions count from zero: a document of length 5 admits 0 to 4, and one of length 0 admits
  // none.
  if (rec.position >= rec.document_length) {
    return std::unexpected(
        StorageError::invariant("text occurrence run position exceeds document length"));
  }
  return rec;
}

}  // namespace tavrin
