/*
 * Feeds the text output assembler a small sorted run and checks the term spool it writes, the
 * records it refuses and the errors raised when that spool is damaged. A Fixture owns the output
 * file and the assembler built over it. Records go in through consume_final_run, finish_term
 * closes the last term, and finish_assembler then reads the term spool back. The corruption test
 * writes into the spool between those last two steps, so it exercises the checks made on reading.
 */
#include "storage/sst/text/v3_external/output_assembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/text/v3_external/dictionary_writer.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// An assembler over a fresh output, fed one document "b c" (terms b and c,
// each once): two term spool records of 65 bytes, b at 0 and c at 65.
struct Fixture {
  // Held on the heap so the file keeps its address when a Fixture is returned by value, and
  // declared before the assembler so that it is destroyed after it.
  std::unique_ptr<ScratchFile> output;
  std::optional<OutputAssembler> assembler;

  static Fixture make() {
    Fixture f;
    f.output = std::make_unique<ScratchFile>(*create_spool_file(std::nullopt));
    EXPECT_TRUE(f.output->append(std::string("TAVRFT03")));
    f.assembler.emplace(*OutputAssembler::create(*f.output, std::nullopt));
    return f;
  }

  // Stops at the first refused record. The last term stays open until finish_term closes it, so
  // finish can succeed only after a completed feed.
  StorageResult<void> feed(const std::vector<OccurrenceRecord>& records) {
    for (const auto& r : records) TRY(assembler->consume_final_run(r));
    return assembler->finish_term();
  }

  StorageResult<void> finish() {
    TRY_ASSIGN(auto sparse, SparseDirectory::create(std::nullopt));
    return finish_assembler(*assembler, *output, sparse);
  }
};

// The fields are term, document, position and document length.
const std::vector<OccurrenceRecord> kTwoTerms = {{"b", 0, 0, 2}, {"c", 0, 1, 2}};

std::vector<uint8_t> spool_bytes(ScratchFile& spool) {
  std::vector<uint8_t> out(spool.length());
  EXPECT_TRUE(spool.read_at(0, out.data(), out.size()));
  return out;
}

TEST(OutputAssembler, term_spool_records_cover_their_payload) {
  auto f = Fixture::make();
  ASSERT_TRUE(f.feed(kTwoTerms));
  EXPECT_EQ(f.assembler->term_count(), 2u);
  EXPECT_EQ(f.assembler->term_spool_records(), 2u);
  EXPECT_EQ(f.assembler->term_spool_length(), 130u);
  const auto bytes = spool_bytes(f.assembler->term_spool());
  ASSERT_EQ(bytes.size(), 130u);
  for (size_t start : {0u, 65u}) {
    // The length counts the payload alone: 57 bytes. With 4 bytes of length and 4 of checksum in
    // front, a record takes 65.
    EXPECT_EQ(load_le<uint32_t>(bytes.data() + start), 8u + 1 + 4 + 8 + 36);
    const ByteView payload(bytes.data() + start + 8, 57);
    EXPECT_EQ(load_le<uint32_t>(bytes.data() + start + 4), crc32(payload));
    WireReader r(payload);
    auto entry = text_v3::TermEntry::decode(r);
    ASSERT_TRUE(entry && r.finish());
    EXPECT_EQ(entry->term, start == 0 ? "b" : "c");
    EXPECT_EQ(entry->doc_freq, 1u);
    ASSERT_EQ(entry->posting_blocks.size(), 1u);
  }
  EXPECT_FALSE(f.assembler->has_unfinished_state());
  ASSERT_TRUE(f.finish());
}

TEST(OutputAssembler, refuses_a_disordered_run) {
  struct Case {
    const char* name;
    std::vector<OccurrenceRecord> records;
    std::string message;
  };
  // An exact repeat counts as unsorted. In the last case the position rises from 0 to 1 and only
  // the document length differs, 2 against 3.
  const std::vector<Case> cases = {
      {"term goes back",
       {{"b", 0, 0, 2}, {"a", 1, 0, 2}},
       "final text occurrence run is not strictly sorted"},
      {"repeated record",
       {{"b", 0, 0, 2}, {"b", 0, 0, 2}},
       "final text occurrence run is not strictly sorted"},
      {"document goes back",
       {{"b", 3, 0, 2}, {"b", 1, 1, 2}},
       "final text occurrence run is not strictly sorted"},
      {"document length changes",
       {{"b", 0, 0, 2}, {"b", 0, 1, 3}},
       "text occurrence document metadata is inconsistent"},
  };
  for (const auto& c : cases) {
    auto f = Fixture::make();
    auto fed = f.feed(c.records);
    ASSERT_FALSE(fed) << c.name;
    EXPECT_EQ(fed.error().to_string(), "invariant violation: " + c.message) << c.name;
  }
}

TEST(OutputAssembler, unfinished_term_is_refused_at_finish) {
  auto f = Fixture::make();
  // Without finish_term the term b is still open, and finish must report that.
  ASSERT_TRUE(f.assembler->consume_final_run({"b", 0, 0, 2}));
  EXPECT_TRUE(f.assembler->has_unfinished_state());
  auto finished = f.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().to_string(),
            "invariant violation: text output assembler retained unfinished state");
}

// One row per field of the term spool that finish reads back.
TEST(OutputAssembler, term_spool_corruption) {
  struct Case {
    const char* name;
    uint64_t offset;  // where the bytes are written; UINT64_MAX: appended
    std::vector<uint8_t> bytes;
    std::string message;  // a prefix of the error
  };
  auto u32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    store_le<uint32_t>(b.data(), v);
    return b;
  };
  auto u64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    store_le<uint64_t>(b.data(), v);
    return b;
  };
  // The first record's term length is at 8 and its term at 16; the second's term is at 65 + 16 =
  // 81. A length of 58 at 65 would end at 65 + 8 + 58 = 131, one past 130, and a term length of 50
  // exceeds the 57 - 8 = 49 bytes left. No case repairs the stored checksum, so the messages also
  // show that range, UTF-8 and order faults are reported ahead of a checksum mismatch.
  const std::vector<Case> cases = {
      {"appended byte", UINT64_MAX, {0}, "text term spool length is inconsistent"},
      {"record length above 256 MiB", 0, u32((256u << 20) + 1),
       "text term spool record length is invalid"},
      {"record passes the end", 65, u32(58), "text term spool record range is invalid"},
      {"term length beyond the payload", 8, u64(50), "text term spool term length is invalid"},
      {"record shorter than its term length", 0, u32(4), "text term spool term length is invalid"},
      {"term not UTF-8", 16, {0xFF}, "text term is not utf8: "},
      {"terms out of order", 65 + 16, {'a'}, "text term spool is not strictly sorted"},
      {"payload byte changed", 40, {0xEE}, "text term spool checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto f = Fixture::make();
    ASSERT_TRUE(f.feed(kTwoTerms));
    ScratchFile& spool = f.assembler->term_spool();
    if (c.offset == UINT64_MAX) {
      ASSERT_TRUE(spool.append(ByteView(c.bytes.data(), c.bytes.size())));
    } else {
      ASSERT_TRUE(spool.write_at(c.offset, ByteView(c.bytes.data(), c.bytes.size())));
    }
    auto finished = f.finish();
    ASSERT_FALSE(finished) << c.name;
    const std::string text = finished.error().to_string();
    EXPECT_EQ(text.rfind("invariant violation: " + c.message, 0), 0u) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
