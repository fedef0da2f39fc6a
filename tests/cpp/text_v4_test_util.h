// Text v4 segments for the tests: a text generation, a builder
// configuration, documents, and a whole build into an in-memory object.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/sst/text/v4_external/text_v4_builder.h"

namespace tavrin::testing {

// Supplies fixed inputs for a text segment build and runs one from start to end: create, one push
// per mutation in the caller's order, then finish. The generation, binding and configuration go in
// at creation. A finished segment comes back beside a copy of its file's bytes, so a test can
// inspect the object in memory.
inline SearchLsmState text_generation() {
  SearchLsmState g;
  g.index_name = "docs";
  g.kind = SearchIndexKind::Text;
  g.catalog_signature = "search-lsm-v1:00";
  g.generation_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  return g;
}

inline TextV4SegmentBinding text_binding(std::vector<std::string> filters = {}) {
  TextV4SegmentBinding b;
  b.event_ranges = {{0, 10}};
  b.complete_filter_properties = std::move(filters);
  // Differs from the generation's id only in its last digit; each binding made here carries this
  // same segment id.
  b.segment_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
  return b;
}

inline TextV4BuildConfig text_config(uint64_t budget = 1 << 20) {
  TextV4BuildConfig c;
  c.spool_directory = ::testing::TempDir();
  c.memory_budget = budget;
  c.filter_value_cap = 4096;
  c.posting_block_cardinality = 256;
  c.dictionary_block_cardinality = 128;
  c.compression_level = 3;
  return c;
}

// The added one keeps index 0 off the all-zero id: 0 gives halves (0, 1).
inline NodeId text_node(uint64_t i) { return NodeId::from_halves(0, i + 1); }

inline TextDocument text_doc(std::string text, std::map<std::string, FilterValue> filters = {}) {
  return TextDocument{std::move(text), std::move(filters)};
}

inline std::string error_text(const StorageError& e) { return e.to_string(); }
template <class T>
std::string fault_of(const StorageResult<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

struct BuiltTextV4 {
  std::string object;
  FinishedTextV4Segment segment;
};

// A failed read records a test failure but does not stop, so the caller still gets a string of
// `length` bytes.
inline std::string read_whole(ScratchFile& f, uint64_t length) {
  std::string out(length, '\0');
  EXPECT_TRUE(f.read_at(0, reinterpret_cast<uint8_t*>(out.data()), length).has_value());
  return out;
}

// Builds a delta (or a base when `delta` is false) from `mutations`; nullopt
// when the build returned no segment. Failures are test failures.
inline std::optional<BuiltTextV4> build_text_v4(const std::vector<TextV4Mutation>& mutations,
                                                const TextV4BuildConfig& config = text_config(),
                                                std::vector<std::string> filters = {},
                                                bool delta = true) {
  auto b = TextV4ExternalBuilder::create(text_generation(), text_binding(std::move(filters)),
                                         config, delta, std::nullopt);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
  // EXPECT_TRUE carries on after a failure, so this return keeps the loop from dereferencing an
  // errored result.
  if (!b) return std::nullopt;
  for (const auto& m : mutations) {
    auto r = b->push(m);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r) return std::nullopt;
  }
  auto done = std::move(*b).finish();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().to_string());
  // An error has already failed the test above; a successful finish with no segment returns
  // nullopt quietly.
  if (!done || !*done) return std::nullopt;
  // Braced initializers run left to right, so the file is read before the segment that owns it is
  // moved from.
  BuiltTextV4 out{read_whole((*done)->file, (*done)->length), std::move(**done)};
  return out;
}

// Calls with the same `i` give the same node id, and the same lsn unless the caller passes
// another.
inline TextV4Mutation insert_doc(uint64_t i, std::string text,
                                 std::map<std::string, FilterValue> filters = {},
                                 uint64_t lsn = 5) {
  TextV4Mutation m;
  m.after = text_doc(std::move(text), std::move(filters));
  m.node_id = text_node(i);
  m.lsn = lsn;
  return m;
}

}  // namespace tavrin::testing
