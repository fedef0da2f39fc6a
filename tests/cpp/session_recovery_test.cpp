// Recovery on open over a namespace whose objects are each well formed but
// disagree with one another: WAL segments against the manifest's records of
// them, and segments against each other.
#include "storage/recovery/session_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

NodeId node(uint64_t i) { return NodeId::from_halves(0x2000, i); }

// A namespace on an in-memory store, written through sessions and then
// altered through the store's own puts.
struct Namespace {
  NamespaceLocation loc{"root", "ns"};
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{loc, memory};

  // One batch per call, each writing property n of every node in `nodes`.
  void commit(std::initializer_list<std::pair<uint64_t, int64_t>> nodes) {
    auto s = WriterSession::open(ns, {});
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    for (auto [i, n] : nodes) {
      ValueMap p;
      p.emplace("n", Value::i64(n));
      ASSERT_TRUE((*s)->upsert_node("Person", node(i), p, 1).has_value());
    }
    ASSERT_TRUE((*s)->commit_batch().has_value());
  }
  SharedBytes segment(uint64_t seq) {
    return memory->get(wal_segment_path(loc, seq)).value().bytes;
  }
  void put_segment(uint64_t seq, const SharedBytes& bytes) {
    ASSERT_TRUE(memory->put(wal_segment_path(loc, seq), bytes).has_value());
  }
  // Publishes the current manifest, changed by `change`, as the next version.
  void publish(const std::function<void(Manifest&)>& change) {
    Manifest m = read_current_manifest(ns).value().manifest();
    m.version += 1;
    change(m);
    ObjectPath body = manifest_body_path(loc, m.version);
    ASSERT_TRUE(memory->put(body, SharedBytes::copy_of(Manifest::to_json(m).value())).has_value());
    ManifestPointer pointer{m.version, m.epoch, body.str()};
    ASSERT_TRUE(memory
                    ->put(manifest_pointer_path(loc, m.version),
                          SharedBytes::copy_of(ManifestPointer::to_json(pointer)))
                    .has_value());
  }
  // Property n of `i` as a reopened session reads it; nullopt when absent.
  std::optional<int64_t> read_n(WriterSession& s, uint64_t i) {
    auto found = s.snapshot()->lookup_node("Person", node(i));
    EXPECT_TRUE(found.has_value()) << found.error().to_string();
    if (!found || !*found) return std::nullopt;
    return (*found)->properties.at("n").as_i64();
  }
};

// Expected outcome of an open: the Corrupted detail, or success (empty).
std::string open_failure(Namespace& env, std::string* artefact = nullptr) {
  auto s = WriterSession::open(env.ns, {});
  if (s) return "";
  EXPECT_EQ(s.error().kind(), StorageErrorKind::Corrupted) << s.error().to_string();
  if (artefact) *artefact = s.error().path_text();
  return s.error().detail();
}

TEST(SessionRecovery, segment_replaced_by_other_writes_is_refused_when_a_digest_is_recorded) {
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "digest recorded" : "no digest recorded");
    Namespace env, other;
    env.commit({{1, 10}, {2, 20}});
    // The same LSNs with other values: a valid segment that passes every
    // check of its own and the last-LSN check of the manifest.
    other.commit({{1, 99}, {2, 98}});
    const SharedBytes original = env.segment(1);
    const SharedBytes foreign = other.segment(1);
    env.put_segment(1, foreign);
    if (!recorded) env.publish([](Manifest& m) { m.wal_segments[0].xxh3.reset(); });

    std::string artefact;
    std::string detail = open_failure(env, &artefact);
    if (recorded) {
      EXPECT_EQ(detail, fill(kWalDigestMismatch,
                             {"1", dec(xxh3_64(original.span())), dec(xxh3_64(foreign.span()))}));
      EXPECT_EQ(artefact, wal_segment_path(env.loc, 1).str());
    } else {
      // Nothing to compare against: the segment is replayed as it is.
      ASSERT_EQ(detail, "");
      auto s = WriterSession::open(env.ns, {}).value();
      EXPECT_EQ(env.read_n(*s, 1), 99);
    }
  }
}

TEST(SessionRecovery, replay_never_puts_an_older_write_over_a_newer_one) {
  struct Case {
    const char* name;
    std::function<void(Namespace&)> plant;
    std::string detail;  // empty: open succeeds
    int64_t n_of_1 = 0;  // then: node 1's value
  };
  std::vector<Case> cases = {
      {"segments exchanged with their records",
       [](Namespace& env) {
         // Segment 1 now holds LSN 2 and segment 2 LSN 1, each consistent
         // with its descriptor (last LSN and digest moved along).
         SharedBytes first = env.segment(1), second = env.segment(2);
         env.put_segment(1, second);
         env.put_segment(2, first);
         env.publish([](Manifest& m) {
           std::swap(m.wal_segments[0].last_lsn, m.wal_segments[1].last_lsn);
           std::swap(m.wal_segments[0].xxh3, m.wal_segments[1].xxh3);
         });
       },
       fill(kWalLsnRegress, {"2", "1", "2"})},
      {"listed out of order and twice",
       [](Namespace& env) {
         env.publish([](Manifest& m) {
           m.wal_segments = {m.wal_segments[1], m.wal_segments[0], m.wal_segments[1]};
         });
       },
       "", 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Namespace env;
    env.commit({{1, 10}});
    env.commit({{1, 11}});
    c.plant(env);
    std::string artefact;
    EXPECT_EQ(open_failure(env, &artefact), c.detail);
    if (!c.detail.empty()) {
      EXPECT_EQ(artefact, wal_segment_path(env.loc, 2).str());
      continue;
    }
    auto s = WriterSession::open(env.ns, {}).value();
    EXPECT_EQ(env.read_n(*s, 1), c.n_of_1);
    EXPECT_EQ(s->next_lsn(), 3u);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
