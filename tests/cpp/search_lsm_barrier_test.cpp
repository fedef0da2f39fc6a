/*
 * Checks the barrier object that wraps a serialised search state, along with its SST descriptor
 * and object name. An object is an 8-byte magic, a payload, an 8-byte trailer magic, the payload
 * length as a u64 and a CRC-32, so the wrapping costs 28 bytes. The payload starts with a u16
 * version: version 2 holds JSON, version 1 a fixed-width form that is still decoded. The helpers
 * build well-framed objects around chosen payloads, which lets a test reach the payload checks
 * without tripping over the frame. Other cases damage one part of a good object and expect the
 * exact message.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/binary.h"
#include "core/crc32.h"
#include "manifest_test_util.h"
#include "storage/search/lsm/barrier.h"
#include "storage/search/lsm/catalog_v1.h"
#include "storage/search/lsm/object_naming.h"
#include "storage/sst/search_delta/wire.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

template <class R>
std::string fault_of(const R& r) {
  // A success yields text that matches no expected message, so a missing failure shows up as a
  // readable mismatch.
  if (r.has_value()) return "(succeeded)";
  return r.error().detail;
}

// A frame around any payload, with its length and CRC set.
std::string frame(std::string_view payload) {
  std::string out;
  BinaryWriter w(out);
  w.bytes(kBarrierMagic);
  w.bytes(payload);
  w.bytes(kBarrierTrailerMagic);
  w.u64(payload.size());
  // The CRC covers the payload alone, not the magics or the length.
  w.u32(crc32(ByteView(payload)));
  return out;
}

std::string v2_payload(std::string_view json, std::string_view after = {}) {
  std::string p;
  BinaryWriter w(p);
  // The version takes 2 bytes and the length prefix of the JSON 8, so a payload is 10 bytes longer
  // than its JSON. Bytes in `after` fall outside that prefix and must be rejected as trailing.
  w.u16(2);
  w.blob_u64(json);
  w.bytes(after);
  return p;
}

TEST(SearchLsmBarrier, round_trip_and_verification) {
  SearchLsmState st = testing::full_search_state();
  auto bytes = encode_search_lsm_barrier(st);
  ASSERT_TRUE(bytes.has_value());
  // 10 bytes of version and JSON length plus 28 bytes of frame.
  EXPECT_EQ(bytes->size(), serialize_search_catalog(st).size() + 10 + 28);
  EXPECT_EQ(*decode_search_lsm_barrier(ByteView(*bytes)), st);
  EXPECT_TRUE(verify_search_lsm_barrier(st, ByteView(*bytes)).has_value());
  // Only the barrier id differs, and the bytes still decode, so the comparison of states is what
  // has to fail.
  SearchLsmState other = st;
  other.compat_barrier_sst_id = Uuid::now_v7();
  EXPECT_EQ(fault_of(verify_search_lsm_barrier(other, ByteView(*bytes))),
            "footer state does not match the manifest generation");
  // A decoding failure comes back unchanged.
  EXPECT_EQ(fault_of(verify_search_lsm_barrier(st, ByteView(bytes->substr(0, 28)))),
            "body is too short");
  EXPECT_EQ(SearchLsmBarrierError{"x"}.to_string(), "search LSM compatibility barrier: x");
}

TEST(SearchLsmBarrier, decoder_checks_in_order) {
  const std::string good = *encode_search_lsm_barrier(testing::full_search_state());
  const std::string json = serialize_search_catalog(testing::full_search_state());
  struct Case {
    std::string name;
    std::string object;
    std::string detail;
  };
  // Each edit works on a copy of the good object and leaves its CRC as it was.
  auto edited = [&](std::function<void(std::string&)> f) {
    std::string o = good;
    f(o);
    return o;
  };
  // The length sits 12 bytes before the end: 8 bytes of its own and 4 of CRC. As the CRC does not
  // cover it, a wrong length has to be caught by its own checks.
  auto with_len = [&](uint64_t p) {
    return edited([p](std::string& o) {
      store_le<uint64_t>(reinterpret_cast<uint8_t*>(o.data()) + o.size() - 12, p);
    });
  };
  // The footer starts at size - 20 - P, and a correct P is size - 28. With P = size - 19 the start
  // would be -1, before the body; with P = size - 29 it is 9, which leaves one byte after the
  // magic unaccounted for. Literals with a NUL in them are given an explicit length, since they
  // would otherwise end at it. The flipped byte 20 lies inside the JSON, which begins at 8 + 2 + 8
  // = 18, and must be reported as a checksum fault before any parsing.
  const std::vector<Case> cases = {
      {"28 bytes", good.substr(0, 8) + good.substr(good.size() - 20), "body is too short"},
      {"P of 1", frame("\x02"), "footer is too short to contain a version"},
      {"magic", edited([](std::string& o) { o[0] = 'X'; }), "magic mismatch"},
      {"trailer", edited([](std::string& o) { o[o.size() - 20] = 'X'; }), "trailer magic mismatch"},
      {"P 0", with_len(0), "footer length 0 is invalid"},
      {"P over 1 MiB", with_len(1048577), "footer length 1048577 is invalid"},
      {"P over the body", with_len(good.size() - 19), "footer starts before the body"},
      {"P short of the body", with_len(good.size() - 29),
       "body contains unaccounted bytes outside its footer"},
      {"byte before the payload", good.substr(0, 8) + "x" + good.substr(8),
       "body contains unaccounted bytes outside its footer"},
      {"crc", edited([](std::string& o) { o[20] ^= 1; }), "footer checksum mismatch"},
      {"version 3", frame(std::string("\x03\x00", 2) + "abc"), "footer version 3 is unsupported"},
      {"version 0", frame(std::string("\x00\x00", 2)), "footer version 0 is unsupported"},
      {"v2 trailing byte", frame(v2_payload(json, "z")),
       "V2 footer decode failed: Slice had bytes remaining after deserialization"},
      {"v2 short list", frame(v2_payload(json).substr(0, 40)),
       "V2 footer decode failed: unexpected end of file"},
      {"v2 record too short", frame(std::string("\x02\x00\x01", 3)),
       "V2 footer decode failed: unexpected end of file"},
      {"v2 bad json", frame(v2_payload(R"({"kind":"Text"})")),
       "V2 state JSON decode failed: unknown variant `Text`, expected `vector` or `text` at line "
       "1 column 14"},
      {"v2 trailing json", frame(v2_payload(R"({} x)")),
       "V2 state JSON decode failed: trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault_of(decode_search_lsm_barrier(ByteView(c.object))), c.detail) << c.name;
  }
}

TEST(SearchLsmBarrier, payload_bounds) {
  SearchLsmState st;
  const size_t base = serialize_search_catalog(st).size();
  // The letter 'a' needs no escaping, so the JSON grows by one byte per letter and reaches
  // 1048566. The version and length prefix bring the payload to exactly 1048576, and the frame
  // brings the object to 1048604.
  st.index_name = std::string(1048566 - base, 'a');
  auto max = encode_search_lsm_barrier(st);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 1048604u);
  EXPECT_EQ(*decode_search_lsm_barrier(ByteView(*max)), st);
  // One more letter makes the payload 1048577 bytes, and the encoder itself refuses it.
  st.index_name += 'a';
  EXPECT_EQ(fault_of(encode_search_lsm_barrier(st)),
            "footer length 1048577 is outside 1..=1048576");
  // At the other end, a default state with empty fields must also survive the round trip.
  SearchLsmState small;
  auto one = encode_search_lsm_barrier(small);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*decode_search_lsm_barrier(ByteView(*one)), small);
}

// The version-1 payload, written field by field.
struct V1 {
  // The string must be declared before the writer, because members are initialised in this order
  // and w is bound to b.
  std::string b;
  WireWriter w{b};
  V1() { w.u16(1); }
  // A copied writer would go on writing into the string of the object it was copied from.
  V1(const V1&) = delete;
  // Writes the leading fields in wire order: name, kind, signature, generation id, status and next
  // event number. The defaults of 1 decode as Text and Active. Callers continue with the optional
  // frontier, the lists of segments, empty ranges and coverage, the optional barrier id and the
  // conflict count.
  V1& head(uint32_t kind = 1, uint32_t status = 1) {
    w.text("docs");
    w.variant(kind);
    w.text("sig");
    w.uuid(Uuid(*Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")));
    w.variant(status);
    w.u64(7);
    return *this;
  }
  V1& u8(uint8_t v) {
    w.u8(v);
    return *this;
  }
  V1& u64(uint64_t v) {
    w.u64(v);
    return *this;
  }
  V1& raw(std::string_view s) {
    // Bypasses the writer, so no length prefix is added.
    b += s;
    return *this;
  }
};

TEST(SearchLsmBarrier, version_one_payloads) {
  // Absent frontier, three empty lists, absent barrier id, no conflicts.
  V1 ok;
  ok.head().u8(0).u64(0).u64(0).u64(0).u8(0).u64(0);
  auto st = decode_search_catalog_v1(ByteView(ok.b));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->index_name, "docs");
  EXPECT_EQ(st->kind, SearchIndexKind::Text);
  EXPECT_EQ(st->status, SearchLsmStatus::Active);
  EXPECT_EQ(st->next_event_seq, 7u);
  EXPECT_EQ(st->catalog_signature, "sig");
  EXPECT_FALSE(st->base_frontier.has_value());
  // Through the barrier decoder.
  EXPECT_EQ(*decode_search_lsm_barrier(ByteView(frame(ok.b))), *st);

  V1 frontier;
  // Tag 1 and 42 give the frontier, 0 means no segments, 1 with 3 and 5 is one empty range, 0
  // means no coverage, and the last tag announces the barrier id written next.
  frontier.head().u8(1).u64(42).u64(0).u64(1).u64(3).u64(5).u64(0).u8(1);
  frontier.w.uuid(Uuid(*Uuid::parse("00000000-0000-0000-0000-000000000009")));
  frontier.u64(2);
  auto f = decode_search_catalog_v1(ByteView(frontier.b));
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->base_frontier, 42u);
  EXPECT_EQ(f->proven_empty_event_ranges, (std::vector<SearchEventRange>{{3, 5}}));
  EXPECT_EQ(f->compat_barrier_sst_id->bytes()[15], 9);
  EXPECT_EQ(f->equal_lsn_conflict_count, 2u);

  // Builds a state with one segment, complete up to its statistics, which the fixed-width form
  // cannot hold. With format 2 decoding gets that far; format 5 already fails at the variant
  // index.
  auto segment = [](uint32_t format) {
    V1 v;
    v.head().u8(0).u64(1);
    v.w.uuid(Uuid());
    v.w.variant(1);
    v.w.variant(format);
    v.w.variant(0);
    v.u64(0);                              // event ranges
    for (int i = 0; i < 6; ++i) v.u64(i);  // counts
    v.u64(1).w.text("tag");                // filter properties
    // Spare bytes, so that the refusal of the statistics cannot be mistaken for running out of
    // input.
    v.raw(std::string(40, '\0'));          // whatever follows
    return v.b;
  };
  V1 coverage;
  // The third list has one entry: an id, an LSN of 9 and no event ranges. Decoding stops at the
  // disposition, so nothing needs to follow.
  coverage.head().u8(0).u64(0).u64(0).u64(1);
  coverage.w.uuid(Uuid());
  coverage.u64(9).u64(0);

  V1 trailing;
  // The same fields as the accepted payload, plus one zero byte.
  trailing.head().u8(0).u64(0).u64(0).u64(0).u8(0).u64(0).u8(0);
  V1 bad_tag;
  bad_tag.head().u8(2);
  V1 bad_kind;
  bad_kind.head(2);
  V1 short_uuid;
  // Written without head(), whose id would be well formed. The id carries a length prefix, here
  // 15, with 16 bytes behind it, so the length is at fault and not the amount of input.
  short_uuid.w.text("docs");
  short_uuid.w.variant(1);
  short_uuid.w.text("sig");
  short_uuid.u64(15).raw(std::string(16, '\0'));
  V1 huge_list;
  // The count promises far more elements than three bytes can hold, and the decoder must answer
  // with end of input.
  huge_list.head().u8(0).u64(UINT64_MAX).raw("abc");
  V1 bad_utf8;
  // The name claims 2 bytes. 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so
  // the fault is at index 0.
  bad_utf8.u64(2).raw("\xc3\x28");

  struct Case {
    std::string name, payload, error;
  };
  for (const Case& c : std::vector<Case>{
           {"trailing", trailing.b, "Slice had bytes remaining after deserialization"},
           {"segment", segment(2),
            "the fixed-width form cannot hold SearchSegmentStats: it needs a self-describing "
            "form"},
           {"format 5", segment(5),
            "invalid value: integer `5`, expected variant index 0 <= i < 5"},
           {"coverage", coverage.b,
            "the fixed-width form cannot hold CoverageDisposition: it needs a self-describing "
            "form"},
           {"option tag 2", bad_tag.b, "invalid option tag 2, expected 0 or 1"},
           {"kind 2", bad_kind.b, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
           {"uuid length 15", short_uuid.b,
            "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
           {"list of 2^64 - 1", huge_list.b, "unexpected end of file"},
           {"invalid utf-8", bad_utf8.b,
            "invalid UTF-8 in a string: invalid utf-8 sequence of 1 bytes from index 0"},
           {"empty after version", std::string("\x01\x00", 2), "unexpected end of file"},
       }) {
    auto r = decode_search_catalog_v1(ByteView(c.payload));
    EXPECT_EQ(r.has_value() ? "(succeeded)" : r.error(), c.error) << c.name;
    // The barrier decoder passes the inner message on behind its own prefix.
    EXPECT_EQ(fault_of(decode_search_lsm_barrier(ByteView(frame(c.payload)))),
              "legacy footer decode failed: " + c.error)
        << c.name;
  }
}

TEST(SearchLsmBarrier, descriptors_and_recognition) {
  SearchLsmState st;
  st.index_name = "../docs/x";
  st.kind = SearchIndexKind::Vector;
  // Takes st by reference and stores the new barrier id in it before encoding, so the bytes verify
  // against the updated state.
  auto prepared = prepare_search_lsm_barrier(st, 0);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(st.compat_barrier_sst_id, prepared->id);
  EXPECT_EQ(prepared->id.version(), 7);
  // Dots and slashes of the index name become ~2E and ~2F, which keeps the name from adding path
  // segments.
  EXPECT_EQ(prepared->name, prepared->id.to_string() + "-vector-graph-~2E~2E~2Fdocs~2Fx.slb");
  EXPECT_EQ(prepared->path, "sst/level0/" + prepared->name);
  EXPECT_TRUE(verify_search_lsm_barrier(st, ByteView(prepared->bytes)).has_value());
  const SstDescriptor& d = prepared->descriptor;
  EXPECT_EQ(d.kind, SstKind::VectorGraph);
  EXPECT_EQ(d.scope, st.index_name);
  EXPECT_EQ(d.size_bytes, prepared->bytes.size());
  EXPECT_TRUE(is_canonical_barrier_descriptor(d));

  SearchLsmState text = st;
  text.kind = SearchIndexKind::Text;
  // 29 is the smallest accepted size: 28 bytes of frame and a payload of one byte.
  SstDescriptor t = barrier_sst_descriptor(text, Uuid::now_v7(), 3, "sst/level3/a.slb", 29);
  EXPECT_EQ(t.kind, SstKind::TextIndex);
  EXPECT_TRUE(is_canonical_barrier_descriptor(t));

  struct Case {
    std::string name;
    std::function<void(SstDescriptor&)> edit;
    bool canonical;
  };
  // Each edit changes a copy of the canonical vector descriptor. The size limits are inclusive, 29
  // to 1048604, the latter being the largest object the encoder produces. The path "slb" is
  // shorter than the suffix it is tested for.
  for (const Case& c : std::vector<Case>{
           {"size 28", [](auto& x) { x.size_bytes = 28; }, false},
           {"size 1048604", [](auto& x) { x.size_bytes = 1048604; }, true},
           {"size 1048605", [](auto& x) { x.size_bytes = 1048605; }, false},
           {"nil id", [](auto& x) { x.id = Uuid(); }, false},
           {"path", [](auto& x) { x.path = "sst/level0/a.slb.x"; }, false},
           {"short path", [](auto& x) { x.path = "slb"; }, false},
           {"row count", [](auto& x) { x.row_count = 1; }, false},
           {"max lsn", [](auto& x) { x.max_lsn = 1; }, false},
           {"schema version", [](auto& x) { x.schema_version_max = 1; }, false},
           {"bloom", [](auto& x) { x.bloom = BloomDescriptor{}; }, false},
           {"metric",
            [](auto& x) { std::get<VectorGraphSstStats>(x.kind_specific).metric = "cosine"; },
            false},
           {"dim", [](auto& x) { std::get<VectorGraphSstStats>(x.kind_specific).dim = 1; }, false},
           {"text stats on a vector barrier",
            [](auto& x) { x.kind_specific = TextIndexSstStats{}; }, false},
           {"nodes", [](auto& x) { x.kind = SstKind::Nodes; }, false},
           {"scope, level and created_at are not looked at",
            [](auto& x) {
              x.scope = "other";
              x.level = 9;
              x.created_at = UtcTimestamp{};
            },
            true},
       }) {
    SstDescriptor x = d;
    c.edit(x);
    EXPECT_EQ(is_canonical_barrier_descriptor(x), c.canonical) << c.name;
  }
  // The statistics must match the kind in this direction too, even when they came from a canonical
  // descriptor.
  SstDescriptor vector_stats_on_text = t;
  vector_stats_on_text.kind_specific = std::get<VectorGraphSstStats>(d.kind_specific);
  EXPECT_FALSE(is_canonical_barrier_descriptor(vector_stats_on_text));
}

// Index names reach object keys only through the name encoding.
TEST(SearchObjectNaming, hostile_index_names_stay_one_key_segment) {
  const Uuid id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(search_object_name(id, SearchIndexKind::Text, "docs", SearchObjectSuffix::TextV4),
            "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-text-index-docs.ft4");
  EXPECT_EQ(search_object_name(id, SearchIndexKind::Vector, "e", SearchObjectSuffix::VectorV6),
            "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b-vector-graph-e.vg6");
  EXPECT_EQ(search_object_suffix(SearchObjectSuffix::TextBase), ".ft");
  EXPECT_EQ(search_object_suffix(SearchObjectSuffix::VectorBase), ".vg");
  // The NUL case needs its explicit length of 3, or the string would end after "x".
  for (std::string name : {std::string("../../etc"), std::string("a/b"), std::string("x\0y", 3),
                           std::string("idx.slb"), std::string(300, 'n')}) {
    std::string n =
        search_object_name(id, SearchIndexKind::Text, name, SearchObjectSuffix::Barrier);
    EXPECT_EQ(n.find('/'), std::string::npos) << n;
    EXPECT_EQ(n.find(".."), std::string::npos) << n;
    EXPECT_EQ(n.find('\0'), std::string::npos) << n;
    // 36 characters of UUID, 12 of "-text-index-", at most 96 of encoded name and 4 of suffix. The
    // name of 300 letters therefore has to be shortened.
    EXPECT_LE(n.size(), 36 + 12 + 96 + 4);
    EXPECT_TRUE(n.ends_with(".slb"));
    // The first ".slb" must be the final one, so an index called "idx.slb" cannot put a second
    // suffix inside the name.
    EXPECT_EQ(n.find(".slb"), n.size() - 4);
  }
  EXPECT_EQ(search_object_relative_path(2, "n.slb"), "sst/level2/n.slb");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
