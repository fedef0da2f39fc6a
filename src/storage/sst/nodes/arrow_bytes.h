// Arrow views of SharedBytes for the node SST module's .cpp files (this
// header pulls in Arrow; include it nowhere else).
#pragma once

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/status.h>

#include <memory>
#include <string>

#include "core/shared_bytes.h"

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

// The status text the error messages embed.
inline std::string status_text(const arrow::Status& s) { return s.ToString(); }

}  // namespace tavrin
