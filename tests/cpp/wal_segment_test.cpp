#include "storage/wal/wal_segment.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/binary.h"
#include "core/crc32.h"
#include "core/hex.h"
#include "core/text_format.h"
#include "core/xxh3.h"
#include "storage/object_store/memory_store.h"
#include "support/fault_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

WalRecord rec(std::string_view payload, uint64_t lsn) {
  return WalRecord{SharedBytes::copy_of(payload), lsn};
}

std::vector<uint8_t> encode(const std::vector<WalRecord>& records) {
  auto bytes = WalSegment::encode(records);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

std::string wal_fault(uint64_t seq, WalSegmentFault f,
                      std::initializer_list<std::string_view> args = {}) {
  return StorageError::corrupted(fill(kWalArtefact, {dec(seq)}),
                                 fill(kWalSegmentFaultTexts[static_cast<size_t>(f)], args))
      .to_string();
}

std::string decode_error(uint64_t seq, const std::vector<uint8_t>& bytes) {
  auto r = WalSegment::decode(seq, SharedBytes::copy_of(bytes));
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  return r.error().to_string();
}

// Rewrites the footer checksum so that damage inside the body reaches the
// record checks.
void refooter(std::vector<uint8_t>& bytes) {
  size_t footer = bytes.size() - kWalFooterBytes;
  uint32_t crc = crc32(ByteView(bytes.data(), footer));
  ByteVectorWriter w(bytes);
  w.patch_u32(footer + 4, crc);
}

std::string hex0x(uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v);
  return "0x" + s;
}

TEST(WalSegment, empty_segment_is_28_bytes_and_round_trips) {
  std::vector<uint8_t> bytes = encode({});
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes, WalSegment::encode_empty());
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZQWL");
  EXPECT_EQ(std::string(bytes.begin() + 20, bytes.begin() + 24), "ZQEL");
  BinaryReader r(bytes);
  ASSERT_TRUE(r.skip(4));
  EXPECT_EQ(r.u16(), 1);
  EXPECT_EQ(r.u16(), 0);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.u64(), 0u);
  ASSERT_TRUE(r.skip(4));
  EXPECT_EQ(r.u32(), crc32(ByteView(bytes.data(), 20)));
  auto decoded = WalSegment::decode(1, SharedBytes::copy_of(bytes));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->empty());
}

TEST(WalSegment, records_round_trip_with_exact_size_and_shared_payloads) {
  std::vector<WalRecord> records = {rec("alpha", 7), rec("", 8), rec(std::string(1000, 'x'), 9),
                                    rec(std::string("\0\xff\x01", 3), UINT64_MAX)};
  std::vector<uint8_t> bytes = encode(records);
  EXPECT_EQ(bytes.size(), 28u + 16 * 4 + 5 + 0 + 1000 + 3);
  BinaryReader header(bytes);
  ASSERT_TRUE(header.skip(8));
  EXPECT_EQ(header.u32(), 4u);
  EXPECT_EQ(header.u64(), 7u);  // first LSN

  SharedBytes shared = SharedBytes::from_vector(bytes);
  auto decoded = WalSegment::decode(3, shared);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(*decoded, records);
  // Payloads point into the segment's own buffer.
  EXPECT_GE((*decoded)[0].payload.data(), shared.data());
  EXPECT_LT((*decoded)[0].payload.data(), shared.data() + shared.size());
}

// Bytes made by an independent encoder (zlib's crc32, struct packing).
TEST(WalSegment, encodes_the_reference_bytes) {
  const std::string reference = *hex_decode(
      "5a51574c01000000020000000100000000000000050000009cced022010000000000000068656c6c6f000000"
      "0014d8072702000000000000005a51454c49faae74");
  std::vector<uint8_t> bytes = encode({rec("hello", 1), rec("", 2)});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), reference);
}

TEST(WalSegment, empty_payload_record_checksum_covers_only_the_lsn) {
  std::vector<uint8_t> bytes = encode({rec("", 0x0102030405060708)});
  ASSERT_EQ(bytes.size(), 44u);
  BinaryReader r(ByteView(bytes.data() + 20, 16));
  EXPECT_EQ(r.u32(), 0u);
  const uint8_t lsn[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(r.u32(), crc32(ByteView(lsn, 8)));
}

TEST(WalSegment, corruption_matrix) {
  const uint64_t seq = 42;
  const std::vector<uint8_t> good = encode({rec("first", 1), rec("second", 2)});
  const size_t body_end = good.size() - kWalFooterBytes;
  const uint32_t good_crc = crc32(ByteView(good.data(), body_end));

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string expected;
  };
  auto flipped_payload_crc = [&] {
    std::vector<uint8_t> b = good;
    b[20 + 16] ^= 0x01;
    return crc32(ByteView(b.data(), body_end));
  }();
  std::vector<Case> cases = {
      {"27 bytes", [](auto& b) { b.resize(27); },
       wal_fault(seq, WalSegmentFault::kTooShort, {"27"})},
      {"empty", [](auto& b) { b.clear(); }, wal_fault(seq, WalSegmentFault::kTooShort, {"0"})},
      {"truncated tail", [](auto& b) { b.resize(b.size() - 3); },
       wal_fault(seq, WalSegmentFault::kFooterMagic)},
      {"bad footer magic", [&](auto& b) { b[body_end] = 'X'; },
       wal_fault(seq, WalSegmentFault::kFooterMagic)},
      // Damage anywhere is caught by the footer checksum first.
      {"flipped payload byte", [](auto& b) { b[20 + 16] ^= 0x01; },
       wal_fault(seq, WalSegmentFault::kFooterCrc, {hex0x(good_crc), hex0x(flipped_payload_crc)})},
      {"bad footer crc", [&](auto& b) { b[body_end + 4] ^= 0xff; },
       wal_fault(seq, WalSegmentFault::kFooterCrc, {hex0x(good_crc ^ 0xff), hex0x(good_crc)})},
      {"bad header magic",
       [](auto& b) {
         b[0] = 'Q';
         refooter(b);
       },
       wal_fault(seq, WalSegmentFault::kHeaderMagic)},
      {"newer version",
       [](auto& b) {
         b[4] = 2;
         refooter(b);
       },
       wal_fault(seq, WalSegmentFault::kNewerVersion, {"2", "1"})},
      {"record count too large",
       [](auto& b) {
         b[8] = 3;
         refooter(b);
       },
       wal_fault(seq, WalSegmentFault::kTruncatedRecord, {"2"})},
      {"record count huge",
       [](auto& b) {
         b[8] = b[9] = b[10] = b[11] = 0xff;
         refooter(b);
       },
       wal_fault(seq, WalSegmentFault::kTruncatedRecord, {"2"})},
      {"record count too small",
       [](auto& b) {
         b[8] = 1;
         refooter(b);
       },
       wal_fault(seq, WalSegmentFault::kTrailingBytes, {"22"})},
      {"payload length beyond the body",
       [](auto& b) {
         b[20] = 200;  // first record claims 200 bytes, 27 are left after its header
         refooter(b);
       },
       wal_fault(seq, WalSegmentFault::kPayloadShort, {"173", "0"})},
      {"record checksum",
       [](auto& b) {
         b[20 + 16 + 5 + 16] ^= 0x20;  // second payload, footer refreshed
         refooter(b);
       },
       ""},
  };
  // The record-checksum case names both checksums of record 1.
  {
    std::vector<uint8_t> b = good;
    b[20 + 16 + 5 + 16] ^= 0x20;
    BinaryReader r(ByteView(b.data() + 20 + 16 + 5, 16));
    (void)r.u32();
    uint32_t declared = *r.u32();
    uint8_t lsn[8] = {2, 0, 0, 0, 0, 0, 0, 0};
    uint32_t actual =
        crc32_update(crc32(ByteView(lsn, 8)), ByteView(b.data() + 20 + 16 + 5 + 16, 6));
    cases.back().expected =
        wal_fault(seq, WalSegmentFault::kRecordCrc, {"1", hex0x(declared), hex0x(actual)});
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    EXPECT_EQ(decode_error(seq, bytes), c.expected) << c.name;
  }
}

TEST(WalSegment, trailing_bytes_before_the_footer_are_refused) {
  std::vector<uint8_t> bytes = encode({rec("x", 1)});
  bytes.insert(bytes.end() - kWalFooterBytes, {1, 2, 3});
  refooter(bytes);
  EXPECT_EQ(decode_error(5, bytes), wal_fault(5, WalSegmentFault::kTrailingBytes, {"3"}));
}

TEST(WalSegment, version_zero_reads_like_version_one) {
  std::vector<uint8_t> bytes = encode({rec("x", 1)});
  bytes[4] = 0;
  refooter(bytes);
  EXPECT_EQ(decode_error(5, bytes), "decoded");
}

struct WalObjects : ::testing::Test {
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  NamespaceHandle ns{{"tenants", "acme"}, memory};
};

TEST_F(WalObjects, put_then_read_round_trips) {
  std::vector<WalRecord> records = {rec("a", 10), rec("bb", 11)};
  auto key = put_wal_segment(ns, 42, records);
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
  EXPECT_EQ(key->str(), "tenants/acme/wal/000000000000002a.wal");
  auto back = read_wal_segment(ns, 42);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, records);
}

TEST_F(WalObjects, second_put_at_same_seq_is_precondition_and_keeps_the_first) {
  ASSERT_TRUE(put_wal_segment(ns, 7, std::vector<WalRecord>{rec("first", 1)}).has_value());
  auto again = put_wal_segment(ns, 7, std::vector<WalRecord>{rec("second", 2)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(),
            StorageError::precondition(fill(kWalSegmentExists, {"7"})).to_string());
  EXPECT_EQ(read_wal_segment(ns, 7).value()[0].payload.view(), "first");
}

TEST_F(WalObjects, missing_segment_is_object_store_not_found) {
  auto r = read_wal_segment(ns, 9);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_store(ObjectStoreErrorKind::NotFound));
}

TEST_F(WalObjects, store_failure_on_put_is_object_store) {
  auto faulty = std::make_shared<testing::FaultInjectingStore>(memory);
  faulty->fail_nth(testing::StoreOp::Put, 1);
  NamespaceHandle f{ns.location, faulty};
  auto r = put_wal_segment(f, 1, std::vector<WalRecord>{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore);
}

TEST_F(WalObjects, listing_sorts_by_seq_and_skips_foreign_names) {
  auto put = [&](std::string_view name) {
    ASSERT_TRUE(memory->put(namespace_path(ns.location, kWalDir, name), SharedBytes()).has_value());
  };
  put("00000000000000ff.wal");
  put("1.wal");
  put("readme.txt");
  put("+A.wal");
  auto listed = list_wal_segments(ns);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].seq, 1u);
  EXPECT_EQ((*listed)[1].seq, 10u);
  EXPECT_EQ((*listed)[2].seq, 255u);
  EXPECT_EQ((*listed)[2].location.str(), "tenants/acme/wal/00000000000000ff.wal");
}

TEST_F(WalObjects, listing_fails_on_a_wal_name_that_is_not_a_number) {
  for (std::string_view bad : {"xyz.wal", ".wal", "+.wal", "-1.wal", "10000000000000000.wal"}) {
    auto m = std::make_shared<InMemoryObjectStore>();
    NamespaceHandle h{ns.location, m};
    ObjectPath key = namespace_path(ns.location, kWalDir, bad);
    ASSERT_TRUE(m->put(key, SharedBytes()).has_value());
    auto listed = list_wal_segments(h);
    ASSERT_FALSE(listed.has_value()) << bad;
    EXPECT_EQ(listed.error().to_string(),
              StorageError::corrupted(key.str(), fill(kWalBadFilename, {bad})).to_string());
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// Batches large enough to be framed in pieces on the pool give the bytes of
// the one-piece encoder (records of all sizes, empty ones included, so the
// pieces start at every alignment).
TEST(WalSegmentShared, equals_the_sequential_encoding) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{70001}}) {
    SCOPED_TRACE(n);
    std::vector<WalRecord> records;
    for (size_t i = 0; i < n; ++i)
      records.push_back(
          WalRecord{SharedBytes::copy_of(std::string(i * 7 % 53, 'a' + i % 26)), 1000 + i * 3});
    auto plain = WalSegment::encode(records);
    auto shared = WalSegment::encode_shared(records);
    ASSERT_TRUE(plain && shared);
    ASSERT_EQ(shared->view(),
              std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    auto back = WalSegment::decode(1, *shared);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), n);
  }
}

// A segment framed while its records arrive is the encoder's segment, byte
// for byte (empty, empty payloads, batches whose footer checksum is taken in
// pieces), and its payloads lie inside it.
TEST(WalSegmentBuilder, builds_the_bytes_of_the_encoder_in_place) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{200000}}) {
    SCOPED_TRACE(n);
    auto builder = WalSegmentBuilder::create();
    ASSERT_NE(builder, nullptr);
    std::vector<WalRecord> records;
    std::vector<SharedBytes> placed;
    for (size_t i = 0; i < n; ++i) {
      WalRecord r{SharedBytes::copy_of(std::string(i * 7 % 90, 'a' + i % 26)), 500 + i * 2};
      const uint8_t* at =
          builder->append(r.lsn, r.payload.span(), wal_record_checksum(r.lsn, r.payload.span()));
      ASSERT_NE(at, nullptr);
      placed.push_back(SharedBytes::from_owner(builder->owner(), at, r.payload.size()));
      ASSERT_EQ(placed.back(), r.payload);
      records.push_back(std::move(r));
    }
    EXPECT_EQ(builder->record_count(), n);
    const SharedBytes built = builder->finish();
    const std::vector<uint8_t> expected = encode(records);
    ASSERT_EQ(built.view(),
              std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
    for (const SharedBytes& p : placed) {
      ASSERT_GE(p.data(), built.data());
      ASSERT_LE(p.data() + p.size(), built.data() + built.size());
    }
    // Finished: the same bytes again, and no more records.
    EXPECT_EQ(builder->finish().data(), built.data());
    EXPECT_EQ(builder->append(1, {}, wal_record_checksum(1, {})), nullptr);
    // The payloads and the segment outlive the builder.
    builder.reset();
    ASSERT_EQ(built.view(),
              std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
    if (n > 0) EXPECT_EQ(placed.back(), records.back().payload);
  }
}

TEST(WalSegmentBuilder, a_full_range_refuses_the_record_and_keeps_what_it_holds) {
  // One page: the header, then records of 1000 bytes while they fit with
  // the footer.
  auto builder = WalSegmentBuilder::create(4096);
  ASSERT_NE(builder, nullptr);
  const std::string payload(1000, 'x');
  const auto bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  std::vector<WalRecord> records;
  for (uint64_t lsn = 1;; ++lsn) {
    const uint8_t* at = builder->append(lsn, bytes, wal_record_checksum(lsn, bytes));
    if (at == nullptr) break;
    records.push_back(WalRecord{SharedBytes::from_owner(builder->owner(), at, bytes.size()), lsn});
  }
  ASSERT_EQ(records.size(), 4u);  // 20 + 4 * 1016 + 8 <= 4096 < 20 + 5 * 1016
  const SharedBytes built = builder->finish();
  const std::vector<uint8_t> expected = encode(records);
  EXPECT_EQ(built.view(),
            std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

// A batch of several 64 MiB stretches, whose pages the pool faults in ahead
// of the writer, in a range that ends inside the last stretch: every byte
// written stays, and finishing waits for the request in flight.
TEST(WalSegmentBuilder, pages_faulted_in_ahead_keep_what_was_written) {
  constexpr size_t kMiB = size_t{1} << 20;
  auto builder = WalSegmentBuilder::create(170 * kMiB);
  ASSERT_NE(builder, nullptr);
  std::vector<WalRecord> records;
  for (uint64_t i = 0;; ++i) {
    std::string payload(kMiB - 16, static_cast<char>('a' + i % 26));
    for (size_t k = 0; k < payload.size(); k += 4093) payload[k] = static_cast<char>(i * 131 + k);
    WalRecord r{SharedBytes::copy_of(payload), 10 + i};
    if (builder->append(r.lsn, r.payload.span(), wal_record_checksum(r.lsn, r.payload.span())) ==
        nullptr) {
      break;
    }
    records.push_back(std::move(r));
  }
  ASSERT_EQ(records.size(), 169u);
  const SharedBytes built = builder->finish();
  const std::vector<uint8_t> expected = encode(records);
  ASSERT_TRUE(built.view() ==
              std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

// Appends records of the given payload sizes (cycled) until `n` are placed
// or the range refuses one; returns what was placed, as WalRecords.
std::vector<WalRecord> fill_builder(WalSegmentBuilder& builder, std::vector<size_t> sizes, size_t n,
                                    uint64_t first_lsn = 70) {
  std::vector<WalRecord> records;
  for (size_t i = 0; i < n; ++i) {
    std::string payload(sizes[i % sizes.size()], static_cast<char>('a' + i % 26));
    for (size_t k = 0; k < payload.size(); k += 5) payload[k] = static_cast<char>(i * 37 + k);
    const uint64_t lsn = first_lsn + i;
    const auto bytes = ByteView(payload).span();
    const uint8_t* at = builder.append(lsn, bytes, wal_record_checksum(lsn, bytes));
    if (at == nullptr) break;
    records.push_back(WalRecord{SharedBytes::from_owner(builder.owner(), at, bytes.size()), lsn});
  }
  return records;
}

std::string_view chars(const std::vector<uint8_t>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// The footer checksum is taken piece by piece while the records arrive; the
// pieces start after the header, whatever the records' bounds, and finish()
// adds the header and the rest. The whole blocks each piece completes also
// go to the write-ahead sink, once, past the header's block, holding the
// finished bytes of [ahead_begin(), ahead_end()). Small pieces put every
// case in a few records.
TEST(WalSegmentBuilder, checksum_pieces_taken_while_staging_give_the_encoder_bytes) {
  struct Case {
    const char* name;
    size_t reserve;
    size_t piece;
    std::vector<size_t> sizes;
    size_t n;
    size_t expect_records;
  };
  const Case cases[] = {
      {"no records", 4096, 64, {10}, 0, 0},
      // Records of 16 to 105 bytes against 64-byte pieces: most straddle one.
      {"records straddle piece bounds", size_t{1} << 20, 64, {0, 7, 48, 89, 13}, 500, 500},
      // 16 + 84 bytes fill the one piece exactly: nothing is left for finish().
      {"exactly one piece", 4096, 100, {84}, 1, 1},
      {"exactly three pieces", 4096, 100, {84}, 3, 3},
      // One record spans several pieces at once.
      {"record over many pieces", size_t{1} << 20, 16, {1000, 3}, 9, 9},
      // The range refuses the fifth record after pieces were taken: what it
      // holds is still a whole segment.
      {"refused after pieces", 4096, 300, {1000}, 10, 4},
      // Pieces smaller than the sink's blocks: a block goes once complete.
      {"pieces under a block", size_t{1} << 20, 1000, {3000, 17}, 40, 40},
      // The default piece, with a batch crossing a few of them.
      {"default pieces",
       size_t{64} << 20,
       WalSegmentBuilder::kDefaultCrcPiece,
       {70000, 123},
       400,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = WalSegmentBuilder::create(c.reserve, c.piece);
    ASSERT_NE(builder, nullptr);
    std::mutex m;
    std::vector<uint8_t> sent;  // what the sink was given, where it was told
    std::vector<int> times;     // how often each byte was given
    ASSERT_TRUE(builder->write_ahead([&](uint64_t at, ByteView bytes) {
      std::lock_guard lock(m);
      if (sent.size() < at + bytes.size()) {
        sent.resize(at + bytes.size());
        times.resize(at + bytes.size());
      }
      std::memcpy(sent.data() + at, bytes.data(), bytes.size());
      for (size_t i = 0; i < bytes.size(); ++i) ++times[at + i];
    }));
    const std::vector<WalRecord> records = fill_builder(*builder, c.sizes, c.n);
    ASSERT_EQ(records.size(), c.expect_records);
    const SharedBytes built = builder->finish();
    ASSERT_TRUE(built.view() == chars(encode(records)));
    ASSERT_TRUE(WalSegment::decode(1, built).has_value());
    const size_t begin = builder->ahead_begin(), end = builder->ahead_end();
    ASSERT_LE(begin, end);
    ASSERT_LE(end, built.size());
    if (begin < end) {
      EXPECT_EQ(begin, WalSegmentBuilder::kAheadAlign);
      EXPECT_EQ(end % WalSegmentBuilder::kAheadAlign, 0u);
    } else {
      EXPECT_EQ(begin, kWalHeaderBytes);
    }
    EXPECT_EQ(sent.size(), begin < end ? end : 0);
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(times[i], i < begin ? 0 : 1) << "byte " << i;
      if (i >= begin) ASSERT_EQ(sent[i], built.data()[i]) << "byte " << i;
    }
    // Only a builder that holds no record yet takes a sink.
    EXPECT_EQ(builder->write_ahead([](uint64_t, ByteView) {}), false);
  }
  auto fresh = WalSegmentBuilder::create(4096, 64);
  ASSERT_NE(fresh, nullptr);
  (void)fill_builder(*fresh, {10}, 1);
  EXPECT_FALSE(fresh->write_ahead([](uint64_t, ByteView) {}));
}

// The segment digest, taken all at once or started ahead on the pool (also
// when records arrive after it was started, or it is started again), is
// XXH3-64 of the finished bytes, every time it is asked for: with its
// blocks summed in pieces of one block or of several (and whole blocks left
// after the last piece), and segments around one block long.
TEST(WalSegmentBuilder, digest_is_xxh3_of_the_finished_segment) {
  struct Case {
    const char* name;
    size_t before;  // records appended before digest_ahead()
    size_t after;   // records appended after it
    bool ahead;
    bool finish_first;
    bool ahead_again = false;  // digest_ahead() once more after the records that followed
    size_t piece = 256;
  };
  const Case cases[] = {
      {"no records, at once", 0, 0, false, false},
      {"no records, ahead", 0, 0, true, false},
      {"at once", 300, 0, false, false},
      {"ahead", 300, 0, true, false},
      {"ahead, then finished", 300, 0, true, true},
      {"records after the start", 300, 5, true, false},
      {"first record after the start", 0, 5, true, false},
      {"started again after more records", 300, 5, true, false, true},
      {"pieces of several blocks", 300, 0, true, false, false, 5000},
      {"pieces of several blocks, started again", 300, 5, true, false, true, 5000},
      {"under one block", 6, 0, true, false},
      {"short of one block", 11, 0, true, false},
      {"just over one block", 12, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = WalSegmentBuilder::create(size_t{1} << 20, c.piece);
    ASSERT_NE(builder, nullptr);
    std::vector<WalRecord> records = fill_builder(*builder, {5, 40, 0, 300}, c.before);
    if (c.ahead) builder->digest_ahead();
    for (WalRecord& r : fill_builder(*builder, {9, 600}, c.after, 70 + c.before))
      records.push_back(std::move(r));
    if (c.ahead_again) builder->digest_ahead();
    if (c.finish_first) (void)builder->finish();
    const uint64_t digest = builder->digest();
    const std::vector<uint8_t> expected = encode(records);
    EXPECT_EQ(digest, xxh3_64(ByteView(expected.data(), expected.size())));
    EXPECT_EQ(builder->digest(), digest);
    EXPECT_TRUE(builder->finish().view() == chars(expected));
  }
}

TEST(Crc32Combine, pieces_combine_to_the_crc_of_the_whole) {
  std::string whole;
  for (int i = 0; i < 5000; ++i) whole.push_back(static_cast<char>(i * 31));
  const auto view = [&](size_t from, size_t to) {
    return ByteView(reinterpret_cast<const uint8_t*>(whole.data()) + from, to - from);
  };
  for (size_t cut : {size_t{0}, size_t{1}, size_t{255}, size_t{4096}, whole.size()}) {
    EXPECT_EQ(
        crc32_combine(crc32(view(0, cut)), crc32(view(cut, whole.size())), whole.size() - cut),
        crc32(view(0, whole.size())))
        << cut;
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
