/*
 * Checks how text v4 and vector v6 delta-run sources are opened and how their rows are compared
 * with the version table. Builders produce real objects, which the tests put in an in-memory store
 * or wrap in a range source, often after damaging them. An intact object must open with the
 * builder's footer and record count; a damaged one must fail with an exact text. The store path
 * compares a HEAD with the descriptor before reading, while the _at functions take a range source
 * directly. The last test puts edited version tables into sources that opened well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/binary.h"
#include "delta_run_test_util.h"
#include "storage/object_store/memory_store.h"
#include "storage/search/compaction/source_open.h"
#include "storage/search/compaction/verify_text_v4.h"
#include "storage/search/compaction/verify_vector_v6.h"
#include "support/fault_store.h"
#include "text_v4_test_util.h"
#include "vector_v6_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// Serves as the descriptor path, the object's key under the namespace and the path expected in
// error texts, so these must stay the same.
constexpr std::string_view kKey = "search/seg-1.bin";

// Nests the message as the opener does: an invariant error turned into text, then a corruption
// error at the descriptor's path.
std::string at_path(std::string_view message) {
  return StorageError::corrupted(std::string(kKey), StorageError::invariant(message).to_string())
      .to_string();
}

// 40 documents with two filter properties, and three deletions.
BuiltTextV4 text_fixture() {
  std::vector<TextV4Mutation> ms;
  for (uint64_t i = 0; i < 40; ++i) {
    // Every document has a color, while size is set on documents 0, 13, 26 and 39 alone, so the
    // two properties cover different sets of rows.
    std::map<std::string, FilterValue> f = {{"color", FilterValue::of_str(i % 2 ? "red" : "blue")}};
    if (i % 13 == 0) f.emplace("size", FilterValue::of_i64(int64_t(i)));
    ms.push_back(insert_doc(i, "the quick fox " + std::to_string(i % 4), f, 3 + i));
  }
  // Only `before` is set, which marks a deletion. The LSNs run from 100 to 102, above the 3 to 42
  // of the inserts. The version table thus holds 40 + 3 = 43 records.
  for (uint64_t i = 40; i < 43; ++i) {
    TextV4Mutation m;
    m.before = text_doc("gone words");
    m.node_id = text_node(i);
    m.lsn = 60 + i;
    ms.push_back(m);
  }
  auto b = build_text_v4(ms, text_config(), {"color", "size"});
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

// 9 live rows over three pages, one suppression, two filter properties.
struct VectorFixture {
  VectorIndexDescriptor index = v6_index(2);
  std::string object;
  SearchSegmentRef segment;
  VectorV6Footer footer;
};
VectorFixture vector_fixture() {
  VectorFixture fx;
  VectorV6BuildBudget budget = v6_budget();
  // Three rows per page split the 9 live rows into three full pages, so a test can damage a middle
  // page.
  budget.page_rows = 3;
  auto b = VectorV6ExternalBuilder::create(v6_generation(), fx.index, v6_context({"a", "b"}),
                                           budget, false, 0);
  EXPECT_TRUE(b.has_value());
  for (uint64_t i = 0; i < 10; ++i) {
    VectorV6Payload p{
        {float(i), 2.0f},
        {{"a", FilterValue::of_bool(true)}, {"b", FilterValue::of_i64(static_cast<int64_t>(i))}}};
    // Row 4 passes its payload as the old state with no new state, which makes it the suppression;
    // the others pass a new state with no old one.
    auto ok =
        i == 4 ? b->push(&p, nullptr, v6_node(i), 3 + i) : b->push(nullptr, &p, v6_node(i), 3 + i);
    EXPECT_TRUE(ok.has_value());
  }
  // finish consumes the builder and yields a result around an optional. Both layers are checked
  // because the next line dereferences both.
  auto done = std::move(*b).finish();
  EXPECT_TRUE(done.has_value() && done->has_value());
  // The tests need the bytes, the segment reference and the footer to agree, so they are taken
  // from the same read-back of the finished object.
  auto back = v6_read_back(std::move(**done), fx.index);
  fx.object = back.object;
  fx.segment = back.segment.segment;
  fx.footer = back.scan.footer;
  return fx;
}

// Sets just the path and the size; the other descriptor fields keep their defaults.
SstDescriptor descriptor_of(uint64_t size) {
  SstDescriptor d;
  d.path = std::string(kKey);
  d.size_bytes = size;
  return d;
}

struct Store {
  // Must be declared before `ns`, whose initializer copies this pointer. Members are initialized
  // in declaration order.
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{{"root", "ns"}, memory};
  void put(const std::string& object) {
    // A failed ASSERT in here returns from put alone, so the calling test would carry on.
    auto path = object_path_join(ns.location, kKey);
    ASSERT_TRUE(path);
    ASSERT_TRUE(memory->put(*path, SharedBytes::copy_of(object)));
  }
};

using Damage = std::function<void(std::string&)>;
struct DamageCase {
  const char* name;
  Damage damage;
  std::string text;
};

// XOR with a non-zero mask always changes the byte, whatever it held. The offset isn't checked, so
// it must lie inside the object.
Damage flip(uint64_t at) {
  return [at](std::string& o) { o[at] ^= 0x40; };
}

// The version table follows the 8-byte magic, and its records start after the table header.
uint64_t first_version_record() { return 8 + kSvHeaderLen; }

TEST(DeltaRunSourceOpen, text_source_opens_and_verifies_through_the_store) {
  const auto b = text_fixture();
  Store store;
  store.put(b.object);
  auto src = open_text_delta_run_source(store.ns, text_generation(), b.segment.segment,
                                        descriptor_of(b.object.size()));
  ASSERT_TRUE(src) << src.error().to_string();
  EXPECT_EQ(src->text->footer(), b.segment.footer);
  EXPECT_EQ(src->version_table.ref.record_count, 43u);
  // The trailer takes the last 20 bytes of the object.
  EXPECT_EQ(src->tail_start(), b.object.size() - 20);
  EXPECT_EQ(src->footer_offset, src->text->footer_offset());
}

// Real segments damaged one byte (or one cut) at a time; each fault is
// reported at the descriptor's path with its exact text.
TEST(DeltaRunSourceOpen, text_corruption_fixtures) {
  const auto b = text_fixture();
  const TextV4Footer& f = b.segment.footer;
  const uint64_t docs = f.document_table.offset;
  // The footer sits directly before the 20-byte trailer. Its length comes from encoding it again,
  // and the subtraction gives its start.
  const uint64_t footer_offset = b.object.size() - 20 - encode_text_v4_footer(f)->size();
  // The expected texts also fix the order of the checks. The three document cases hit bytes 24, 32
  // and 37 past docs + 40: one disagrees with the version table, one is caught by the table
  // checksum, and one is rejected as a malformed record. Removing the last byte shifts where the
  // trailer is read, so its marker no longer matches. At 27 bytes the object is one short of the
  // 28 needed for magic and trailer.
  const std::vector<DamageCase> cases = {
      {"footer byte", flip(footer_offset + 5), at_path("text v4 footer checksum mismatch")},
      {"trailer marker", flip(b.object.size() - 20),
       at_path("text v4 trailer magic/length mismatch")},
      {"magic", flip(1), at_path("text v4 magic/trailer range probes are malformed")},
      {"version page", flip(first_version_record() + 16),
       at_path("search version page length/checksum mismatch")},
      {"document fingerprint", flip(docs + 40 + 24),
       at_path("text v4 live document disagrees with version table")},
      {"document length", flip(docs + 40 + 32),
       at_path("text v4 document table checksum mismatch")},
      {"document reserved", flip(docs + 40 + 37), at_path("text v4 document record is malformed")},
      {"posting block", flip(f.postings_region.offset + 3),
       at_path("text v4 posting block compressed checksum mismatch")},
      {"dictionary block", flip(f.dictionary[0].block.offset + 3),
       at_path("text v4 dictionary block compressed checksum mismatch")},
      {"filter block", flip(f.filters[0].values[0].block.offset + 2),
       at_path("text v4 filter posting block compressed checksum mismatch")},
      {"truncated", [](std::string& o) { o.pop_back(); },
       at_path("text v4 trailer magic/length mismatch")},
      {"too short", [](std::string& o) { o.resize(27); }, at_path("text v4 body is too short")},
  };
  for (const auto& c : cases) {
    std::string object = b.object;
    c.damage(object);
    Store store;
    store.put(object);
    // The descriptor takes the size of the damaged object. With the original size, the cut objects
    // would already fail the HEAD comparison and never reach the framing checks.
    auto src = open_text_delta_run_source(store.ns, text_generation(), b.segment.segment,
                                          descriptor_of(object.size()));
    ASSERT_FALSE(src) << c.name;
    EXPECT_EQ(src.error().to_string(), c.text) << c.name;
  }
}

TEST(DeltaRunSourceOpen, vector_corruption_fixtures) {
  const auto fx = vector_fixture();
  const VectorV6Footer& f = fx.footer;
  // Same layout as in the text format: footer, then a 20-byte trailer at the end.
  const uint64_t footer_offset = fx.object.size() - 20 - encode_vector_v6_footer(f)->size();
  // pages[1] is the middle one of three, and the filter case hits a later value of the second
  // property, so checking just the first block of a kind would miss them.
  const std::vector<DamageCase> cases = {
      {"footer byte", flip(footer_offset + 5), at_path("vector v6 footer checksum mismatch")},
      {"version page", flip(first_version_record() + 16),
       at_path("search version page length/checksum mismatch")},
      {"page block", flip(f.pages[1].block.offset + 3),
       at_path("vector v6 vector page compressed checksum mismatch")},
      {"filter block", flip(f.filters[1].values[2].block.offset + 1),
       at_path("vector v6 filter posting block compressed checksum mismatch")},
      {"magic", flip(0), at_path("vector v6 magic/trailer range probes are malformed")},
      {"truncated", [](std::string& o) { o.pop_back(); },
       at_path("vector v6 trailer magic/length mismatch")},
      {"too short", [](std::string& o) { o.resize(27); }, at_path("vector v6 body is too short")},
  };
  {
    // The intact object must open first; otherwise the failures below could have a cause other
    // than the damage.
    Store store;
    store.put(fx.object);
    auto src = open_vector_delta_run_source(store.ns, v6_generation(), fx.segment,
                                            descriptor_of(fx.object.size()), fx.index);
    ASSERT_TRUE(src) << src.error().to_string();
    EXPECT_EQ(*src->vector, f);
    // Nine live rows and one suppression.
    EXPECT_EQ(src->version_table.ref.record_count, 10u);
  }
  for (const auto& c : cases) {
    std::string object = fx.object;
    c.damage(object);
    Store store;
    store.put(object);
    auto src = open_vector_delta_run_source(store.ns, v6_generation(), fx.segment,
                                            descriptor_of(object.size()), fx.index);
    ASSERT_FALSE(src) << c.name;
    EXPECT_EQ(src.error().to_string(), c.text) << c.name;
  }
}

// The framing limits of the trailer, shown on an object of 28 bytes and on
// trailers naming footers of impossible lengths.
TEST(DeltaRunSourceOpen, footer_length_limits) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t footer_len;
    std::string vector_text;
  };
  // An object of 28 bytes is the 8-byte magic and the 20-byte trailer with nothing between. A
  // footer of 9 bytes would start at 28 - 20 - 9 = -1, before the object. The too long case is one
  // byte over 128 MiB and is refused for its length, before its start is considered.
  const std::vector<Case> cases = {
      {"28 bytes, footer 0", 28, 0, at_path("vector v6 footer length is invalid")},
      {"too long", 28, (uint64_t{128} << 20) + 1, at_path("vector v6 footer length is invalid")},
      {"before object", 28, 9, at_path("vector v6 footer starts before object")},
  };
  for (const auto& c : cases) {
    std::string object(c.size, '\0');
    std::memcpy(object.data(), "TAVRVG06", 8);
    std::memcpy(object.data() + c.size - 20, "TVG6END!", 8);
    // The trailer starts with its 8-byte marker, followed by the footer length as a little-endian
    // 64-bit value; at size 28 that is offset 16. The last 4 bytes stay zero, as these cases fail
    // before they matter.
    store_le<uint64_t>(reinterpret_cast<uint8_t*>(object.data() + c.size - 12), c.footer_len);
    // The segment reference can be empty because the expected failures come from the framing
    // alone.
    auto src =
        open_vector_delta_run_source_at(std::make_shared<FaultRangeSource>(object), v6_generation(),
                                        {}, descriptor_of(c.size), v6_index(2));
    ASSERT_FALSE(src) << c.name;
    EXPECT_EQ(src.error().to_string(), c.vector_text) << c.name;
  }
}

TEST(DeltaRunSourceOpen, head_must_agree_with_the_descriptor) {
  const auto b = text_fixture();
  Store store;
  store.put(b.object);
  const std::string location = object_path_join(store.ns.location, kKey)->str();
  // The error carries the full object location, not the descriptor's path, and names the location
  // and size the HEAD returned and the size wanted.
  const auto head_text = [&](std::string_view got_location, uint64_t got, uint64_t want) {
    return StorageError::corrupted(
               location, fill(kCompactionHeadDisagrees, {got_location, dec(got), dec(want)}))
        .to_string();
  };
  const uint64_t size = b.object.size();
  // A descriptor one byte larger than the stored object is enough to be refused.
  auto bigger = open_compaction_source(store.ns, descriptor_of(size + 1));
  ASSERT_FALSE(bigger);
  EXPECT_EQ(bigger.error().to_string(), head_text(location, size, size + 1));

  auto faults = std::make_shared<FaultInjectingStore>(store.memory);
  // Alters the location in the HEAD answer while the size stays right, so the location must be
  // compared too.
  faults->rewrite_meta(StoreOp::Head, [](ObjectMeta& m) {
    m.location = ObjectPath::from_raw(m.location.str() + "x");
  });
  NamespaceHandle wrong{store.ns.location, faults};
  auto other =
      open_text_delta_run_source(wrong, text_generation(), b.segment.segment, descriptor_of(size));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), head_text(location + "x", size, size));

  // The correct size opens, so the failure that follows is due to the changed path.
  auto missing = open_compaction_source(store.ns, descriptor_of(size));
  ASSERT_TRUE(missing);
  SstDescriptor elsewhere = descriptor_of(size);
  elsewhere.path = "search/none.bin";
  auto absent = open_compaction_source(store.ns, elsewhere);
  ASSERT_FALSE(absent);
  // An absent object stays an object store error and isn't reported as corruption.
  EXPECT_EQ(absent.error().kind(), StorageErrorKind::ObjectStore);
}

// The reader stays bound to what the HEAD saw: an object replaced after it
// (same size) fails the reads rather than being read.
TEST(DeltaRunSourceOpen, object_replaced_between_head_and_read) {
  const auto b = text_fixture();
  Store store;
  store.put(b.object);
  std::string other = b.object;
  // Changes one byte and keeps the size, so a size comparison can't notice the replacement.
  other[first_version_record() + 16] ^= 1;
  auto faults = std::make_shared<FaultInjectingStore>(store.memory);
  // The replacement is written straight to the inner store when the chosen Get is made. By then
  // the HEAD has already recorded the first object's tag.
  faults->on_call(
      StoreOp::Get, [](const ObjectPath&, uint64_t n) { return n == 1; },
      [&] { store.put(other); });
  NamespaceHandle ns{store.ns.location, faults};
  auto src = open_text_delta_run_source(ns, text_generation(), b.segment.segment,
                                        descriptor_of(b.object.size()));
  ASSERT_FALSE(src);
  // A single HEAD shows that the reader didn't look again and adopt the new object. The failed
  // If-Match condition in the text below comes from the old tag "1" meeting the new tag "2".
  EXPECT_EQ(faults->count(StoreOp::Head), 1u);
  EXPECT_EQ(src.error().to_string(),
            "corrupted artefact at search/seg-1.bin: object store error: Generic "
            "pinned-object-range error: hybrid range cache error: fetch failed: authoritative "
            "range fetch failed: Request precondition failure for path root/ns/search/seg-1.bin: "
            "If-Match \"1\" does not match \"2\"");
}

// Rows checked against a version table that disagrees with them: the
// segment's own records with one changed, written by the real writer.
struct TableEdit {
  const char* name;
  std::function<void(std::vector<SearchVersionRecord>&, size_t)> edit;
  bool missing;
};
// Each edit changes one thing in the record at the given index and leaves the others alone. The
// first alters the operation but keeps LSN and fingerprint, so comparing those two fields wouldn't
// be enough. `missing` selects which error is expected: no version at all, or one that disagrees.
// Erasing keeps the ascending order make_table needs.
const std::vector<TableEdit>& table_edits() {
  static const std::vector<TableEdit> edits = {
      {"suppressed with equal fields",
       [](auto& rs, size_t i) { rs[i].operation = SearchVersionOperation::suppress(); }, false},
      {"another ordinal", [](auto& rs, size_t i) { rs[i].operation.ordinal += 100; }, false},
      {"another lsn", [](auto& rs, size_t i) { rs[i].lsn += 1; }, false},
      {"another fingerprint", [](auto& rs, size_t i) { rs[i].payload_fingerprint ^= 1; }, false},
      {"no record", [](auto& rs, size_t i) { rs.erase(rs.begin() + i); }, true},
  };
  return edits;
}

TEST(DeltaRunSourceVerify, rows_must_agree_with_the_version_table) {
  const auto b = text_fixture();
  auto text =
      open_text_delta_run_source_at(std::make_shared<FaultRangeSource>(b.object), text_generation(),
                                    b.segment.segment, descriptor_of(b.object.size()));
  ASSERT_TRUE(text) << text.error().to_string();
  const auto vx = vector_fixture();
  auto vector = open_vector_delta_run_source_at(std::make_shared<FaultRangeSource>(vx.object),
                                                v6_generation(), vx.segment,
                                                descriptor_of(vx.object.size()), vx.index);
  ASSERT_TRUE(vector) << vector.error().to_string();
  for (const auto& e : table_edits()) {
    // Both formats go through the same edits, so their verifiers are held to the same rules.
    for (DeltaRunSource* src : {&*text, &*vector}) {
      const bool is_text = src->text != nullptr;
      // Read afresh from the opened source for each edit, so changes don't add up.
      auto records = table_records(src->version_table);
      e.edit(records, 5);  // a live row in both fixtures
      Table edited = make_table(records);
      // The copy keeps the real rows and footer and gets the edited version table, leaving the
      // opened source unchanged for the next round.
      DeltaRunSource copy = *src;
      copy.version_table = edited.table;
      // A source with a text reader goes to the text verifier and the other to the vector
      // verifier; the expected message is chosen by the same flag.
      auto r = is_text ? verify_text_v4_source(copy) : verify_vector_v6_source(copy);
      ASSERT_FALSE(r) << e.name;
      const std::string_view want =
          is_text ? (e.missing ? verify_text_msg::kNoVersion : verify_text_msg::kDisagrees)
                  : (e.missing ? verify_vector_msg::kNoVersion : verify_vector_msg::kDisagrees);
      EXPECT_EQ(r.error().message(), want) << e.name << (is_text ? " text" : " vector");
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
