// DeltaRun fixtures: version tables written by the real writer from a list
// of records, and the records of an opened table read back whole.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "search_delta_test_util.h"
#include "storage/sst/search_delta/version_table_reader.h"

namespace tavrin::testing {

// A table over `records` (ascending NodeIds) behind an 8-byte magic, opened
// through a range source the test can damage.
struct Table {
  std::shared_ptr<FaultRangeSource> source;
  SearchVersionTable table;
};

inline Table make_table(const std::vector<SearchVersionRecord>& records) {
  auto file = ScratchFile::create_in(::testing::TempDir());
  EXPECT_TRUE(file && file->append("DELTAMAG"));
  auto w = SearchVersionTableWriter::create(std::move(*file));
  EXPECT_TRUE(w.has_value());
  for (const auto& r : records) {
    auto ok = w->push_record(r.node_id, r.lsn, r.payload_fingerprint, r.operation);
    EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
  }
  auto done = std::move(*w).finish();
  EXPECT_TRUE(done.has_value());
  std::string object(done->first.length(), '\0');
  EXPECT_TRUE(done->first.read_at(0, reinterpret_cast<uint8_t*>(object.data()), object.size()));
  Table t{std::make_shared<FaultRangeSource>(object), {}};
  auto opened = open_version_table(t.source, done->second);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  t.table = std::move(*opened);
  return t;
}

inline std::vector<SearchVersionRecord> table_records(const SearchVersionTable& table) {
  std::vector<SearchVersionRecord> out;
  for (size_t i = 0; i < table.pages.size(); ++i) {
    auto page = read_version_page(table, i);
    EXPECT_TRUE(page.has_value());
    if (page) out.insert(out.end(), page->begin(), page->end());
  }
  return out;
}

}  // namespace tavrin::testing
