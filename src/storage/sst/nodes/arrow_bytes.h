// Arrow views of SharedBytes and the Parquet reader settings for the node SST
// module's .cpp files and the node merge of compaction (this header pulls in
// Arrow; include it nowhere else).
#pragma once

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/status.h>
#include <parquet/properties.h>

#include <memory>
#include <string>

#include "core/shared_bytes.h"
#include "storage/arrow_pool.h"

namespace tavrin {

// An arrow::Buffer over the bytes of a SharedBytes, which it keeps alive.
class SharedBytesBuffer final : public arrow::Buffer {
 public:
  explicit SharedBytesBuffer(SharedBytes bytes)
      : arrow::Buffer(bytes.data(), static_cast<int64_t>(bytes.size())), bytes_(std::move(bytes)) {}

 private:
  SharedBytes bytes_;
};

inline std::shared_ptr<arrow::io::BufferReader> reader_over(const SharedBytes& bytes) {
  return std::make_shared<arrow::io::BufferReader>(std::make_shared<SharedBytesBuffer>(bytes));
}

// The reader settings of every read of a node SST's pages: the writer stores
// each page's CRC, and a page whose bytes disagree with it fails the read
// instead of decoding into other rows.
inline parquet::ReaderProperties node_sst_reader_properties() {
  parquet::ReaderProperties p(storage_memory_pool());
  p.set_page_checksum_verification(true);
  return p;
}

// Whether `s` is the Parquet reader's report of a page that failed its CRC.
inline bool page_checksum_failed(const arrow::Status& s) {
  return s.message().find("CRC checksum verification failed") != std::string::npos;
}

// The status text the error messages embed.
inline std::string status_text(const arrow::Status& s) { return s.ToString(); }

}  // namespace tavrin
