/*
 * Checks the footer that ties a delta segment to its search generation, along with the filter
 * values and lists stored in the same wire form. A footer is built from a generation, a segment
 * reference and a version-table reference, encoded, read back, and bound against the generation
 * and segment reference of the manifest. The three builder functions return matching values, and
 * the tests spoil copies of them to see which fault is named. Wire decoding reports plain strings
 * while building and binding report storage errors, hence the two helpers that turn a result into
 * text.
 */
#include "storage/sst/search_delta/segment_binding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/binary.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

template <class R>
std::string wire_fault(const R& r) {
  return r.has_value() ? "(succeeded)" : r.error();
}
template <class R>
std::string storage_fault(const R& r) {
  return r.has_value() ? "(succeeded)" : r.error().to_string();
}
std::string inv(std::string_view m) { return "invariant violation: " + std::string(m); }

// The counts and LSN range repeat those of delta_segment(): 2 live and 1 suppressing record make 3
// mutations, over LSNs 4 to 12. Binding compares the two, so a change here needs the same change
// there.
SearchVersionTableRef table_ref() {
  SearchVersionTableRef r;
  r.offset = 8;
  r.record_count = 3;
  r.live_count = 2;
  r.suppress_count = 1;
  r.page_count = 1;
  r.byte_len = 160 + 48 * 3 + 80;
  r.first_node_id = NodeId::from_halves(0, 1);
  r.last_node_id = NodeId::from_halves(0, 9);
  r.min_lsn = 4;
  r.max_lsn = 12;
  r.semantic_xxh3 = 0xabcdef;
  return r;
}

// The lengths of the texts matter: 4 bytes of name and 16 of signature fix the offsets that
// decoder_refusals writes to.
SearchLsmState generation() {
  SearchLsmState g;
  g.index_name = "docs";
  g.kind = SearchIndexKind::Text;
  g.catalog_signature = "search-lsm-v1:00";
  g.generation_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  return g;
}

SearchSegmentRef delta_segment() {
  SearchSegmentRef s;
  s.sst_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
  s.role = SearchSegmentRole::Delta;
  s.format = SearchSegmentFormat::TextV4;
  s.event_ranges = {{3, 4}};
  s.min_lsn = 4;
  s.max_lsn = 12;
  s.mutation_count = 3;
  s.live_payload_count = 2;
  s.suppress_count = 1;
  s.content_xxh3 = 77;
  s.complete_filter_properties = {"tag"};
  s.stats = TextSegmentStats{SearchStatDelta{2}, SearchStatDelta{-40}, 0};
  return s;
}

TEST(SegmentBinding, footer_round_trip_and_layout) {
  auto f = CommonDeltaFooter::from_builder(generation(), delta_segment(), table_ref());
  ASSERT_TRUE(f.has_value()) << storage_fault(f);
  std::string wire;
  f->encode(wire);
  // u16 version, u64 16 + 16 bytes of generation, then the texts.
  EXPECT_EQ(load_le<uint16_t>(reinterpret_cast<const uint8_t*>(wire.data())), 1);
  EXPECT_EQ(load_le<uint64_t>(reinterpret_cast<const uint8_t*>(wire.data()) + 2), 16u);
  // The version-table reference closes the footer in 100 bytes and starts with its offset field,
  // set to 8 by table_ref().
  EXPECT_EQ(wire.substr(wire.size() - 100, 8), std::string("\x08\0\0\0\0\0\0\0", 8));
  EXPECT_TRUE(f->encoded_len_check(wire.size()).has_value());
  EXPECT_EQ(wire_fault(f->encoded_len_check(wire.size() - 1)),
            "the encoding needs " + std::to_string(wire.size()) + " bytes but " +
                std::to_string(wire.size() - 1) + " remain");
  auto encode = [&](auto& w) { f->encode_to(w); };
  // The second argument is the room given to the encoder and the last number the wire limit. An
  // exact fit passes; room for 10 bytes makes the encoder run out, while ample room with a limit
  // of 100 fails on the limit, since the table reference alone takes 100.
  EXPECT_EQ(*encode_bounded("common delta footer", wire.size(), 1, wire.size(), encode), wire);
  EXPECT_EQ(storage_fault(encode_bounded("common delta footer", 10, 1, 1000, encode)),
            inv("common delta footer encode failed: the encoding needs " +
                std::to_string(wire.size()) + " bytes but 10 remain"));
  EXPECT_EQ(storage_fault(encode_bounded("common delta footer", 1000, 1, 100, encode)),
            inv("common delta footer exceeds its wire limit"));
  WireReader r{ByteView(wire)};
  auto back = CommonDeltaFooter::deserialize(r);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(r.finish().has_value());
  EXPECT_EQ(*back, *f);
  // Every shorter prefix ends in the unexpected-end error.
  for (size_t n = 0; n < wire.size(); ++n) {
    // A prefix must not pass as a shorter footer or fail with a different text; the first n that
    // does stops the test and is printed.
    WireReader p{ByteView(std::string_view(wire).substr(0, n))};
    ASSERT_EQ(wire_fault(CommonDeltaFooter::deserialize(p)), "unexpected end of file") << n;
  }

  // Statistics: index 0 alone; index 2 carries two stat values and a u64.
  for (auto [stats, len] : std::vector<std::pair<SearchSegmentStats, size_t>>{
           {UnknownSegmentStats{}, 4},
           {VectorSegmentStats{SearchStatAbsolute{5}}, 16},
           {TextSegmentStats{SearchStatAbsolute{1}, SearchStatDelta{-1}, 3}, 36}}) {
    std::string s;
    WireWriter w(s);
    encode_search_segment_stats(w, stats);
    // An enum index takes 4 bytes and a statistic 12, its own index plus 8 bytes of value: 4 + 12
    // is 16, and 4 + 12 + 12 + 8 is 36.
    EXPECT_EQ(s.size(), len);
    WireReader sr{ByteView(s)};
    EXPECT_EQ(*decode_search_enum_variant(sr), stats);
  }
}

TEST(SegmentBinding, binding_check_order) {
  const CommonDeltaFooter good =
      *CommonDeltaFooter::from_builder(generation(), delta_segment(), table_ref());
  const std::string lineage = inv("search segment wire footer disagrees with manifest lineage");
  struct Case {
    std::string name;
    std::function<void(CommonDeltaFooter&, SearchLsmState&, SearchSegmentRef&)> edit;
    std::string fault;
  };
  for (const Case& c : std::vector<Case>{
           {"vector v5 base",
            [](auto& f, auto&, auto& m) {
              // Both the format and the version are wrong here; the format fault must come out, so
              // that check precedes the version check.
              m.format = SearchSegmentFormat::VectorV5Base;
              f.version = 9;
            },
            inv("common delta footer can bind only VG6/FT4 segments")},
           {"text v3 base",
            [](auto&, auto&, auto& m) { m.format = SearchSegmentFormat::TextV3Base; },
            inv("common delta footer can bind only VG6/FT4 segments")},
           {"version", [](auto& f, auto&, auto&) { f.version = 2; }, lineage},
           {"kind", [](auto&, auto& g, auto&) { g.kind = SearchIndexKind::Vector; }, lineage},
           {"generation", [](auto& f, auto&, auto&) { f.generation_id = Uuid::now_v7(); }, lineage},
           {"name", [](auto&, auto& g, auto&) { g.index_name = "other"; }, lineage},
           {"signature", [](auto& f, auto&, auto&) { f.catalog_signature += "x"; }, lineage},
           {"content digest", [](auto& f, auto&, auto&) { f.segment.content_xxh3 = 78; }, lineage},
           {"conflict count", [](auto&, auto&, auto& m) { m.equal_lsn_conflict_count = 1; },
            lineage},
           {"absolute against delta",
            [](auto& f, auto&, auto& m) {
              // The number 5 is the same on both sides, but one is an absolute value and the other
              // a delta, so equality has to compare the kind as well.
              f.segment.stats = VectorSegmentStats{SearchStatAbsolute{5}};
              m.stats = VectorSegmentStats{SearchStatDelta{5}};
            },
            lineage},
           {"event ranges",
            [](auto& f, auto&, auto&) {
              f.segment.event_ranges.push_back({5, 6});
            },
            lineage},
           {"table reference", [](auto& f, auto&, auto&) { f.version_table.semantic_xxh3 = 0; },
            inv("search version table reference has inconsistent statistics")},
           {"table counts",
            [](auto& f, auto&, auto&) {
              // 3 live and 0 suppressed still add up to 3 records, so the reference is consistent
              // in itself and the fault comes from the comparison with the segment's 2 and 1.
              f.version_table.live_count = 3;
              f.version_table.suppress_count = 0;
            },
            inv("search segment wire footer disagrees with version-table statistics")},
           {"table lsn", [](auto& f, auto&, auto&) { f.version_table.max_lsn = 13; },
            inv("search segment wire footer disagrees with version-table statistics")},
           {"vector v6 of a vector generation",
            [](auto& f, auto& g, auto& m) {
              // Kind and both formats move together, so the footer binds. The statistics stay
              // those of a text segment on both sides: binding asks that they be equal, not that
              // they suit the format.
              g.kind = SearchIndexKind::Vector;
              m.format = SearchSegmentFormat::VectorV6;
              f.segment.format = SearchSegmentFormat::VectorV6;
            },
            "(succeeded)"},
       }) {
    CommonDeltaFooter f = good;
    SearchLsmState g = generation();
    SearchSegmentRef m = delta_segment();
    c.edit(f, g, m);
    EXPECT_EQ(storage_fault(f.validate_binding(g, m)), c.fault) << c.name;
  }
  SearchSegmentRef v5 = delta_segment();
  v5.format = SearchSegmentFormat::VectorV5Base;
  EXPECT_EQ(storage_fault(CommonDeltaFooter::from_builder(generation(), v5, table_ref())),
            inv("common delta footer can bind only VG6/FT4 segments"));
}

TEST(SegmentBinding, decoder_refusals) {
  std::string wire;
  CommonDeltaFooter::from_builder(generation(), delta_segment(), table_ref())->encode(wire);
  // Takes the address anew on each call, because assigning base to wire between cases may move the
  // buffer.
  auto at = [&](size_t off) { return reinterpret_cast<uint8_t*>(wire.data()) + off; };
  // Offsets: version 0, generation 2, name 26 (8 + 4), signature 38 (8 + 16),
  // segment 62: sst_id 62, role 86, format 90, payload 94, ranges 98.
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string fault;
  };
  const std::string base = wire;
  // Each edit spoils one field of a good footer. The bad indexes for role and format are the first
  // past the end; byte 34 is the first of the name, after its 8-byte length at 26. A count of 2^40
  // cannot be met by the bytes left and ends as a plain end-of-file error.
  for (const Case& c : std::vector<Case>{
           {"uuid length 15", [&] { store_le<uint64_t>(at(2), 15); },
            "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
           {"role 2", [&] { store_le<uint32_t>(at(86), 2); },
            "invalid value: integer `2`, expected variant index 0 <= i < 2"},
           {"format 5", [&] { store_le<uint32_t>(at(90), 5); },
            "invalid value: integer `5`, expected variant index 0 <= i < 5"},
           {"payload 7", [&] { store_le<uint32_t>(at(94), 7); },
            "invalid value: integer `7`, expected variant index 0 <= i < 2"},
           {"2^40 event ranges", [&] { store_le<uint64_t>(at(98), uint64_t{1} << 40); },
            "unexpected end of file"},
           {"name not UTF-8", [&] { *at(34) = 0xff; },
            "invalid UTF-8 in a string: invalid utf-8 sequence of 1 bytes from index 0"},
       }) {
    wire = base;
    c.edit();
    WireReader r{ByteView(wire)};
    EXPECT_EQ(wire_fault(CommonDeltaFooter::deserialize(r)), c.fault) << c.name;
  }
  std::string stats;
  WireWriter sw(stats);
  sw.variant(3);
  WireReader sr{ByteView(stats)};
  EXPECT_EQ(wire_fault(decode_search_enum_variant(sr)),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(FilterValueOrder, kinds_values_and_wire_form) {
  // Negative zero is folded into zero. Comparison goes by the stored bits, where the two would
  // otherwise be unequal.
  EXPECT_EQ(FilterValue::from_value(Value::f64(-0.0)), FilterValue::from_value(Value::f64(0.0)));
  EXPECT_EQ(FilterValue::from_value(Value::f64(-0.0))->f64_bits(), 0u);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(FilterValue::from_value(Value::f64(bad)).has_value());
  }
  EXPECT_FALSE(FilterValue::from_value(Value::null()).has_value());
  EXPECT_FALSE(FilterValue::from_value(Value::vec({1.0f})).has_value());
  EXPECT_EQ(*FilterValue::from_value(Value::str("ab")), FilterValue::of_str("ab"));

  // Ascending by the order.
  const std::vector<FilterValue> ascending = {
      FilterValue::of_bool(false),     FilterValue::of_bool(true),  FilterValue::of_i64(INT64_MIN),
      FilterValue::of_i64(-1),         FilterValue::of_i64(0),      *FilterValue::of_f64(0.0),
      *FilterValue::of_f64(2.0),       *FilterValue::of_f64(-1.0),  // by bits: negatives last
      FilterValue::of_str(""),         FilterValue::of_str("a"),    FilterValue::of_str("ab"),
      FilterValue::of_str("\xc3\xa9"),
      FilterValue::of_bytes("a"),  // every Str before every Bytes
      FilterValue::of_bytes("\xff"),   FilterValue::of_date(-5),    FilterValue::of_date(3),
      FilterValue::of_datetime(-1),    FilterValue::of_datetime(1),
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      // Comparing all pairs, 18 * 18 of them, checks equality on the diagonal and both directions
      // elsewhere, not just neighbours in the list.
      EXPECT_EQ(FilterValue::cmp(ascending[i], ascending[j]), i <=> j) << i << " " << j;
    }
    std::string wire;
    WireWriter w(wire);
    ascending[i].encode(w);
    WireReader r{ByteView(wire)};
    auto back = FilterValue::decode(r);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, ascending[i]);
    EXPECT_TRUE(r.finish().has_value());
  }
  std::string date;
  WireWriter dw(date);
  FilterValue::of_date(-2).encode(dw);
  EXPECT_EQ(date.size(), 8u);

  // Seven kinds exist, so index 7 is the first invalid one. The last input claims a length of 2^63
  // - 1 with no bytes behind it, and must end as truncated input.
  for (auto [bytes, fault] : std::vector<std::pair<std::string, std::string>>{
           {std::string("\x07\0\0\0", 4),
            "invalid value: integer `7`, expected variant index 0 <= i < 7"},
           {std::string("\0\0\0\0\x02", 5), "invalid boolean byte 2, expected 0 or 1"},
           {std::string("\x04\0\0\0\xff\xff\xff\xff\xff\xff\xff\x7f", 12),
            "unexpected end of file"},
       }) {
    WireReader r{ByteView(bytes)};
    EXPECT_EQ(wire_fault(FilterValue::decode(r)), fault);
  }
}

TEST(SegmentBinding, footer_lists_round_trip_and_refuse_huge_counts) {
  SearchBlockRef block{100, 20, 40, 0xdeadbeef, 99};
  std::vector<TextV4DictionaryBlockRef> dict = {{"apple", "berry", 12, block},
                                                {"cherry", "zebra", 3, block}};
  std::vector<FilterDirectoryEntry> dir = {
      {"tag",
       10,
       {{FilterValue::of_str("a"), 3, FilterPostingEncoding::Sparse, block},
        {FilterValue::of_str("b"), 7, FilterPostingEncoding::Dense, block}}},
      {"flag", 10, {{FilterValue::of_bool(true), 1, FilterPostingEncoding::Sparse, block}}}};
  std::string wire;
  WireWriter w(wire);
  // Both lists share one buffer, so the first decoder must stop exactly where the second list
  // starts, and finish() then confirms that nothing is left over.
  encode_dictionary_block_list(w, dict);
  encode_filter_directory(w, dir);
  WireReader r{ByteView(wire)};
  EXPECT_EQ(*decode_search_record_list(r), dict);
  EXPECT_EQ(*decode_filter_directory(r), dir);
  EXPECT_TRUE(r.finish().has_value());

  for (int which = 0; which < 2; ++which) {
    std::string huge;
    WireWriter hw(huge);
    // The count promises 2^64 - 1 entries, but one short text is all that follows; the decoder has
    // to run into the end of the data, not fail on the count itself.
    hw.count(UINT64_MAX);
    hw.text("abc");
    WireReader hr{ByteView(huge)};
    std::string fault = which == 0 ? wire_fault(decode_search_record_list(hr))
                                   : wire_fault(decode_filter_directory(hr));
    EXPECT_EQ(fault, "unexpected end of file");
  }
  std::string bad_encoding;
  WireWriter bw(bad_encoding);
  bw.count(1);
  bw.text("p");
  bw.u64(1);
  bw.count(1);
  FilterValue::of_i64(4).encode(bw);
  bw.u64(1);
  // The entry is written field by field up to the posting encoding, whose valid indexes are 0 and
  // 1. No block reference follows, so the fault also shows that the encoding is checked before the
  // block is read.
  bw.variant(2);
  WireReader br{ByteView(bad_encoding)};
  EXPECT_EQ(wire_fault(decode_filter_directory(br)),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
