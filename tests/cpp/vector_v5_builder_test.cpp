/*
 * Runs rows through the external v5 segment builder and checks the result at every stage, from
 * refused pushes to searches on the finished object. Rows go in ascending id order through
 * build(), which spools them into a temporary directory and lets finish() turn them into a
 * segment, an empty result or an error. open_built() then loads the segment's bytes into memory
 * and opens a reader on them, so the tests can inspect the footer, pages and hits. The limit tests
 * pair an accepted value with its refused neighbour, so a check that moves by one is noticed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <set>

#include "storage/ann/space.h"
#include "storage/sst/vector/v5/external/builder.h"
#include "storage/sst/vector/v5/reader.h"
#include "vector_v5_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using v5_fixture::id;
using v5_fixture::RecordingSource;

// The process id and a running counter make up the name, so neither tests in one process nor
// parallel processes share a directory. Each test declares its TempDir first, so it is destroyed
// last, after the builders and segments that spool into it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("v5b-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

// The default budget is 16 MiB, enough for the rows used here. push_budget_boundary passes 65536
// instead, to reach the limit with a single row.
VectorV5BuildConfig config_in(const std::filesystem::path& dir, uint64_t budget = 1 << 24) {
  VectorV5BuildConfig c;
  c.spool_dir = dir;
  c.memory_budget = budget;
  return c;
}

struct InputRow {
  NodeId node_id;
  std::vector<float> v;
  std::map<std::string, Value> filters;
};

// A failed read only records a test failure and still returns a string of s.length bytes, so a
// later comparison or open may fail as well.
std::string read_all(VectorV5Segment& s) {
  std::string out(s.length, '\0');
  EXPECT_TRUE(s.file.read_exact(reinterpret_cast<uint8_t*>(out.data()), out.size()).has_value());
  return out;
}

// There are three outcomes to tell apart: an error, success with an empty optional when no row is
// left to store, and a segment. The first refused push ends the build with its error. finish()
// consumes the builder, so a second build needs a new one.
StorageResult<std::optional<VectorV5Segment>> build(const std::filesystem::path& dir,
                                                    const std::vector<InputRow>& rows, uint32_t dim,
                                                    VectorMetric metric, VectorV5PageConfig page) {
  TRY_ASSIGN(auto b, VectorV5ExternalBuilder::create(config_in(dir)));
  for (const auto& r : rows) TRY(b.push(r.node_id, r.v, r.filters));
  return std::move(b).finish(dim, metric, page);
}

// Centres are spread ten times wider than the noise around them, so the data forms distinct
// groups. The fixed seed makes the rows repeatable, and ids rise from 1 because push() demands
// strictly ascending ids.
std::vector<InputRow> clustered(uint32_t n, uint32_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> centres(16, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = 10 * g(rng);
  std::vector<InputRow> rows;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    const auto& c = centres[rng() % centres.size()];
    for (uint32_t j = 0; j < dim; ++j) v[j] = c[j] + g(rng);
    // Both filters depend on i, while the id is i + 1. So "seven" marks ids 1, 8, 15 and so on,
    // and the other rows carry an explicit Null.
    std::map<std::string, Value> f = {{"even", Value::boolean(i % 2 == 0)},
                                      {"tag", i % 7 == 0 ? Value::str("seven") : Value::null()}};
    rows.push_back({id(i + 1), v, f});
  }
  return rows;
}

// The order of pushes matters. The first accepted row fixes dimension 2 and last id 1, and the
// later cases use id 2 so that the ordering check cannot hide the error they are after.
TEST(VectorV5Builder, push_failures) {
  TempDir d;
  auto b = VectorV5ExternalBuilder::create(config_in(d.path));
  ASSERT_TRUE(b.has_value());
  const std::vector<float> v2 = {1, 2}, v3 = {1, 2, 3}, empty, nan = {1, NAN};
  const auto msg = [&](const NodeId& n, const std::vector<float>& v,
                       std::map<std::string, Value> f = {}) {
    auto r = b->push(n, v, f);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg(id(1), empty), "vector v5 external rows cannot have dimension zero");
  EXPECT_EQ(msg(id(1), v2), "ok");
  EXPECT_EQ(msg(id(1), v2), "vector v5 external winner stream must be strictly NodeId ascending");
  EXPECT_EQ(msg(id(2), nan), "vector v5 external row contains a non-finite component");
  EXPECT_EQ(msg(id(2), v3), "vector v5 external row dimension 3 != first row dimension 2");
  EXPECT_EQ(msg(id(2), v2, {{"n", Value::i64(5)}}),
            "vector v5 native filter `n` must be String, Bool, or Null");
  std::map<std::string, Value> many;
  // The decimal keys are all different, so the map really holds 65537 entries. Null filters count
  // towards the limit too.
  for (int i = 0; i < 65537; ++i) many[std::to_string(i)] = Value::null();
  EXPECT_EQ(msg(id(2), v2, many), "vector v5 row has too many filters");
  // Only the one accepted row is counted; refused pushes leave the count alone.
  EXPECT_EQ(b->rows_pushed(), 1u);
  // The exported row check compaction applies before pushing.
  EXPECT_TRUE(check_vector_v5_row(v2, 2u).has_value());
  EXPECT_FALSE(check_vector_v5_row(v3, 2u).has_value());
  EXPECT_FALSE(check_vector_v5_row(nan, std::nullopt).has_value());
}

TEST(VectorV5Builder, push_budget_boundary) {
  TempDir d;
  // Frame of a 2-d row without filters: 20 + 8 payload + 8 = 36; schema of
  // property "p": 1 + 72.
  auto b = VectorV5ExternalBuilder::create(config_in(d.path, 65536));
  const std::vector<float> v = {1, 2};
  // payload 28 + pair (1 + 3 + 8) = 40, frame 48, schema "p" 73 and a long
  // null-only name L + 72: required = 48 + 73 + L + 72 = 65536 when L = 65343.
  std::map<std::string, Value> at = {{"p", Value::boolean(true)},
                                     {std::string(65343, 'x'), Value::null()}};
  EXPECT_TRUE(b->push(id(1), v, at).has_value());
  // A fresh builder is needed, because the first one has already taken id 1 and the schema entries
  // of its row.
  auto c = VectorV5ExternalBuilder::create(config_in(d.path, 65536));
  // One more byte in the name gives 48 + 73 + 65344 + 72 = 65537, the first size over the budget.
  std::map<std::string, Value> over = {{"p", Value::boolean(true)},
                                       {std::string(65344, 'x'), Value::null()}};
  EXPECT_EQ(c->push(id(1), v, over).error().message(),
            "vector v5 spool row + filter schema requires 65537 bytes, above the configured memory "
            "budget 65536");
}

// Each case builds the same single row again, so only the settings differ. In the braces come the
// page rows, the branch factor and a third setting that is accepted from -7 to 22.
TEST(VectorV5Builder, settings_boundaries) {
  TempDir d;
  const std::vector<InputRow> rows = {{id(1), {1, 2}, {}}};
  const auto msg = [&](VectorV5PageConfig p, uint32_t dim = 2) {
    auto r = build(d.path, rows, dim, VectorMetric::Euclidean, p);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(msg({512, 64, 3}), "ok");
  EXPECT_EQ(msg({512, 65, 3}),
            "vector v5 external branch_factor 65 exceeds the file-descriptor-safe maximum 64");
  EXPECT_EQ(msg({512, 8, -7}), "ok");
  EXPECT_EQ(msg({512, 8, 22}), "ok");
  // These four only have to be refused; their wording is not pinned.
  EXPECT_NE(msg({512, 8, -8}), "ok");
  EXPECT_NE(msg({512, 8, 23}), "ok");
  EXPECT_NE(msg({0, 8, 3}), "ok");
  EXPECT_NE(msg({512, 1, 3}), "ok");
  // push() takes its dimension from the rows, so a mismatch with the requested one can only show
  // up in finish(). Dimension 0 gets its own message although it differs from 2 as well, so that
  // check comes first.
  EXPECT_EQ(msg({512, 8, 3}, 3), "vector v5 external spool dimension 2 != descriptor dimension 3");
  EXPECT_EQ(msg({512, 8, 3}, 0), "vector v5 dimension 0 is invalid");
}

TEST(VectorV5Builder, effective_page_rows_limits) {
  // A request that fits the budget comes back unchanged, while 100000 rows are cut to what the
  // budget allows.
  EXPECT_EQ(*effective_page_rows(512, 768, 3100, 268435456), 512u);
  EXPECT_EQ(*effective_page_rows(100000, 768, 3100, 268435456), 65788u);
  // The fixed part is 64 + 200 = 264 bytes. A budget of exactly 264 leaves nothing for rows and
  // fails, and one byte more already yields a page of one row.
  const uint64_t fixed = 16 * 4 + 2 * 100;
  EXPECT_EQ(effective_page_rows(512, 4, 100, fixed).error().message(),
            "vector v5 external dimension/row requires at least 265 bytes, above budget 264");
  EXPECT_EQ(*effective_page_rows(512, 4, 100, fixed + 1), 1u);
}

// Having nothing to store is a success with an empty optional, not an error. Cosine has no
// direction for a zero vector, so such rows are dropped, and negative zero counts as zero.
TEST(VectorV5Builder, nothing_to_store) {
  TempDir d;
  auto none = build(d.path, {}, 2, VectorMetric::Cosine, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto zeros =
      build(d.path, {{id(1), {0, -0.0f}, {}}, {id(2), {0, 0}, {}}}, 2, VectorMetric::Cosine, {});
  ASSERT_TRUE(zeros.has_value());
  EXPECT_FALSE(zeros->has_value());
  // One zero vector among others is dropped; Euclidean keeps it.
  const std::vector<InputRow> rows = {{id(1), {0, 0}, {}}, {id(2), {1, 0}, {}}};
  auto cos = build(d.path, rows, 2, VectorMetric::Cosine, {});
  // The dropped row still counts as input, but it no longer affects the point count or the
  // smallest id.
  EXPECT_EQ((*cos)->point_count, 1u);
  EXPECT_EQ((*cos)->stats.input_rows, 2u);
  EXPECT_EQ((*cos)->min_node_id, id(2));
  auto l2 = build(d.path, rows, 2, VectorMetric::Euclidean, {});
  EXPECT_EQ((*l2)->point_count, 2u);
  // The spool directory holds no file afterwards (anonymous spools).
  EXPECT_TRUE(std::filesystem::is_empty(d.path));
}

// Keeps the raw bytes beside the reader, so tests can compare whole objects or decode single
// blocks themselves.
struct Opened {
  std::shared_ptr<const VectorV5Reader> reader;
  std::string object;
};

Opened open_built(VectorV5Segment& seg) {
  Opened o;
  o.object = read_all(seg);
  auto src = std::make_shared<RecordingSource>(o.object);
  auto r = VectorV5Reader::open(src, o.object.size());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // On failure the reader stays null, so a caller has to check it before use if it wants to stop
  // cleanly.
  if (r) o.reader = *r;
  return o;
}

// With 64 rows to a page, 3000 rows need at least 47 pages, so a branch factor of 4 forces a tree
// of several levels.
TEST(VectorV5Builder, same_rows_give_identical_objects_and_a_valid_tree) {
  TempDir d;
  const auto rows = clustered(3000, 8, 5);
  const VectorV5PageConfig page{64, 4, 3};
  auto a = build(d.path, rows, 8, VectorMetric::Euclidean, page);
  auto b = build(d.path, rows, 8, VectorMetric::Euclidean, page);
  ASSERT_TRUE(a.has_value() && a->has_value()) << (a ? "" : a.error().to_string());
  const auto oa = open_built(**a);
  const auto ob = open_built(**b);
  EXPECT_EQ(oa.object, ob.object);
  ASSERT_TRUE(oa.reader);
  const auto& f = oa.reader->footer();
  EXPECT_EQ(f.point_count, 3000u);
  EXPECT_EQ(f.root, 0u);
  EXPECT_EQ(f.page_rows, 64u);
  EXPECT_EQ(f.filter_properties, (std::vector<std::string>{"even", "tag"}));
  EXPECT_EQ(f.min_node_id, id(1));
  EXPECT_EQ(f.max_node_id, id(3000));
  // Pre-order: children after their parent; leaves in page order.
  std::vector<uint32_t> leaf_pages;
  size_t leaves = 0;
  for (size_t i = 0; i < f.nodes.size(); ++i) {
    // A child index above its parent's rules out cycles and lets a single forward pass visit
    // parents first.
    for (uint32_t c : f.nodes[i].children) EXPECT_GT(c, i);
    EXPECT_LE(f.nodes[i].children.size(), 4u);
    // A branch with one child would add a level without offering a choice, so a node has no
    // children or at least two.
    EXPECT_NE(f.nodes[i].children.size(), 1u);
    if (f.nodes[i].page) {
      ++leaves;
      leaf_pages.push_back(*f.nodes[i].page);
    }
  }
  // Together with the next loop this proves that each page belongs to exactly one leaf, numbered
  // in the order the leaves appear.
  EXPECT_EQ(leaves, f.pages.size());
  for (size_t i = 0; i < leaf_pages.size(); ++i) EXPECT_EQ(leaf_pages[i], i);
  for (const auto& p : f.pages) EXPECT_LE(p.rows, 64u);
  EXPECT_EQ((*a)->stats.page_count, f.pages.size());
  EXPECT_EQ((*a)->stats.partition_count, f.nodes.size());

  // The built segment answers k-NN queries with good recall and filters.
  SearchWorkspacePool pool(64 << 20);
  std::mt19937 rng(9);
  double found = 0;
  for (int t = 0; t < 30; ++t) {
    const auto& base = rows[rng() % rows.size()].v;
    std::vector<float> q = base;
    // Shifting all 8 coordinates by 0.5 moves the query about 1.41 away from its base row, so it
    // matches no row by construction but stays near that row's cluster.
    for (auto& x : q) x += 0.5f;
    std::vector<std::pair<double, NodeId>> brute;
    for (const auto& r : rows)
      brute.push_back({ann::exact_metric_value(VectorMetric::Euclidean, r.v, q), r.node_id});
    // Pairs sort by distance first and by id on equal distance, so the true top ten is well
    // defined.
    std::sort(brute.begin(), brute.end());
    std::set<NodeId> truth;
    for (int i = 0; i < 10; ++i) truth.insert(brute[i].second);
    VectorV5SearchRequest req{q, {}, 10, 8, 64, 8};
    auto r = oa.reader->search(req, pool);
    ASSERT_TRUE(r.has_value());
    for (const auto& h : r->hits) found += truth.count(h.node_id);
  }
  // 30 queries with 10 neighbours each give 300, so at least 270 must be found.
  EXPECT_GE(found / 300, 0.9);
  // Row 0 carries the tag itself, and 429 of the 3000 rows match, so five hits must be available.
  VectorV5SearchRequest freq{rows[0].v, {{"tag", {Value::str("seven")}}}, 5, 8, 64, 8};
  auto fr = oa.reader->search(freq, pool);
  ASSERT_TRUE(fr.has_value());
  EXPECT_EQ(fr->hits.size(), 5u);
  // The id is i + 1, so subtracting 1 recovers the i that decided the tag.
  for (const auto& h : fr->hits) EXPECT_EQ((h.node_id.low() - 1) % 7, 0u);
}

// Distance cannot separate equal vectors, so the builder has to split by position or it would
// never get down to the page limit. 1000 rows at 500 per page give two leaves under one root,
// hence three nodes.
TEST(VectorV5Builder, identical_vectors_split_by_position) {
  TempDir d;
  std::vector<InputRow> rows;
  for (uint32_t i = 0; i < 1000; ++i) rows.push_back({id(i + 1), {1, 2, 3}, {}});
  auto s = build(d.path, rows, 3, VectorMetric::Euclidean, {500, 2, 3});
  ASSERT_TRUE(s.has_value() && s->has_value());
  const auto o = open_built(**s);
  const auto& f = o.reader->footer();
  ASSERT_EQ(f.pages.size(), 2u);
  EXPECT_EQ(f.pages[0].rows, 500u);
  EXPECT_EQ(f.nodes.size(), 3u);
  // Page 0 holds rows 1..500: its navigation block decodes to those ids.
  auto src = std::make_shared<RecordingSource>(o.object);
  const auto& ref = f.pages[0].navigation;
  SearchWorkspacePool pool(uint64_t{16} << 20);
  auto charge = pool.acquire("test block read", ref.raw_len + 1);
  ASSERT_TRUE(charge.has_value());
  // Block offsets count from the start of the object, so the stored bytes can be sliced straight
  // out of it.
  auto raw = decode_page_block(ByteView(o.object.data() + ref.offset, ref.stored_len), ref,
                               "navigation page", *charge);
  ASSERT_TRUE(raw.has_value());
  auto nav = decode_navigation_page(ByteView(*raw), f.pages[0], 3);
  ASSERT_TRUE(nav.has_value());
  EXPECT_EQ(nav->node_ids.front(), id(1));
  EXPECT_EQ(nav->node_ids.back(), id(500));
}

// With one row the root is itself the leaf: one node that points at page 0, and equal smallest and
// largest ids.
TEST(VectorV5Builder, single_row_segment) {
  TempDir d;
  auto s = build(d.path, {{id(7), {0.5f, 1}, {}}}, 2, VectorMetric::Dot, {});
  ASSERT_TRUE(s.has_value() && s->has_value());
  const auto o = open_built(**s);
  const auto& f = o.reader->footer();
  EXPECT_EQ(f.nodes.size(), 1u);
  EXPECT_EQ(f.nodes[0].page, std::optional<uint32_t>(0));
  EXPECT_EQ(f.min_node_id, f.max_node_id);
  EXPECT_EQ(f.metric, "dot");
}

TEST(VectorV5Builder, spool_directories_are_private) {
  TempDir d;
  // With the mask at zero the mode passed at creation shows unfiltered, so a directory made with
  // wider rights would be caught. The mask belongs to the whole process and is put back before an
  // assertion can leave the test.
  const mode_t old = ::umask(0);
  auto cfg = config_in(d.path / "a" / "b");
  const auto r = prepare_vector_v5_spool_dir(cfg);
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  struct stat st;
  // The call created both levels, so the parent is checked as well as the spool directory itself.
  ASSERT_EQ(::stat((d.path / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d.path / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(VectorV5Builder, spool_rows_are_checked_when_read_back) {
  TempDir d;
  auto f = ScratchFile::create_in(d.path);
  ASSERT_TRUE(f.has_value());
  std::string header(kV5SpoolMagic);
  // The dimension is four bytes, low byte first. The explicit length keeps the zero bytes, which
  // would otherwise end the literal early.
  header += std::string("\x02\0\0\0", 4);
  ASSERT_TRUE(f->append(ByteView(header)).has_value());
  // Only two of the four bytes of the row length are written, so reading must stop at the length
  // and never reach a payload.
  ASSERT_TRUE(f->append(ByteView(std::string("\x01\x02", 2))).has_value());
  ASSERT_TRUE(check_v5_spool_header(*f, 2).has_value());
  EXPECT_EQ(read_v5_spool_row(*f, 2, 1 << 20).error().message(),
            "vector v5 spool row length is truncated (2/4 bytes)");
  // The header check works again after a row read, so it does not depend on where the last read
  // stopped.
  EXPECT_EQ(check_v5_spool_header(*f, 3).error().message(),
            "vector v5 spool dimension 2 != expected 3");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
