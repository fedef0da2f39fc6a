/*
 * Loads small Markdown vaults from a scratch directory into an in-memory store and checks the
 * counters against what a snapshot then holds. Each test writes notes through the fixture, runs
 * the loader on its writer session, and compares the returned counts with the nodes and edges that
 * were committed. Later tests reload after deleting files to check pruning, and use a
 * fault-injecting store to stop a load between two batches. The session outlives a single load,
 * which is what makes the reload tests possible.
 */
#include "markdown/vault_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/text_format.h"
#include "storage/object_store/memory_store.h"
#include "storage/read/edge_type_scan.h"
#include "storage/read/snapshot.h"
#include "support/fault_store.h"
#include "support/scratch_dir.h"

namespace tavrin::markdown::TAVRIN_TEST_FILE_NS {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingStore;
using testing::ScratchDir;
using testing::StoreOp;

// Member order matters: vault is built from dir, faults wraps memory, and session opens over loc
// and faults. Destruction runs backwards, so the session goes away before the stores and the
// directory.
struct Fixture {
  ScratchDir dir;
  fs::path vault = dir / "vault";
  NamespaceLocation loc{"root", "ns"};
  // Kept apart from the wrapper so that a test can open a second session on the same data without
  // the injected faults.
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::shared_ptr<FaultInjectingStore> faults = std::make_shared<FaultInjectingStore>(memory);
  std::unique_ptr<WriterSession> session = open({loc, faults});

  Fixture() { fs::create_directories(vault); }

  static std::unique_ptr<WriterSession> open(NamespaceHandle ns) {
    auto s = WriterSession::open(ns, WriterSessionOptions{});
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s ? std::move(*s) : nullptr;
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((vault / name).parent_path());
    std::ofstream(vault / name, std::ios::binary) << text;
  }
  // A failed load is recorded and yields zero counters, so the expectations after it still run and
  // report.
  VaultLoadCounters load(VaultLoadOptions o = {}) {
    auto r = load_vault(*session, vault.string(), o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : VaultLoadCounters{};
  }
  // Committed nodes and edges only: a fresh snapshot of the writer.
  size_t nodes(std::string_view label) {
    auto r = session->snapshot()->scan_label(label);
    EXPECT_TRUE(r.has_value());
    return r ? r->size() : 0;
  }
  size_t edges(std::string_view type) {
    auto r = scan_edge_type(*session->snapshot(), type);
    EXPECT_TRUE(r.has_value());
    return r ? r->size() : 0;
  }
};

TEST(VaultLoad, notes_links_tags_and_report_order) {
  Fixture f;
  // A gives one resolved link, one dangling link and one embed, counted apart from the link to the
  // same note. The tags are x and x/y, joined by one subtag edge, and the three tag links are A to
  // x/y, A to x and B to x.
  f.write("A.md", "---\naliases: [Alpha]\n---\n[[B]] [[Missing]] ![[B]] #x/y #x");
  f.write("sub/B.md", "[[alpha]] [[A]] #x");
  VaultLoadCounters c = f.load();
  EXPECT_EQ(c.notes_loaded, 2u);
  EXPECT_EQ(c.links_resolved, 2u);  // A->B and B->A (alpha and A collapse)
  EXPECT_EQ(c.links_dangling, 1u);
  EXPECT_EQ(c.embeds_resolved, 1u);
  EXPECT_EQ(c.aliases_registered, 1u);
  EXPECT_EQ(c.tags_loaded, 2u);
  EXPECT_EQ(c.tag_links, 3u);
  EXPECT_EQ(c.subtag_edges, 1u);
  EXPECT_EQ(c.commit_batches, 0u);
  EXPECT_EQ(f.nodes("Note"), 2u);  // committed by the final commit
  EXPECT_EQ(f.edges("LINKS_TO"), 2u);
  EXPECT_EQ(f.edges("EMBEDS"), 1u);
  EXPECT_EQ(f.nodes("Tag"), 2u);
  EXPECT_EQ(f.edges("TAGGED"), 3u);
  EXPECT_EQ(f.edges("SUBTAG_OF"), 1u);
  auto report = c.report();
  // The report is read by position here, so a counter added ahead of these entries shifts them and
  // fails the test.
  EXPECT_STREQ(report[10].first, "placeholders_created");
  EXPECT_STREQ(report[17].first, "commit_batches");
}

TEST(VaultLoad, colliding_notes_with_one_dangling_target_do_not_wrap_resolved_count) {
  Fixture f;
  // x/N.md and y/n.md differ only in case and share one node. Both point at gone, which counts as
  // two dangling links but one placeholder and one edge. Subtracting dangling links from distinct
  // edges would go below zero in an unsigned counter.
  f.write("x/N.md", "[[gone]] [[other]]");
  f.write("y/n.md", "[[gone]]");
  f.write("other.md", "");
  VaultLoadOptions o;
  o.placeholders = true;
  VaultLoadCounters c = f.load(o);
  EXPECT_EQ(c.name_collisions, 1u);
  EXPECT_EQ(c.links_dangling, 2u);
  EXPECT_EQ(c.placeholders_created, 1u);
  EXPECT_EQ(c.links_resolved, 1u);  // n->other; n->gone is a placeholder edge
  // The three are the shared n, other, and the placeholder for gone.
  EXPECT_EQ(f.nodes("Note"), 3u);
  EXPECT_EQ(f.edges("LINKS_TO"), 2u);
}

TEST(VaultLoad, batch_commits_table) {
  // Three notes, two tags and two tag edges staged: seven writes.
  struct Case {
    uint64_t every, batches;
  } cases[] = {{0, 0}, {1, 7}, {2, 3}, {7, 1}, {8, 0}, {1000, 0}};
  // The batch count is seven divided by the interval, rounded down. With an interval of 2 that is
  // 3, and the seventh write goes out in the final commit, which is not counted. An interval of 0
  // turns batching off.
  for (const Case& c : cases) {
    Fixture f;
    f.write("a.md", "#t");
    f.write("b.md", "#u");
    f.write("c.md", "");
    VaultLoadOptions o;
    o.commit_every = c.every;
    EXPECT_EQ(f.load(o).commit_batches, c.batches) << c.every;
    // Nothing may stay staged, whether or not the last batch came out even.
    EXPECT_EQ(f.session->staged_count(), 0u);
  }
}

TEST(VaultLoad, prune_round_trip) {
  Fixture f;
  // The first load creates the tags solo, solo/sub and shared. Removing a.md leaves solo and
  // solo/sub without a note, so both go, along with one tag link and the edge between them. shared
  // survives through b and c.
  f.write("a.md", "[[b]] ![[b]] #solo/sub");
  f.write("b.md", "[[a]] #shared");
  f.write("c.md", "#shared");
  VaultLoadOptions o;
  o.prune = true;
  f.load(o);
  fs::remove(f.vault / "a.md");
  VaultLoadCounters c = f.load(o);
  EXPECT_EQ(c.notes_pruned, 1u);
  EXPECT_EQ(c.links_pruned, 2u);  // a->b, and b->a now dangles
  EXPECT_EQ(c.embeds_pruned, 1u);
  EXPECT_EQ(c.tags_pruned, 2u);
  EXPECT_EQ(c.tag_links_pruned, 1u);
  EXPECT_EQ(c.subtag_edges_pruned, 1u);
  EXPECT_EQ(f.nodes("Note"), 2u);
  EXPECT_EQ(f.nodes("Tag"), 1u);
  EXPECT_EQ(f.edges("LINKS_TO"), 0u);
  // Loading the unchanged vault again must find nothing left to prune, which shows that the
  // previous pass finished the job.
  VaultLoadCounters again = f.load(o);
  for (auto [name, v] : again.report())
    if (std::string_view(name).ends_with("_pruned")) EXPECT_EQ(v, 0u) << name;
  // An empty vault prunes everything the loader's labels and types hold.
  fs::remove(f.vault / "b.md");
  fs::remove(f.vault / "c.md");
  VaultLoadCounters empty = f.load(o);
  EXPECT_EQ(empty.notes_pruned, 2u);
  EXPECT_EQ(empty.tags_pruned, 1u);
  EXPECT_EQ(f.nodes("Note"), 0u);
  EXPECT_EQ(f.edges("TAGGED"), 0u);
}

TEST(VaultLoad, missing_vault_fails_with_the_walking_text) {
  Fixture f;
  auto r = load_vault(*f.session, (f.dir / "nope").string(), {});
  ASSERT_FALSE(r.has_value());
  // The text is nested: the walking message with the path, then the system's reason, all inside
  // the load-failed template.
  EXPECT_EQ(r.error().text,
            fill(kVaultLoadFailed, {fill(kWalkingVault, {(f.dir / "nope").string()}) + ": " +
                                    std::strerror(ENOENT)}));
  EXPECT_EQ(f.session->staged_count(), 0u);
}

TEST(VaultLoad, failed_second_commit_keeps_the_first_batch_durable) {
  Fixture f;
  f.write("a.md", "");
  f.write("b.md", "");
  VaultLoadOptions o;
  o.commit_every = 1;
  WriterSession& s = *f.session;
  // Count the puts of one commit, then fail from the next.
  ASSERT_TRUE(s.upsert_node("Other", note_id("z"), {}, 0).has_value());
  uint64_t before = f.faults->count(StoreOp::Put);
  ASSERT_TRUE(s.commit_batch().has_value());
  uint64_t per_commit = f.faults->count(StoreOp::Put) - before;
  // All puts so far plus one more commit's worth are let through. The batch for the first note
  // fits in that allowance, and the put after it is refused.
  uint64_t allowed = f.faults->count(StoreOp::Put) + per_commit;
  f.faults->fail_if(StoreOp::Put, [&](const ObjectPath&, uint64_t n) { return n > allowed; });
  auto r = load_vault(s, f.vault.string(), o);
  ASSERT_FALSE(r.has_value());
  // The failure is reported as text, with the storage field left empty.
  EXPECT_FALSE(r.error().storage.has_value());
  EXPECT_EQ(r.error().text.rfind("vault load failed: ", 0), 0u) << r.error().text;
  // A new session over the bare memory store sees only what was committed: one of the two notes.
  auto fresh = Fixture::open({f.loc, f.memory});
  auto notes = fresh->snapshot()->scan_label("Note");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->size(), 1u);
}

}  // namespace
}  // namespace tavrin::markdown::TAVRIN_TEST_FILE_NS
