// Crash torture of the writer session with two writers on one namespace.
//
// Each round the parent starts a primary writer process (lane 0) and, most
// rounds, a second writer process (lane 1) a little later, whose open fences
// the first. Both commit batches of upserts and tombstones over a small key
// space of their own lane, so later batches overwrite and delete keys that
// earlier rounds wrote; each wraps its local-file store in a fault injector
// (failed calls, lost responses, puts applied late, delays). The parent
// kills what is still running with SIGKILL at a random moment, reopens the
// namespace on the undisturbed store and compares every key with a model of
// each lane: every acknowledged batch is there, every batch is all or
// nothing, and nothing appears that was never tried or was reported as
// failed without "MAY become durable". Some batches are staged as a bulk
// load stages them (thousands of writes framed straight into the segment,
// whose file the store writes while the batch is staged).
//
//   writer_torture run [seconds] [dir]   the parent (default 60 s, a temp dir)
//   writer_torture child <store> <ns> <log> <lane> <first-batch> <seed>
//
// A child logs one line per event with one write(2), so a kill never loses
// a line that was written:
//   T <lane> <batch> <key>:<u|t> ...   before the commit (the batch's writes)
//   A <lane> <batch>                   acknowledged
//   F <lane> <batch>                   plain failure: never durable
//   P <lane> <batch>                   poisoning failure: may be durable
//   R <lane> <batch> <p|a|t>           after a poisoning failure the child
//                                      reopens and finds the batch present,
//                                      absent or torn, then goes on
//   X <lane> <batch>                   a flush after <batch> was published
// A batch without an outcome (killed mid-commit) may be durable too; it is
// always its lane's last batch of the round.
//
// Every kFlushEvery acknowledged commits a child flushes its memtable into
// level-0 SSTs, so kills also land inside flushes and acknowledged batches
// live in SSTs as well as in the WAL. Both the child's and the parent's
// reads go through committed snapshots, which merge the memtable with every
// node SST, so a batch a flush loses or brings back is counted. Every
// kCompactEvery-th flush is followed by a compaction pass, so kills also
// land inside passes and acknowledged batches move between SST levels. The
// parent still moves to a fresh namespace once the manifest lists
// kRotateAfterSegments WAL segments or kRotateAfterNodeSsts node SSTs.
//
// Every namespace declares a text index "docs" (N: body) and a cosine
// vector index "emb" (N: vec), and every upsert writes both properties, so
// each flush runs the search flush and each pass the search compactions.
// After a round the parent checks that the search states validate, flushes
// what the children left in the memtable, and asks both indexes for every
// node: each must answer with exactly the live nodes it observed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/write_record.h"
#include "storage/compaction/compaction_pass.h"
#include "storage/compaction/edges/edge_type_compaction.h"
#include "storage/ingest/staging.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/read/snapshot.h"
#include "storage/search/lsm/state_validation.h"
#include "storage/search/read/text_query.h"
#include "storage/search/read/vector_query.h"
#include "storage/text/text_query.h"
#include "support/fault_store.h"

using namespace tavrin;
using tavrin::testing::FaultInjectingStore;
using tavrin::testing::StoreOp;

namespace {

constexpr uint64_t kLanes = 2;
constexpr uint64_t kKeysPerLane = 48;
constexpr uint64_t kOpsPerBatch = 3;
constexpr uint64_t kSnapshotEvery = 4;
constexpr size_t kRotateAfterSegments = 250;
constexpr size_t kRotateAfterNodeSsts = 64;
constexpr uint64_t kFlushEvery = 6;
// One batch in kBulkEvery is staged as a bulk load stages it
// (stage_encoded): kBulkWrites writes over the lane's keys, most keys
// written many times, framed straight into the segment, which the store
// writes out while the batch is staged; every other one of them carries
// kBulkPad bytes a row, so that pieces of the segment go out before the
// commit.
constexpr uint64_t kBulkEvery = 8;
constexpr uint64_t kBulkWrites = 4096;
constexpr size_t kBulkPad = 2100;
constexpr uint64_t kCompactEvery = 2;
// Per store call, in thousandths: how often each fault is injected.
constexpr int kFailPerMille = 3;
constexpr int kLosePerMille = 3;
constexpr int kLatePerMille = 2;
constexpr int kDelayPerMille = 10;

NodeId key_node(uint64_t lane, uint64_t key) { return NodeId::from_halves(lane + 1, key + 1); }

// Every node's indexed text holds this word; its vector never points
// nowhere (cosine has no direction for an all-zero vector).
constexpr const char* kEveryBody = "torture";

// The indexed properties of an upsert of `batch`: a text with a word of its
// own and a 2-d vector.
void add_search_properties(ValueMap& props, uint64_t batch) {
  props.emplace("body", Value::str(std::string(kEveryBody) + " b" + std::to_string(batch)));
  props.emplace("vec", Value::vec({1.0f + static_cast<float>(batch % 7), 1.0f}));
}

NamespaceHandle open_ns(const std::string& dir, const std::string& ns,
                        std::shared_ptr<ObjectStore>* raw_out = nullptr) {
  auto store = LocalFileObjectStore::open(dir);
  if (!store) {
    std::fprintf(stderr, "cannot open store at %s\n", dir.c_str());
    std::exit(2);
  }
  if (raw_out) *raw_out = *store;
  return NamespaceHandle{NamespaceLocation{"", ns}, *store};
}

void log_line(int fd, const std::string& line) {
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(3);
}

std::string outcome_line(char tag, uint64_t lane, uint64_t batch) {
  return std::string(1, tag) + " " + std::to_string(lane) + " " + std::to_string(batch) + "\n";
}

// Random store faults for one child process.
class Chaos {
 public:
  explicit Chaos(uint64_t seed) : rng_(seed) {}

  void install(FaultInjectingStore& store) {
    for (StoreOp op : {StoreOp::Get, StoreOp::Head, StoreOp::Put, StoreOp::Remove, StoreOp::List}) {
      store.fail_if(op, [this](const ObjectPath&, uint64_t) { return roll(kFailPerMille); });
      store.lose_response_if(op,
                             [this](const ObjectPath&, uint64_t) { return roll(kLosePerMille); });
      store.on_call(
          op, [this](const ObjectPath&, uint64_t) { return roll(kDelayPerMille); },
          [this] { std::this_thread::sleep_for(std::chrono::milliseconds(pick(1, 15))); });
    }
    store.apply_late_if([this](const ObjectPath&, uint64_t) { return roll(kLatePerMille); });
  }

  bool roll(int per_mille) { return pick(0, 999) < per_mille; }
  int pick(int lo, int hi) {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 rng_;
};

// The batch a node view's "batch" property names; -1 when it has none.
int64_t batch_of(const NodeView& view) {
  auto found = view.properties.find("batch");
  if (found == view.properties.end() || found->second.kind() != ValueKind::I64) return -1;
  return found->second.as_i64();
}

// The batch whose upsert holds `key` of `lane` in the committed state
// (memtable and node SSTs); nullopt when the key is deleted or was never
// written; -1 for a node without a batch. The child's reads meet injected
// faults, so a failed read is tried again; an error left after that is
// returned.
StorageResult<std::optional<int64_t>> batch_at(const Snapshot& snap, uint64_t lane, uint64_t key) {
  for (int attempt = 0;; ++attempt) {
    auto node = snap.lookup_node_by_id(key_node(lane, key));
    if (!node) {
      if (attempt < 20) continue;
      return std::unexpected(std::move(node).error());
    }
    if (!*node) return std::optional<int64_t>();
    return std::optional<int64_t>(batch_of(**node));
  }
}

enum class FlushStep { Go, Reopen, Stop };

// Every kFlushEvery acknowledged commits: the memtable becomes level-0 SSTs
// through the session's default flusher. A failed flush keeps the memtable
// (the next one retries); a poisoned session is reopened; a fenced writer
// stops.
FlushStep maybe_flush(WriterSession& session, uint64_t commits, int fd, uint64_t lane,
                      uint64_t batch) {
  if (commits % kFlushEvery != 0) return FlushStep::Go;
  auto flushed = session.flush();
  if (flushed) {
    if (*flushed) log_line(fd, outcome_line('X', lane, batch));
    if ((commits / kFlushEvery) % kCompactEvery != 0) return FlushStep::Go;
    // A pass moves committed rows only; a failed one changes nothing.
    auto compacted = run_compaction_pass(
        session, CompactionOptions{.edge_rewrite = make_edge_rewrite(), .coverage_digest = {}});
    if (compacted) return FlushStep::Go;
    if (compacted.error().kind() == StorageErrorKind::Fenced) return FlushStep::Stop;
    return session.poisoned() ? FlushStep::Reopen : FlushStep::Go;
  }
  if (flushed.error().kind() == StorageErrorKind::Fenced) return FlushStep::Stop;
  return session.poisoned() ? FlushStep::Reopen : FlushStep::Go;
}

int run_child(const std::string& dir, const std::string& ns_name, const std::string& log,
              uint64_t lane, uint64_t first_batch, uint64_t seed) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return 2;
  NamespaceHandle raw = open_ns(dir, ns_name);
  auto faults = std::make_shared<FaultInjectingStore>(raw.store);
  Chaos chaos(seed);
  chaos.install(*faults);
  NamespaceHandle ns{raw.location, faults};

  auto open_session = [&]() -> std::unique_ptr<WriterSession> {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto opened = WriterSession::open(ns, WriterSessionOptions{kSnapshotEvery});
      if (opened) return std::move(*opened);
      if (opened.error().kind() == StorageErrorKind::Fenced) return nullptr;
    }
    return nullptr;
  };
  std::unique_ptr<WriterSession> session = open_session();
  if (!session) return 0;  // faults kept the open from settling; not a finding
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ULL);
  uint64_t commits = 0;
  for (uint64_t batch = first_batch;; ++batch) {
    WriterSession& s = *session;
    // Puts that "timed out" earlier may still reach the store now.
    if (rng() % 2 == 0) faults->apply_late();
    std::string line = "T " + std::to_string(lane) + " " + std::to_string(batch);
    // What the batch changes: key -> value after it (nullopt: deleted).
    std::map<uint64_t, std::optional<int64_t>> effect;
    const bool bulk = rng() % kBulkEvery == 0;
    if (bulk) {
      const uint32_t label = s.intern_label("N");
      const bool padded = rng() % 2 == 0;
      const uint64_t first = s.next_lsn();
      std::vector<EncodedEntry> entries;
      for (uint64_t i = 0; i < kBulkWrites; ++i) {
        const uint64_t key = rng() % kKeysPerLane;
        const bool tombstone = rng() % 10 < 3;
        if (tombstone) {
          entries.push_back(EncodedEntry::of(node_tombstone_entry(key_node(lane, key), first + i)));
        } else {
          NodeWriteRecord record{{}, 1, {label}};
          record.properties.emplace("batch", Value::i64(static_cast<int64_t>(batch)));
          add_search_properties(record.properties, batch);
          if (padded) record.properties.emplace("pad", Value::str(std::string(kBulkPad, 'p')));
          entries.push_back(encode_upsert(MemKey::node(key_node(lane, key)), record, first + i));
        }
        effect[key] = tombstone ? std::nullopt : std::optional<int64_t>(batch);
      }
      // Only what the batch leaves per key is logged: the model applies a
      // batch's ops in order, so the last op of a key is all that counts.
      if (!s.stage_encoded(entries, {}, {})) return 5;
      for (const auto& [key, value] : effect)
        line += " " + std::to_string(key) + (value ? ":u" : ":t");
    }
    for (uint64_t i = 0; i < kOpsPerBatch && !bulk; ++i) {
      uint64_t key = rng() % kKeysPerLane;
      bool tombstone = rng() % 10 < 3;
      if (tombstone) {
        if (!s.tombstone_node(key_node(lane, key))) return 5;
      } else {
        ValueMap props;
        props.emplace("batch", Value::i64(static_cast<int64_t>(batch)));
        add_search_properties(props, batch);
        if (!s.upsert_node("N", key_node(lane, key), props, 1)) return 5;
      }
      effect[key] = tombstone ? std::nullopt : std::optional<int64_t>(batch);
      line += " " + std::to_string(key) + (tombstone ? ":t" : ":u");
    }
    std::map<uint64_t, std::optional<int64_t>> before;
    {
      SnapshotPtr snap = s.snapshot();
      for (const auto& [key, value] : effect) {
        auto held = batch_at(*snap, lane, key);
        if (!held) return 0;  // the store kept failing; not a finding
        before[key] = *held;
      }
    }
    log_line(fd, line + "\n");
    auto r = s.commit_batch();
    if (r) {
      log_line(fd, outcome_line('A', lane, batch));
      FlushStep step = maybe_flush(s, ++commits, fd, lane, batch);
      if (step == FlushStep::Stop) return 0;
      if (step == FlushStep::Reopen) {
        session.reset();
        session = open_session();
        if (!session) return 0;
      }
      continue;
    }
    if (s.poisoned()) {
      log_line(fd, outcome_line('P', lane, batch));
      // As a user would: drop the session, open a new one, and see what
      // became of the batch before going on.
      session.reset();
      session = open_session();
      if (!session) return 0;
      int present = 0, absent = 0;
      SnapshotPtr snap = session->snapshot();
      for (const auto& [key, value] : effect) {
        if (value == before[key]) continue;
        auto held = batch_at(*snap, lane, key);
        if (!held) return 0;  // the store kept failing; not a finding
        std::optional<int64_t> now = *held;
        present += now == value;
        absent += now == before[key];
      }
      char verdict = present && absent ? 't' : present ? 'p' : 'a';
      log_line(fd,
               "R " + std::to_string(lane) + " " + std::to_string(batch) + " " + verdict + "\n");
      continue;
    }
    log_line(fd, outcome_line('F', lane, batch));
    if (!s.rollback_staged()) return 7;
    if (r.error().kind() == StorageErrorKind::Fenced) return 0;
  }
}

// ---- the parent's model ----

struct Op {
  uint64_t key;
  bool tombstone;
};

// Present, Absent, Torn: what the writer found on reopening after a
// poisoning failure.
enum class Outcome { Unknown, Acked, Failed, Poisoned, Present, Absent, Torn };

struct Batch {
  uint64_t lane = 0;
  uint64_t id = 0;
  std::vector<Op> ops;
  Outcome outcome = Outcome::Unknown;
};

// Batches in log order; within a lane that is commit order.
// `flushes` counts the flushes the children reported.
std::vector<Batch> read_log(const std::string& path, size_t skip_lines, size_t& lines,
                            uint64_t& flushes) {
  std::vector<Batch> out;
  std::map<std::pair<uint64_t, uint64_t>, size_t> index;
  std::ifstream in(path);
  std::string text;
  lines = 0;
  while (std::getline(in, text)) {
    if (lines++ < skip_lines) continue;
    std::istringstream ls(text);
    char tag;
    uint64_t lane, id;
    if (!(ls >> tag >> lane >> id)) continue;
    if (tag == 'X') {
      ++flushes;
    } else if (tag == 'T') {
      Batch b{lane, id, {}, Outcome::Unknown};
      std::string op;
      while (ls >> op) {
        auto colon = op.find(':');
        b.ops.push_back({std::stoull(op.substr(0, colon)), op.substr(colon + 1) == "t"});
      }
      index[{lane, id}] = out.size();
      out.push_back(std::move(b));
    } else if (auto it = index.find({lane, id}); it != index.end()) {
      Outcome& o = out[it->second].outcome;
      std::string verdict;
      switch (tag) {
        case 'A':
          o = Outcome::Acked;
          break;
        case 'F':
          o = Outcome::Failed;
          break;
        case 'P':
          o = Outcome::Poisoned;
          break;
        case 'R':
          ls >> verdict;
          o = verdict == "p" ? Outcome::Present : verdict == "a" ? Outcome::Absent : Outcome::Torn;
          break;
      }
    }
  }
  return out;
}

// Per lane and key: the batch whose upsert holds it, none when absent.
using State = std::map<std::pair<uint64_t, uint64_t>, std::optional<uint64_t>>;

// The committed state as a reader sees it: a scan of every live node over
// the memtable and the node SSTs, then a point lookup of every key, which
// must give the same answer (`disagree` counts the keys where it does not).
StorageResult<State> observe(WriterSession& s, uint64_t& disagree) {
  SnapshotPtr snap = s.snapshot();
  auto scanned = snap->scan_label(std::nullopt);
  if (!scanned) return std::unexpected(std::move(scanned).error());
  State out;
  for (const NodeView& view : *scanned) {
    int64_t batch = batch_of(view);
    // Without a batch it counts as foreign.
    out[{view.id.high() - 1, view.id.low() - 1}] =
        batch < 0 ? UINT64_MAX : static_cast<uint64_t>(batch);
  }
  for (uint64_t lane = 0; lane < kLanes; ++lane) {
    for (uint64_t key = 0; key < kKeysPerLane; ++key) {
      auto node = snap->lookup_node_by_id(key_node(lane, key));
      if (!node) return std::unexpected(std::move(node).error());
      std::optional<uint64_t> looked;
      if (*node) {
        int64_t batch = batch_of(**node);
        looked = batch < 0 ? UINT64_MAX : static_cast<uint64_t>(batch);
      }
      auto it = out.find({lane, key});
      std::optional<uint64_t> in_scan;
      if (it != out.end()) in_scan = it->second;
      if (looked != in_scan) {
        ++disagree;
        std::fprintf(stderr, "reads disagree: lane %llu key %llu scan %lld lookup %lld\n",
                     (unsigned long long)lane, (unsigned long long)key,
                     in_scan ? (long long)*in_scan : -1LL, looked ? (long long)*looked : -1LL);
      }
    }
  }
  return out;
}

size_t node_sst_count(const Manifest& manifest) {
  size_t n = 0;
  for (const SstDescriptor& sst : manifest.ssts) n += sst.kind == SstKind::Nodes;
  return n;
}

std::optional<uint64_t> at(const State& s, uint64_t lane, uint64_t key) {
  auto it = s.find({lane, key});
  return it == s.end() ? std::nullopt : it->second;
}

struct Figures {
  uint64_t kills = 0, kills_in_commit = 0, acked = 0, lost = 0, phantom = 0, torn = 0;
  uint64_t maybe_present = 0, maybe_absent = 0, failed = 0, poisoned = 0, second_writers = 0;
  uint64_t namespaces = 1, child_errors = 0;
  uint64_t flushes = 0, node_ssts = 0, rounds_with_ssts = 0, reads_disagree = 0;
  uint64_t search_checks = 0, search_faults = 0, search_answers = 0;
};

// Applies one round's batches to `model` and compares with `seen`. A batch
// without a definite outcome is present when its keys say so, all of them.
void check_round(const std::vector<Batch>& round, State& model, const State& seen, Figures& f) {
  std::set<uint64_t> ids_tried, ids_failed;
  for (const Batch& b : round) {
    ids_tried.insert(b.id);
    if (b.outcome == Outcome::Failed || b.outcome == Outcome::Absent) ids_failed.insert(b.id);
  }
  for (const Batch& b : round) {
    if (b.outcome == Outcome::Acked) {
      ++f.acked;
    } else if (b.outcome == Outcome::Failed) {
      ++f.failed;
      continue;
    } else if (b.outcome == Outcome::Absent) {
      ++f.poisoned;
      ++f.maybe_absent;
      continue;
    } else if (b.outcome == Outcome::Torn) {
      ++f.poisoned;
      ++f.torn;
      std::fprintf(stderr, "torn: lane %llu batch %llu seen by its writer on reopen\n",
                   (unsigned long long)b.lane, (unsigned long long)b.id);
      continue;
    } else if (b.outcome == Outcome::Present) {
      ++f.poisoned;
      ++f.maybe_present;
    } else {
      if (b.outcome == Outcome::Poisoned) ++f.poisoned;
      // Present or absent: the keys it changes must all agree.
      std::map<uint64_t, std::optional<uint64_t>> effect;
      for (const Op& op : b.ops) effect[op.key] = op.tombstone ? std::nullopt : std::optional(b.id);
      int present = 0, absent = 0;
      for (const auto& [key, value] : effect) {
        std::optional<uint64_t> before = at(model, b.lane, key), now = at(seen, b.lane, key);
        if (value == before) continue;
        if (now == value)
          ++present;
        else if (now == before)
          ++absent;
      }
      if (present && absent) ++f.torn;
      if (!present) {
        ++f.maybe_absent;
        continue;
      }
      ++f.maybe_present;
    }
    for (const Op& op : b.ops) {
      model[{b.lane, op.key}] = op.tombstone ? std::nullopt : std::optional(b.id);
    }
  }
  // Every key as the model says; a difference is a lost write, or a phantom
  // when what is there was never tried or was reported as not durable.
  std::set<std::pair<uint64_t, uint64_t>> keys;
  for (const auto& [k, v] : model) keys.insert(k);
  for (const auto& [k, v] : seen) keys.insert(k);
  for (const auto& k : keys) {
    std::optional<uint64_t> want = at(model, k.first, k.second), got = at(seen, k.first, k.second);
    if (want == got) continue;
    if (got && (ids_failed.count(*got) || (!ids_tried.count(*got) && *got != want))) {
      // Written by a batch that must not be durable (or by nobody this round
      // and not what the model holds).
      ++f.phantom;
      std::fprintf(stderr, "phantom: lane %llu key %llu holds batch %llu\n",
                   (unsigned long long)k.first, (unsigned long long)k.second,
                   (unsigned long long)*got);
    } else {
      ++f.lost;
      std::fprintf(stderr, "lost: lane %llu key %llu wants %lld holds %lld\n",
                   (unsigned long long)k.first, (unsigned long long)k.second,
                   want ? (long long)*want : -1LL, got ? (long long)*got : -1LL);
    }
    model[k] = got;  // report each difference once
  }
}

// A new namespace gets both search indexes before any child writes to it.
StorageResult<void> declare_search_indexes(const NamespaceHandle& ns) {
  auto session = WriterSession::open(ns, WriterSessionOptions{});
  if (!session) return std::unexpected(std::move(session).error());
  auto published = (*session)->publish_manifest_update([](Manifest& m) -> StorageResult<void> {
    m.text_indexes.push_back(TextIndexDescriptor::create("docs", "N", {"body"}));
    VectorIndexDescriptor v;
    v.name = "emb";
    v.label = "N";
    v.property = "vec";
    v.dim = 2;
    v.metric = VectorMetric::Cosine;
    m.vector_indexes.push_back(v);
    return {};
  });
  if (!published) return std::unexpected(std::move(published).error());
  return {};
}

// The search side of a round's check: the states validate; once the
// parent's flush has brought both indexes up to date, each answers a query
// every node matches with exactly the live nodes `seen` holds. Returns the
// number of faults found (each reported on stderr); `answers` counts the
// indexes that answered with at least one node, correctly.
uint64_t check_search(WriterSession& s, const State& seen, uint64_t& answers) {
  uint64_t faults = 0;
  auto report = [&](const std::string& what) {
    ++faults;
    std::fprintf(stderr, "search: %s\n", what.c_str());
  };
  if (auto valid = SearchLsmState::validate(s.manifest().manifest()); !valid)
    report("states left by the children do not validate: " + valid.error().to_string());
  auto flushed = s.flush();
  if (!flushed) {
    // An index at its segment cap waits for a pass, as a client's would.
    auto compacted = run_compaction_pass(s);
    if (!compacted) report("compaction pass failed: " + compacted.error().to_string());
    flushed = s.flush();
  }
  if (!flushed) {
    report("flush failed: " + flushed.error().to_string());
    return faults;
  }
  if (auto valid = SearchLsmState::validate(s.manifest().manifest()); !valid)
    report("states after the parent's flush do not validate: " + valid.error().to_string());
  std::set<NodeId> live;
  for (const auto& [key, batch] : seen)
    if (batch) live.insert(key_node(key.first, key.second));
  SnapshotPtr snap = s.snapshot();
  const bool have_state = !s.manifest().manifest().search_lsm.empty();
  auto compare = [&](const char* index, bool hits, const std::set<NodeId>& got) {
    if (!hits) {
      // Nothing ever flushed into the namespace: no state yet, no answer.
      if (have_state || !live.empty()) report(std::string(index) + " did not answer");
      return;
    }
    if (got != live) {
      report(std::string(index) + " answered " + std::to_string(got.size()) + " nodes, " +
             std::to_string(live.size()) + " are live");
    } else if (!live.empty()) {
      ++answers;
    }
  };
  auto text =
      search_text_v4_segments(std::nullopt, *snap, "docs", parse_text_query(kEveryBody), {}, {});
  if (!text) {
    report("text query failed: " + text.error().to_string());
  } else {
    std::set<NodeId> got;
    for (const ScoredTextHit& h : text->hits) got.insert(h.node);
    compare("docs", text->kind == SearchLsmTextOutcome::Kind::Hits, got);
  }
  const std::vector<float> query = {1.0f, 1.0f};
  const uint64_t k = std::max<uint64_t>(1, live.size());
  auto vector =
      search_vector_v6_segments(*snap, "emb", query, {}, k, 4 * k, SearchWorkspacePool::global());
  if (!vector) {
    report("vector query failed: " + vector.error().to_string());
  } else {
    std::set<NodeId> got;
    for (const auto& h : vector->result.hits) got.insert(h.node_id);
    compare("emb", vector->kind == SearchLsmVectorOutcome::Kind::Hits, got);
  }
  return faults;
}

pid_t spawn(const std::string& store_dir, const std::string& ns, const std::string& log,
            uint64_t lane, uint64_t first, uint64_t seed) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::string lane_s = std::to_string(lane), first_s = std::to_string(first),
              seed_s = std::to_string(seed);
  ::execl("/proc/self/exe", "writer_torture", "child", store_dir.c_str(), ns.c_str(), log.c_str(),
          lane_s.c_str(), first_s.c_str(), seed_s.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

int run_parent(uint64_t seconds, std::string dir) {
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-torture-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 2;
    dir = tmpl;
  }
  std::filesystem::create_directories(dir + "/store");
  const std::string store_dir = dir + "/store";
  const std::string log = dir + "/events.log";
  std::mt19937_64 rng(std::random_device{}());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Figures f;
  State model;
  std::string ns = "torture-1";
  size_t log_lines = 0;
  size_t ns_node_ssts = 0;  // in the current namespace at the last check
  uint64_t run = 0;
  bool fresh_ns = true;
  while (std::chrono::steady_clock::now() < deadline) {
    ++run;
    if (fresh_ns) {
      if (auto declared = declare_search_indexes(open_ns(store_dir, ns)); !declared) {
        std::fprintf(stderr, "cannot declare the search indexes of %s: %s\n", ns.c_str(),
                     declared.error().to_string().c_str());
        f.lost += 1;
        break;
      }
      fresh_ns = false;
    }
    std::vector<pid_t> children;
    children.push_back(spawn(store_dir, ns, log, 0, (run << 32) | 0, rng()));
    std::uniform_int_distribution<int> wait_ms(1, 1200);
    if (rng() % 2 != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
      children.push_back(spawn(store_dir, ns, log, 1, (run << 32) | (1ULL << 31), rng()));
      ++f.second_writers;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
    for (pid_t pid : children) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ++f.kills;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++f.child_errors;
        std::fprintf(stderr, "child exited with status %d\n", status);
      }
    }

    auto session = WriterSession::open(open_ns(store_dir, ns), WriterSessionOptions{});
    if (!session) {
      std::fprintf(stderr, "reopen failed after round %llu: %s\n", (unsigned long long)run,
                   session.error().to_string().c_str());
      f.lost += 1;
      break;
    }
    size_t lines = 0;
    std::vector<Batch> round = read_log(log, log_lines, lines, f.flushes);
    log_lines = lines;
    for (const Batch& b : round) {
      bool last_of_lane = true;
      for (const Batch& c : round) last_of_lane &= !(c.lane == b.lane && c.id > b.id);
      if (last_of_lane && b.outcome == Outcome::Unknown) ++f.kills_in_commit;
    }
    auto seen = observe(**session, f.reads_disagree);
    if (!seen) {
      std::fprintf(stderr, "reads failed after round %llu: %s\n", (unsigned long long)run,
                   seen.error().to_string().c_str());
      f.lost += 1;
      break;
    }
    check_round(round, model, *seen, f);
    ++f.search_checks;
    f.search_faults += check_search(**session, *seen, f.search_answers);
    const Manifest& manifest = (*session)->manifest().manifest();
    ns_node_ssts = node_sst_count(manifest);
    f.rounds_with_ssts += ns_node_ssts > 0;
    if (f.lost || f.phantom || f.torn || f.reads_disagree || f.search_faults) break;
    if (manifest.wal_segments.size() >= kRotateAfterSegments ||
        ns_node_ssts >= kRotateAfterNodeSsts) {
      ns = "torture-" + std::to_string(++f.namespaces);
      fresh_ns = true;
      model.clear();
      f.node_ssts += ns_node_ssts;
      ns_node_ssts = 0;
    }
  }
  f.node_ssts += ns_node_ssts;
  std::printf(
      "kills %llu, kills during a commit %llu, acknowledged commits %llu, flushes %llu, node "
      "SSTs %llu, lost %llu, phantom %llu, torn %llu\n"
      "rounds %llu, rounds checked over node SSTs %llu, second writers %llu, plain failures "
      "%llu, poisoned %llu, unsettled present %llu, unsettled absent %llu, namespaces %llu, "
      "child errors %llu, scan/lookup disagreements %llu, search checks %llu, index answers "
      "checked %llu, search faults %llu\n",
      (unsigned long long)f.kills, (unsigned long long)f.kills_in_commit,
      (unsigned long long)f.acked, (unsigned long long)f.flushes, (unsigned long long)f.node_ssts,
      (unsigned long long)f.lost, (unsigned long long)f.phantom, (unsigned long long)f.torn,
      (unsigned long long)run, (unsigned long long)f.rounds_with_ssts,
      (unsigned long long)f.second_writers, (unsigned long long)f.failed,
      (unsigned long long)f.poisoned, (unsigned long long)f.maybe_present,
      (unsigned long long)f.maybe_absent, (unsigned long long)f.namespaces,
      (unsigned long long)f.child_errors, (unsigned long long)f.reads_disagree,
      (unsigned long long)f.search_checks, (unsigned long long)f.search_answers,
      (unsigned long long)f.search_faults);
  bool bad = f.lost || f.phantom || f.torn || f.child_errors || f.reads_disagree || f.search_faults;
  if (own_dir && !bad) std::filesystem::remove_all(dir);
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "child" && argc == 8) {
    return run_child(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10),
                     std::strtoull(argv[6], nullptr, 10), std::strtoull(argv[7], nullptr, 10));
  }
  if (mode == "run") {
    uint64_t seconds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
    if (const char* env = std::getenv("TAVRIN_TORTURE_SECONDS"); env && argc <= 2) {
      seconds = std::strtoull(env, nullptr, 10);
    }
    return run_parent(seconds, argc > 3 ? argv[3] : "");
  }
  std::fprintf(stderr, "usage: writer_torture run [seconds] [dir]\n");
  return 2;
}
