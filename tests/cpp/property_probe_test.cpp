// Side-file probes: the paged copy first, the authoritative file when the
// copy is missing or disagrees with the manifest; the whole-object decoder
// bounds what a stored count can make it allocate.
#include "storage/read/property_probe.h"

#include <gtest/gtest.h>

#include "core/binary.h"
#include "core/text_format.h"
#include "storage/compaction/compaction_pass.h"
#include "support/node_sst_fixture.h"
#include "support/property_world.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

std::vector<uint8_t> u64(uint64_t v) {
  std::vector<uint8_t> b(8);
  store_le<uint64_t>(b.data(), v);
  return b;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> id(uint8_t b) { return std::vector<uint8_t>(16, b); }

TEST(PostingDecoder, decodes_what_is_there_and_refuses_what_is_not) {
  auto ok = cat({u64(2), u64(1), text("a"), u64(2), id(1), id(2), u64(0), u64(0), text("tail")});
  auto m = decode_compact_equality(ByteView(ok.data(), ok.size()));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a").size(), 2u);
  EXPECT_TRUE(m->at("").empty());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> bad = {
      {"shorter than the count", {1, 2, 3}},
      {"claims 10^12 ids, holds one",
       cat({u64(1), u64(1), text("a"), u64(1000000000000ull), id(1)})},
      {"key runs past the end", cat({u64(1), u64(99), text("a")})},
      {"key not UTF-8", cat({u64(1), u64(1), {0xff}, u64(0)})},
      {"fewer entries than counted", cat({u64(3), u64(1), text("a"), u64(0)})},
  };
  for (const auto& c : bad) {
    auto got = decode_compact_equality(ByteView(c.bytes.data(), c.bytes.size()));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), StorageErrorKind::Invariant) << c.name;
  }
  auto uniq = cat({u64(1), u64(1), text("k"), id(7)});
  auto u = decode_compact_unique(ByteView(uniq.data(), uniq.size()));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->at("k").bytes()[0], 7);
  auto short_unique = cat({u64(1), u64(1), text("k"), std::vector<uint8_t>(8, 7)});
  EXPECT_FALSE(decode_compact_unique(ByteView(short_unique.data(), short_unique.size())));
}

struct Flushed {
  PropertyWorld w{151};
  EqualityIndexDescriptor entry;
  Flushed() {
    ValueMap a;
    a.emplace("name", Value::str("a"));
    PropertyWorld::check(w.s->upsert_node("Person", world_id(1), a, 1));
    PropertyWorld::check(w.s->upsert_node("Person", world_id(2), a, 1));
    w.commit();
    w.flush();
    for (const auto& e : w.s->manifest().manifest().ssts.back().equality_property_indices)
      if (e.property == "name") entry = e;
  }
};

TEST(PropertyProbe, the_authoritative_file_answers_when_the_paged_copy_cannot) {
  Flushed f;
  ASSERT_TRUE(f.entry.paged.has_value());
  ASSERT_EQ(f.entry.format, SidecarFormat::LegacyV0);
  const std::vector<NodeId> both = {world_id(1), world_id(2)};
  for (int variant = 0; variant < 4; ++variant) {
    EqualityIndexDescriptor e = f.entry;
    Flushed fresh;
    e = fresh.entry;
    if (variant == 1) fresh.w.remove(e.paged->path);   // copy missing
    if (variant == 2) e.distinct_values += 1;          // copy disagrees on its count
    if (variant == 3) fresh.w.corrupt(e.paged->path);  // copy fails its checksum
    auto got = probe_equality_sidecar(*fresh.w.snapshot(), e, {"zz", "a", "a"});
    ASSERT_TRUE(got.has_value()) << variant << ": " << got.error().to_string();
    ASSERT_EQ(got->size(), 1u) << variant;
    EXPECT_EQ(got->at("a"), both) << variant;
  }
  // No authoritative fallback behind a paged_v1 file: its count mismatch is
  // the error the callers decline on.
  Flushed paged;
  EqualityIndexDescriptor e = paged.entry;
  e.path = e.paged->path;
  e.size_bytes = e.paged->size_bytes;
  e.format = SidecarFormat::PagedV1;
  e.paged.reset();
  e.distinct_values += 1;
  auto got = probe_equality_sidecar(*paged.w.snapshot(), e, {"a"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageErrorKind::Invariant);
  EXPECT_TRUE(side_file_declines(got.error()));
  // A whole-object file of another size than recorded is refused unread.
  Flushed sized;
  EqualityIndexDescriptor s = sized.entry;
  s.paged.reset();
  s.size_bytes += 1;
  auto refused = probe_equality_sidecar(*sized.w.snapshot(), s, {"a"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Corrupted);
}

// Scoped Nodes SSTs (as an older writer left them) compact into one scoped
// SST with unique side files; lookups by a unique property of that label go
// through them, and a paged unique file whose header count disagrees with
// the manifest is refused with its own text (the lookup then scans).
TEST(PropertyProbe, unique_side_files_of_a_compacted_scope_answer_lookups) {
  auto store = std::make_shared<InMemoryObjectStore>();
  const NamespaceLocation loc{"tenants", "uniq"};
  auto opened = WriterSession::open(NamespaceHandle{loc, store}, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  WriterSession& s = **opened;
  Schema schema = s.manifest().manifest().schema;
  const LabelDef person{"Person", {world_property("email", DataTypeKind::Utf8, true, false)}};
  schema.labels["Person"] = person;
  ASSERT_TRUE(s.publish_manifest_update(schema).has_value());
  SstOptions o;
  o.scope = "Person";
  o.definition = person;
  auto row = [](uint64_t i, std::string email) {
    return live_row(world_id(i), i, {}, ValueMap{{"email", Value::str(std::move(email))}});
  };
  auto older = write_node_sst(*store, loc, {row(1, "a"), row(2, "b"), row(3, "c")}, o);
  auto newer = write_node_sst(*store, loc, {row(4, "d"), row(5, "e")}, o);
  ASSERT_TRUE(older.has_value() && newer.has_value());
  ASSERT_TRUE(s.publish_manifest_update([&](Manifest& m) -> StorageResult<void> {
                 m.ssts.push_back(*older);
                 m.ssts.push_back(*newer);
                 return {};
               }).has_value());
  auto pass = run_compaction_pass(s);
  ASSERT_TRUE(pass.has_value()) << pass.error().to_string();
  ASSERT_TRUE(pass->applied);
  std::vector<SstDescriptor> nodes;
  for (const auto& d : s.manifest().manifest().ssts)
    if (d.kind == SstKind::Nodes) nodes.push_back(d);
  ASSERT_EQ(nodes.size(), 1u);
  const SstDescriptor& out = nodes[0];
  ASSERT_EQ(out.scope, "Person");
  ASSERT_EQ(out.unique_property_indices.size(), 1u);
  UniquePropertyIndexDescriptor u = out.unique_property_indices[0];
  EXPECT_EQ(u.entry_count, 5u);

  auto snap = s.snapshot();
  auto probed = probe_unique_sidecar(*snap, u, {"zz", "d", "a"});
  ASSERT_TRUE(probed.has_value()) << probed.error().to_string();
  ASSERT_EQ(probed->size(), 2u);
  EXPECT_EQ(probed->at("d"), world_id(4));
  EXPECT_EQ(probed->at("a"), world_id(1));
  auto found = snap->lookup_node_by_property("Person", "email", Value::str("e"));
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, world_id(5));

  // The paged file alone, its count off by one: refused, with both counts.
  UniquePropertyIndexDescriptor paged = u;
  if (paged.paged) {
    paged.path = paged.paged->path;
    paged.size_bytes = paged.paged->size_bytes;
    paged.paged.reset();
  }
  paged.format = SidecarFormat::PagedV1;
  paged.entry_count += 1;
  auto refused = probe_unique_sidecar(*snap, paged, {"d"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(refused.error().message(), fill(kPagedUniqueCountMismatch, {"6", "5"}));
  // With a paged copy that disagrees, the authoritative file answers.
  if (u.paged && u.format == SidecarFormat::LegacyV0) {
    UniquePropertyIndexDescriptor copy_off = u;
    copy_off.entry_count += 1;
    auto answered = probe_unique_sidecar(*snap, copy_off, {"b"});
    ASSERT_TRUE(answered.has_value()) << answered.error().to_string();
    EXPECT_EQ(answered->at("b"), world_id(2));
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
