// A fixed memtable flushed in three settings: every object of the Nodes SST
// (its key and its bytes, with the SST's random id masked) and its
// descriptor hash to pinned digests, whether uploaded to memory or to local
// files (which write spooled objects their own way). Work on the build's speed or memory
// must leave every byte it writes as it was; a digest that changes here
// means stored files changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "core/rfc3339.h"
#include "core/text_format.h"
#include "core/write_record.h"
#include "core/xxh3.h"
#include "storage/flush/flush_driver.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Builds one property declaration. `unique` and `indexed` are independent flags, and base_manifest
// uses that: "email" is unique only, "name" is indexed only, "code" is both. The remaining fields
// keep PropertyDef's defaults.
PropertyDef def(std::string name, DataTypeKind kind, bool unique, bool indexed) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = DataType::of(kind);
  p.unique = unique;
  p.indexed = indexed;
  return p;
}

// Labels 0 .. 2 are declared; 3 is in the dictionary without a definition.
Manifest base_manifest() {
  Manifest m;
  m.epoch = 1;
  m.schema.labels["Person"] = LabelDef{
      "Person",
      {def("name", DataTypeKind::Utf8, false, true), def("email", DataTypeKind::Utf8, true, false),
       def("age", DataTypeKind::Int64, false, true),
       def("score", DataTypeKind::Float64, false, true),
       def("ok", DataTypeKind::Bool, false, true)}};
  // "name" is Utf8 under Person and Int64 here, so two labels disagree on the kind of one
  // property. The pinned lists still hold a single set of eqidx_name objects, so changing either
  // kind changes what the build has to reconcile.
  m.schema.labels["City"] = LabelDef{"City", {def("name", DataTypeKind::Int64, false, true)}};
  m.schema.labels["Tag"] = LabelDef{"Tag", {def("code", DataTypeKind::Utf8, true, true)}};
  // Each definition shows up as one .eqtix_ object whose name joins its properties with "+", such
  // as name+age. The third has no properties at all and still yields an object, the one named
  // .eqtix_.pidx.
  m.schema.indexes.push_back(IndexDef{"name_age", "Person", {"name", "age"}});
  m.schema.indexes.push_back(IndexDef{"by_email", "Person", {"email"}});
  m.schema.indexes.push_back(IndexDef{"empty", "Person", {}});
  // Interning order matters, because fixed_memtable writes labels as bare numbers 0 to 3 drawn
  // with `rng() % 4`. Four entries must therefore be here, and reordering them would give the same
  // records other labels and change the digests.
  for (const char* l : {"Person", "City", "Tag", "Loose"}) m.label_dict.intern(l);
  return m;
}

// `n` nodes (every 11th a tombstone) with every kind of value, names of
// `name_values` distinct values, records that repeat a label, empty
// records, long text that compresses and short text that does not.
Memtable fixed_memtable(uint64_t n, uint64_t name_values) {
  // The C++ standard fixes mt19937_64's output for a given seed, whereas the standard
  // distributions may differ between libraries; hence the plain `%` below. Every draw moves the
  // generator on, so adding, removing or reordering one changes all the records after it and with
  // them the pinned digests.
  std::mt19937_64 rng(20261214);
  Memtable table;
  for (uint64_t i = 0; i < n; ++i) {
    const NodeId id = NodeId::from_halves(rng(), rng());
    const uint64_t lsn = 100 + i;
    // Hits i = 5, 16, 27 and so on, which makes 273 tombstones among 3000 nodes. The `continue`
    // comes after the id is drawn but before any other draw, so a tombstone uses up exactly two
    // numbers of the sequence.
    if (i % 11 == 5) {
      table.insert(MemKey::node(id), lsn, WriteValue::tombstone());
      continue;
    }
    NodeWriteRecord r;
    r.schema_version = i % 3;
    // The loop start is drawn once and gives zero to three labels. Each label is drawn on its own
    // from four, so a list such as {2, 2} can come up and the build has to cope with the repeat.
    for (uint64_t k = rng() % 4; k > 0; --k) r.labels.push_back(static_cast<uint32_t>(rng() % 4));
    // Leaves the property map empty at i = 3, 20, 37 and so on. Such a record can still carry
    // labels, so it is a live node without values, unlike a tombstone.
    if (i % 17 != 3) {
      ValueMap& p = r.properties;
      // Seven records in eight get a text name. `name_values` sets how many nodes share one: with
      // 40000 nodes and 6 names, about 5000 nodes fall on each, while 20000 nodes with 20000 names
      // leave the groups tiny.
      if (rng() % 8) p.emplace("name", Value::str("name-" + dec(rng() % name_values)));
      // An integer name goes against the Utf8 kind that Person declares. Its value is drawn even
      // if the record has a text name already, so the number of draws depends on the `% 9` test
      // alone.
      if (rng() % 9 == 0) p.emplace("name", Value::i64(static_cast<int64_t>(rng() % 50)));
      // The loop index makes each address distinct, so the values of this unique property never
      // collide.
      if (rng() % 2) p.emplace("email", Value::str("u" + dec(i) + "@example.org"));
      // "age" is declared Int64 but comes as an integer from -5 to 84, a float from 0.5 to 89.5, a
      // boolean, a stored null, or not at all. The added 0.5 keeps float ages from ever equalling
      // an integer age, so the two never fall into one equality group.
      switch (rng() % 5) {
        case 0:
          p.emplace("age", Value::i64(static_cast<int64_t>(rng() % 90) - 5));
          break;
        case 1:
          p.emplace("age", Value::f64(static_cast<double>(rng() % 90) + 0.5));
          break;
        case 2:
          p.emplace("age", Value::boolean(rng() % 2 == 0));
          break;
        case 3:
          p.emplace("age", Value::null());
          break;
        default:
          break;
      }
      if (rng() % 3 == 0) p.emplace("score", Value::f64(static_cast<double>(rng() % 1000) / 7));
      if (rng() % 4 == 0) p.emplace("ok", Value::boolean(rng() % 2 == 0));
      // Only 40 codes exist, so nodes share them although Tag declares the property unique and
      // indexed.
      if (rng() % 6 == 0) p.emplace("code", Value::str("c" + dec(rng() % 40)));
      // From here on, "code" aside, no label declares the properties: tags, when, day, blob, bio,
      // vec, nested and note reach the build as values without a definition.
      if (rng() % 5 == 0)
        p.emplace("tags", Value::list({Value::str("t" + dec(rng() % 9)), Value::i64(1)}));
      if (rng() % 7 == 0)
        p.emplace("when", Value::date_time(static_cast<int64_t>(rng() % 1000000)));
      if (rng() % 13 == 0) p.emplace("day", Value::date(static_cast<int32_t>(rng() % 20000)));
      if (rng() % 10 == 0) p.emplace("blob", Value::bytes({1, 2, static_cast<uint8_t>(rng())}));
      // Between 200 and 499 bytes, so longer than the 64 that the "batches" case allows for a
      // value. That list has no .npp object, while the other two do.
      if (rng() % 12 == 0) p.emplace("bio", Value::str(std::string(200 + rng() % 300, 'a')));
      if (rng() % 15 == 0) p.emplace("vec", Value::vec({0.5f, -1.0f, 2.25f}));
      if (rng() % 19 == 0) p.emplace("nested", Value::map({{"a", Value::i64(1)}}));
      if (rng() % 23 == 0) p.emplace("note", Value::null());
    }
    table.insert(MemKey::node(id), lsn, WriteValue::upsert(SharedBytes::from_string(r.to_json())));
  }
  return table;
}

// Zero padding keeps a digest at 16 digits, as for 0b8193032bab1b3c, which would otherwise print
// with 15. The buffer holds those 16 and the closing NUL.
std::string hex_u64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position and the loop would never end.
  if (from.empty()) return s;
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again: turning "a" into "aa" in the string "a" stops at "aa".
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The SST id in every form it can take, masked.
std::string mask_id(std::string s, const Uuid& id) {
  // Each mask is as long as what it covers: 16 raw bytes, 36 characters of text with hyphens, 32
  // without. Sizes and offsets in an object thus stay as written, and a digest still notices when
  // they move.
  const auto& raw = id.bytes();
  const std::string text = id.to_string();
  s = replace_all(std::move(s), std::string_view(reinterpret_cast<const char*>(raw.data()), 16),
                  std::string(16, '\xEE'));
  s = replace_all(std::move(s), text, std::string(text.size(), 'U'));
  std::string hex = text;
  std::erase(hex, '-');
  return replace_all(std::move(s), hex, std::string(hex.size(), 'U'));
}

// "key digest" per object of the Nodes SST, in key order, then the
// descriptor's digest. The SST id is fixed: the checksums of some objects
// cover it.
std::vector<std::string> flush_digests(const Memtable& table, const Env& env, bool from_rows,
                                       bool local_files) {
  // Declared before the store so that it is destroyed after the store handle. It is created for
  // the in-memory runs too, where nothing uses its path.
  testing::ScratchDir dir;
  ObjectStoreHandle store = std::make_shared<InMemoryObjectStore>();
  if (local_files) {
    auto local = LocalFileObjectStore::open(dir.path());
    // gtest's ASSERT macros return without a value and so don't compile in this function. Each
    // EXPECT is instead followed by its own exit, and the empty result then also fails the
    // caller's comparison with the pinned list.
    EXPECT_TRUE(local.has_value());
    if (!local) return {};
    store = *local;
  }
  const NamespaceLocation loc{"root", "ns"};
  const Manifest base = base_manifest();
  const Uuid id = *Uuid::parse("0190c0de-0000-7000-8000-00000000d16e");
  // The two overloads start from different input, the rows gathered by group_memtable or the
  // memtable itself. The caller holds both to the same digests, so any difference in row order or
  // content between the two paths shows up.
  auto built = from_rows ? build_l0_nodes_sst(loc, group_memtable(table).nodes, base.schema,
                                              base.label_dict, env, id)
                         : build_l0_nodes_sst(loc, table, base.schema, base.label_dict, env, id);
  EXPECT_TRUE(built.has_value()) << built.error().to_string();
  if (!built) return {};
  // Copied before `*built` is moved into `all`; reading the descriptor from `built` afterwards
  // would read a moved-from object.
  const SstDescriptor descriptor = built->descriptor;
  std::vector<BuiltSst> all;
  all.push_back(std::move(*built));
  auto uploaded = upload_flush_objects(*store, all, {});
  EXPECT_TRUE(uploaded.has_value()) << uploaded.error().to_string();
  const SstDescriptor* nodes = &descriptor;

  std::vector<std::string> out;
  std::vector<std::string> keys;
  for (const auto& k : sst_object_keys(*nodes)) keys.emplace_back(k.key);
  // Makes the order independent of how sst_object_keys lists them. Since '-' sorts before '.', the
  // "-nodes-." side-cars come ahead of "-nodes.npp" and "-nodes.parquet". Sorting the unmasked
  // keys gives the same order, because all of them share one id.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    // The keys are relative to the namespace, so this prefix has to match `loc` above.
    auto got = store->get(ObjectPath::from_raw("root/ns/" + key));
    EXPECT_TRUE(got.has_value()) << key;
    if (!got) continue;
    const std::string bytes = mask_id(std::string(got->bytes.view()), id);
    out.push_back(
        mask_id(key, id) + " " +
        hex_u64(xxh3_64(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))));
  }
  // A manifest with nothing but the schema, the dictionary and this one SST, so that the digest
  // covers the descriptor through its stored JSON form. The creation time is set to zero because a
  // clock value would change the digest from run to run.
  Manifest only;
  only.schema = base.schema;
  only.label_dict = base.label_dict;
  only.ssts.push_back(*nodes);
  only.ssts[0].created_at = timestamp_from_micros(0);
  auto json = Manifest::to_json(only);
  EXPECT_TRUE(json.has_value());
  if (json) {
    const std::string masked = mask_id(*json, id);
    out.push_back(
        "descriptor " +
        hex_u64(xxh3_64(ByteView(reinterpret_cast<const uint8_t*>(masked.data()), masked.size()))));
  }
  return out;
}

// One setting of the build. `nodes` and `name_values` go to fixed_memtable, `env` holds the
// variables to set, and `want` lists the lines in the order flush_digests returns them, with the
// descriptor last.
struct DigestCase {
  const char* name;
  uint64_t nodes;
  uint64_t name_values;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> want;
};

TEST(FlushOutputDigest, nodes_sst_objects_keep_their_bytes) {
  const std::vector<DigestCase> cases = {
      // Defaults: legacy side-cars on, everything sorted in memory.
      {"defaults",
       3000,
       300,
       {},
       {"sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_age.bin 9ad7319a6ed43187",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_age.pidx b321632890fa2d26",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_code.bin c940deed19c0f743",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_code.pidx b4e1acf0a0486644",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_email.bin 37025bd9360d82dd",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_email.pidx 527246d8f2abea08",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_name.bin 49464b40e5eb7243",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_name.pidx 8ac203662d55037d",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_ok.bin 4f359c401980e92f",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_ok.pidx c7c3b601bfd9587d",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_score.bin d6d98dddc98fd95b",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_score.pidx 148349f947075edc",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_.pidx 899715dc056eed7f",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_email.pidx 7bf947a0243bcc6f",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_name+age.pidx "
        "5b83011edd591f0b",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.labelidx.pidx e29c0853d8e46921",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.nloc2 d9531546622878e3",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.npp cad9a994af22becd",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.parquet 7edab8d85a5e7b72",
        "descriptor a0635a18794750d0"}},
      // Small sort budgets spill and merge runs; equality groups large
      // enough to move to scratch files; no legacy side-cars.
      {"spilling",
       40000,
       6,
       {{"TAVRIN_SIDECAR_SORT_MEMORY_BYTES", "65536"},
        {"TAVRIN_NODE_PROPERTY_SORT_MEMORY_BYTES", "65536"},
        {"TAVRIN_LEGACY_PROPERTY_INDEX_MAX_BYTES", "0"}},
       {"sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.bloom e78ae2f22c55e1ef",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_age.pidx 1e177737279dcb53",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_code.pidx 39f68e3925037730",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_email.pidx 11926f0fa9010aa8",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_name.pidx 0b8193032bab1b3c",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_ok.pidx c779dcf146e5d2ab",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_score.pidx e6613f3b5e5f69f7",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_.pidx 38ce7be64d001230",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_email.pidx 237b6513df988e5c",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_name+age.pidx "
        "1a98e97f60c5c904",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.labelidx.pidx 1fa77aaa48b2f80b",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.nloc2 709da1a5cd0e5503",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.npp 97c8a20ee5d88f2c",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.parquet 3a70da5172faf79b",
        "descriptor f56a83b527d11e74"}},
      // More rows than one batch, small row groups, and a value limit that
      // leaves the property pages out.
      {"batches",
       20000,
       20000,
       {{"TAVRIN_NODE_SST_ROW_GROUP_ROWS", "1000"}, {"TAVRIN_NODE_PROPERTY_MAX_VALUE_BYTES", "64"}},
       {"sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.bloom 8edc9c3d6b9c63fa",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_age.bin 75f666c834beb371",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_age.pidx fba50a79901e4dbc",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_code.bin dda95a9dde7e5f9f",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_code.pidx b8cb9afc98d8808e",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_email.bin 7e16d90fea9cac0e",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_email.pidx 07267faaac559b38",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_name.bin 2d75bd0fb2300d05",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_name.pidx dceef86e8aab9641",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_ok.bin df7f2fe1b1c5afa4",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_ok.pidx d91498062f2cf8b1",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_score.bin baf6f062db452778",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqidx_score.pidx d3418da549712caf",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_.pidx 661c15a4053171ec",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_email.pidx ac84988f2976d0fb",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes-.eqtix_name+age.pidx "
        "286eeca0104856c2",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.labelidx.pidx 9d2dc191921608d9",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.nloc2 8726e20abd921446",
        "sst/level0/UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU-nodes.parquet 0e0a660fc20f0c93",
        "descriptor f990769c20e67eb8"}},
  };
  for (const DigestCase& c : cases) {
    // A new environment for each case, so no setting carries over to the next one.
    MapEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    // Built once and passed as const, so the three runs below flush the same records and can share
    // one `want`.
    const Memtable table = fixed_memtable(c.nodes, c.name_values);
    // Straight from the memtable, as a flush builds, and from gathered rows;
    // to memory and to local files.
    for (const auto [from_rows, local_files] :
         {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
      const std::vector<std::string> got = flush_digests(table, env, from_rows, local_files);
      // Prints the result as quoted, indented lines with trailing commas, the form of the lists
      // above, so that an intended format change can be pasted into `want`.
      std::string text;
      for (const auto& line : got) text += "      \"" + line + "\",\n";
      EXPECT_EQ(got, c.want) << c.name << (from_rows ? " from rows" : "")
                             << (local_files ? " on local files" : "") << ":\n"
                             << text;
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
