// Crash torture of the writer session: a child process commits batches to a
// file:// store and is killed with SIGKILL at random moments; after every
// kill the parent reopens the namespace and checks that every commit the
// child saw acknowledged is present, that every batch is all-or-nothing,
// and that nothing appears that the child never tried to commit.
//
//   writer_torture run [seconds] [dir]   the parent (default 60 s, a temp dir)
//   writer_torture child <dir> <log> <first-batch>
//
// The child logs "T <batch>" before each commit and "A <batch>" after it
// returned, each line with one write(2), so a kill never loses a line that
// was written. A batch in flight at the kill may or may not be present.
// After every kFlushEvery of its batches the child also flushes, so kills land inside
// flushes too and acknowledged batches live in level-0 SSTs as well as in
// the WAL; the parent reads both.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/paths.h"
#include "storage/sst/edges/range_source.h"
#include "storage/sst/nodes/node_locator.h"

using namespace tavrin;

namespace {

constexpr uint64_t kNodesPerBatch = 3;
constexpr uint64_t kFlushEvery = 3;

NodeId batch_node(uint64_t batch, uint64_t i) {
  return NodeId::from_halves(batch, i + 1);
}

NamespaceHandle open_ns(const std::string& dir) {
  auto store = LocalFileObjectStore::open(dir);
  if (!store) {
    std::fprintf(stderr, "cannot open store at %s\n", dir.c_str());
    std::exit(2);
  }
  return NamespaceHandle{NamespaceLocation{"", "torture"}, *store};
}

void log_line(int fd, char tag, uint64_t batch) {
  std::string line = std::string(1, tag) + " " + std::to_string(batch) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(3);
}

int run_child(const std::string& dir, const std::string& log, uint64_t first_batch) {
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return 2;
  auto session = WriterSession::open(open_ns(dir), WriterSessionOptions{5});
  if (!session) {
    std::fprintf(stderr, "child open failed: %s\n", session.error().to_string().c_str());
    return 4;
  }
  WriterSession& s = **session;
  for (uint64_t batch = first_batch;; ++batch) {
    for (uint64_t i = 0; i < kNodesPerBatch; ++i) {
      ValueMap props;
      props.emplace("batch", Value::i64(static_cast<int64_t>(batch)));
      if (!s.upsert_node("N", batch_node(batch, i), props, 1)) return 5;
    }
    log_line(fd, 'T', batch);
    auto r = s.commit_batch();
    if (!r) {
      std::fprintf(stderr, "child commit failed: %s\n", r.error().to_string().c_str());
      return 6;
    }
    log_line(fd, 'A', batch);
    if ((batch - first_batch) % kFlushEvery == kFlushEvery - 1) {
      auto f = s.flush();
      if (!f) {
        std::fprintf(stderr, "child flush failed: %s\n", f.error().to_string().c_str());
        return 7;
      }
    }
  }
}

// Adds to `present` the nodes of the manifest's node SSTs among the nodes
// of `batches`; false when an SST holds a row outside them (a phantom) or
// cannot be read.
bool count_sst_nodes(const NamespaceHandle& ns, WriterSession& session,
                     const std::set<uint64_t>& batches, std::map<uint64_t, uint64_t>& present) {
  std::vector<NodeId> candidates;
  for (uint64_t b : batches) {
    for (uint64_t i = 0; i < kNodesPerBatch; ++i) candidates.push_back(batch_node(b, i));
  }
  std::sort(candidates.begin(), candidates.end());
  const ManifestView manifest = session.manifest();
  for (const auto& d : manifest.manifest().ssts) {
    if (d.kind != SstKind::Nodes || !d.node_locator) continue;
    auto path = object_path_join(ns.location, d.node_locator->path);
    if (!path) return false;
    auto object = ns.objects().get(*path);
    if (!object) return false;
    MemoryRangeSource source(object->bytes);
    auto found = node_locator_exact_records(source, candidates);
    if (!found || found->records.size() != d.row_count) return false;
    for (const auto& [id, record] : found->records) {
      if (record.payload) ++present[id.high()];
    }
  }
  return true;
}

struct Log {
  std::set<uint64_t> tried, acked;
};

Log read_log(const std::string& path) {
  Log out;
  std::ifstream in(path);
  char tag;
  uint64_t batch;
  while (in >> tag >> batch) (tag == 'A' ? out.acked : out.tried).insert(batch);
  return out;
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
  const std::string log = dir + "/acks.log";
  std::mt19937_64 rng(std::random_device{}());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t kills = 0, lost = 0, phantom = 0, torn = 0, in_flight_present = 0, child_errors = 0;
  uint64_t node_ssts = 0;
  uint64_t run = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++run;
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      std::string first = std::to_string(run << 32);
      ::execl("/proc/self/exe", "writer_torture", "child", store_dir.c_str(), log.c_str(),
              first.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::uniform_int_distribution<int> wait_ms(1, 300);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ++kills;
    } else {
      ++child_errors;
    }

    const NamespaceHandle ns = open_ns(store_dir);
    auto session = WriterSession::open(ns, WriterSessionOptions{});
    if (!session) {
      std::fprintf(stderr, "reopen failed after kill %llu: %s\n",
                   static_cast<unsigned long long>(kills), session.error().to_string().c_str());
      return 1;
    }
    std::map<uint64_t, uint64_t> present;  // batch -> nodes present
    ReadView view = (*session)->read_view();
    for (auto it = view->begin(); it != view->end(); ++it) {
      const auto& [key, entry] = *it;
      if (key.is_node() && entry.value.is_upsert()) ++present[key.node_id().high()];
    }
    Log l = read_log(log);
    node_ssts = 0;
    for (const auto& d : (*session)->manifest().manifest().ssts) node_ssts += d.kind == SstKind::Nodes;
    if (!count_sst_nodes(ns, **session, l.tried, present)) {
      std::fprintf(stderr, "node SSTs unreadable or holding unknown rows after kill %llu\n",
                   static_cast<unsigned long long>(kills));
      return 1;
    }
    lost = phantom = torn = in_flight_present = 0;
    for (uint64_t b : l.acked) lost += present.count(b) ? 0 : 1;
    for (const auto& [b, n] : present) {
      if (n != kNodesPerBatch) ++torn;
      if (!l.tried.count(b)) ++phantom;
      else if (!l.acked.count(b)) ++in_flight_present;
    }
    if (lost || phantom || torn) break;
  }
  Log l = read_log(log);
  std::printf("kills %llu, child errors %llu, acknowledged commits %zu, node SSTs %llu, lost %llu, "
              "phantom %llu, torn %llu\n",
              static_cast<unsigned long long>(kills), static_cast<unsigned long long>(child_errors),
              l.acked.size(), static_cast<unsigned long long>(node_ssts),
              static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(phantom), static_cast<unsigned long long>(torn));
  if (own_dir && !lost && !phantom && !torn) std::filesystem::remove_all(dir);
  return (lost || phantom || torn || child_errors) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "run";
  if (mode == "child" && argc == 5) {
    return run_child(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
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
