/*
 * Drives the upload functions against an in-memory store wrapped in a fault-injecting one, and
 * checks both the calls made and the bytes left behind. Uploads go through the wrapper, which
 * counts operations and can delay or fail them, while results are read from the memory store
 * beneath it. Bodies are patterned bytes cut into chunks whose size is independent of the upload
 * part size.
 */
#include <gtest/gtest.h>

#include "storage/flush/uploads.h"
#include "storage/object_store/memory_store.h"
#include "support/fault_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::FaultInjectingStore;
using testing::StoreOp;

struct UploadFixture {
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  // Declared after memory because members are initialised in declaration order and the wrapper
  // takes that pointer.
  FaultInjectingStore store{memory};
  ObjectPath path = ObjectPath::from_text("root/ns/sst/level0/object");

  std::optional<std::vector<uint8_t>> stored() {
    auto got = memory->get(path);
    if (!got) return std::nullopt;
    return got->bytes.to_vector();
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> out(n);
  // Without i / 4099 the bytes would repeat every 256, and swapped blocks would compare equal.
  // With it, byte 0 is 1 but byte 8192 is 2.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + i / 4099);
  return out;
}

std::vector<SharedBytes> chunked(const std::vector<uint8_t>& body, size_t chunk) {
  std::vector<SharedBytes> out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    out.push_back(SharedBytes::copy_of(std::span<const uint8_t>(body.data() + at, n)));
  }
  return out;
}

TEST(FlushUploads, part_boundaries) {
  struct Case {
    size_t size;
    size_t chunk;
    uint64_t puts, multiparts, parts;
  };
  // A body shorter than one part takes a single put, and so does an empty one, which must still
  // create an object. Exactly one part already goes multipart. Two parts plus one byte need three,
  // whether the input is one large chunk to split or 7001-byte chunks that straddle part borders.
  const Case cases[] = {
      {0, 1, 1, 0, 0},
      {kUploadPartBytes - 1, kUploadPartBytes, 1, 0, 0},
      {kUploadPartBytes - 1, 1000, 1, 0, 0},
      {kUploadPartBytes, kUploadPartBytes, 0, 1, 1},
      {2 * kUploadPartBytes + 1, 3 * kUploadPartBytes, 0, 1, 3},
      {2 * kUploadPartBytes + 1, 7001, 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SCOPED_TRACE(c.chunk);
    UploadFixture f;
    const auto body = pattern(c.size);
    auto r =
        upload_bytes(f.store, f.path, c.size ? chunked(body, c.chunk) : std::vector<SharedBytes>{});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(f.store.count(StoreOp::Put), c.puts);
    EXPECT_EQ(f.store.count(StoreOp::CreateMultipart), c.multiparts);
    EXPECT_EQ(f.store.count(StoreOp::PutPart), c.parts);
    EXPECT_EQ(f.stored(), body);
  }
}

TEST(FlushUploads, an_existing_object_is_never_overwritten) {
  // Ten bytes take the single put and the larger size goes multipart, so both paths must refuse.
  for (size_t size : {size_t{10}, size_t{kUploadPartBytes + 10}}) {
    UploadFixture f;
    ASSERT_TRUE(f.memory->put(f.path, SharedBytes::copy_of(std::string_view("old"))).has_value());
    auto r = upload_bytes(f.store, f.path, {SharedBytes::from_vector(pattern(size))});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(f.stored(), (std::vector<uint8_t>{'o', 'l', 'd'}));
  }
}

TEST(FlushUploads, a_failed_part_stops_new_parts_and_aborts) {
  UploadFixture f;
  // Every part fails; once the first failure is seen no new part starts.
  f.store.delay(StoreOp::PutPart, std::chrono::milliseconds(30));
  // The delay keeps the first batch in flight together, so the part count is exactly
  // kUploadPartsInFlight. That proves an early stop only while the limit is below the body's 12
  // parts.
  f.store.fail_from(StoreOp::PutPart, 1);
  const auto body = pattern(12 * kUploadPartBytes);
  auto r = upload_bytes(f.store, f.path, {SharedBytes::from_vector(body)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore);
  EXPECT_EQ(f.store.count(StoreOp::PutPart), kUploadPartsInFlight);
  EXPECT_EQ(f.store.count(StoreOp::Complete), 0u);
  EXPECT_EQ(f.store.count(StoreOp::Abort), 1u);
  EXPECT_FALSE(f.stored().has_value());
}

TEST(FlushUploads, a_failed_completion_aborts) {
  UploadFixture f;
  // Both parts have been stored by the time completion fails, so the abort is what discards them.
  f.store.fail_nth(StoreOp::Complete, 1);
  auto r = upload_bytes(f.store, f.path, {SharedBytes::from_vector(pattern(kUploadPartBytes + 1))});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(f.store.count(StoreOp::Abort), 1u);
  EXPECT_FALSE(f.stored().has_value());
}

TEST(FlushUploads, artefacts_of_both_kinds_upload_their_concatenated_parts) {
  UploadFixture f;
  const auto body = pattern(9000);
  auto r =
      upload_sst_artifact(f.store, SstArtefact{f.path, UploadSource::memory(chunked(body, 1000))});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(f.stored(), body);

  // A second fixture is needed because f already holds this body at the same path.
  UploadFixture g;
  auto file = SpoolFile::create_anonymous(std::filesystem::temp_directory_path());
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_all(std::span<const uint8_t>(body.data() + 100, body.size() - 100)));
  std::vector<SpoolFile> files;
  files.push_back(std::move(*file));
  SpooledObject spooled =
      SpooledObject::from_parts({SharedBytes::copy_of(std::span<const uint8_t>(body.data(), 100))},
                                std::move(files), body.size());
  auto s =
      upload_sst_artifact(g.store, SstArtefact{g.path, UploadSource::spooled(std::move(spooled))});
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(g.stored(), body);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
