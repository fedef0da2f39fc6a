// Writes the seed inputs of the SST fuzz targets when TAVRIN_FUZZ_SEED_DIR is
// set (tests/fuzz/corpus holds the committed copies); otherwise it only
// checks that each seed builds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/write_record.h"
#include "sst_test_util.h"
#include "storage/sst/bloom.h"
#include "storage/sst/external_pairs.h"
#include "storage/sst/hll.h"
#include "storage/sst/nodes/label_index.h"
#include "storage/sst/nodes/node_locator.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/paged_index_builder.h"
#include "storage/sst/search_delta/zstd_block.h"
#include "storage/sst/vector/v5/external/builder.h"
#include "text_v3_test_util.h"
#include "vector_v6_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::id16;

// The emptiness check comes before the environment is read, so a seed that fails to build is
// caught in ordinary runs too. ASSERT returns from this helper alone, and the calling test carries
// on.
void save(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  ASSERT_FALSE(bytes.empty()) << target << "/" << name;
  const char* dir = std::getenv("TAVRIN_FUZZ_SEED_DIR");
  if (dir == nullptr) return;
  // Each target has its own subdirectory, for example bloom_fuzz/filter. An existing seed of the
  // same name is replaced.
  const auto path = std::filesystem::path(dir) / (target + "_fuzz");
  std::filesystem::create_directories(path);
  std::ofstream out(path / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Joins an index into one byte string, pages first and then the separate values, if the builder
// produced them. A reader of the seed has to expect that order.
std::vector<uint8_t> object_of(StorageResult<SpooledPagedIndex> built) {
  auto out = testing::read_all(built->pages);
  if (built->values) {
    auto v = testing::read_all(*built->values);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

TEST(FuzzSeeds, writes_one_seed_per_reader) {
  auto bloom = BloomFilter::for_keys(100, 10);
  for (uint64_t i = 0; i < 50; ++i) bloom.insert(id16(i));
  save("bloom", "filter", bloom.encode());

  HllSketch hll(4);
  for (int i = 0; i < 30; ++i) hll.insert_hash(hll_hash_i64(i));
  save("hll", "p4", hll.encode());

  SpooledPagedIndexBuilder eq(PagedIndexKind::Equality);
  for (int i = 0; i < 200; ++i) {
    std::string posting = testing::str_of(id16(i));
    // Counting from 1000 gives the keys k1000 to k1199, all of one length, so they arrive in byte
    // order. Plain numbers would put k10 after k9.
    ASSERT_TRUE(*eq.push_external(testing::bytes_of("k" + std::to_string(1000 + i)),
                                  testing::bytes_of(posting)));
  }
  save("paged_index", "equality", object_of(std::move(eq).finish()));
  SpooledPagedIndexBuilder uq(PagedIndexKind::Unique);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(*uq.push_inline(id16(i), id16(i + 1)));
  save("paged_index", "unique", object_of(std::move(uq).finish()));

  // Labels 0, 1 and 2 are pushed in turn, so the sorter has to regroup them, into 67, 67 and 66
  // nodes.
  ExternalPairSorter sorter(1 << 20);
  for (uint64_t i = 0; i < 200; ++i)
    ASSERT_TRUE(sorter.push(static_cast<uint32_t>(i % 3), {}, NodeId(id16(i))).has_value());
  auto cursor = std::move(sorter).finish();
  const Uuid sst = *Uuid::parse("0190c8e2-1111-7000-8000-0000000000aa");
  auto label = build_label_index(*cursor, 0, sst);
  ASSERT_TRUE(label.has_value() && label->has_value());
  // The index alone is not enough for this seed, so its expected counts and SST id go in front:
  // one byte for the number of labels, 12 bytes per label, then the 16-byte id. With three labels
  // the object starts at byte 53.
  std::vector<uint8_t> input = {static_cast<uint8_t>((*label)->per_label_counts.size())};
  for (const auto& [l, c] : (*label)->per_label_counts) {
    // The label is written high byte first, but the count below low byte first, so a count of 67
    // begins with byte 67 and seven zeros follow.
    input.push_back(static_cast<uint8_t>(l >> 24));
    input.push_back(static_cast<uint8_t>(l >> 16));
    input.push_back(static_cast<uint8_t>(l >> 8));
    input.push_back(static_cast<uint8_t>(l));
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<uint8_t>(c >> (8 * i)));
  }
  input.insert(input.end(), sst.bytes().begin(), sst.bytes().end());
  auto object = testing::read_all((*label)->object);
  input.insert(input.end(), object.begin(), object.end());
  save("label_index", "three_labels", input);

  NodeLocatorBuilder loc;
  for (uint64_t i = 0; i < 150; ++i) {
    auto rec =
        i % 7 == 0
            ? encode_exact_node_record(std::nullopt, i)
            : encode_exact_node_record(
                  testing::bytes_of(R"({"properties":{"a":1},"schema_version":1,"labels":[0]})"),
                  i);
    ASSERT_TRUE(loc.push(NodeId(id16(i)), *rec).has_value());
  }
  auto built = std::move(loc).finish();
  // The three pieces are joined without lengths between them: locator index, record index, then
  // record values.
  std::vector<uint8_t> loc_bytes = built->locator_index;
  loc_bytes.insert(loc_bytes.end(), built->record_index.begin(), built->record_index.end());
  auto values = testing::read_all(*built->record_values);
  loc_bytes.insert(loc_bytes.end(), values.begin(), values.end());
  save("node_locator", "locator", loc_bytes);
  // A long run of one letter compresses well, unlike the short JSON bodies above.
  save("node_locator", "record_zstd",
       *encode_exact_node_record(testing::bytes_of(std::string(300, 'a') + "tail"), 9));

  auto run = ScratchFile::create();
  for (uint32_t i = 0; i < 20; ++i)
    ASSERT_TRUE(
        write_scratch_record(*run, SortRecord{"key" + std::to_string(i), NodeId(id16(i)), i % 2})
            .has_value());
  save("sort_run", "records", testing::read_all(*run));

  const std::vector<PropertyDef> defs = {{"age", DataType::of(DataTypeKind::Int64)},
                                         {"name", DataType::of(DataTypeKind::Utf8)}};
  auto writer = NodeSstWriter::create(LabelDef{"A", defs}, {}, 16);
  for (uint64_t i = 0; i < 20; ++i) {
    NodeWriteRecord r;
    r.properties.emplace("age", Value::i64(int64_t(i)));
    r.properties.emplace("name", Value::str("n"));
    // The label definition declares age and name but not x, so the rows also carry a property
    // outside the schema.
    r.properties.emplace("x", Value::boolean(true));
    r.labels = {0};
    std::string json;
    r.append_json(json);
    ASSERT_TRUE(writer->push_row(PendingNodeRow{json, NodeId(id16(i)), i}).has_value());
  }
  auto sst_out = std::move(*writer).finish();
  ASSERT_TRUE(sst_out.has_value());
  save("node_sst", "twenty_rows", sst_out->file.to_vector());
}

TEST(FuzzSeeds, text_v3_segments) {
  using text_v3_fixture::assemble;
  using text_v3_fixture::docs_of;
  // Odd last bytes make the target recompute the footer CRC after mutation.
  save("text_v3", "one_document", assemble(docs_of({"hello world"})).object);
  // The word beta is in all three documents and alpha in two, so their postings have several
  // entries for the small layout to divide.
  save("text_v3", "small_blocks",
       assemble(docs_of({"alpha beta alpha", "beta gamma", "alpha delta beta gamma"}), {},
                text_v3_fixture::Layout{1, 2})
           .object);
}

// Vectors of random bits compress to raw zstd blocks, whose bytes mutations
// reach one for one: with the targets' checksum repair they land in the page
// decoders.
std::vector<float> noise(std::mt19937_64& rng, uint32_t dim) {
  std::vector<float> v(dim);
  // Gives values from -1000/7 to 1000/7, about 142.86 either way. The cast comes before the
  // subtraction because the generator's output is unsigned and would wrap below zero. The
  // generator is shared, so an extra draw changes all the vectors after it.
  for (float& x : v) x = static_cast<float>(static_cast<int64_t>(rng() % 2001) - 1000) / 7.0f;
  return v;
}

// The object with one byte of the block at [offset, offset + stored_len)
// changed so that it still inflates to raw_len bytes, other ones than
// before, and its last byte set so that the target repairs every checksum:
// the damaged raw page reaches the page decoder. The raw page, or empty.
std::vector<uint8_t> damage_block(std::string& object, uint64_t offset, uint64_t stored_len,
                                  uint64_t raw_len) {
  // Reads the object by reference, so each call sees the byte that has just been changed.
  const auto inflate = [&] {
    return zstd_decompress_bounded(ByteView(object).subview(offset, stored_len), raw_len);
  };
  const auto before = inflate();
  // Starts halfway into the block, away from the headers at its front. If the untouched block does
  // not inflate, the loop is skipped and the result is empty.
  for (uint64_t at = offset + stored_len / 2; before && at < offset + stored_len; ++at) {
    object[at] ^= 0x10;
    const auto after = inflate();
    if (after && after->size() == raw_len && *after != *before) {
      object.back() |= 3;
      return *after;
    }
    // The same XOR restores the byte, so at most one byte of the block differs at any time.
    object[at] ^= 0x10;
  }
  return {};
}

TEST(FuzzSeeds, vector_segments) {
  // The standard fixes this generator's sequence for a given seed, so repeated runs draw the same
  // vectors.
  std::mt19937_64 rng(62);
  using namespace testing;
  const auto index = v6_index(4, VectorMetric::Dot);
  VectorV6BuildBudget budget = v6_budget();
  budget.page_rows = 8;
  auto v6 = VectorV6ExternalBuilder::create(v6_generation(), index, v6_context({"big", "tag"}),
                                            budget, false, 0);
  ASSERT_TRUE(v6.has_value());
  for (uint64_t i = 0; i < 70; ++i) {
    VectorV6Payload p{noise(rng, 4),
                      {{"tag", FilterValue::of_str(i % 3 == 0 ? "a" : "b")},
                       {"big", FilterValue::of_i64(static_cast<int64_t>(i % 5))}}};
    // Eight of the 70 pushes, i = 4, 13 and so on up to 67, pass the payload as the first argument
    // instead of the second.
    if (i % 9 == 4)
      ASSERT_TRUE(v6->push(&p, nullptr, v6_node(i), 1 + i).has_value());
    else
      ASSERT_TRUE(v6->push(nullptr, &p, v6_node(i), 1 + i).has_value());
  }
  auto done = std::move(*v6).finish();
  ASSERT_TRUE(done.has_value() && done->has_value());
  const std::string object = scratch_text((**done).file);
  save("vector_v6", "pages_and_postings", std::vector<uint8_t>(object.begin(), object.end()));
  {
    const SearchSegmentRef& manifest = (**done).segment;
    auto footer = scan_vector_v6_object(ByteView(object), v6_generation(), manifest, index);
    ASSERT_TRUE(footer.has_value());
    const VectorPageRef& ref = footer->footer.pages[0];
    // Damage goes into a copy, so the scanned rows of the intact object remain available for
    // comparison.
    std::string damaged = object;
    const auto raw =
        damage_block(damaged, ref.block.offset, ref.block.stored_len, ref.block.raw_len);
    ASSERT_FALSE(raw.empty());
    auto rows = decode_vector_v6_page(ByteView(raw.data(), raw.size()), ref, 4);
    // The decoder may reject the page or return other rows. What must not happen is success with
    // the original first 8 rows, as the damage would then have had no effect.
    if (rows) {
      EXPECT_NE(*rows, std::vector<VectorV6Row>(footer->rows.begin(), footer->rows.begin() + 8));
    }
    save("vector_v6", "damaged_page", std::vector<uint8_t>(damaged.begin(), damaged.end()));
  }

  const auto dir =
      std::filesystem::temp_directory_path() / ("seed-v5-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  VectorV5BuildConfig config;
  config.spool_dir = dir;
  config.memory_budget = 1 << 24;
  auto v5 = VectorV5ExternalBuilder::create(config);
  ASSERT_TRUE(v5.has_value());
  for (uint64_t i = 0; i < 40; ++i)
    ASSERT_TRUE(v5->push(NodeId::from_halves(0, i + 1), noise(rng, 8),
                         {{"even", Value::boolean(i % 2 == 0)}})
                    .has_value());
  auto v5_done = std::move(*v5).finish(8, VectorMetric::Euclidean, VectorV5PageConfig{16, 4, 1});
  ASSERT_TRUE(v5_done.has_value() && v5_done->has_value());
  const auto v5_bytes = testing::read_all((**v5_done).file);
  save("vector_v5", "noise_pages", v5_bytes);
  {
    std::string damaged(v5_bytes.begin(), v5_bytes.end());
    uint64_t len;
    // The footer length is an 8-byte field that ends 4 bytes before the end, and the footer itself
    // ends 20 bytes before it. In a 1000-byte file with length 100, the field is at 988 and the
    // footer at 880. Copying the bytes avoids an unaligned read.
    std::memcpy(&len, damaged.data() + damaged.size() - 12, 8);
    auto f = decode_v5_footer(ByteView(damaged).subview(damaged.size() - 20 - len, len));
    ASSERT_TRUE(f.has_value());
    const V5PageBlockRef& nav = f->pages[0].navigation;
    // An empty result would mean that no single-byte change still inflated to the same size, and
    // the seed would then be an undamaged copy.
    ASSERT_FALSE(damage_block(damaged, nav.offset, nav.stored_len, nav.raw_len).empty());
    save("vector_v5", "damaged_navigation", std::vector<uint8_t>(damaged.begin(), damaged.end()));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
