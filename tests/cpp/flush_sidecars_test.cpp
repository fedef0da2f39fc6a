/*
 * Checks the side-car indexes a flush writes beside a nodes SST, from the encoding of a single key
 * up to finished objects. The builder tests take one path: nodes are pushed into a unique,
 * equality or composite builder, the builder is moved into its build function, and the resulting
 * set gives descriptors and artefacts. The artefacts are read back into plain bytes and then
 * decoded through the paged lookups or, for the legacy form, at fixed offsets. Many checks go by
 * position, so they depend on descriptors following the order of the definitions and on a legacy
 * object coming before its paged one.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/binary.h"
#include "core/crc32.h"
#include "storage/flush/legacy_property_map.h"
#include "storage/flush/sidecar_builders.h"
#include "storage/flush/sidecar_finishers.h"
#include "storage/read/composite_key.h"
#include "storage/read/equality_key.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/paged_index_lookups.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The first half is constant, so ids differ only in `i`, and the tests take a smaller `i` for a
// smaller id.
NodeId node(uint64_t i) { return NodeId::from_halves(0x6000, i); }

PropertyDef prop(std::string name, DataTypeKind kind, bool unique, bool indexed) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.unique = unique;
  p.indexed = indexed;
  return p;
}

// Flattens an upload source whichever way the build kept it. Objects held in memory are joined
// chunk by chunk; anything else must be a spooled object, since std::get throws for another
// alternative.
std::vector<uint8_t> read_all(UploadSource& source) {
  if (auto* m = std::get_if<UploadSource::Memory>(&source.source)) {
    std::vector<uint8_t> out;
    for (const auto& c : m->chunks) out.insert(out.end(), c.data(), c.data() + c.size());
    return out;
  }
  auto& spooled = std::get<SpooledObject>(source.source);
  auto reader = SpooledObjectReader::open(spooled);
  EXPECT_TRUE(reader.has_value());
  std::vector<uint8_t> out;
  for (;;) {
    // Asks for parts of up to 1 MiB. A part without a value marks the end of the object, while a
    // read error is recorded by the EXPECT and then ends the loop as well.
    auto part = reader->next_part(1 << 20);
    EXPECT_TRUE(part.has_value());
    if (!part || !*part) break;
    out.insert(out.end(), (*part)->data(), (*part)->data() + (*part)->size());
  }
  return out;
}

// Spells out the expected form of one tuple entry: the tag, the payload length as four
// little-endian bytes, then the payload. key_of("b", {1}) gives 'b', 1, 0, 0, 0, 1. The length
// keeps neighbouring entries apart when a tuple joins several.
std::string key_of(std::string_view tag, std::vector<uint8_t> payload) {
  std::string out(tag);
  uint8_t len[4];
  store_le<uint32_t>(len, static_cast<uint32_t>(payload.size()));
  out.append(reinterpret_cast<const char*>(len), 4);
  out.append(payload.begin(), payload.end());
  return out;
}

// Most significant byte first, the reverse of the length in key_of: the shift runs from 56 down to
// 0, so be64(1) is seven zero bytes and a 1.
std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return out;
}

TEST(TupleKey, encodes_each_kind_and_refuses_the_rest) {
  auto enc = [](std::vector<Value> values) {
    // Collects pointers into the by-value parameter, which stays alive until the encoder has
    // returned.
    std::vector<const Value*> ptrs;
    for (const auto& v : values) ptrs.push_back(&v);
    return encode_tuple_key(ptrs);
  };
  // Integers are keyed by the double of the same value, which is what lets 5 and 5.0 match in the
  // next check. For 5.0 the bits are 0x4014000000000000, so the payload starts with 0x40, 0x14.
  EXPECT_EQ(enc({Value::i64(5)}), key_of("n", be64(std::bit_cast<uint64_t>(5.0))));
  EXPECT_EQ(enc({Value::i64(5)}), enc({Value::f64(5.0)}));
  // As raw bits -0.0 would start with 0x80. The expected zeros mean that its sign is dropped and
  // it shares the key of 0.0, in line with the two comparing equal.
  EXPECT_EQ(enc({Value::f64(-0.0)}), key_of("n", be64(0)));
  EXPECT_EQ(enc({Value::boolean(true), Value::str("ab")}),
            key_of("b", {1}) + key_of("s", {'a', 'b'}));
  EXPECT_EQ(enc({Value::bytes({9})}), key_of("x", {9}));
  // Dates take four bytes, big-endian in two's complement, so -2 becomes 0xfffffffe.
  EXPECT_EQ(enc({Value::date(-2)}), key_of("d", {0xff, 0xff, 0xff, 0xfe}));
  EXPECT_EQ(enc({Value::date_time(1)}), key_of("t", be64(1)));
  // No values is a valid tuple with an empty key, not a refusal. A composite index without
  // properties relies on this to file nodes under one key.
  EXPECT_EQ(enc({}), std::string());
  // Two integers above 2^53 that round to one double share a key.
  EXPECT_EQ(enc({Value::i64((int64_t{1} << 53) + 1)}), enc({Value::i64(int64_t{1} << 53)}));
  for (const Value& bad : {Value::null(), Value::f64(std::nan("")), Value::list({}),
                           Value::vec({1.0f}), Value::map({})}) {
    // The good value in front shows that one unusable value refuses the whole tuple instead of
    // leaving a key for the part before it.
    EXPECT_FALSE(enc({Value::i64(1), bad}).has_value());
  }
  // The in-place form replaces whatever the buffer held before.
  std::string reused = "bytes left over from an earlier, longer key";
  const Value b = Value::boolean(true), ab = Value::str("ab");
  const Value* pair[] = {&b, &ab};
  ASSERT_TRUE(composite_tuple_key_into(pair, reused));
  EXPECT_EQ(reused, key_of("b", {1}) + key_of("s", {'a', 'b'}));
  // An empty list has to succeed and also clear the buffer, or the key of the previous tuple would
  // remain in it.
  ASSERT_TRUE(composite_tuple_key_into({}, reused));
  EXPECT_EQ(reused, std::string());
}

// Two labels declare "z" and "mail" with opposite kinds, so text has to win whether it comes from
// A or from B. "plain" is neither unique nor indexed and drops out. The result is in name order,
// "mail" before "z" although A declares them the other way round, and it marks "mail" as indexed
// and not unique despite its declaration in A.
TEST(SidecarDefinition, level0_properties_are_indexed_once_preferring_text) {
  Schema schema;
  schema.labels["A"] = LabelDef{
      "A",
      {prop("z", DataTypeKind::Int64, false, true), prop("mail", DataTypeKind::Utf8, true, false),
       prop("plain", DataTypeKind::Utf8, false, false)}};
  schema.labels["B"] = LabelDef{
      "B",
      {prop("z", DataTypeKind::Utf8, false, true), prop("mail", DataTypeKind::Int64, false, true)}};
  const LabelDef def = flush_sidecar_label_def(schema);
  ASSERT_EQ(def.properties.size(), 2u);
  EXPECT_EQ(def.properties[0].name, "mail");
  EXPECT_EQ(def.properties[0].data_type.kind, DataTypeKind::Utf8);
  EXPECT_EQ(def.properties[1].name, "z");
  EXPECT_EQ(def.properties[1].data_type.kind, DataTypeKind::Utf8);
  for (const auto& p : def.properties) {
    EXPECT_TRUE(p.indexed);
    EXPECT_FALSE(p.unique);
  }
}

struct Built {
  std::vector<uint8_t> bytes;
  std::string path;
};

// Keeps the order of the artefacts, which the tests use to pick objects by index.
std::vector<Built> drain(std::vector<SstArtefact>& artefacts) {
  std::vector<Built> out;
  for (auto& a : artefacts) out.push_back(Built{read_all(a.source), a.path.str()});
  return out;
}

// The id is new in each run, so the tests compare only the ends of paths.
const SidecarTarget kTarget{NamespaceLocation{"root", "ns"}, 0, Uuid::now_v7(), ""};

TEST(UniqueSidecars, keep_the_smallest_node_per_value_and_honour_the_legacy_setting) {
  const std::vector<PropertyDef> defs = {prop("mail", DataTypeKind::Utf8, true, false),
                                         prop("none", DataTypeKind::Utf8, true, false)};
  struct Case {
    std::optional<std::string> setting;
    bool legacy;
  };
  // With the variable unset, the build writes a legacy map and a paged index; with "0" it writes
  // the paged index alone.
  for (const Case& c : {Case{std::nullopt, true}, Case{"0", false}}) {
    MapEnv env;
    if (c.setting) env.set(std::string(kEnvLegacyPropertyIndexMaxBytes), *c.setting);
    auto b = UniqueSidecarBuilder::create(defs, env);
    ASSERT_TRUE(b.has_value());
    // Four pushes leave two entries. Nodes 2 and 5 both hold "x" and the smaller stays; node 7
    // holds a number in a text property and gets no entry; node 9 adds "y".
    ASSERT_TRUE(b->push_node(node(2), {{"mail", Value::str("x")}}).has_value());
    ASSERT_TRUE(b->push_node(node(5), {{"mail", Value::str("x")}}).has_value());
    ASSERT_TRUE(b->push_node(node(7), {{"mail", Value::i64(3)}}).has_value());
    ASSERT_TRUE(b->push_node(node(9), {{"mail", Value::str("y")}}).has_value());
    auto set = build_unique_sidecars(std::move(*b), kTarget, env);
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
    ASSERT_EQ(set->descriptors.size(), 1u);  // "none" has no entry
    const auto& d = set->descriptors[0];
    EXPECT_EQ(d.entry_count, 2u);
    auto objects = drain(set->artefacts);
    // The paged index is the last object in both cases, whether or not a legacy map comes before
    // it.
    const Built& paged = objects.back();
    MemoryRangeSource source(SharedBytes::copy_of(std::span<const uint8_t>(paged.bytes)));
    // "z" was never pushed. The lookup leaves it out of the result and does not fail.
    auto found = unique_index_lookup(source, {"x", "y", "z"});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    const std::map<std::string, NodeId> want = {{"x", node(2)}, {"y", node(9)}};
    EXPECT_EQ(found->ids, want);
    if (c.legacy) {
      ASSERT_EQ(objects.size(), 2u);
      // With both forms present, the descriptor itself describes the legacy map and `paged` points
      // to the other object. Without the legacy map, the paged index takes the descriptor's own
      // path and `paged` stays empty.
      EXPECT_EQ(d.format, SidecarFormat::LegacyV0);
      EXPECT_TRUE(d.path.ends_with(".idx_mail.bin"));
      ASSERT_TRUE(d.paged.has_value());
      EXPECT_TRUE(d.paged->path.ends_with(".idx_mail.pidx"));
      // An eight-byte count, then per entry an eight-byte key length, the key and a 16-byte id.
      // Two one-byte keys make 8 + 2 * 25 = 58 bytes. The first entry has its length at 8, its key
      // at 16 and its id at 17, and the ASSERT on the size has to come before those reads.
      const auto& bin = objects[0].bytes;
      EXPECT_EQ(bin.size(), d.size_bytes);
      // count 2; "x" -> node 2; "y" -> node 9.
      ASSERT_EQ(bin.size(), 8u + 2 * (8 + 1 + 16));
      EXPECT_EQ(load_le<uint64_t>(bin.data()), 2u);
      EXPECT_EQ(load_le<uint64_t>(bin.data() + 8), 1u);
      EXPECT_EQ(bin[16], 'x');
      EXPECT_EQ(NodeId(*NodeId::from_bytes(ByteView(bin.data() + 17, 16))), node(2));
    } else {
      ASSERT_EQ(objects.size(), 1u);
      EXPECT_EQ(d.format, SidecarFormat::PagedV1);
      EXPECT_TRUE(d.path.ends_with(".idx_mail.pidx"));
      EXPECT_FALSE(d.paged.has_value());
    }
  }
}

TEST(LegacyPropertyMap, limit_setting_and_enforcement) {
  // The outer optional is the raw setting, the inner one the limit. Unset means no practical
  // limit, "0" gives no limit value at all, which stands for legacy maps being off, and a leading
  // plus sign is accepted.
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint64_t>>> ok = {
      {std::nullopt, UINT64_MAX}, {"0", std::nullopt}, {"+100", 100}};
  for (const auto& [raw, want] : ok) {
    MapEnv env;
    if (raw) env.set(std::string(kEnvLegacyPropertyIndexMaxBytes), *raw);
    auto got = legacy_index_max_bytes(env);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // Neither a leading space nor a minus sign is tolerated, and twenty nines exceed the largest
  // uint64_t, 18446744073709551615. These must be reported as errors, not clamped or replaced by
  // the default.
  for (const std::string bad : {" 5", "", "x", "-1", "99999999999999999999"}) {
    MapEnv env;
    env.set(std::string(kEnvLegacyPropertyIndexMaxBytes), bad);
    auto got = legacy_index_max_bytes(env);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind(), StorageErrorKind::Precondition);
    EXPECT_TRUE(
        got.error().message().starts_with("invalid TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES=\""))
        << got.error().message();
  }
  // The eight-byte count alone exceeds a limit of 7, so creation already fails.
  auto tiny = LegacyPropertyMapWriter::create(7);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(
      tiny.error().message(),
      "legacy property sidecar requires 8 bytes, above TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES=7");
  // 8 header + 8 length + 8 key + 16 id = 40 bytes.
  auto exact = LegacyPropertyMapWriter::create(40);
  ASSERT_TRUE(exact.has_value());
  ASSERT_TRUE(
      exact->push_unique(ByteView(reinterpret_cast<const uint8_t*>("abcdefgh"), 8), node(1)));
  // With 39 the header fits and creation succeeds; the refusal comes at the push. The message
  // names the 40 bytes the map would have needed, not its current size.
  auto small = LegacyPropertyMapWriter::create(39);
  ASSERT_TRUE(small.has_value());
  auto r = small->push_unique(ByteView(reinterpret_cast<const uint8_t*>("abcdefgh"), 8), node(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
  EXPECT_EQ(
      r.error().message(),
      "legacy property sidecar requires 40 bytes, above TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES=39");
}

TEST(EqualitySidecars, postings_per_value_and_descriptors_for_every_property) {
  const std::vector<PropertyDef> defs = {prop("n", DataTypeKind::Int64, false, true),
                                         prop("s", DataTypeKind::Utf8, false, true),
                                         prop("empty", DataTypeKind::Utf8, false, true),
                                         prop("vec", DataTypeKind::FloatVector, false, true)};
  MapEnv env;
  auto b = EqualitySidecarBuilder::create(defs, env);
  ASSERT_TRUE(b.has_value());
  // Four definitions leave three properties, because the float vector is not indexed.
  ASSERT_EQ(b->properties().size(), 3u);
  // A Utf8 property holding a number is indexed all the same (a property
  // declared before any data is Utf8); a NaN is not.
  for (uint64_t i : {3, 1, 2}) {
    // Pushed as 3, 1, 2 so that the ascending postings checked below must come from the build's
    // own sorting.
    ASSERT_TRUE(b->push_node(node(i), {{"n", Value::i64(7)}, {"s", Value::i64(1)}}).has_value());
  }
  ASSERT_TRUE(
      b->push_node(node(4), {{"n", Value::f64(std::nan(""))}, {"s", Value::str("v")}}).has_value());
  // A posting large enough to leave memory.
  const uint64_t many = 2 * kEqualityGroupMemoryBytes / 16 + 3;
  // Ids start at 100 to stay clear of nodes 1 to 4. At 16 bytes per id, this one posting comes to
  // about twice kEqualityGroupMemoryBytes plus 48 bytes.
  for (uint64_t i = 100; i < 100 + many; ++i) {
    ASSERT_TRUE(b->push_node(node(i), {{"s", Value::str("big")}}).has_value());
  }
  auto set = build_equality_sidecars(std::move(*b), kTarget, env);
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  ASSERT_EQ(set->descriptors.size(), 3u);
  EXPECT_TRUE(set->descriptors[0].numeric_complete);
  EXPECT_TRUE(set->descriptors[1].numeric_complete);
  // "n" has only 7, since the NaN adds no key. "s" has the number 1, "v" and "big". "empty" has
  // none and still gets a descriptor and objects, unlike a unique property without entries.
  EXPECT_EQ(set->descriptors[0].distinct_values, 1u);
  EXPECT_EQ(set->descriptors[1].distinct_values, 3u);
  EXPECT_EQ(set->descriptors[2].distinct_values, 0u);
  auto objects = drain(set->artefacts);
  ASSERT_EQ(objects.size(), 6u);  // .bin then .pidx per property
  // n: one key, three ids ascending, CRC of the 48 bytes.
  auto n = decode_equality_index(ByteView(objects[1].bytes));
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  ASSERT_EQ(n->size(), 1u);
  EXPECT_EQ((*n)[0].first, *equality_key(Value::i64(7)));
  EXPECT_EQ((*n)[0].second, (std::vector<NodeId>{node(1), node(2), node(3)}));
  // The legacy equality map also starts with a count and a key length, but a posting count follows
  // the key, at 16 + key_len.
  const auto& bin = objects[0].bytes;
  EXPECT_EQ(load_le<uint64_t>(bin.data()), 1u);
  const size_t key_len = load_le<uint64_t>(bin.data() + 8);
  EXPECT_EQ(load_le<uint64_t>(bin.data() + 16 + key_len), 3u);
  auto s = decode_equality_index(ByteView(objects[3].bytes));
  ASSERT_TRUE(s.has_value());
  const std::map<std::string, std::vector<NodeId>> by_key(s->begin(), s->end());
  ASSERT_EQ(by_key.size(), 3u);
  EXPECT_EQ(by_key.at(*equality_key(Value::i64(1))),
            (std::vector<NodeId>{node(1), node(2), node(3)}));
  // A text value is its own key here, without the tag and length of a tuple key.
  EXPECT_EQ(by_key.at("v"), std::vector<NodeId>{node(4)});
  const auto& big = by_key.at("big");
  // Size, first and last id together show that a posting that outgrew memory comes back complete
  // and in order.
  EXPECT_EQ(big.size(), many);
  EXPECT_EQ(big.front(), node(100));
  EXPECT_EQ(big.back(), node(100 + many - 1));
  auto empty = decode_equality_index(ByteView(objects[5].bytes));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(CompositeSidecars, one_per_distinct_list_and_unbuildable_keys) {
  const std::vector<IndexDef> defs = {IndexDef{"i", "A", {"a", "b"}},
                                      IndexDef{"j", "B", {"a", "b"}}, IndexDef{"k", "A", {}},
                                      IndexDef{"l", "A", {"long"}}, IndexDef{"m", "A", {"none"}}};
  MapEnv env;
  auto b = CompositeSidecarBuilder::create(defs, env);
  ASSERT_TRUE(b.has_value());
  // "i" and "j" list the same properties for different labels and share one index, so five
  // definitions give four: a+b, the empty list, "long" and "none".
  ASSERT_EQ(b->indexes().size(), 4u);
  // A null map stands for a live node without properties. It belongs under the empty key and
  // nowhere else.
  ASSERT_TRUE(b->push_node(node(1), nullptr).has_value());
  const ValueMap full{
      {"a", Value::i64(1)}, {"b", Value::str("x")}, {"long", Value::str(std::string(5000, 'q'))}};
  ASSERT_TRUE(b->push_node(node(2), &full).has_value());
  const ValueMap half{{"a", Value::i64(1)}};
  ASSERT_TRUE(b->push_node(node(3), &half).has_value());
  const ValueMap list{{"a", Value::i64(1)}, {"b", Value::list({})}};
  ASSERT_TRUE(b->push_node(node(4), &list).has_value());
  auto set = build_composite_sidecars(std::move(*b), kTarget);
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  ASSERT_EQ(set->descriptors.size(), 4u);
  const auto& ab = set->descriptors[0];
  // Only node 2 has a usable pair. Node 3 lacks "b", and node 4 holds a list there, which has no
  // tuple key, so both are left out of this index.
  EXPECT_EQ(ab.distinct_values, 1u);
  EXPECT_TRUE(ab.path.ends_with(".eqtix_a+b.pidx")) << ab.path;
  EXPECT_EQ(set->descriptors[1].distinct_values, 1u);  // the empty key: every live node
  const auto& too_long = set->descriptors[2];
  EXPECT_TRUE(too_long.paged_build_unsupported);
  EXPECT_EQ(too_long.path, "");
  EXPECT_EQ(too_long.size_bytes, 0u);
  EXPECT_EQ(set->descriptors[3].distinct_values, 0u);  // nobody has "none"
  auto objects = drain(set->artefacts);
  // Four descriptors but three objects, as the overlong key leaves none. From there on, object and
  // descriptor positions no longer agree: "none" is descriptor 3 but object 2.
  ASSERT_EQ(objects.size(), 3u);
  auto empty_key = decode_equality_index(ByteView(objects[1].bytes));
  ASSERT_TRUE(empty_key.has_value());
  ASSERT_EQ(empty_key->size(), 1u);
  EXPECT_EQ((*empty_key)[0].second, (std::vector<NodeId>{node(1), node(2), node(3), node(4)}));
}

// A value whose key no side-car format can hold must not fail the flush:
// the property gets no side-car objects, the others are unaffected. Equality
// and composite indexes record it as not buildable and not complete (no read
// trusts it; compaction planning takes the SST as settled).
TEST(SidecarBuilders, an_overlong_key_drops_only_its_property) {
  const std::vector<PropertyDef> defs = {prop("big", DataTypeKind::Utf8, true, true),
                                         prop("ok", DataTypeKind::Utf8, true, true)};
  MapEnv env;
  const ValueMap props{{"big", Value::str(std::string(kMaxSidecarKeyBytes, 'z'))},
                       {"ok", Value::str("v")}};
  auto unique = UniqueSidecarBuilder::create(defs, env);
  auto equality = EqualitySidecarBuilder::create(defs, env);
  auto composite = CompositeSidecarBuilder::create(
      std::vector<IndexDef>{IndexDef{"c", "A", {"big"}}, IndexDef{"d", "A", {"ok"}}}, env);
  ASSERT_TRUE(unique && equality && composite);
  // The pushes accept the overlong value; its property is given up only in the build step, so
  // neither step may return an error.
  ASSERT_TRUE(unique->push_node(node(1), props).has_value());
  ASSERT_TRUE(equality->push_node(node(1), props).has_value());
  ASSERT_TRUE(composite->push_node(node(1), &props).has_value());
  auto u = build_unique_sidecars(std::move(*unique), kTarget, env);
  auto e = build_equality_sidecars(std::move(*equality), kTarget, env);
  auto c = build_composite_sidecars(std::move(*composite), kTarget);
  ASSERT_TRUE(u.has_value()) << u.error().to_string();
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  // The unique set has no descriptor for "big" at all, whereas the equality and composite sets
  // keep one in its place and mark it.
  ASSERT_EQ(u->descriptors.size(), 1u);
  EXPECT_EQ(u->descriptors[0].property, "ok");
  ASSERT_EQ(e->descriptors.size(), 2u);
  EXPECT_EQ(e->descriptors[0].property, "big");
  EXPECT_EQ(e->descriptors[1].property, "ok");
  ASSERT_EQ(c->descriptors.size(), 2u);
  EXPECT_EQ(c->descriptors[0].properties, std::vector<std::string>{"big"});
  EXPECT_EQ(c->descriptors[1].properties, std::vector<std::string>{"ok"});
  // Generic because it is applied to both equality and composite descriptors, which share these
  // field names.
  auto unbuildable = [](const auto& d) {
    return d.paged_build_unsupported && !d.mixed_type_complete && d.path.empty() && !d.paged;
  };
  EXPECT_TRUE(unbuildable(e->descriptors[0]));
  EXPECT_FALSE(e->descriptors[0].numeric_complete);
  EXPECT_TRUE(unbuildable(c->descriptors[0]));
  // "ok" went through the same builders as "big" and must still count as complete, so the mark
  // applies to one index and not to the whole set.
  EXPECT_TRUE(e->descriptors[1].mixed_type_complete);
  EXPECT_TRUE(c->descriptors[1].mixed_type_complete);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
