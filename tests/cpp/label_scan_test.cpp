/*
 * Checks a scan that answers "which nodes carry this label" from the label indexes of a list of
 * SSTs and confirms the listed members by node lookups. add_sst builds a real index, stores its
 * bytes in a FakeHost and registers the Person nodes, so that index, descriptor and nodes agree
 * until a test changes one of them. The scan then ends in one of three ways: rows, a successful
 * result marked declined, or an error. The host counts opens and lookup batches, which lets the
 * tests show what was read as well as what was returned.
 */
#include "storage/sst/nodes/label_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sst_test_util.h"
#include "storage/cancel.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;
using testing::MemoryRangeSource;

NodeId node(uint64_t i) { return NodeId(id16(i)); }

// The index is built for one of these ids, and a scan whose descriptor carries the other must
// decline, so the two have to differ.
const Uuid kSstA = *Uuid::parse("0190c8e2-1111-7000-8000-00000000000a");
const Uuid kSstB = *Uuid::parse("0190c8e2-1111-7000-8000-00000000000b");

// Serves side files and nodes from maps that the tests edit directly. Objects are keyed by their
// full path, namespace included.
class FakeHost final : public LabelScanHost {
 public:
  const LabelDict& label_dict() const override { return dict; }
  const NamespaceLocation& namespace_location() const override { return ns; }
  StorageResult<std::shared_ptr<RangeSource>> open_sidecar(const ObjectPath& path,
                                                           uint64_t expected_size) override {
    // Counted before any failure, so zero heads means that no open was even tried.
    ++heads;
    if (fail_heads) return std::unexpected(*fail_heads);
    auto it = objects.find(path.str());
    if (it == objects.end())
      return std::unexpected(
          StorageError(ObjectStoreError{ObjectStoreErrorKind::NotFound, path.str()}));
    // A size mismatch is reported as corruption and a missing object as NotFound; the scan has to
    // decline on both.
    if (it->second.size() != expected_size)
      return std::unexpected(StorageError::corrupted(path.str(), "sidecar object size differs"));
    return std::shared_ptr<RangeSource>(std::make_shared<MemoryRangeSource>(it->second));
  }
  StorageResult<std::vector<std::optional<NodeView>>> batch_lookup_nodes(
      std::string_view, std::span<const NodeId> ids) override {
    // Counts batches, not ids: one call with 512 ids adds 1.
    ++lookups;
    std::vector<std::optional<NodeView>> out;
    for (const auto& id : ids) {
      auto it = nodes.find(id);
      if (it == nodes.end()) {
        // A missing node leaves an empty slot, so that the results stay aligned with the ids asked
        // for.
        out.emplace_back();
      } else {
        out.emplace_back(it->second);
      }
    }
    return out;
  }

  LabelDict dict = LabelDict::from_names({"Person", "City", "Tag"});
  NamespaceLocation ns{"tenants", "acme"};
  std::map<std::string, std::vector<uint8_t>> objects;
  std::map<NodeId, NodeView> nodes;
  std::optional<StorageError> fail_heads;
  int heads = 0;
  int lookups = 0;
};

// An SST whose label index lists `members` of Person (label 0) and `cities`
// of City (label 1); the nodes are registered with the host.
LabelScanSst add_sst(FakeHost& host, const Uuid& id, std::vector<uint64_t> members,
                     std::vector<uint64_t> cities = {}) {
  ExternalPairSorter sorter(1 << 20);
  for (uint64_t m : members) {
    EXPECT_TRUE(sorter.push(0, {}, node(m)).has_value());
    NodeView v;
    v.id = node(m);
    v.labels = {"Person"};
    v.properties.emplace("n", Value::i64(int64_t(m)));
    v.properties.emplace("other", Value::str("x"));
    host.nodes[node(m)] = v;
  }
  // Cities get postings but no node in the host, so they serve to fill the index beside Person
  // rather than to be scanned.
  for (uint64_t c : cities) EXPECT_TRUE(sorter.push(1, {}, node(c)).has_value());
  auto cursor = std::move(sorter).finish();
  auto built = build_label_index(*cursor, 0, id);
  EXPECT_TRUE(built.has_value() && built->has_value());
  auto& b = **built;
  // The prefix has to match the host's namespace location, or the scan would not find the object.
  host.objects["tenants/acme/" + b.relative_key] = testing::read_all(b.object);
  LabelScanSst sst;
  sst.id = id;
  // One extra row and one tombstone cancel out, so the live rows equal the postings: 10 members
  // and no city give 11 - 1 = 10.
  sst.row_count = members.size() + cities.size() + 1;
  sst.tombstone_count = 1;
  sst.label_index = LabelScanSst::LabelIndexRef{
      b.relative_key, b.size, b.label_count, b.posting_count, b.per_label_counts, true};
  return sst;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Reads "n" from each row, so a projection used with this helper has to keep it.
std::vector<uint64_t> numbers(const LabelScanResult& r) {
  std::vector<uint64_t> out;
  for (const auto& v : r.rows) out.push_back(v.properties.at("n").as_i64());
  return out;
}

TEST(LabelIndexScan, returns_members_of_every_sst_in_order) {
  FakeHost host;
  // The 600 Person members exceed one lookup batch of 512, and the second SST starts a batch of
  // its own: 610 ids run together would need only two lookups. The City posting at 5000 must not
  // show up among the rows.
  std::vector<LabelScanSst> ssts = {add_sst(host, kSstA, range(0, 600), {5000}),
                                    add_sst(host, kSstB, range(1000, 1010))};
  auto r = label_index_scan(host, "Person", ssts, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_FALSE(r->declined);
  auto expect = range(0, 600);
  auto tail = range(1000, 1010);
  expect.insert(expect.end(), tail.begin(), tail.end());
  EXPECT_EQ(numbers(*r), expect);
  EXPECT_EQ(host.lookups, 3);  // 512 + 88, then 10
}

TEST(LabelIndexScan, limit_counts_rows_that_pass_the_predicates) {
  FakeHost host;
  std::vector<LabelScanSst> ssts = {add_sst(host, kSstA, range(0, 20))};
  // The predicate drops 0 and 1 before the limit counts. A limit applied to the postings would
  // stop at 0, 1, 2 and return a single row.
  const std::vector<PropertyPredicate> preds = {
      PropertyPredicate::compare("n", PredicateKind::Ge, PredicateScalar::int64(2))};
  auto r = label_index_scan(host, "Person", ssts, preds, std::vector<std::string>{"n"}, 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(numbers(*r), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(r->rows[0].properties.count("other"), 0u);  // projected away
}

// Neither label is a reason to decline: the dictionary or the descriptor's counts already prove
// the answer empty, so the scan gives a complete answer without opening a side file.
TEST(LabelIndexScan, unknown_labels_and_empty_counts_read_nothing) {
  FakeHost host;
  std::vector<LabelScanSst> ssts = {add_sst(host, kSstA, range(0, 5))};
  auto unknown = label_index_scan(host, "Nobody", ssts, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->declined);
  EXPECT_TRUE(unknown->rows.empty());
  // Tag is known but not listed by the SST's counts: it cannot hold it.
  auto tag = label_index_scan(host, "Tag", ssts, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(tag.has_value());
  EXPECT_FALSE(tag->declined);
  EXPECT_EQ(host.heads, 0);
}

// The edit runs on a consistent host and SST, so each case brings in just the inconsistency it is
// named for.
struct DeclineCase {
  std::string name;
  std::function<void(FakeHost&, std::vector<LabelScanSst>&)> edit;
};

TEST(LabelIndexScan, declines_on_every_inconsistency) {
  const std::vector<DeclineCase> cases = {
      {"node deleted since", [](auto& h, auto&) { h.nodes.erase(node(3)); }},
      {"node lost the label", [](auto& h, auto&) { h.nodes[node(3)].labels = {"City"}; }},
      {"index of another SST", [](auto&, auto& s) { s[0].id = kSstB; }},
      {"manifest count differs",
       [](auto&, auto& s) {
         // Both counts rise to 11 together, so the descriptor still adds up. The next case raises
         // the posting count alone.
         s[0].label_index->per_label_counts[0].second += 1;
         s[0].label_index->posting_count += 1;
       }},
      {"posting count disagrees", [](auto&, auto& s) { s[0].label_index->posting_count += 1; }},
      {"compact format", [](auto&, auto& s) { s[0].label_index->paged = false; }},
      {"no node statistics", [](auto&, auto& s) { s[0].tombstone_count.reset(); }},
      {"more tombstones than rows",
       [](auto&, auto& s) { s[0].tombstone_count = s[0].row_count + 1; }},
      {"count above the live rows",
       [](auto&, auto& s) {
         // Three live rows cannot include ten Person members.
         s[0].row_count = 3;
         s[0].tombstone_count = 0;
       }},
      {"side file missing", [](auto& h, auto&) { h.objects.clear(); }},
      {"side file damaged", [](auto& h, auto&) { h.objects.begin()->second[64 + 100] ^= 1; }},
      {"side file size differs", [](auto&, auto& s) { s[0].label_index->size_bytes += 1; }},
      {"path climbs out", [](auto&, auto& s) { s[0].label_index->path = "../other/x.pidx"; }},
      {"projection over property pages",
       [](auto&, auto& s) {
         // This case needs the projection that the loop below passes to each scan. A projection by
         // itself does not decline, as the limit test shows.
         s[0].has_node_locator = true;
         s[0].has_property_pages = true;
       }},
  };
  for (const auto& c : cases) {
    FakeHost host;
    std::vector<LabelScanSst> ssts = {add_sst(host, kSstA, range(0, 10))};
    c.edit(host, ssts);
    auto r =
        label_index_scan(host, "Person", ssts, {}, std::vector<std::string>{"n"}, std::nullopt);
    // Declining is a successful result with a flag, not an error, so the caller can answer in
    // another way.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_TRUE(r->declined) << c.name;
  }
}

TEST(LabelIndexScan, returns_errors_that_are_not_about_the_index) {
  FakeHost host;
  std::vector<LabelScanSst> ssts = {add_sst(host, kSstA, range(0, 10))};
  // Unlike NotFound, a general store failure says nothing about the index, so it has to reach the
  // caller instead of turning into a decline.
  host.fail_heads = StorageError(ObjectStoreError{ObjectStoreErrorKind::Generic, "network down"});
  auto r = label_index_scan(host, "Person", ssts, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore);
  // Without this reset the store failure could hide the cancellation checked next.
  host.fail_heads.reset();
  QueryContext ctx;
  ctx.cancel = make_cancel_flag();
  ctx.cancel->store(true);
  // The scan takes no context argument; it learns of the cancel flag through this scope.
  QueryContextScope scope(ctx);
  auto c = label_index_scan(host, "Person", ssts, {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), StorageErrorKind::Cancelled);
}

// The tombstone count comes from the node statistics, so a descriptor with edge statistics yields
// none, and only the paged format sets paged. A scan declines when either is lacking.
TEST(LabelScanSst, takes_what_it_needs_from_a_manifest_descriptor) {
  SstDescriptor d;
  d.id = kSstA;
  d.row_count = 9;
  d.kind_specific = NodesSstStats{2};
  d.label_index =
      LabelIndexDescriptor{"sst/level0/x.pidx", 4232, 1, 7, SidecarFormat::PagedV1, {{0, 7}}};
  auto s = label_scan_sst(d);
  EXPECT_EQ(s.id, kSstA);
  EXPECT_EQ(s.tombstone_count, std::optional<uint64_t>(2));
  ASSERT_TRUE(s.label_index.has_value());
  EXPECT_TRUE(s.label_index->paged);
  EXPECT_EQ(s.label_index->per_label_counts, (std::vector<LabelCount>{{0, 7}}));
  EXPECT_FALSE(s.has_property_pages);
  d.label_index->format = SidecarFormat::LegacyV0;
  d.kind_specific = EdgesSstStats{};
  auto legacy = label_scan_sst(d);
  EXPECT_FALSE(legacy.label_index->paged);
  EXPECT_FALSE(legacy.tombstone_count.has_value());
}

// False means the SST can be skipped, true only that it might hold the label. A scope decides
// before the counts do: City is accepted though only label 0 is counted, and Person is refused
// despite its count of 5. Without scope or index nothing can be ruled out, while a zero count or
// an unknown label rules the SST out.
TEST(SstMayHoldLabel, reads_the_descriptor_alone) {
  const LabelDict dict = LabelDict::from_names({"Person", "City"});
  LabelScanSst scoped;
  scoped.scope = "City";
  scoped.label_index = LabelScanSst::LabelIndexRef{"p", 1, 1, 1, {{0, 5}}, true};
  EXPECT_TRUE(sst_may_hold_label(scoped, dict, "City"));
  EXPECT_FALSE(sst_may_hold_label(scoped, dict, "Person"));
  LabelScanSst plain;
  EXPECT_TRUE(sst_may_hold_label(plain, dict, "Anything"));
  plain.label_index = LabelScanSst::LabelIndexRef{"p", 1, 2, 5, {{0, 5}, {1, 0}}, true};
  EXPECT_TRUE(sst_may_hold_label(plain, dict, "Person"));
  EXPECT_FALSE(sst_may_hold_label(plain, dict, "City"));
  EXPECT_FALSE(sst_may_hold_label(plain, dict, "Unknown"));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
