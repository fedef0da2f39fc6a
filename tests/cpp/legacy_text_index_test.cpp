/*
 * Checks how text indexes in two stored forms are decoded, opened and searched: a whole body
 * decoded at once, and a segment read by ranges. Most tests encode a few documents in one or both
 * forms, place the bytes in an AccessSpace with a matching descriptor, take a snapshot, and open
 * or search the index through it. Three outcomes are kept apart throughout: an answer, an empty
 * optional that declines so the caller can turn elsewhere, and an error. Changes to a descriptor
 * are made before the snapshot is taken. Workspace pools and the store's request counters show
 * what an operation reserved and read.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "storage/search/read/legacy_text.h"
#include "storage/search/read/legacy_text_search.h"
#include "storage/sst/text/v3/search.h"
#include "support/search_object_space.h"
#include "support/text_body_encoder.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::AccessSpace;
using testing::body_of;
using testing::BodyTerm;
using testing::encode_text_body;
using testing::store_error;
using testing::StoreOp;
using text_v3_fixture::assemble;
using text_v3_fixture::Doc;
using text_v3_fixture::docs_of;
using text_v3_fixture::id;

// Room for over 200,000 hits at the 320 bytes that body_search_limits charges for each, so this
// limit does not interfere where another one is tested.
constexpr uint64_t kResultBytes = 67108864;

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The kind's numeric value indexes the name table, so the table has to follow the order of the
// enum.
template <class T>
std::string kind_of(const StorageResult<T>& r) {
  return r ? "ok" : std::string(kStorageErrorKindNames[static_cast<size_t>(r.error().kind())]);
}

// "quick" occurs in the first, second and last text. Several tests expect exactly three hits for
// it, so a changed text can change their numbers.
const std::vector<std::string> kTexts = {
    "the quick brown fox jumps over the lazy dog",
    "a quick brown dog",
    "lazy afternoon in the sun",
    "the fox and the hound",
    "brown bread and quick tea",
};

// A text index descriptor over `bytes` with statistics that match `docs`.
SstDescriptor& add_index(AccessSpace& s, const std::string& path, std::string_view bytes,
                         const std::vector<Doc>& docs) {
  // The returned reference lets a test alter the descriptor before the snapshot. The statistics
  // matter to the open, which declines a text index that carries another kind of statistics.
  SstDescriptor& d = s.add(SstKind::TextIndex, "idx", path, bytes);
  TextIndexSstStats stats;
  stats.doc_count = docs.size();
  d.kind_specific = stats;
  return d;
}

TEST(TextIndexBody, decodes_what_the_encoder_wrote) {
  const auto docs = docs_of(kTexts);
  const text_v2::TextIndexBody body = body_of(docs);
  const std::string bytes = encode_text_body(body);
  auto decoded = text_v2::decode_text_index_body(ByteView(bytes));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, body);
  // Bytes after the last term are not examined.
  EXPECT_TRUE(text_v2::decode_text_index_body(ByteView(bytes + "tail")));
}

TEST(TextIndexBody, repeated_term_keeps_its_last_postings) {
  // The second alpha entry replaces the first one as a whole. The posting for document 0
  // disappears instead of being merged with the one for document 1, and three stored terms decode
  // to two.
  const std::vector<BodyTerm> terms = {
      {"alpha", {{0, 1, {0}}}}, {"beta", {{1, 1, {0}}}}, {"alpha", {{1, 2, {1, 2}}}}};
  auto body = text_v2::decode_text_index_body(
      ByteView(encode_text_body(2, 4, {id(1), id(2)}, {1, 3}, terms)));
  ASSERT_TRUE(body);
  ASSERT_EQ(body->postings.size(), 2u);
  EXPECT_EQ(body->postings.at("alpha"), (std::vector<text_v2::TextBodyPosting>{{1, 2, {1, 2}}}));
}

TEST(TextIndexBody, damaged_bodies_fail_before_sizing_anything) {
  const std::string good = encode_text_body(body_of(docs_of(kTexts)));
  // Eight little-endian bytes hold the count, and only the highest is set: 0x10 << 56 is 2^60. At
  // 16 bytes an id that makes 2^64 bytes, which wraps to 0 in 64-bit arithmetic, so a check that
  // multiplies first would let it pass.
  std::string huge_count = good;
  // The doc_ids count claims 2^60 NodeIds: refused, not reserved.
  for (int i = 0; i < 8; ++i) huge_count[20 + i] = i == 7 ? 0x10 : 0;
  // The byte 0xff cannot occur anywhere in valid UTF-8, so this body is well formed except for its
  // term.
  std::string bad_utf8 = encode_text_body(1, 1, {id(1)}, {1}, {{"\xff", {}}});
  struct Case {
    const char* name;
    std::string bytes;
    // Compared as a prefix, since a message may go on with details.
    std::string message;
  };
  const Case cases[] = {
      {"short", "TAVRFT0", "text index body too short for magic"},
      {"magic", "TAVRFT03" + good.substr(8), "text index magic mismatch: \"TAVRFT03\""},
      {"truncated", good.substr(0, good.size() - 3),
       "text index v2 decode failed: unexpected end of file"},
      {"huge count", huge_count, "text index v2 decode failed: unexpected end of file"},
      {"invalid UTF-8", bad_utf8, "text index v2 decode failed: invalid UTF-8 in a string: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = text_v2::decode_text_index_body(ByteView(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    // Measuring has to refuse the same bodies as decoding, or a size could be worked out for a
    // body that cannot be decoded.
    EXPECT_FALSE(text_v2::measure_text_index_body(ByteView(c.bytes)));
  }
}

// One row per way the open answers: the form opened, a decline, or an error.
TEST(LegacyTextOpen, outcome_table) {
  const auto docs = docs_of(kTexts);
  const std::string ft3 = as_string(assemble(docs).object);
  const std::string ft2 = encode_text_body(body_of(docs));
  std::string bad_crc = ft3;
  // The length and the leading magic stay intact, so the damage shows only when the end of the
  // object is checked.
  bad_crc[bad_crc.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    // Runs after the index is added and before the snapshot, so the open sees the edited
    // descriptor, the removed object or the failing store.
    std::function<void(AccessSpace&, SstDescriptor&)> arrange;
    const char* expected;  // "ranged", "decoded", "declined" or an error kind
  };
  auto none = [](AccessSpace&, SstDescriptor&) {};
  const Case cases[] = {
      {"text v3 segment", ft3, none, "ranged"},
      {"whole body", ft2, none, "decoded"},
      {"27 bytes with the v3 magic", ft3.substr(0, 27), none, "declined"},
      {"footer checksum mismatch", bad_crc, none, "declined"},
      {"other magic", "TAVRFT09" + ft2.substr(8), none, "declined"},
      {"shorter than a magic", "TAVR", none, "declined"},
      {"damaged body", ft2.substr(0, 40), none, "declined"},
      {"size differs from the descriptor", ft3,
       [](AccessSpace&, SstDescriptor& d) { d.size_bytes++; }, "declined"},
      {"deleted", ft3, [](AccessSpace& s, SstDescriptor& d) { s.remove(d); }, "declined"},
      {"path leaves the namespace", ft3,
       [](AccessSpace&, SstDescriptor& d) { d.path = "../x/y.ft3"; }, "declined"},
      {"no text statistics", ft3,
       [](AccessSpace&, SstDescriptor& d) { d.kind_specific = NodesSstStats{}; }, "declined"},
      {"replaced under the pin", ft3,
       [](AccessSpace& s, SstDescriptor&) {
         // A failed precondition means the object changed after the open had pinned it. That is a
         // fact about this index, hence a decline and not an error.
         s.store->fail_from(StoreOp::Get, 1, store_error(ObjectStoreErrorKind::Precondition));
       },
       "declined"},
      {"store failure", ft3,
       [](AccessSpace& s, SstDescriptor&) {
         // A general failure does not tell whether the index is usable, so it is returned as an
         // error. Compare the deleted object above, which declines.
         s.store->fail_from(StoreOp::Head, 1, store_error(ObjectStoreErrorKind::Generic));
       },
       "ObjectStore"},
      {"store failure reading a body", ft2,
       [](AccessSpace& s, SstDescriptor&) {
         // The first Get probes the magic, so failing from the second one on hits the read of the
         // body itself.
         s.store->fail_from(StoreOp::Get, 2, store_error(ObjectStoreErrorKind::Generic));
       },
       "ObjectStore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessSpace s;
    SstDescriptor& d = add_index(s, "sst/level0/a.ft", c.bytes, docs);
    c.arrange(s, d);
    auto snap = s.snapshot();
    SearchWorkspacePool pool(1 << 30);
    auto r = open_legacy_text_index(*snap, snap->manifest().ssts[0], pool);
    // The order of the tests matters: the result has to hold a value before the optional is read,
    // and the optional has to be filled before the form is asked for.
    std::string got = !r ? kind_of(r) : !*r ? "declined" : (*r)->ranged ? "ranged" : "decoded";
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(pool.stats().reserved_bytes, 0u);  // nothing kept past the open
  }
}

TEST(LegacyTextOpen, cached_forms_need_no_store_request) {
  const auto docs = docs_of(kTexts);
  for (const std::string& bytes :
       {as_string(assemble(docs).object), encode_text_body(body_of(docs))}) {
    AccessSpace s;
    add_index(s, "sst/level0/a.ft", bytes, docs);
    auto cache = SharedCache::build(testing::search_budget(1 << 20));
    auto snap = s.snapshot(cache);
    auto first = open_legacy_text_index(*snap, snap->manifest().ssts[0]);
    ASSERT_TRUE(first && *first);
    // Taken after the first open, so any later increase would come from the second one.
    const uint64_t heads = s.store->count(StoreOp::Head), gets = s.store->count(StoreOp::Get);
    // A new snapshot over the same cache shows that the opened form lives in the cache and not in
    // the first snapshot.
    auto again = open_legacy_text_index(*s.snapshot(cache), snap->manifest().ssts[0]);
    ASSERT_TRUE(again && *again);
    // Equality here means the very same cached object; the form that was not opened is empty on
    // both sides.
    EXPECT_EQ((*again)->ranged, (*first)->ranged);
    EXPECT_EQ((*again)->decoded, (*first)->decoded);
    EXPECT_EQ(s.store->count(StoreOp::Head), heads);
    EXPECT_EQ(s.store->count(StoreOp::Get), gets);
  }
}

// A ranged base keeps its decoded blocks in the snapshot's shared cache: a
// second search decodes no posting block.
TEST(LegacyTextOpen, ranged_blocks_are_kept_under_the_object_key) {
  const auto docs = docs_of(kTexts);
  AccessSpace s;
  add_index(s, "sst/level0/a.ft", as_string(assemble(docs).object), docs);
  auto cache = SharedCache::build(testing::search_budget(1 << 20));
  auto snap = s.snapshot(cache);
  auto opened = open_legacy_text_index(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(opened && *opened && (*opened)->ranged);
  SearchWorkspacePool pool(uint64_t{64} << 20);
  text_v3::TextV3SearchStats first, second;
  const TextQuery q = parse_text_query("quick brown");
  // Both searches use the same segment and query but separate statistics, so the second shows what
  // the first left in the cache.
  auto a = text_v3::search_text_v3_segment(*(*opened)->ranged, q, 3, kResultBytes, first, pool);
  auto b = text_v3::search_text_v3_segment(*(*opened)->ranged, q, 3, kResultBytes, second, pool);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_GT(first.posting_blocks_decoded, 0u);
  EXPECT_EQ(second.posting_blocks_decoded, 0u);
  // Each block the first search decoded has to be found again, so the two counts match exactly.
  EXPECT_EQ(second.posting_blocks_cached, first.posting_blocks_decoded);
}

TEST(LegacyTextOpen, oversized_body_fails_with_cache_capacity_before_it_is_read) {
  const auto docs = docs_of(kTexts);
  const std::string ft2 = encode_text_body(body_of(docs));
  AccessSpace s;
  SstDescriptor& d = add_index(s, "sst/level0/a.ft2", ft2, docs);
  d.size_bytes = ft2.size();
  const std::string key = s.key(d).str();
  // The charge counts at least 512 bytes a document, so five documents cost 2560 before the key
  // and the fixed 192 are added. The body therefore exceeds this capacity however short its text
  // is.
  const uint64_t capacity = 2000;  // below 6 x the object's bytes
  auto cache = SharedCache::build(testing::search_budget(capacity));
  auto snap = s.snapshot(cache);
  auto r = open_legacy_text_index(*snap, snap->manifest().ssts[0]);
  ASSERT_FALSE(r);
  const StorageError& e = r.error();
  EXPECT_EQ(e.kind(), StorageErrorKind::CacheCapacity);
  EXPECT_STREQ(e.static_text(), "full-text");
  EXPECT_EQ(e.path_text(), key);
  // The error carries the full charge and, below, the capacity it was held against, so a caller
  // can tell how much room was lacking.
  EXPECT_EQ(e.first(), key.size() + 192 + std::max<uint64_t>(6 * ft2.size(), 512 * docs.size()));
  EXPECT_EQ(e.second(), capacity);
  EXPECT_EQ(s.store->count(StoreOp::Get), 1u);  // the magic probe alone
  EXPECT_EQ(cache->counters().get(CacheCounters::oversize(CacheKind::TextIndex)), 1u);

  // The same object gone by the time of the existence test: a decline.
  s.store->fail_if(
      StoreOp::Head, [](const ObjectPath&, uint64_t n) { return n == 4; },
      store_error(ObjectStoreErrorKind::NotFound));
  // The body is still too large for the cache, but a missing object takes precedence: the open
  // declines instead of reporting the capacity.
  auto gone = open_legacy_text_index(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(LegacyTextOpen, without_a_cache_no_capacity_rule_applies) {
  const auto docs = docs_of(kTexts);
  AccessSpace s;
  add_index(s, "sst/level0/a.ft2", encode_text_body(body_of(docs)), docs);
  // This snapshot has no cache, so there is no capacity to hold the decoded body against.
  auto snap = s.snapshot();
  auto r = open_legacy_text_index(*snap, snap->manifest().ssts[0]);
  ASSERT_TRUE(r && *r && (*r)->decoded);
  EXPECT_EQ((*r)->decoded->sorted_doc_ids.size(), docs.size());
  EXPECT_TRUE(
      std::is_sorted((*r)->decoded->sorted_doc_ids.begin(), (*r)->decoded->sorted_doc_ids.end()));
}

// A footer of nothing but empty directory records costs several times its
// length once decoded. The open reserves that before it reads the footer,
// so a pool too small for it refuses the open instead of growing.
TEST(LegacyTextOpen, hostile_footer_is_refused_before_it_is_decoded) {
  const auto docs = docs_of(kTexts);
  // Each record takes 36 bytes, so the footer is about 3.6 MB of zeros behind a valid record
  // count.
  constexpr uint64_t kRecords = 100'000;
  auto built = assemble(docs, {.footer_bytes = [&](std::vector<uint8_t>& f) {
                          // Replace the directory with empty records.
                          f.resize(text_v3::kFooterFixedBytes - 8);
                          // Writes the record count low byte first: 100,000 is 0x186a0, so the
                          // bytes start a0, 86, 01. It fills the last 8 bytes of the fixed part,
                          // which is why the resize above stops 8 short.
                          for (int i = 0; i < 8; ++i) f.push_back((kRecords >> (8 * i)) & 0xff);
                          f.resize(f.size() + kRecords * 36, 0);
                        }});
  const std::string bytes = as_string(built.object);
  const uint64_t footer_len = kRecords * 36 + text_v3::kFooterFixedBytes;
  const uint64_t bound = text_v3::text_v3_footer_decode_bound(footer_len);
  // The bound covers the bytes and the decoded records, grown by doubling.
  EXPECT_GE(bound, footer_len + 2 * kRecords * sizeof(text_v3::DictionaryBlockRef));

  AccessSpace s;
  add_index(s, "sst/level0/a.ft3", bytes, docs);
  auto snap = s.snapshot();
  // Just under the bound, so the reservation fails. The result is an error and not a decline,
  // because a lack of workspace says nothing about the index.
  SearchWorkspacePool small(bound - 8192);
  auto refused = open_legacy_text_index(*snap, snap->manifest().ssts[0], small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
  // With room, the footer is read and refused by validation: a decline.
  SearchWorkspacePool roomy(bound + 8192);
  auto declined = open_legacy_text_index(*snap, snap->manifest().ssts[0], roomy);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
}

// Both forms of the same documents give the same hits, bit for bit.
TEST(LegacyTextSearch, ranged_and_whole_forms_give_equal_hits) {
  // The fixed seed makes each run search the same documents.
  std::mt19937_64 rng(7);
  // Some words share a beginning, so the prefix queries below can match several terms at once:
  // "ap*" covers apple and apricot, "g*" covers grape and guava.
  const std::vector<std::string> vocab = {"apple", "apricot", "banana", "berry", "cherry",
                                          "date",  "fig",     "grape",  "guava", "kiwi"};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> texts;
    const size_t n = 20 + rng() % 200;
    for (size_t i = 0; i < n; ++i) {
      std::string t;
      for (size_t w = 0, len = 1 + rng() % 12; w < len; ++w) t += vocab[rng() % vocab.size()] + " ";
      texts.push_back(t);
    }
    const auto docs = docs_of(texts);
    AccessSpace s;
    // Both indexes hold the same documents, and their order of insertion gives the positions 0 and
    // 1 that the lookups below use.
    add_index(s, "sst/level0/a.ft3", as_string(assemble(docs, {}, {8, 4}).object), docs);
    add_index(s, "sst/level0/a.ft2", encode_text_body(body_of(docs)), docs);
    auto snap = s.snapshot();
    SearchWorkspacePool pool(1 << 30);
    size_t hits = 0;
    for (const char* q : {"apple", "banana cherry", "ap* kiwi", "\"apple banana\"", "g*",
                          "\"fig\" date", "missing"}) {
      // No limit, a limit that can cut the ranking short, and a limit of zero have to give the
      // same answer in both forms.
      for (std::optional<uint64_t> k :
           {std::optional<uint64_t>(), std::optional<uint64_t>(3), std::optional<uint64_t>(0)}) {
        SCOPED_TRACE(std::string(q) + " k=" + (k ? std::to_string(*k) : "none"));
        const TextQuery query = parse_text_query(q);
        std::vector<LegacyTextHits> answers;
        for (SstPosition p : {0u, 1u}) {
          auto r =
              search_legacy_text_base(*snap, {LegacyBaseLookup::Kind::Unbarriered, p, std::nullopt},
                                      query, k, {}, kResultBytes, pool);
          ASSERT_TRUE(r) << r.error().to_string();
          ASSERT_TRUE(*r);
          answers.push_back(std::move(*r));
        }
        // Compares whole hits exactly, without a tolerance, so a change to the scoring arithmetic
        // in one form has to be made in the other too.
        EXPECT_EQ(answers[0], answers[1]);
        hits += answers[0]->size();
      }
    }
    // Two empty answers would also be equal, so this makes sure that the queries matched plenty of
    // documents.
    EXPECT_GT(hits, n);
  }
}

TEST(LegacyTextSearch, body_search_limits) {
  const auto docs = docs_of(kTexts);
  // The second member is left empty, as a body search gives its answer without it.
  DecodedTextBody decoded{body_of(docs), {}};
  const TextQuery q = parse_text_query("quick");  // three documents
  SearchWorkspacePool pool(1 << 20);
  // The limit is 959 bytes, one short of the 960 that three hits need. The search fails as a whole
  // instead of returning the two hits that would fit.
  auto two = search_text_body(decoded, q, std::nullopt, 2 * 320 + 319, pool);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), StorageErrorKind::SearchResultLimitExceeded);
  EXPECT_EQ(two.error().first(), 3u * 320);
  EXPECT_EQ(two.error().second(), 2u * 320 + 319);
  auto three = search_text_body(decoded, q, std::nullopt, 3 * 320, pool);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  SearchWorkspacePool tiny(0);
  // The result limit is ample here, so the refusal can only come from the pool, which has nothing
  // to give.
  auto refused = search_text_body(decoded, q, 2, kResultBytes, tiny);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::QueryWorkspaceExceeded);
  // A posting naming a document the body does not list: damaged, refused.
  decoded.body.postings["quick"].push_back({9, 1, {0}});
  // Five documents have the ordinals 0 to 4, so the added posting for 9 points past the list and
  // must not be used as an index.
  auto damaged = search_text_body(decoded, q, 2, kResultBytes, pool);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), StorageErrorKind::Invariant);
  // Failed searches have to give their reservations back as well, or a shared pool would shrink
  // with each failure.
  EXPECT_EQ(pool.stats().reserved_bytes, 0u);
}

TEST(LegacyTextSearch, equal_scores_order_by_node_id) {
  // Two identical documents, ids in reverse ordinal order.
  std::vector<Doc> docs = {{id(9), {"same", "text"}}, {id(3), {"same", "text"}}};
  // The scores tie, and with k = 1 the tie decides which document is returned. Ordering by ordinal
  // would pick id 9; ordering by node id picks 3.
  DecodedTextBody decoded{body_of(docs), {}};
  SearchWorkspacePool pool(1 << 20);
  auto r = search_text_body(decoded, parse_text_query("same"), 1, kResultBytes, pool);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].node, id(3));
}

// The membership probe against a set model, with its request count.
TEST(LegacyTextSearch, membership_probe_matches_a_set) {
  std::vector<std::string> texts(1000, "word");
  std::vector<Doc> docs;
  // The ids run 10, 13, up to 3007. The gaps leave ids such as 11 that lie within the bounds and
  // yet are absent, so the bounds alone cannot settle them.
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({id(10 + 3 * i), {"word"}});
  auto built = assemble(docs);
  auto source = std::make_shared<text_v3_fixture::RecordingSource>(built.object);
  auto segment = text_v3::open_text_v3_segment(source, built.object.size());
  ASSERT_TRUE(segment);
  struct Case {
    const char* name;
    std::vector<NodeId> ids;
    bool found;
    // Halving 1000 documents takes about ten rounds, as 2^10 is 1024. The limit stays the same for
    // 500 ids, so the probe has to advance all ids together, one request a round.
    size_t max_requests;
  };
  std::vector<NodeId> many_absent;
  for (uint64_t i = 0; i < 500; ++i) many_absent.push_back(id(11 + 3 * i));
  std::vector<NodeId> with_last = many_absent;
  with_last.push_back(id(10 + 3 * 999));
  const Case cases[] = {
      {"none", {}, false, 0},
      {"outside the bounds", {id(1), id(5000)}, false, 0},
      {"first document", {id(10)}, true, 11},
      {"one absent", {id(11)}, false, 11},
      {"many absent", many_absent, false, 11},
      {"many absent and one present", with_last, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the segment, and any earlier case, has already made requests that must not be
    // counted here.
    source->calls.clear();
    auto r = text_v3_holds_any(*segment, c.ids);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.found);
    EXPECT_LE(source->calls.size(), c.max_requests);  // about log2(1000) rounds
    // Each range covers a single 16-byte id, so the probe reads only the ids it compares.
    for (const auto& call : source->calls) {
      for (const ByteRange& range : call) EXPECT_EQ(range.length(), 16u);
    }
  }
  // A source answering with the wrong number of buffers is damage.
  source->tamper_many = [](const std::vector<ByteRange>&, std::vector<SharedBytes>& out) {
    out.pop_back();
  };
  // The id lies within the bounds, so the probe has to read and meets the shortened answer.
  auto damaged = text_v3_holds_any(*segment, std::vector<NodeId>{id(11)});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), kMembershipProbeCount);
}

TEST(LegacyTextSearch, excluded_documents_of_the_base_decline) {
  const auto docs = docs_of(kTexts);
  for (const std::string& bytes :
       {as_string(assemble(docs).object), encode_text_body(body_of(docs))}) {
    AccessSpace s;
    add_index(s, "sst/level0/a.ft", bytes, docs);
    auto snap = s.snapshot();
    SearchWorkspacePool pool(1 << 30);
    const LegacyBaseLookup lookup{LegacyBaseLookup::Kind::Unbarriered, 0, std::nullopt};
    const TextQuery q = parse_text_query("quick");
    // id(2) is a document of the base, while 7 and 100 are not. The absent id comes first in both
    // lists, so checking only the first exclusion would miss the one that matters.
    const std::vector<NodeId> inside = {id(100), id(2)}, outside = {id(100), id(7)};
    auto declined = search_legacy_text_base(*snap, lookup, q, 10, inside, kResultBytes, pool);
    ASSERT_TRUE(declined);
    // The base still holds the excluded document, so its ranking cannot be used as it is and the
    // search declines.
    EXPECT_FALSE(*declined);
    auto answered = search_legacy_text_base(*snap, lookup, q, 10, outside, kResultBytes, pool);
    ASSERT_TRUE(answered && *answered);
    EXPECT_EQ((*answered)->size(), 3u);
    auto unusable =
        search_legacy_text_base(*snap, LegacyBaseLookup::unusable(), q, 10, {}, kResultBytes, pool);
    // An unusable lookup declines even though nothing is excluded and the index itself could be
    // read.
    ASSERT_TRUE(unusable);
    EXPECT_FALSE(*unusable);
  }
}

// The procedures' entry: an index with no state of its own is answered from
// its legacy base, with the hits the base search gives; an unknown index or
// another label declines.
TEST(LegacyTextSearch, an_index_without_state_is_answered_from_its_base) {
  const auto docs = docs_of(kTexts);
  AccessSpace s;
  add_index(s, "sst/level0/a.ft3", as_string(assemble(docs, {}, {8, 4}).object), docs);
  // Declares the index by name, label and property but gives it no state, so the text index SST
  // added above is the only source of an answer.
  s.space.manifest.text_indexes.push_back(TextIndexDescriptor::create("idx", "Doc", {"body"}));
  auto snap = s.snapshot();
  SearchWorkspacePool pool(1 << 30);
  const TextQuery query = parse_text_query("quick");
  auto want = search_legacy_text_base(*snap, {LegacyBaseLookup::Kind::Unbarriered, 0, std::nullopt},
                                      query, 3, {}, kResultBytes, pool);
  ASSERT_TRUE(want && *want) << (want ? "declined" : want.error().to_string());
  ASSERT_FALSE((*want)->empty());
  // The leading 3 is the number of hits, the same as in the direct search above; otherwise the two
  // answers could not be compared.
  auto got = search_text_v3_base(3, *snap, "idx", "Doc", query, pool);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, *want);
  // One name and one label are wrong in turn, so each has to match by itself. A mismatch is a
  // decline and not an error.
  for (auto [name, label] : {std::pair{"other", "Doc"}, std::pair{"idx", "Other"}}) {
    auto declined = search_text_v3_base(3, *snap, name, label, query, pool);
    ASSERT_TRUE(declined) << declined.error().to_string();
    EXPECT_FALSE(*declined) << name << " " << label;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
