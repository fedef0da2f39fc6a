// External-sort run files read back from arbitrary bytes: every record is
// verified; damage is an error, never a crash.
#include <vector>

#include "storage/sst/external_pairs.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = ScratchFile::create();
  if (!file || !file->append(ByteView(data, size)) || !file->rewind()) return 0;
  std::vector<SortRun> runs;
  runs.push_back(SortRun{std::move(*file), size / 28 + (size % 3)});
  auto cursor = PairMergeCursor::open(std::move(runs));
  if (!cursor) return 0;
  for (size_t i = 0; i <= size; ++i) {
    auto r = cursor->next();
    if (!r || !*r) break;
  }
  return 0;
}
