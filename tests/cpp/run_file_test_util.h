// Fixtures shared by the tests of the text builders' run files: a run
// written from records, its bytes, and a run made from (damaged) bytes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "storage/sst/text/run_file.h"

namespace tavrin::run_file_test {

inline const std::optional<std::filesystem::path> kDir = std::filesystem::temp_directory_path();

// `Writer` is a RunWriter of the run's codec.
template <class Writer, class Records>
SpoolRun write_run(const Records& records) {
  auto w = Writer::start(kDir);
  EXPECT_TRUE(w);
  for (const auto& r : records) EXPECT_TRUE(w->append(r));
  auto run = std::move(*w).finish();
  EXPECT_TRUE(run);
  return std::move(*run);
}

inline std::vector<uint8_t> bytes_of(SpoolRun& run) {
  std::vector<uint8_t> out(run.length);
  EXPECT_TRUE(run.file.read_at(0, out.data(), out.size()));
  return out;
}

inline SpoolRun run_of(const std::vector<uint8_t>& bytes, uint64_t length) {
  auto f = create_spool_file(kDir);
  EXPECT_TRUE(f);
  EXPECT_TRUE(f->append(ByteView(bytes.data(), bytes.size())));
  EXPECT_TRUE(f->rewind());
  return SpoolRun{length, std::move(*f)};
}

}  // namespace tavrin::run_file_test
