/*
 * Checks the v5 reader and its page decoders on objects put together by hand. A Spec lists rows by
 * page, assemble() turns it into bytes, and an optional callback alters the footer before it is
 * encoded, so a broken field still arrives under a matching checksum. open_text() reduces an open
 * to a single text for the failure cases, while open_spec() returns a ready reader for the
 * searches. The RecordingSource logs the requests, which lets tests check what was read and in
 * what grouping as well as the hits. Memory comes from a workspace pool whose size some tests vary
 * on purpose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>

#include "core/text_format.h"
#include "storage/ann/space.h"
#include "storage/sst/vector/v5/reader.h"
#include "vector_v5_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace v5_fixture;
using v5_fixture::Row;  // not the query rows, tavrin::Row, another file may bring in

// A reservation every block of these tests fits in.
const SearchWorkspaceLease& ample_charge() {
  // The pool is declared before the lease, and statics are destroyed in reverse order, so the pool
  // outlives the lease taken from it.
  static SearchWorkspacePool pool(uint64_t{64} << 20);
  static const SearchWorkspaceLease lease = pool.acquire("test block reads", 1 << 20).value();
  return lease;
}

// Gives "opened" or the error message, so good and bad objects can be compared the same way. Along
// the way it requires each failure to be of kind Invariant.
std::string open_text(const std::string& object) {
  auto src = std::make_shared<RecordingSource>(object);
  auto r = VectorV5Reader::open(src, object.size());
  if (r) return "opened";
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant) << r.error().to_string();
  return r.error().message();
}

// Pages of `rows` rows each on a line: row i of page p at (10p + i, 0).
Spec line_pages(size_t pages, size_t rows) {
  Spec s;
  // Ids keep rising across pages: line_pages(2, 3) puts ids 1 to 3 at x = 0, 1, 2 and ids 4 to 6
  // at x = 10, 11, 12.
  uint64_t next = 1;
  for (size_t p = 0; p < pages; ++p) {
    std::vector<Row> page;
    for (size_t i = 0; i < rows; ++i) page.push_back({id(next++), {float(10 * p + i), 0.0f}, {}});
    s.pages.push_back(page);
  }
  return s;
}

// Replaces the tail's footer length (and keeps everything else).
std::string with_footer_len(std::string obj, uint64_t len) {
  // The last 20 bytes are an 8-byte end marker, the 8-byte footer length and a 4-byte checksum, so
  // the length starts 12 bytes from the end. memcpy is used because that position need not be
  // aligned.
  std::memcpy(obj.data() + obj.size() - 12, &len, 8);
  return obj;
}

TEST(VectorV5Open, framing_failures) {
  const std::string good = assemble(line_pages(2, 3)).object;
  EXPECT_EQ(open_text(good), "opened");
  // The smallest frame is 8 bytes of magic plus the 20-byte tail, so 27 bytes is one too few.
  EXPECT_EQ(open_text(good.substr(0, 27)), "vector v5 body too short");
  std::string bad_magic = good;
  bad_magic[7] = '4';
  EXPECT_EQ(open_text(bad_magic), "vector v5 magic mismatch");
  std::string bad_end = good;
  // This is the first byte of the end marker, at the start of the 20-byte tail.
  bad_end[good.size() - 20] = 'X';
  EXPECT_EQ(open_text(bad_end), "vector v5 trailer magic mismatch");
  EXPECT_EQ(open_text(with_footer_len(good, 0)), "vector v5 footer length 0 is invalid");
  EXPECT_EQ(open_text(with_footer_len(good, 268435457)),
            "vector v5 footer length 268435457 is invalid");
  std::string bad_crc = good;
  // The last byte belongs to the stored checksum, so the footer itself stays intact and only the
  // comparison fails.
  bad_crc[good.size() - 1] ^= 1;
  EXPECT_EQ(open_text(bad_crc), "vector v5 footer checksum mismatch");
  // A 28-byte object: magic and tail only.
  std::string tiny =
      std::string(kVectorV5Magic) + std::string(kVectorV5EndMarker) + std::string(12, '\0');
  // In 28 bytes the footer would start at 28 - 20 - 8 = 0, inside the magic. A length of 9 puts
  // the start at -1, which must be caught before the unsigned subtraction wraps.
  EXPECT_EQ(open_text(with_footer_len(tiny, 8)), "vector v5 footer overlaps header");
  EXPECT_EQ(open_text(with_footer_len(tiny, 9)), "vector v5 footer starts before object");
  // This is the largest length that passes the length check; one more is refused above as invalid.
  EXPECT_EQ(open_text(with_footer_len(tiny, 268435456)), "vector v5 footer starts before object");
}

// Head and tail are fetched as two ranges of one request, because the footer's position is only
// known once the tail has been read. The second request is the footer, which ends where the tail
// begins.
TEST(VectorV5Open, opens_with_two_requests_and_no_page_read) {
  const auto b = assemble(line_pages(3, 2));
  auto src = std::make_shared<RecordingSource>(b.object);
  ASSERT_TRUE(VectorV5Reader::open(src, b.object.size()).has_value());
  ASSERT_EQ(src->calls.size(), 2u);
  const uint64_t L = b.object.size();
  EXPECT_EQ(src->calls[0], (std::vector<ByteRange>{{0, 8}, {L - 20, L}}));
  EXPECT_EQ(src->calls[1].size(), 1u);
  EXPECT_EQ(src->calls[1][0].end, L - 20);
}

// Each case breaks one thing in a sound footer with 6 points, 2 pages and 3 nodes: root 0 and the
// leaves 1 and 2. The expected texts also fix which check speaks first when a change breaks more
// than one rule.
TEST(VectorV5Open, footer_validation_one_row_per_check) {
  struct Case {
    const char* name;
    // Runs on the footer before it is encoded, so the checksum covers the altered fields and the
    // validation is reached.
    std::function<void(V5Footer&)> mutate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"version", [](V5Footer& f) { f.format_version = 4; },
       "vector v5 unsupported format version 4"},
      {"metric case", [](V5Footer& f) { f.metric = "Euclidean"; },
       "vector v5 unknown metric `Euclidean`"},
      {"dimension 0", [](V5Footer& f) { f.dimension = 0; },
       "vector v5 footer has invalid dimension"},
      {"dimension max+1", [](V5Footer& f) { f.dimension = 1048577; },
       "vector v5 footer has invalid dimension"},
      {"points 2^32", [](V5Footer& f) { f.point_count = uint64_t{1} << 32; },
       "vector v5 footer has invalid point count"},
      {"no nodes", [](V5Footer& f) { f.nodes.clear(); },
       "vector v5 footer has no centroid tree/pages"},
      {"root", [](V5Footer& f) { f.root = 9; }, "vector v5 footer root out of range"},
      {"page rows 0", [](V5Footer& f) { f.page_rows = 0; },
       "vector v5 footer has invalid build parameters"},
      {"branch 1", [](V5Footer& f) { f.branch_factor = 1; },
       "vector v5 footer has invalid build parameters"},
      {"props repeat",
       [](V5Footer& f) {
         // Sorted is not enough: the order is strict, so a repeated name fails as well.
         f.filter_properties = {"a", "a"};
       },
       "vector v5 filter properties are not strictly sorted"},
      {"props order",
       [](V5Footer& f) {
         f.filter_properties = {"b", "a"};
       },
       "vector v5 filter properties are not strictly sorted"},
      {"rows above limit", [](V5Footer& f) { f.page_rows = 2; },
       "vector v5 page has invalid row count"},
      {"block size", [](V5Footer& f) { f.pages[0].navigation.stored_len = 0; },
       "vector v5 page block size is invalid"},
      {"block overflow", [](V5Footer& f) { f.pages[1].navigation.offset = UINT64_MAX - 2; },
       "vector v5 block range overflows u64"},
      {"blocks overlap", [](V5Footer& f) { f.pages[1].navigation.offset -= 1; },
       "vector v5 page blocks overlap or leave object bounds"},
      {"exact before nav", [](V5Footer& f) { f.pages[0].exact.offset = 8; },
       "vector v5 page blocks overlap or leave object bounds"},
      {"exact raw", [](V5Footer& f) { f.pages[0].exact.raw_len += 4; },
       "vector v5 exact page declared length mismatch"},
      {"point count", [](V5Footer& f) { f.point_count = 5; },
       "vector v5 page rows do not equal point count"},
      {"centroid scale", [](V5Footer& f) { f.nodes[1].scale = -1.0f; },
       "vector v5 centroid has invalid coordinates"},
      {"zero scale code", [](V5Footer& f) { f.nodes[0].centroid[0] = 1; },
       "vector v5 centroid has invalid coordinates"},
      {"branch and leaf", [](V5Footer& f) { f.nodes[0].page = 0; },
       "vector v5 centroid must be either branch or leaf"},
      {"leaf page", [](V5Footer& f) { f.nodes[1].page = 2; }, "vector v5 leaf page out of range"},
      {"child range",
       [](V5Footer& f) {
         // Only nodes 0 to 2 exist, so child 7 points outside the tree.
         f.nodes[0].children = {1, 7};
       },
       "vector v5 centroid children are invalid"},
      {"shared child",
       [](V5Footer& f) {
         // Node 1 is reached twice and node 2 not at all; the shared child is what gets reported.
         f.nodes[0].children = {1, 1};
       },
       "vector v5 centroid tree shares a child"},
      {"unreachable", [](V5Footer& f) { f.nodes[0].children = {1}; },
       "vector v5 centroid tree has unreachable nodes/pages"},
      {"page twice", [](V5Footer& f) { f.nodes[2].page = 0; },
       "vector v5 page is referenced by multiple leaves"},
  };
  for (const auto& c : cases) {
    // The object is assembled anew for each case, so no change carries over to the next one.
    EXPECT_EQ(open_text(assemble(line_pages(2, 3), c.mutate).object), c.expected) << c.name;
  }
  // A cycle: a branch whose child points back to the root.
  const auto cycle = assemble(line_pages(2, 3), [](V5Footer& f) {
    // The copy is taken before the root's children change. It lands at index 3, which makes the
    // loop 0 to 3 and back to 0.
    V5CentroidNode mid = f.nodes[0];
    mid.children = {0};
    f.nodes[0].children = {1, 2, 3};
    f.nodes.push_back(mid);
    // The root now has three children, and a branch factor of 4 leaves room for them, so the cycle
    // is the fault that is reported.
    f.branch_factor = 4;
  });
  EXPECT_EQ(open_text(cycle.object), "vector v5 centroid tree contains a cycle");
  // Accepted edges: -0.0 centroid scale, a one-byte gap, props prefix.
  EXPECT_EQ(open_text(assemble(line_pages(2, 3),
                               [](V5Footer& f) {
                                 // Negative zero compares equal to zero, so it does not count as a
                                 // negative scale.
                                 f.nodes[0].scale = -0.0f;
                                 // A prefix sorts before the longer name, so this pair is strictly
                                 // ascending.
                                 f.filter_properties = {"a", "ab"};
                               })
                          .object),
            "opened");
  // Trailing byte after the last field (with a matching CRC).
  Spec one = line_pages(1, 2);
  auto b = assemble(one);
  std::string footer = encode_v5_footer(b.footer) + "x";
  // Cuts off the old tail and the old footer, which is one byte shorter than the new one. The page
  // blocks stay where they were, so the offsets in the footer still hold.
  std::string obj = b.object.substr(0, b.object.size() - 20 - (footer.size() - 1)) + footer +
                    std::string(kVectorV5EndMarker);
  const uint64_t len = footer.size();
  // The checksum is taken over the footer with its extra byte. Otherwise the open would stop at
  // the checksum and never reach the decoder.
  const uint32_t crc = crc32(ByteView(footer));
  obj.append(reinterpret_cast<const char*>(&len), 8);
  obj.append(reinterpret_cast<const char*>(&crc), 4);
  EXPECT_EQ(open_text(obj), fill("vector v5 {} decode failed: {}", {"footer", kWireTrailingBytes}));
}

TEST(VectorV5Pages, block_and_page_decoding) {
  const std::string raw = "abcdefgh";
  const std::string z = zstd(raw);
  // The checksum covers the compressed bytes, so a damaged block can be refused before it is
  // unpacked.
  V5PageBlockRef ref{0, uint32_t(z.size()), uint32_t(raw.size()), crc32(ByteView(z))};
  auto ok = decode_page_block(ByteView(z), ref, "exact page", ample_charge());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), raw);
  const auto msg = [&](V5PageBlockRef r, std::string stored) {
    auto d = decode_page_block(ByteView(stored), r, "exact page", ample_charge());
    return d ? std::string("ok") : d.error().message();
  };
  // A declared raw length one too small and one too large must both fail: the block has to unpack
  // to exactly the declared size.
  V5PageBlockRef shorter = ref;
  shorter.raw_len = 7;
  EXPECT_EQ(msg(shorter, z), "vector v5 exact page raw length mismatch");
  V5PageBlockRef longer = ref;
  longer.raw_len = 9;
  EXPECT_EQ(msg(longer, z), "vector v5 exact page raw length mismatch");
  EXPECT_EQ(msg(ref, z + "x"), "vector v5 exact page compressed length mismatch");
  V5PageBlockRef bad_crc = ref;
  bad_crc.crc32 ^= 1;
  EXPECT_EQ(msg(bad_crc, z), "vector v5 exact page checksum mismatch");
  // Length and checksum are made to match the shortened bytes, so only the decompression itself
  // can notice the missing end. The rest of its message is left open, hence the prefix comparison.
  std::string cut = z.substr(0, z.size() - 2);
  V5PageBlockRef cut_ref{0, uint32_t(cut.size()), 8, crc32(ByteView(cut))};
  EXPECT_TRUE(msg(cut_ref, cut).starts_with("vector v5 exact page decode failed: "))
      << msg(cut_ref, cut);

  // Navigation pages: bitmap sizes at 64 and 65 rows.
  for (uint32_t n : {64u, 65u}) {
    V5NavigationPage p;
    for (uint32_t i = 0; i < n; ++i) {
      p.node_ids.push_back(id(i + 1));
      p.scales.push_back(1.0f);
    }
    p.codes.assign(n, 1);
    V5PageEntry e;
    e.rows = n;
    // Works on a copy of the page, so each call tests one bitmap and nothing from the call before.
    const auto with = [&](std::vector<uint64_t> words) {
      V5NavigationPage q = p;
      q.filters["c"]["s:x"] = std::move(words);
      auto d = decode_navigation_page(ByteView(encode_v5_navigation_page(q)), e, 1);
      return d ? std::string("ok") : d.error().message();
    };
    if (n == 64) {
      EXPECT_EQ(with({~uint64_t{0}}), "ok");
      // A second word is refused even when it is zero, because the word count must match the row
      // count exactly.
      EXPECT_EQ(with({1, 0}), "vector v5 navigation filter bitmap length mismatch");
    } else {
      // Bit 0 of the second word is row 64, the last of 65 rows. The value 2 sets bit 65, which
      // has no row.
      EXPECT_EQ(with({0, 1}), "ok");
      EXPECT_EQ(with({0, 2}), "vector v5 navigation filter has out-of-range bits");
    }
  }
  V5NavigationPage p;
  p.node_ids = {id(1)};
  // Two codes suit one row of dimension 2, so that decode gets as far as the negative scale. Read
  // with dimension 3 the same bytes have the wrong length, and this is found first.
  p.codes = {1, 2};
  p.scales = {-1.0f};
  V5PageEntry e;
  e.rows = 1;
  EXPECT_EQ(decode_navigation_page(ByteView(encode_v5_navigation_page(p)), e, 2).error().message(),
            "vector v5 navigation page has invalid scale");
  EXPECT_EQ(decode_navigation_page(ByteView(encode_v5_navigation_page(p)), e, 3).error().message(),
            "vector v5 navigation page length mismatch");
  // One row of four 4-byte floats takes 16 bytes, so 20 is one float too many.
  EXPECT_EQ(decode_exact_page(ByteView(std::string(20, '\0')), e, 4).error().message(),
            "vector v5 exact page length 20 != expected 16");
}

// Holds on to the source next to the reader, so that a test can look at the requests a search has
// made.
struct Opened {
  std::shared_ptr<RecordingSource> src;
  std::shared_ptr<const VectorV5Reader> reader;
};

Opened open_spec(const Spec& s) {
  const auto b = assemble(s);
  auto src = std::make_shared<RecordingSource>(b.object);
  auto r = VectorV5Reader::open(src, b.object.size());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // Forgets the requests made while opening, so the counts in the tests belong to the search
  // alone.
  src->calls.clear();
  return {src, *r};
}

// Keeps the order of the hits, so comparing the lists checks the ranking as well as the ids.
std::vector<NodeId> ids_of(const std::vector<ScoredVectorHit>& hits) {
  std::vector<NodeId> out;
  for (const auto& h : hits) out.push_back(h.node_id);
  return out;
}

TEST(VectorV5Search, query_checks_and_k_zero) {
  auto o = open_spec(line_pages(2, 3));
  SearchWorkspacePool pool(1 << 20);
  // The longer query is wrong in two ways, and the expected text shows that dimension is checked
  // before the values.
  const std::vector<float> longer = {1, NAN, 3}, nan = {NAN, 0}, q = {0, 0};
  VectorV5SearchRequest req;
  req.query = longer;
  req.k = 1;
  EXPECT_EQ(o.reader->search(req, pool).error().message(),
            "vector v5 query dimension 3 != index dimension 2");
  req.query = nan;
  EXPECT_EQ(o.reader->search(req, pool).error().message(),
            "vector v5 query contains a non-finite component");
  req.query = q;
  // Asking for no hits is valid and ends early with an empty result.
  req.k = 0;
  auto r = o.reader->search(req, pool);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->hits.empty());
  EXPECT_EQ(r->pages_probed, 0u);
  EXPECT_TRUE(o.src->calls.empty());
  // The refused queries used the same pool and source, so this also shows that none of them
  // reserved memory or read a page.
  EXPECT_EQ(pool.stats().grants, 0u);
}

TEST(VectorV5Search, single_page_reads_once_each) {
  auto o = open_spec(line_pages(1, 5));
  SearchWorkspacePool pool(1 << 20);
  // The rows sit at x = 0 to 4, so the distances are 2.2, 1.2, 0.2, 0.8 and 1.8, which ranks ids
  // 3, 4, 2.
  const std::vector<float> q = {2.2f, 0};
  VectorV5SearchRequest req{q, {}, 3, 4, 32, 8};
  auto r = o.reader->search(req, pool);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pages_probed, 1u);
  // A page has two blocks, navigation and exact, and each is fetched once.
  EXPECT_EQ(o.src->calls.size(), 2u);
  EXPECT_EQ(ids_of(r->hits), (std::vector<NodeId>{id(3), id(4), id(2)}));
  // The score is the plain distance 0.2, not its square 0.04.
  EXPECT_FLOAT_EQ(r->hits[0].score, 0.2f);  // Euclidean, ascending
}

TEST(VectorV5Search, unmatched_filter_widens_by_doubling_windows) {
  Spec s = line_pages(40, 2);
  s.filter_properties = {"color"};
  // Only id 1, in page 0, has a colour, so a search for blue can never fill its hits and keeps
  // widening.
  s.pages[0][0].filters["color"] = "s:red";
  auto o = open_spec(s);
  SearchWorkspacePool pool(64 << 20);
  const std::vector<float> q = {1000, 0};  // nearest page is the last
  // After the filters come k = 5, a first window of 4 pages, a limit of 32 pages and the rerank
  // factor.
  VectorV5SearchRequest req{q, {{"color", {Value::str("blue")}}}, 5, 4, 32, 8};
  auto r = o.reader->search(req, pool);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->filters_applied, 1u);
  EXPECT_EQ(r->pages_probed, 32u);
  EXPECT_EQ(r->eligible_rows, 0u);
  EXPECT_TRUE(r->hits.empty());
  std::vector<size_t> sizes;
  for (const auto& c : o.src->calls) sizes.push_back(c.size());
  // The pages seen double from 4 to 8, 16 and 32, so each request brings only the new ones: 4, 4,
  // 8, 16. No exact block is read, as no row qualifies.
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 8, 16}));
  // The windows follow the page order (best page first).
  EXPECT_EQ(o.src->calls[0][0].start, assemble(s).footer.pages[39].navigation.offset);

  // Not applied: unknown property, or a number among the values; no widening.
  for (const auto& f : std::vector<VectorV5QueryFilter>{
           {"size", {Value::str("x")}}, {"color", {Value::str("red"), Value::i64(5)}}}) {
    o.src->calls.clear();
    VectorV5SearchRequest req2{q, {f}, 5, 4, 32, 8};
    auto r2 = o.reader->search(req2, pool);
    ASSERT_TRUE(r2.has_value());
    // One unsupported value switches off the whole filter, including its valid "red".
    EXPECT_EQ(r2->filters_applied, 0u);
    EXPECT_EQ(r2->pages_probed, 4u);
    // Without a filter the first 4 pages offer 8 rows, enough for k = 5, so nothing widens.
    EXPECT_EQ(r2->hits.size(), 5u);
  }
  // An empty value list excludes every row.
  VectorV5SearchRequest req3{q, {{"color", {}}}, 5, 4, 32, 8};
  auto r3 = o.reader->search(req3, pool);
  // An empty list still counts as a filter in force, so the search widens up to its limit, unlike
  // the ignored filters above.
  EXPECT_EQ(r3->pages_probed, 32u);
  EXPECT_EQ(r3->eligible_rows, 0u);
  // The one red row is found once the window reaches its page.
  VectorV5SearchRequest req4{q, {{"color", {Value::str("blue"), Value::str("red")}}}, 1, 4, 40, 8};
  auto r4 = o.reader->search(req4, pool);
  EXPECT_EQ(ids_of(r4->hits), std::vector<NodeId>{id(1)});
  // From x = 1000 the red row's page is the farthest of the 40, so the limit has to be 40; with 32
  // it would not be reached.
  EXPECT_EQ(r4->pages_probed, 40u);
}

// Values within one filter are alternatives, while separate filters must all match. Row 1 is red
// and flagged, row 3 blue and flagged; row 2 lacks the flag and row 4 has neither.
TEST(VectorV5Search, two_filters_must_both_hold) {
  Spec s = line_pages(1, 4);
  s.filter_properties = {"color", "flag"};
  s.pages[0][0].filters = {{"color", "s:red"}, {"flag", "b:1"}};
  s.pages[0][1].filters = {{"color", "s:red"}};
  s.pages[0][2].filters = {{"flag", "b:1"}, {"color", "s:blue"}};
  auto o = open_spec(s);
  SearchWorkspacePool pool(1 << 20);
  const std::vector<float> q = {0, 0};
  VectorV5SearchRequest req{
      q, {{"color", {Value::str("red"), Value::str("blue")}}, {"flag", {Value::boolean(true)}}},
      4, 1,
      1, 8};
  auto r = o.reader->search(req, pool);
  EXPECT_EQ(r->filters_applied, 2u);
  EXPECT_EQ(r->eligible_rows, 2u);
  // k is 4, but only the two eligible rows come back; the result is not padded with others.
  EXPECT_EQ(ids_of(r->hits), (std::vector<NodeId>{id(1), id(3)}));
}

TEST(VectorV5Search, equal_scores_come_out_by_node_id) {
  Spec s;
  s.metric = "cosine";
  // Cosine ignores length, so ids 5, 6 and 7 tie exactly for the query (1, 0), while id 8 is at a
  // right angle to it.
  s.pages = {{{id(5), {1, 0}, {}}, {id(6), {2, 0}, {}}, {id(7), {3, 0}, {}}, {id(8), {0, 1}, {}}}};
  auto o = open_spec(s);
  SearchWorkspacePool pool(1 << 20);
  const std::vector<float> q = {1, 0};
  // rerank 1: the navigation heap keeps the 2 best of three equal keys by
  // NodeId; the exact heap then cuts to k.
  VectorV5SearchRequest req{q, {}, 2, 1, 1, 1};
  auto r = o.reader->search(req, pool);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids_of(r->hits), (std::vector<NodeId>{id(5), id(6)}));
  // A zero query scores every row 0: candidates by NodeId.
  const std::vector<float> zero = {0, 0};
  VectorV5SearchRequest zreq{zero, {}, 3, 1, 1, 1};
  EXPECT_EQ(ids_of(o.reader->search(zreq, pool)->hits), (std::vector<NodeId>{id(5), id(6), id(7)}));
}

TEST(VectorV5Search, workspace_sets_the_nav_batch_and_refuses) {
  // Random codes do not compress: each navigation block adds about 4 KiB.
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  Spec s;
  s.dimension = 64;
  uint64_t next = 1;
  for (int p = 0; p < 8; ++p) {
    std::vector<Row> page;
    for (int i = 0; i < 48; ++i) {
      std::vector<float> v(64);
      for (auto& x : v) x = g(rng);
      page.push_back({id(next++), v, {}});
    }
    s.pages.push_back(page);
  }
  auto o = open_spec(s);
  const std::vector<float> q(64, 0.0f);
  // Find total(b) by asking pools of growing capacity: the chunk sizes show b.
  VectorV5SearchRequest req{q, {}, 1, 8, 8, 8};
  std::vector<std::vector<size_t>> seen;
  // Each step uses a fresh pool that is 4096 bytes larger than the last, up to 1 MiB, so the batch
  // size grows with the capacity.
  for (uint64_t cap = 4096; cap <= (1u << 20); cap += 4096) {
    SearchWorkspacePool pool(cap);
    o.src->calls.clear();
    o.src->batches.clear();
    auto r = o.reader->search(req, pool);
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
      // A pool that is too small is refused before the first read, not halfway through the search.
      EXPECT_TRUE(o.src->calls.empty());
      continue;
    }
    const auto& sizes = o.src->batches;
    // Equal neighbours are stored once, so the list holds each way of splitting the window in
    // order of growing capacity.
    if (seen.empty() || seen.back() != sizes) seen.push_back(sizes);
  }
  ASSERT_FALSE(seen.empty());
  // The largest pool reads the whole window of 8 pages at once, while the smallest that works has
  // to use a smaller batch.
  EXPECT_EQ(seen.back(), std::vector<size_t>{8});
  EXPECT_LT(seen.front()[0], 8u);
  // A batch of 3 reads a window of 8 as 3, 3, 2.
  EXPECT_NE(std::find(seen.begin(), seen.end(), std::vector<size_t>{3, 3, 2}), seen.end());
  for (const auto& s : seen) {
    // Every chunk but the last has the batch size.
    for (size_t i = 0; i + 1 < s.size(); ++i) EXPECT_EQ(s[i], s[0]);
  }
}

// Each cluster fills one page, which gives 32 pages of 48 rows. With no filter only the first
// window of 4 pages is searched, so the true neighbours must lie in the pages ranked best by
// centroid.
TEST(VectorV5Search, recall_at_10_on_clustered_data) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  const uint32_t dim = 16, clusters = 32, per = 48;
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = 10 * g(rng);
  Spec s;
  s.dimension = dim;
  s.metric = "euclidean";
  std::vector<Row> all;
  uint64_t next = 1;
  for (uint32_t c = 0; c < clusters; ++c) {
    std::vector<Row> page;
    for (uint32_t i = 0; i < per; ++i) {
      std::vector<float> v(dim);
      for (uint32_t j = 0; j < dim; ++j) v[j] = centres[c][j] + g(rng);
      page.push_back({id(next++), v, {}});
      // The flat copy feeds the exhaustive search that supplies the true neighbours.
      all.push_back(page.back());
    }
    s.pages.push_back(page);
  }
  auto o = open_spec(s);
  SearchWorkspacePool pool(64 << 20);
  double found = 0, wanted = 0;
  for (int t = 0; t < 50; ++t) {
    const auto& c = centres[rng() % clusters];
    std::vector<float> q(dim);
    // Queries scatter 1.5 times as widely as the rows, so many lie towards the edge of their
    // cluster.
    for (uint32_t j = 0; j < dim; ++j) q[j] = c[j] + 1.5f * g(rng);
    std::vector<std::pair<double, NodeId>> brute;
    for (const auto& r : all)
      brute.push_back({ann::exact_metric_value(VectorMetric::Euclidean, r.vector, q), r.node_id});
    std::sort(brute.begin(), brute.end());
    std::set<NodeId> truth;
    for (int i = 0; i < 10; ++i) truth.insert(brute[i].second);
    VectorV5SearchRequest req{q, {}, 10, 4, 32, 8};
    auto r = o.reader->search(req, pool);
    ASSERT_TRUE(r.has_value());
    for (const auto& h : r->hits) found += truth.count(h.node_id);
    // Adds 10 however many hits came back, so a short result lowers the recall. Over 50 queries at
    // least 475 of 500 must be found.
    wanted += 10;
    // Scores must not fall along the list, which recall alone would not reveal.
    for (size_t i = 1; i < r->hits.size(); ++i) EXPECT_LE(r->hits[i - 1].score, r->hits[i].score);
  }
  EXPECT_GE(found / wanted, 0.95);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
