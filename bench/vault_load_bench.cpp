// A Markdown vault load, phase by phase, on a local file store: 10K notes
// (TAVRIN_BENCH_VAULT_NOTES), each with 10 wikilinks, 3 nested tags and 5
// front matter keys. Walk, parse and import + commit are timed apart; the
// baseline stages and commits the same nodes and edges straight through
// the writer session with the same commit size (1000).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "bench_support.h"
#include "markdown/note_parse.h"
#include "markdown/vault_load.h"
#include "markdown/vault_walk.h"
#include "storage/object_store/local_file_store.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace markdown;

size_t vault_notes() {
  const char* v = std::getenv("TAVRIN_BENCH_VAULT_NOTES");
  return v ? std::strtoull(v, nullptr, 10) : 10000;
}

// Writes the vault once per process.
const fs::path& vault() {
  // The fixed seed makes links and tags repeat from run to run for a given note count. Notes are
  // spread over 20 directories by index: note 23 goes to d3 with priority 3 and score 23.5.
  static const fs::path root = [] {
    fs::path dir = bench::bench_dir() / "vault";
    std::mt19937_64 rng(1);
    size_t n = vault_notes();
    for (size_t i = 0; i < n; ++i) {
      fs::path sub = dir / ("d" + std::to_string(i % 20));
      fs::create_directories(sub);
      std::string text = "---\ntitle: Note " + std::to_string(i) +
                         "\nstatus: open\npriority: " + std::to_string(i % 5) +
                         "\nscore: " + std::to_string(i) + ".5\ncreated: 2024-01-02\n---\n# Note " +
                         std::to_string(i) + "\n\nSome text.";
      // Targets are drawn from 0 to n - 1, so each link names a note that the vault contains; a
      // note may link to itself or to the same target twice.
      for (int l = 0; l < 10; ++l) text += " [[Note " + std::to_string(rng() % n) + "]]";
      text += "\n\nMore text";
      for (int t = 0; t < 3; ++t)
        text += " #t" + std::to_string(rng() % 50) + "/s" + std::to_string(rng() % 5);
      // The fenced block holds text shaped like a link and a tag, which Markdown treats as literal
      // code.
      text += "\n\n```\ncode [[not]] #no\n```\n";
      // The stream is a temporary, so the file is flushed and closed at the end of this statement.
      std::ofstream(sub / ("Note " + std::to_string(i) + ".md")) << text;
    }
    return dir;
  }();
  return root;
}

std::vector<VaultFile> walked() {
  std::vector<VaultFile> files;
  if (!walk_vault(vault().string(), files)) std::abort();
  // Sorting by path makes the result independent of the order in which walk_vault lists the files.
  // BM_VaultWalk times this function, so its figure includes the sort.
  std::sort(files.begin(), files.end(),
            [](const VaultFile& a, const VaultFile& b) { return a.path < b.path; });
  return files;
}

std::vector<ParsedNote> parsed() {
  std::vector<ParsedNote> notes;
  for (const VaultFile& f : walked()) notes.push_back(parse_note(f));
  return notes;
}

// Opens a writer session on a store in a bench directory and hands that path back through dir,
// because the caller has to remove it once the session is gone.
std::unique_ptr<WriterSession> fresh_session(fs::path& dir) {
  dir = bench::bench_dir();
  auto store = LocalFileObjectStore::open(dir);
  if (!store) std::abort();
  auto s = WriterSession::open(NamespaceHandle{{"", "vault"}, *store}, WriterSessionOptions{});
  if (!s) std::abort();
  return std::move(*s);
}

void BM_VaultWalk(benchmark::State& state) {
  // Writes the vault before the loop starts; otherwise the first timed walk would include creating
  // all the files.
  vault();
  for (auto _ : state) benchmark::DoNotOptimize(walked());
}
BENCHMARK(BM_VaultWalk)->Unit(benchmark::kMillisecond);

void BM_VaultParse(benchmark::State& state) {
  // The walk is done up front, and one iteration parses the whole vault, so the time reported is
  // per vault and not per note.
  std::vector<VaultFile> files = walked();
  for (auto _ : state)
    for (const VaultFile& f : files) benchmark::DoNotOptimize(parse_note(f));
}
BENCHMARK(BM_VaultParse)->Unit(benchmark::kMillisecond);

void BM_VaultImportAndCommit(benchmark::State& state) {
  // Parsing happens once, outside the timing, and each iteration imports the same notes into a new
  // session.
  std::vector<ParsedNote> notes = parsed();
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir;
    auto s = fresh_session(dir);
    state.ResumeTiming();
    auto r = import_vault(*s, notes, VaultLoadOptions{});
    // The closing commit belongs to the measured load, as it does in the direct baseline.
    if (!r || !s->commit_batch()) std::abort();
    state.PauseTiming();
    // The session is released before its store's directory is deleted, and both steps stay outside
    // the timing.
    s.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VaultImportAndCommit)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same nodes and edges staged directly, committing every 1000 writes.
void BM_DirectStageAndCommit(benchmark::State& state) {
  std::vector<ParsedNote> notes = parsed();
  std::unordered_map<std::string, NodeId> ids;
  // Maps note keys to ids before the clock runs, so link resolution in the loop costs only a
  // lookup. If two notes share a key, emplace keeps the first.
  for (const ParsedNote& n : notes) ids.emplace(n.key, n.id);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir;
    auto s = fresh_session(dir);
    state.ResumeTiming();
    uint64_t staged = 0;
    // Nodes and edges share one counter, so a batch can span both: with 10,000 notes the nodes
    // alone cause ten commits, and the edges continue from there.
    auto step = [&] {
      if (++staged % 1000 == 0 && !s->commit_batch()) std::abort();
    };
    for (const ParsedNote& n : notes) {
      if (!s->upsert_node("Note", n.id, n.properties, 0)) std::abort();
      step();
    }
    const ValueMap none;
    // Edges are staged after all the nodes. A link whose key matches no note is skipped and does
    // not count towards the batch.
    for (const ParsedNote& n : notes)
      for (const std::string& k : n.links)
        if (auto it = ids.find(k); it != ids.end()) {
          if (!s->upsert_edge("LINKS_TO", n.id, it->second, none, 0)) std::abort();
          step();
        }
    for (const ParsedNote& n : notes)
      for (const std::string& t : n.tags) {
        if (!s->upsert_edge("TAGGED", n.id, tag_id(t), none, 0)) std::abort();
        step();
      }
    // Commits what is left after the last full batch: 2,500 writes commit at 1,000 and 2,000, and
    // the final 500 here.
    if (!s->commit_batch()) std::abort();
    state.PauseTiming();
    s.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DirectStageAndCommit)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavrin
