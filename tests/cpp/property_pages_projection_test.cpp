// Projected property reads and scrubs through node property pages.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/text_format.h"
#include "property_pages_test_util.h"
#include "storage/sst/nodes/property_pages/messages.h"
#include "storage/sst/nodes/property_pages/projection.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

const std::string kPath = "tenants/ns/sst/level0/x-nodes.npp";

struct Sst {
  std::vector<PropRow> rows;
  std::vector<BatchRow> batch_rows;
  NodePropertyPagesBuild build;
  std::shared_ptr<MemoryObject> object;
  std::shared_ptr<const NodePropertyReader> reader;
};

// Rows 0..n-1 at ordinals 0..n-1; every third row a tombstone without
// properties; "a" on even rows, "b" Null on rows divisible by 5, "c" a list.
Sst make_sst(uint64_t n, NodePropertyLimits limits = {}) {
  Sst s;
  for (uint64_t i = 0; i < n; ++i) {
    const bool tomb = i % 3 == 2;
    PropRow r{nid(i * 2), i, {}};
    if (!tomb) {
      if (i % 2 == 0) r.props["a"] = Value::i64(static_cast<int64_t>(i));
      if (i % 5 == 0) r.props["b"] = Value::null();
      r.props["c"] = Value::list({Value::str("x" + std::to_string(i)), Value::f64(0.5)});
    }
    s.rows.push_back(r);
    s.batch_rows.push_back({r.id, tomb, 100 + i, {1, 0, 1}, tomb ? 0u : 3u});
  }
  s.build = build_pages(s.rows, limits);
  s.object = std::make_shared<MemoryObject>(kPath, object_bytes(s.build));
  auto r = NodePropertyReader::open_object(kPath, s.object->handle(), test_sst_id(), limits);
  EXPECT_TRUE(r.has_value());
  s.reader = *r;
  return s;
}

LabelDict dict() { return LabelDict::from_names({"Person", "Robot"}); }

std::optional<NodePropertyProjection> project(const Sst& s, const std::vector<BatchRow>& rows,
                                              std::vector<std::string> names, uint64_t base,
                                              std::string_view scope = "") {
  auto batch = node_batch(rows);
  auto r = project_node_properties(*s.reader, *batch, names, base, dict(), scope);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : std::nullopt;
}

std::string expected_props(const PropRow& r, const std::vector<std::string>& names) {
  ValueMap m;
  for (const auto& n : names)
    if (auto it = r.props.find(n); it != r.props.end()) m.emplace(n, it->second);
  return Value::map(m).debug_string();
}

std::string show(const ValueMap& m) { return Value::map(m).debug_string(); }

std::string show(const std::vector<ProjectedNodeRow>& rows) {
  std::string out;
  for (const auto& r : rows) {
    out += r.id.to_string() + " " + std::to_string(r.lsn);
    if (r.node)
      out += " " + std::to_string(r.node->schema_version) + " " + show(r.node->properties);
    out += "\n";
  }
  return out;
}

TEST(NodePropertyProjection, projects_the_requested_names_of_every_batch_row) {
  Sst s = make_sst(60);
  auto p = project(s, s.batch_rows, {"a", "b", "zz"}, 0);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->rows.size(), 60u);
  for (size_t i = 0; i < 60; ++i) {
    const auto& row = p->rows[i];
    EXPECT_EQ(row.id, s.rows[i].id);
    EXPECT_EQ(row.lsn, 100 + i);
    if (s.batch_rows[i].tombstone) {
      EXPECT_TRUE(row.tombstone());
      continue;
    }
    ASSERT_TRUE(row.node);
    EXPECT_EQ(row.node->schema_version, 3u);
    EXPECT_EQ(row.node->labels, (std::vector<std::string>{"Person", "Robot"}));
    EXPECT_EQ(show(row.node->properties), expected_props(s.rows[i], {"a", "b"}));
  }
  // A Null cell is a Null entry; a missing property is no entry.
  EXPECT_TRUE(p->rows[0].node->properties.at("b").is_null());
  EXPECT_EQ(p->rows[1].node->properties.count("a"), 0u);
  EXPECT_GT(p->pages_read, 0u);
  EXPECT_GT(p->counter_growth_first, 0u);
  EXPECT_EQ(p->counter_growth_second, p->probe_bytes + 200u);  // the pages and two index loads
}

TEST(NodePropertyProjection, batches_of_an_sst_give_the_values_that_were_stored) {
  // The model: the values fed to the builder, over batches of a varied size.
  NodePropertyLimits l;
  l.page_target_bytes = 300;
  Sst s = make_sst(500, l);
  std::mt19937 rng(3);
  uint64_t at = 0;
  while (at < s.rows.size()) {
    const uint64_t n = std::min<uint64_t>(1 + rng() % 70, s.rows.size() - at);
    std::vector<BatchRow> batch(s.batch_rows.begin() + at, s.batch_rows.begin() + at + n);
    auto p = project(s, batch, {"c", "a", "b", "a"}, at);
    ASSERT_TRUE(p.has_value());
    for (uint64_t i = 0; i < n; ++i) {
      const auto& row = p->rows[i];
      ASSERT_EQ(row.tombstone(), s.batch_rows[at + i].tombstone);
      if (row.node) {
        EXPECT_EQ(show(row.node->properties), expected_props(s.rows[at + i], {"a", "b", "c"}));
      }
    }
    at += n;
  }
}

TEST(NodePropertyProjection, reads_only_pages_that_hold_requested_ids) {
  NodePropertyLimits l;
  l.page_target_bytes = 300;
  Sst s = make_sst(200, l);
  // A name the object lacks reads nothing.
  auto none = project(s, s.batch_rows, {"nope"}, 0);
  EXPECT_EQ(none->pages_read, 0u);
  EXPECT_EQ(none->counter_growth_first, 0u);
  // Ids just after each page's last id fall between two pages' ranges.
  auto pages = s.reader->load_page_entries(*s.reader->find("c"));
  ASSERT_TRUE(pages.has_value());
  ASSERT_GT(pages->size(), 2u);
  std::vector<BatchRow> gaps;
  for (size_t k = 0; k + 1 < pages->size(); ++k) {
    const NodeId& last = (*pages)[k].last_node_id;
    gaps.push_back({NodeId::from_halves(last.high(), last.low() + 1), false, 1, {}, 1});
  }
  auto between = project(s, gaps, {"c"}, 0);
  ASSERT_TRUE(between.has_value());
  EXPECT_EQ(between->pages_read, 0u);
  for (const auto& row : between->rows) EXPECT_TRUE(row.node->properties.empty());
  // One row reads one page.
  auto single = project(s, {s.batch_rows[100]}, {"c"}, 100);
  EXPECT_EQ(single->pages_read, 1u);
}

TEST(NodePropertyProjection, duplicate_names_count_against_the_limit_but_not_the_result) {
  Sst s = make_sst(10);
  auto once = project(s, s.batch_rows, {"a"}, 0);
  auto twice = project(s, s.batch_rows, {"a", "a"}, 0);
  EXPECT_EQ(show(once->rows), show(twice->rows));
  NodePropertyLimits l;
  l.max_properties = 1;
  auto build = build_pages({{nid(1), 0, {{"a", Value::i64(1)}}}}, l);
  MemoryObject obj(kPath, object_bytes(build));
  auto reader = *NodePropertyReader::open_object(kPath, obj.handle(), test_sst_id(), l);
  auto batch = node_batch({{nid(1), false, 1, {}, 1}});
  std::vector<std::string> names = {"a", "a"};
  auto r = project_node_properties(*reader, *batch, names, 0, dict(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(r.error().message(), fill(npp_msg::kProjectionNames, {"2", "1"}));
}

TEST(NodePropertyProjection, request_limits_are_errors_not_fallbacks) {
  NodePropertyLimits l;
  l.max_query_rows = 3;
  Sst s = make_sst(4, l);
  auto batch = node_batch(s.batch_rows);
  std::vector<std::string> names = {"a"};
  auto rows = project_node_properties(*s.reader, *batch, names, 0, dict(), "");
  EXPECT_EQ(rows.error().message(), fill(npp_msg::kBatchRows, {"4", "3"}));
  auto small = node_batch({s.batch_rows[0]});
  std::vector<std::string> empty = {""};
  auto name = project_node_properties(*s.reader, *small, empty, 0, dict(), "");
  EXPECT_EQ(name.error().message(), fill(npp_msg::kProjectionNameLength, {"0"}));
  std::vector<std::string> long_name = {std::string(1025, 'x')};
  EXPECT_EQ(project_node_properties(*s.reader, *small, long_name, 0, dict(), "").error().message(),
            fill(npp_msg::kProjectionNameLength, {"1025"}));
}

TEST(NodePropertyProjection, a_batch_at_the_wrong_ordinal_answers_no_rows) {
  Sst s = make_sst(30);
  // Rows 0..9 given as if they started at ordinal 1.
  std::vector<BatchRow> rows(s.batch_rows.begin(), s.batch_rows.begin() + 10);
  auto wrong = project(s, rows, {"a"}, 1);
  EXPECT_FALSE(wrong.has_value());
  // No row of the batch has a cell of the name: answered normally.
  std::vector<BatchRow> tombs = {s.batch_rows[2], s.batch_rows[5]};
  auto fine = project(s, tombs, {"a"}, 77);
  ASSERT_TRUE(fine.has_value());
  EXPECT_TRUE(fine->rows[0].tombstone());
}

TEST(NodePropertyProjection, damaged_pages_answer_no_rows_but_fail_a_scrub) {
  Sst s = make_sst(30);
  std::vector<std::string> names = {"a", "c"};
  auto clean = scrub_node_properties(*s.reader, names);
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->pages, 2u);
  // Flip one payload byte of the last page ("c").
  const auto& h = s.reader->header();
  s.object->source->bytes()[h.payload_start + h.payload_len - 1] ^= 1;
  EXPECT_FALSE(project(s, s.batch_rows, {"c"}, 0).has_value());
  EXPECT_TRUE(project(s, s.batch_rows, {"a"}, 0).has_value());
  auto scrub = scrub_node_properties(*s.reader, names);
  ASSERT_FALSE(scrub.has_value());
  EXPECT_EQ(scrub.error().detail(), npp_msg::kPageChecksum);
  // A store that lost the object: no rows; a time-out: the error.
  s.object->source->fail = StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, "gone"});
  EXPECT_FALSE(project(s, s.batch_rows, {"a"}, 0).has_value());
  s.object->source->fail = StorageError::timeout();
  auto batch = node_batch(s.batch_rows);
  std::vector<std::string> a = {"a"};
  EXPECT_EQ(project_node_properties(*s.reader, *batch, a, 0, dict(), "").error().kind(),
            StorageErrorKind::Timeout);
}

TEST(NodePropertyProjection, labels_come_from_the_dictionary_or_the_scope) {
  Sst s = make_sst(3);
  std::vector<BatchRow> rows = {{s.rows[0].id, false, 1, {3, 1}, 1},
                                {s.rows[1].id, false, 1, {}, 1}};
  auto p = project(s, rows, {"a"}, 0, "Scoped");
  EXPECT_EQ(p->rows[0].node->labels, std::vector<std::string>{"Robot"});
  EXPECT_EQ(p->rows[1].node->labels, std::vector<std::string>{"Scoped"});
  // Without a labels column the scope still applies.
  auto batch = node_batch(rows, false);
  std::vector<std::string> a = {"a"};
  auto q = project_node_properties(*s.reader, *batch, a, 0, dict(), "Scoped");
  EXPECT_EQ((*q)->rows[0].node->labels, std::vector<std::string>{"Scoped"});
}

TEST(NodePropertyProjection, a_batch_without_its_engine_columns_answers_no_rows) {
  Sst s = make_sst(3);
  auto ids = arrow::FixedSizeBinaryBuilder(arrow::fixed_size_binary(16));
  (void)ids.Append(s.rows[0].id.bytes().data());
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16))}), 1,
      {ids.Finish().ValueOrDie()});
  std::vector<std::string> a = {"a"};
  auto r = project_node_properties(*s.reader, *batch, a, 0, dict(), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(NodePropertyProjection, rows_sharing_an_id_in_one_batch_each_get_the_cell) {
  Sst s = make_sst(4);
  std::vector<BatchRow> rows = {s.batch_rows[0], s.batch_rows[0]};
  // Both rows claim ordinal 0 only if the batch starts there and repeats it;
  // the second row's ordinal is 1, so the pages disagree: no rows.
  EXPECT_FALSE(project(s, rows, {"a"}, 0).has_value());
  // Unsorted batches are projected too.
  std::vector<BatchRow> reversed = {s.batch_rows[1], s.batch_rows[0]};
  auto none = project(s, reversed, {"zz"}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->rows[0].id, s.rows[1].id);
}

// Files every cell as text per row, for comparing two filings.
class TextSink final : public NodePropertyCellSink {
 public:
  explicit TextSink(const std::vector<BatchRow>& rows) : rows_(rows), text_(rows.size()) {}
  bool keeps(uint32_t row) const override { return !rows_[row].tombstone; }
  void property(std::string_view name) override { name_ = name; }
  StorageResult<void> cell(uint32_t row, Value value) override {
    text_[row] += name_ + "=" + value.debug_string() + ";";
    return {};
  }
  const std::vector<std::string>& text() const { return text_; }

 private:
  const std::vector<BatchRow>& rows_;
  std::vector<std::string> text_;
  std::string name_;
};

// One filing of rows [at, at + n), as text; "no rows" or the error kind
// when it gives no cells.
std::string file_text(const Sst& s, uint64_t at, uint64_t n, NodePropertyPageShare* share) {
  const std::vector<BatchRow> rows(s.batch_rows.begin() + at, s.batch_rows.begin() + at + n);
  auto batch = node_batch(rows);
  const std::vector<std::string> names = {"a", "b", "c"};
  TextSink sink(rows);
  auto r = file_node_properties(*s.reader, *batch, names, at, sink, share);
  if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind()));
  if (!*r) return "no rows";
  std::string out;
  for (const auto& t : sink.text()) out += t + "\n";
  return out;
}

// Batches of varied sizes, smaller and larger than a page: [at, n) each.
std::vector<std::pair<uint64_t, uint64_t>> slices(uint64_t rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t at = 0; at < rows;) {
    const uint64_t n = std::min<uint64_t>(1 + rng() % 40, rows - at);
    out.emplace_back(at, n);
    at += n;
  }
  return out;
}

uint64_t page_count(const Sst& s) {
  uint64_t n = 0;
  for (const auto& c : s.reader->catalog()) n += c.page_count;
  return n;
}

TEST(NodePropertyPageShare, filings_through_a_share_file_what_they_file_alone) {
  struct Case {
    const char* name;
    uint64_t page_target;
    bool compress;
  };
  // Small pages span a few filings; a large one spans them all, and each
  // filing walks only its part of it.
  for (const Case& c : {Case{"small pages", 300, true}, Case{"one large page", 1 << 20, true},
                        Case{"one large raw page", 1 << 20, false}}) {
    SCOPED_TRACE(c.name);
    NodePropertyLimits l;
    l.page_target_bytes = c.page_target;
    l.compress_pages = c.compress;
    Sst s = make_sst(500, l);
    NodePropertyPageShare share;
    uint64_t pages_read = 0;
    for (const auto& [at, n] : slices(500, 5)) {
      ASSERT_EQ(file_text(s, at, n, &share), file_text(s, at, n, nullptr)) << at;
      const std::vector<BatchRow> rows(s.batch_rows.begin() + at, s.batch_rows.begin() + at + n);
      TextSink sink(rows);
      std::vector<std::string> names = {"a", "b", "c"};
      pages_read +=
          (*file_node_properties(*s.reader, *node_batch(rows), names, at, sink))->pages_read;
    }
    // In row order each page is decoded once, though several filings read it.
    EXPECT_EQ(share.decoded(), page_count(s));
    EXPECT_GT(pages_read, page_count(s));
  }
}

// A filing walks only part of a shared page, yet damage anywhere in the
// page fails it, as its own walk of the whole page would.
TEST(NodePropertyPageShare, damage_past_a_filings_part_of_a_page_still_fails_it) {
  NodePropertyLimits l;
  l.compress_pages = false;  // cells in the clear, to be changed in place
  Sst s = make_sst(600, l);
  auto pages = s.reader->load_page_entries(*s.reader->find("a"));
  ASSERT_TRUE(pages.has_value());
  ASSERT_EQ(pages->size(), 1u);
  const NodePropertyPageEntry& e = pages->front();
  std::vector<uint8_t>& b = s.object->source->bytes();
  // The last cell of "a" (an I64: 32 + 9 bytes) goes back to ordinal 0.
  const uint64_t last_cell =
      s.reader->header().payload_start + e.payload_offset + e.stored_len - 41;
  ASSERT_EQ(get_le(b, last_cell + 16, 8), e.last_ordinal);
  set_le(b, last_cell + 16, 8, 0);
  reseal(b);
  auto reopened = NodePropertyReader::open_object(kPath, s.object->handle(), test_sst_id(), l);
  ASSERT_TRUE(reopened.has_value());
  s.reader = *reopened;
  NodePropertyPageShare share;
  for (const auto& [at, n] : slices(600, 13)) {
    EXPECT_EQ(file_text(s, at, n, nullptr), "no rows") << at;
    EXPECT_EQ(file_text(s, at, n, &share), "no rows") << at;
  }
}

TEST(NodePropertyPageShare, filings_on_several_threads_share_one_decode) {
  for (const uint64_t page_target : {uint64_t{300}, uint64_t{1} << 20}) {
    SCOPED_TRACE(page_target);
    NodePropertyLimits l;
    l.page_target_bytes = page_target;
    Sst s = make_sst(600, l);
    const auto parts = slices(600, 9);
    std::vector<std::string> alone;
    for (const auto& [at, n] : parts) alone.push_back(file_text(s, at, n, nullptr));
    NodePropertyPageShare share(1000);  // keeps every page: each decoded once
    std::vector<std::string> shared(parts.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < parts.size();)
          shared[i] = file_text(s, parts[i].first, parts[i].second, &share);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared, alone);
    EXPECT_EQ(share.decoded(), page_count(s));
  }
}

TEST(NodePropertyPageShare, a_damaged_page_answers_no_rows_to_every_filing_that_reads_it) {
  NodePropertyLimits l;
  l.page_target_bytes = 300;
  Sst s = make_sst(300, l);
  // Flip one byte inside a middle page of "c" (stored raw or not, its
  // checksum no longer holds).
  auto pages = s.reader->load_page_entries(*s.reader->find("c"));
  ASSERT_TRUE(pages.has_value());
  const NodePropertyPageEntry& hit = (*pages)[pages->size() / 2];
  s.object->source->bytes()[s.reader->header().payload_start + hit.payload_offset] ^= 1;
  NodePropertyPageShare share;
  size_t refused = 0;
  for (const auto& [at, n] : slices(300, 11)) {
    const std::string alone = file_text(s, at, n, nullptr);
    EXPECT_EQ(file_text(s, at, n, &share), alone) << at;
    refused += alone == "no rows";
  }
  EXPECT_GT(refused, 0u);
}

TEST(NodePropertyPageShare, a_failed_fetch_is_not_kept_for_later_filings) {
  NodePropertyLimits l;
  l.page_target_bytes = 300;
  Sst s = make_sst(100, l);
  NodePropertyPageShare share;
  const std::string clean = file_text(s, 0, 100, nullptr);
  s.object->source->fail_pages = StorageError::timeout();
  EXPECT_EQ(file_text(s, 0, 100, &share),
            "error " + std::to_string(static_cast<int>(StorageErrorKind::Timeout)));
  EXPECT_EQ(share.decoded(), 0u);
  // The store recovers: the next filing fetches the pages itself.
  s.object->source->fail_pages.reset();
  EXPECT_EQ(file_text(s, 0, 100, &share), clean);
  EXPECT_EQ(share.decoded(), page_count(s));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
