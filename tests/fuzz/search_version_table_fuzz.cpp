// Search version tables on arbitrary bytes, two ways.
//  - Byte 0 even: the rest is a footer reference (100 bytes) and an object;
//    open, look up and scrub it through a range source over the input. Any
//    outcome but a crash is fine.
//  - Byte 0 odd: the rest (with bit 1 of byte 0 set: its first half) picks
//    runs of records (length, LSN, NodeId step, operation per 4 bytes) that
//    the writer writes; with bit 1 set, the second half then flips bytes of
//    the written table. Unflipped, every record reads back and the scrub
//    passes; flipped, the readers may only refuse.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_range_source.h"
#include "storage/sst/search_delta/version_table_reader.h"
#include "storage/sst/search_delta/version_table_writer.h"

using namespace tavrin;

namespace {

void exercise(const SearchVersionTable& t, const std::vector<NodeId>& ids) {
  (void)load_version_table(t, ids);
  (void)scrub_version_table(t);
  if (!t.pages.empty()) (void)read_version_page(t, t.pages.size() - 1);
}

void decode_raw(const uint8_t* data, size_t size) {
  WireReader r(ByteView(data, size));
  auto ref = SearchVersionTableRef::decode(r);
  if (!ref) return;
  const size_t at = r.position();
  (void)SearchVersionTableHeader::decode(ByteView(data + at, std::min<size_t>(160, size - at)));
  auto src = std::make_shared<fuzz::InputRangeSource>(data + at, size - at);
  auto t = open_version_table(src, *ref);
  if (!t) return;
  std::vector<NodeId> ids;
  for (const auto& p : t->pages) {
    ids.push_back(p.first_node_id);
    ids.push_back(p.last_node_id);
    if (ids.size() > 256) break;
  }
  exercise(*t, ids);
}

void write_and_read(const uint8_t* data, size_t size, bool flip) {
  auto file = ScratchFile::create();
  if (!file) return;
  if (!file->append("MAGIC123")) return;
  auto w = SearchVersionTableWriter::create(std::move(*file));
  if (!w) return;
  std::vector<SearchVersionRecord> records;
  uint64_t id = 0;
  size_t i = 0;
  const size_t flips_at = flip ? size / 2 : size;  // the second half holds the flips
  for (; i + 4 <= flips_at && records.size() < 20000; i += 4) {
    // Each group is a run of records, so short inputs still fill pages.
    for (int run = 0; run <= data[i] % 64; ++run) {
      id += 1 + data[i + 2] % 3;
      const uint64_t lsn = data[i + 1];  // 0 is refused by the writer
      SearchVersionOperation op = (data[i + 2] & 1) ? SearchVersionOperation::suppress()
                                                    : SearchVersionOperation::live(data[i + 3]);
      const NodeId node = NodeId::from_halves(0, id);
      if (w->push_record(node, lsn, data[i + 3], op)) {
        records.push_back({node, lsn, data[i + 3], op});
      } else if (lsn != 0) {
        std::abort();  // ascending, non-zero LSN, legal ordinal: must be accepted
      }
    }
  }
  auto done = std::move(*w).finish();
  if (!done) {
    if (!records.empty()) std::abort();
    return;
  }
  std::string object(done->first.length(), '\0');
  if (!done->first.read_at(0, reinterpret_cast<uint8_t*>(object.data()), object.size())) return;
  bool flipped = false;
  for (size_t k = flips_at; k + 3 <= size; k += 3) {
    const size_t pos = (size_t(data[k]) << 8 | data[k + 1]) % object.size();
    object[pos] = static_cast<char>(object[pos] ^ (data[k + 2] | 1));
    flipped = true;
  }
  auto src = std::make_shared<fuzz::InputRangeSource>(
      reinterpret_cast<const uint8_t*>(object.data()), object.size());
  auto t = open_version_table(src, done->second);
  std::vector<NodeId> ids;
  for (const auto& r : records) ids.push_back(r.node_id);
  if (!flipped) {
    if (!t) std::abort();
    auto slots = load_version_table(*t, ids);
    if (!slots) std::abort();
    for (size_t k = 0; k < records.size(); ++k)
      if (!(*slots)[k] || !(*(*slots)[k] == records[k])) std::abort();
    if (!scrub_version_table(*t)) std::abort();
  } else if (t) {
    exercise(*t, ids);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    decode_raw(data + 1, size - 1);
  } else {
    write_and_read(data + 1, size - 1, (data[0] & 2) != 0);
  }
  return 0;
}
