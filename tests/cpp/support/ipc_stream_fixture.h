// An Arrow IPC stream built in memory, for the tests of readers of edge
// property columns.
#pragma once

#include <arrow/builder.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

// A stream of one column "v", one record batch per element of `batches`:
// utf8 values (absent ones null), or with `utf8` false int32 ones of the
// same count.
inline std::vector<uint8_t> ipc_stream(
    const std::vector<std::vector<std::optional<std::string>>>& batches, bool utf8 = true) {
  auto field = arrow::field("v", utf8 ? arrow::utf8() : arrow::int32());
  auto schema = arrow::schema({field});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
  for (const auto& rows : batches) {
    std::shared_ptr<arrow::Array> array;
    if (utf8) {
      arrow::StringBuilder b;
      for (const auto& r : rows) EXPECT_TRUE((r ? b.Append(*r) : b.AppendNull()).ok());
      EXPECT_TRUE(b.Finish(&array).ok());
    } else {
      arrow::Int32Builder b;
      for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(b.Append(1).ok());
      EXPECT_TRUE(b.Finish(&array).ok());
    }
    auto batch = arrow::RecordBatch::Make(schema, array->length(), {array});
    EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
  }
  EXPECT_TRUE(writer->Close().ok());
  auto buf = *sink->Finish();
  return std::vector<uint8_t>(buf->data(), buf->data() + buf->size());
}

}  // namespace tavrin::testing
