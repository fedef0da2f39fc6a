// What a compaction reads and writes beside the merge: the checked whole
// fetch of an input SST and the self-checked bloom side-car.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/binary.h"
#include "core/text_format.h"
#include "storage/compaction/compaction_bloom.h"
#include "storage/compaction/input_fetch.h"
#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/settings.h"
#include "support/scratch_dir.h"
#include "support/scripted_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::ScratchDir;
using testing::ScriptedStore;

// Relative to the namespace: descriptor() stores it as is, and the tests that store an object join
// it to the namespace location first. The Corrupted cases also look for it in the error text.
constexpr std::string_view kPath = "sst/level0/a.parquet";

// The file behind the mapping that holds `p` in /proc/self/maps ("" when
// no mapping holds it, "[anon]" for one without a file).
std::string mapping_of(const void* p) {
  // Linux lists the process's mappings here, one per line, as "lo-hi perms offset dev inode path".
  // Opening it anew on each call gives the state at that moment.
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode;
    in >> range >> perms >> offset >> dev >> inode;
    const size_t dash = range.find('-');
    const uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The end address is exclusive: a mapping 1000-2000 holds 0x1fff but not 0x2000.
    if (at < lo || at >= hi) continue;
    std::string path;
    // Reads the rest of the line rather than one word, because the path may contain spaces and the
    // kernel adds " (deleted)" to a file that has lost its name. With no path on the line the read
    // fails and leaves `path` empty, which gives "[anon]".
    std::getline(in >> std::ws, path);
    return path.empty() ? "[anon]" : path;
  }
  return "";
}

// Searches the whole line for the directory, so a mapping of an already deleted file counts too:
// the kernel still shows its old path.
bool any_mapping_under(const std::filesystem::path& dir) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(dir.string()) != std::string::npos) return true;
  return false;
}

// Sets just the path and the size, the size being what the fetch holds the store's answer against;
// the other fields keep their defaults.
SstDescriptor descriptor(uint64_t size) {
  SstDescriptor d;
  d.path = std::string(kPath);
  d.size_bytes = size;
  return d;
}

// A streamed answer as a store might give it: a head, then the pieces.
struct Answer {
  uint64_t object_size;
  // Half open: {0, 100} is the whole of a 100-byte object, and {1, 100} is its last 99 bytes.
  ByteRange range;
  std::vector<std::string> pieces;
};

TEST(CompactionInputFetch, checks_the_answer_before_spooling_and_the_spool_after) {
  ScratchDir spool;
  // Points the spool at a directory of this test's own, so that the checks after the loop can tell
  // whether a file or mapping was left behind.
  const MapEnv env{{std::string(kEnvSpoolDir), spool.path().string()}};
  auto scripted = std::make_shared<ScriptedStore>(std::make_shared<InMemoryObjectStore>());
  const NamespaceHandle ns{{"root", "ns"}, scripted};
  const std::string hundred(100, 'x');
  struct Case {
    const char* name;
    Answer answer;
    uint64_t descriptor_size;
    std::optional<StorageErrorKind> kind;  // none: the body is read
    std::string text;
    // Whether the sink's begin() must return false, which is before a single piece is handed over.
    // The two length cases pass the head and fail once the body has been taken in.
    bool refused_at_head;
  };
  // Some cases break two rules to pin the order of checks: with object size 101, range 0 to 100
  // and a manifest size of 100, the partial range must be reported, not the size. The empty object
  // agrees with its descriptor (0 and 0), so it needs a refusal of its own. The short body brings
  // 60 of 100 bytes, the long one 102.
  const std::vector<Case> cases = {
      {"whole, in pieces",
       {100, {0, 100}, {hundred.substr(0, 40), hundred.substr(40)}},
       100,
       std::nullopt,
       "",
       false},
      {"inverted",
       {100, {50, 10}, {}},
       100,
       StorageErrorKind::Invariant,
       std::string(fetch_msg::kInvertedRange),
       true},
      {"partial, before the size check",
       {101, {0, 100}, {hundred}},
       100,
       StorageErrorKind::Invariant,
       std::string(fetch_msg::kPartialRange),
       true},
      {"offset",
       {100, {1, 100}, {hundred.substr(1)}},
       100,
       StorageErrorKind::Invariant,
       std::string(fetch_msg::kPartialRange),
       true},
      {"bigger than the manifest says",
       {101, {0, 101}, {hundred + "x"}},
       100,
       StorageErrorKind::Corrupted,
       fill(fetch_msg::kSizeMismatch, {"101", "100"}),
       true},
      {"empty",
       {0, {0, 0}, {}},
       0,
       StorageErrorKind::Corrupted,
       std::string(fetch_msg::kEmptyBody),
       true},
      {"short body",
       {100, {0, 100}, {hundred.substr(0, 60)}},
       100,
       StorageErrorKind::Invariant,
       std::string(fetch_msg::kSpoolLength),
       false},
      {"long body",
       {100, {0, 100}, {hundred, "yy"}},
       100,
       StorageErrorKind::Invariant,
       std::string(fetch_msg::kSpoolLength),
       false},
  };
  for (const Case& c : cases) {
    bool refused = false;
    // Holds references to this iteration's `c` and `refused`, so it has to be set again for each
    // case before the fetch runs.
    scripted->on_get_streamed = [&](const ObjectPath&, const GetOptions&, GetBodySink& sink) {
      StreamedGet out;
      out.meta.size = c.answer.object_size;
      out.range = c.answer.range;
      refused = !sink.begin(out.meta, out.range);
      if (refused) {
        // The store still answers with success here, so the error expected below has to come from
        // the fetch's own checks.
        out.stopped = true;
        return StoreResult<StreamedGet>(std::move(out));
      }
      for (const std::string& piece : c.answer.pieces) {
        if (!sink.append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()),
                                                  piece.size())))
          break;
      }
      return StoreResult<StreamedGet>(std::move(out));
    };
    auto body = fetch_compaction_input(ns, descriptor(c.descriptor_size), env);
    EXPECT_EQ(refused, c.refused_at_head) << c.name;
    // Leaves the test on a mismatch. Past this point a body means `kind` is none and an error
    // means it is set, which the dereferences below depend on.
    ASSERT_EQ(body.has_value(), !c.kind.has_value())
        << c.name << ": " << (body ? "" : body.error().to_string());
    if (body) {
      EXPECT_EQ(body->view(), hundred) << c.name;
      // Equal bytes alone could also come from a heap copy; the address must lie in a mapping of a
      // spool file.
      EXPECT_NE(mapping_of(body->data()).find(spool.path().string()), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(body.error().kind(), *c.kind) << c.name;
    EXPECT_NE(body.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << body.error().to_string();
    // Corrupted blames a stored object, so its message must say which SST; the Invariant cases are
    // not held to that.
    if (*c.kind == StorageErrorKind::Corrupted) {
      EXPECT_NE(body.error().to_string().find(kPath), std::string::npos) << c.name;
    }
  }
  // Nothing of any spool file is left, mapped or named.
  EXPECT_FALSE(any_mapping_under(spool.path()));
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));

  // A failure of the store itself, before the sink is called, must come back as an ObjectStore
  // error and not as one of the fetch's own refusals.
  scripted->on_get_streamed = [](const ObjectPath& at, const GetOptions&, GetBodySink&) {
    return StoreResult<StreamedGet>(std::unexpected(store_not_found(at)));
  };
  auto missing = fetch_compaction_input(ns, descriptor(100), env);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), StorageErrorKind::ObjectStore);
}

// Where the body lives: the object's own file on the local-file store, an
// anonymous file in the spool directory on any other; never the heap.
TEST(CompactionInputFetch, maps_local_objects_in_place_and_spools_the_others) {
  ScratchDir root;
  // Kept apart from the store's root, so the path of a mapping tells which of the two places the
  // body lives in.
  ScratchDir spool;
  auto local = LocalFileObjectStore::open(root.path());
  ASSERT_TRUE(local.has_value());
  struct Case {
    const char* name;
    ObjectStoreHandle store;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"local", *local, true},
      {"memory", std::make_shared<InMemoryObjectStore>(), false},
  };
  const std::string content = "0123456789";
  for (const Case& c : cases) {
    const NamespaceHandle ns{{"root", "ns"}, c.store};
    ASSERT_TRUE(c.store
                    ->put(object_path_join_unchecked(ns.location, std::string(kPath)),
                          SharedBytes::copy_of(content))
                    .has_value());
    const MapEnv env{{std::string(kEnvSpoolDir), spool.path().string()}};
    auto body = fetch_compaction_input(ns, descriptor(content.size()), env);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().to_string();
    EXPECT_EQ(body->view(), content) << c.name;
    const std::string file = mapping_of(body->data());
    if (c.in_place) {
      const std::string key = object_path_join_unchecked(ns.location, std::string(kPath)).str();
      // The kernel lists resolved paths, so the expected path is built from the store's canonical
      // root and not from the scratch path, which may go through a symlink.
      EXPECT_EQ(file, ((*local)->canonical_root() / key).string()) << c.name;
    } else {
      // A path in the spool directory that ends in "(deleted)" is a file that is still mapped but
      // no longer has a name.
      EXPECT_TRUE(file.starts_with(spool.path().string()) && file.ends_with("(deleted)"))
          << c.name << ": " << file;
    }
    // Checked while `body` is still alive: the spool file must lose its name during the fetch, not
    // when the body is released.
    EXPECT_TRUE(std::filesystem::is_empty(spool.path())) << c.name;
    // Lets go of the bytes, which must also unmap the spool file.
    body = SharedBytes();
    EXPECT_FALSE(any_mapping_under(spool.path())) << c.name;

    // A spool directory that cannot be used matters only where a spool is
    // needed.
    const MapEnv no_spool{{std::string(kEnvSpoolDir), (spool.path() / "missing").string()}};
    auto again = fetch_compaction_input(ns, descriptor(content.size()), no_spool);
    EXPECT_EQ(again.has_value(), c.in_place) << c.name;
    if (!again) {
      EXPECT_EQ(again.error().kind(), StorageErrorKind::Io) << c.name;
    }
  }
}

TEST(CompactionInputFetch, reads_whole_objects_inside_the_namespace_only) {
  auto store = std::make_shared<InMemoryObjectStore>();
  const NamespaceHandle ns{{"root", "ns"}, store};
  ASSERT_TRUE(store
                  ->put(object_path_join_unchecked(ns.location, "sst/level0/a.parquet"),
                        SharedBytes::copy_of(std::string_view("0123456789")))
                  .has_value());
  SstDescriptor d = descriptor(10);
  // Climbs from root/ns to root/other. The size of 10 fits the object stored above, so the path is
  // what sets this descriptor apart.
  d.path = "../other/sst/level0/a.parquet";
  EXPECT_FALSE(fetch_compaction_input(ns, d).has_value());
}

TEST(CompactionBloom, writes_the_checked_side_car_and_describes_it) {
  auto store = std::make_shared<InMemoryObjectStore>();
  const NamespaceHandle ns{{"root", "ns"}, store};
  const Uuid id = Uuid::now_v7();
  // Without a filter the call succeeds with an empty optional and writes no object. The outer
  // result tells of failure, the inner one of whether there is a side-car.
  auto none = write_compaction_bloom(std::nullopt, id, "nodes", "", 2, ns);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store->list(ObjectPath()).value().empty());

  BloomFilter filter = BloomFilter::for_keys(1, 10);
  filter.insert(ByteView("k"));
  auto written = write_compaction_bloom(filter, id, "edges-inv", "KNOWS", 2, ns);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  ASSERT_TRUE(written->has_value());
  const BloomDescriptor& b = **written;
  EXPECT_EQ(b.path, "sst/level2/" + id.to_string() + "-edges-inv-KNOWS.bloom");
  // 36 fixed bytes plus 32 for each block, so a filter of one block takes 68 bytes.
  EXPECT_EQ(b.size_bytes, 36 + 32 * b.block_count);
  auto stored = store->get(object_path_join_unchecked(ns.location, b.path));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->bytes.size(), b.size_bytes);
  // The last eight bytes of the object hold its checksum in little-endian order, at offset 60 of a
  // 68-byte file; the descriptor must carry the same value.
  EXPECT_EQ(b.xxhash3_64, load_le<uint64_t>(stored->bytes.data() + b.size_bytes - 8));
}

TEST(CompactionBloom, self_check_refuses_malformed_encodings) {
  BloomFilter filter = BloomFilter::for_keys(1, 10);
  const std::vector<uint8_t> good = filter.encode();
  // The undamaged encoding has to pass first, so that each refusal below can be put down to its
  // one change.
  ASSERT_TRUE(check_encoded_bloom(ByteView(good), "p").has_value());
  // Works on a fresh copy each time, so damage does not add up from case to case.
  auto damaged = [&](std::function<void(std::vector<uint8_t>&)> f) {
    std::vector<uint8_t> b = good;
    f(b);
    return b;
  };
  // 35 bytes is one short of the fixed 36. Byte 0 belongs to the magic and byte 8 sets the major
  // version. The size message names the expected length first and the actual one second: a good
  // encoding of 68 bytes with one more gives 68, then 69.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {std::vector<uint8_t>(35, 0), fill(bloom_check_msg::kTooSmall, {"35"})},
      {damaged([](auto& b) { b[0] = 'X'; }), std::string(bloom_check_msg::kMagic)},
      {damaged([](auto& b) { b[8] = 2; }), fill(bloom_check_msg::kMajor, {"2"})},
      {damaged([](auto& b) { b.push_back(0); }),
       fill(bloom_check_msg::kSize, {dec(uint64_t{good.size()}), dec(uint64_t{good.size() + 1})})},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = check_encoded_bloom(ByteView(bytes), "sst/level1/x.bloom");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
