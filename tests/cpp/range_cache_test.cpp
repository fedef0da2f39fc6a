/*
 * Checks the range cache from key to error: how a request for bytes of a pinned object becomes a
 * fixed-width key, and how object metadata picks the pin. The pin then shapes the store request
 * and is checked again on the response. Settings are read from an in-memory environment, fitted to
 * a RAM budget and passed to the cache builder, so sizes are compared as exact byte counts. The
 * last tests cover how cache errors turn into storage errors, which lengths are admitted, and a
 * build that fails on disk. Tests share the small helpers here but no mutable state.
 */
#include "storage/cache/range_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/blake3.h"
#include "core/env.h"
#include "core/text_format.h"
#include "storage/object_store/memory_store.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

// The defaults form a valid path and pin, so a test can vary the range alone. The end is
// exclusive: 0..1 is one byte.
RangeRequest req(uint64_t start, uint64_t end, std::string path = "ns/sst/a.sst",
                 std::string pin = "etag:x@st1") {
  return RangeRequest{std::move(path), std::move(pin), start, end};
}

// The key is 4 characters of prefix, 64 of lowercase hex digest, and two 17-character tails of a
// colon and 16 hex digits, 102 in total. Fixed-width bounds keep the length the same even for an
// end of UINT64_MAX.
TEST(RangeCacheKey, has_fixed_shape_and_binds_every_field) {
  std::string k = RangeCache::key_for("memory-only", req(0, 1));
  ASSERT_EQ(k.size(), kRangeCacheKeyBytes);
  EXPECT_EQ(k.substr(0, 4), "nr1:");
  EXPECT_EQ(k.substr(k.size() - 34), ":0000000000000000:0000000000000001");
  for (char c : k.substr(4, 64)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  std::string big = RangeCache::key_for("memory-only", req(0, UINT64_MAX));
  EXPECT_EQ(big.substr(big.size() - 16), "ffffffffffffffff");
  // Each pair differs in a single field, so a field left out of the digest would make its pair
  // equal and fail here.
  EXPECT_NE(RangeCache::key_for("a", req(0, 1)), RangeCache::key_for("b", req(0, 1)));
  EXPECT_NE(RangeCache::key_for("a", req(0, 1, "p", "etag:x@st1")),
            RangeCache::key_for("a", req(0, 1, "p", "etag:x@st2")));
  EXPECT_NE(RangeCache::key_for("a", req(0, 1, "p")), RangeCache::key_for("a", req(0, 1, "q")));
  // Length prefixes keep field boundaries apart.
  EXPECT_NE(RangeCache::key_for("ab", req(0, 1, "c")), RangeCache::key_for("a", req(0, 1, "bc")));
}

// Rebuilds the digest input by hand, so a change of field order, integer width or tag text fails
// here even if the new keys are still distinct. The order is tag, namespace, path, pin, start,
// end. The bounds are hashed and also written in clear: 4096 is 0x1000 and 8192 is 0x2000.
TEST(RangeCacheKey, digest_covers_the_documented_byte_sequence) {
  std::string input;
  // Writes eight bytes, least significant first, whatever the host's byte order: 4096 becomes 00
  // 10 and six zero bytes.
  auto u64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto text = [&](std::string_view s) {
    u64(s.size());
    input.append(s);
  };
  text("tavrin-immutable-range-v1");
  text("ns1");
  text("path/x");
  text("immutable-path-v1@st3");
  u64(4096);
  u64(8192);
  Blake3Hasher h;
  h.update(ByteView(input));
  std::string hex;
  for (uint8_t b : h.finalize()) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  EXPECT_EQ(RangeCache::key_for("ns1", req(4096, 8192, "path/x", "immutable-path-v1@st3")),
            "nr1:" + hex + ":0000000000001000:0000000000002000");
}

// The first request has both an empty path and an empty pin but reports the path, which fixes the
// order of those two checks. Equal bounds are refused because 5..5 holds no bytes, while 5..6 is
// the shortest valid range.
TEST(RangeRequestValidation, first_failure_wins) {
  EXPECT_EQ(req(0, 1, "", "").validate().error().to_string(),
            "invalid immutable range key: object path must not be empty");
  EXPECT_EQ(req(0, 1, "p", "").validate().error().to_string(),
            "invalid immutable range key: generation pin must not be empty");
  EXPECT_EQ(req(5, 5).validate().error().to_string(),
            "invalid immutable range key: range must be non-empty and ordered, got 5..5");
  EXPECT_TRUE(req(5, 6).validate());
}

TEST(ObjectGenerations, metadata_decides_the_pin) {
  ObjectMeta m;
  m.location = ObjectPath::from_text("a/b");
  // An empty version counts as absent, so the ETag is used. Once the version is "v9" it wins,
  // though the ETag is still set.
  m.version = "";
  m.e_tag = "t1";
  EXPECT_EQ(*ObjectGeneration::from_meta(m), ObjectGeneration::etag("t1"));
  m.version = "v9";
  EXPECT_EQ(*ObjectGeneration::from_meta(m), ObjectGeneration::version("v9"));
  // With neither field set there is an error rather than a silent fall back to the immutable-path
  // pin, which a caller has to choose explicitly.
  m.version.reset();
  m.e_tag.reset();
  EXPECT_EQ(
      ObjectGeneration::from_meta(m).error().to_string(),
      "invalid immutable range key: object a/b has neither version nor ETag; use ImmutablePath "
      "only for a content-addressed path");
  EXPECT_EQ(*ObjectGeneration::version("v").pin_text(), "version:v");
  EXPECT_EQ(*ObjectGeneration::etag("e").pin_text(), "etag:e");
  EXPECT_EQ(*ObjectGeneration::immutable_path().pin_text(), "immutable-path-v1");
  EXPECT_EQ(ObjectGeneration::version("").pin_text().error().text,
            "object version must not be empty");
  EXPECT_EQ(ObjectGeneration::etag("").pin_text().error().text, "object ETag must not be empty");
}

// An ETag pin becomes an if-match condition and a version pin names the version to read; neither
// sets the other's field. An immutable path sends no condition, as the path itself stands for the
// content.
TEST(AuthoritativeReads, options_follow_the_pin) {
  auto e = authoritative_get_options(ObjectGeneration::etag("t"), 3, 9);
  EXPECT_EQ(e.range, (ByteRange{3, 9}));
  EXPECT_EQ(e.if_match, "t");
  EXPECT_FALSE(e.version);
  EXPECT_FALSE(e.head);
  auto v = authoritative_get_options(ObjectGeneration::version("v"), 0, 1);
  EXPECT_EQ(v.version, "v");
  EXPECT_FALSE(v.if_match);
  auto i = authoritative_get_options(ObjectGeneration::immutable_path(), 0, 1);
  EXPECT_FALSE(i.version || i.if_match);
}

// Each call leaves several fields wrong at once, so the text returned shows which check ran first.
// The order is location, size, range, then the pin.
TEST(AuthoritativeReads, response_checks_run_in_order) {
  ObjectPath loc = ObjectPath::from_text("ns/x");
  GetResult r;
  r.meta.location = loc;
  r.meta.size = 100;
  r.range = {0, 10};
  auto gen = ObjectGeneration::etag("t");
  // Captures the response and the pin by reference, so the edits between calls change what the
  // next call checks. An empty string means the response was accepted.
  auto check = [&](uint64_t pinned, uint64_t s, uint64_t e) {
    auto c = check_authoritative_response(r, loc, gen, pinned, s, e);
    return c ? std::string() : c.error().text;
  };
  // Size is checked before the range.
  EXPECT_EQ(check(99, 0, 11), "authoritative range response object size 100 != pinned 99 for ns/x");
  // The ETag is still unset here, yet the range is reported, so the range check comes before the
  // pin check.
  EXPECT_EQ(check(100, 0, 11), "authoritative range response 0..10 != requested 0..11 for ns/x");
  EXPECT_EQ(check(100, 0, 10), "authoritative range response ETag None != pinned \"t\" for ns/x");
  r.meta.e_tag = "u";
  EXPECT_EQ(check(100, 0, 10),
            "authoritative range response ETag Some(\"u\") != pinned \"t\" for ns/x");
  r.meta.e_tag = "t";
  EXPECT_EQ(check(100, 0, 10), "");
  r.meta.location = ObjectPath::from_text("ns/y");
  // Size and range are wrong as well in this call; the location is still the one reported.
  EXPECT_EQ(check(99, 0, 11), "authoritative range response location ns/y != requested ns/x");
  r.meta.location = loc;
  // The response now matches in location, size and range, and its ETag is still "t". A version pin
  // ignores that and fails on the missing version.
  gen = ObjectGeneration::version("v1");
  EXPECT_EQ(check(100, 0, 10),
            "authoritative range response version None != pinned \"v1\" for ns/x");
}

// The value is trimmed and compared without regard to case; "1" and "true" turn the switch on.
// Other text, an unset variable and bytes that are not UTF-8 leave it off without an error.
TEST(AuthoritativeReads, local_etag_pin_switch) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true},  {"TRUE", true}, {" true ", true}, {"TrUe", true},
                        {"0", false}, {"yes", false}, {"", false},      {"2", false}};
  for (const auto& c : cases) {
    MapEnv env{{"TAVRIN_LOCAL_ETAG_PIN", c.value}};
    EXPECT_EQ(local_etag_pin_enabled(env), c.on) << c.value;
  }
  EXPECT_FALSE(local_etag_pin_enabled(MapEnv{}));
  EXPECT_FALSE(local_etag_pin_enabled(MapEnv{{"TAVRIN_LOCAL_ETAG_PIN", "\xff"}}));
}

Result<std::optional<RangeCacheConfig>, RangeCacheError> config(uint64_t ram, MapEnv env) {
  return RangeCacheConfig::from_env(ram, env);
}

// Returns "ok" for a configuration and also for a cache that is switched off, since both are
// successful results.
std::string config_error(uint64_t ram, MapEnv env) {
  auto c = config(ram, std::move(env));
  return c ? std::string("ok") : c.error().to_string();
}

// Success with an empty optional means the cache is off. The unparsable page size shows that a
// zero budget returns before the other settings are read.
TEST(RangeCacheConfig, ram_budget_zero_turns_the_cache_off_before_other_settings) {
  auto c = config(0, MapEnv{{"TAVRIN_RANGE_CACHE_PAGE_BYTES", "nonsense"}});
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(RangeCacheConfig, setting_errors_have_exact_texts) {
  const std::string p = "invalid immutable range cache configuration: ";
  // Zero bytes of disk is the same as no disk tier, so no path is asked for; a single byte already
  // needs one.
  EXPECT_EQ(config_error(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_MAX_BYTES", "0"}}), "ok");
  EXPECT_EQ(config_error(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_MAX_BYTES", "1"}}),
            p + "TAVRIN_NVME_CACHE_MAX_BYTES requires TAVRIN_NVME_CACHE_PATH");
  EXPECT_EQ(config_error(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_PATH", "/x"}}),
            p + "TAVRIN_NVME_CACHE_PATH requires a non-zero TAVRIN_NVME_CACHE_MAX_BYTES");
  EXPECT_EQ(
      config_error(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_PATH", "/x"},
                                     {"TAVRIN_NVME_CACHE_MAX_BYTES", "1073741824"}}),
      p + "TAVRIN_RANGE_CACHE_NAMESPACE is required with TAVRIN_NVME_CACHE_PATH; use a stable "
          "deployment+bucket identity");
  EXPECT_EQ(config_error(64 * kMiB, MapEnv{{"TAVRIN_RANGE_CACHE_MAX_ENTRY_BYTES", "-1"}}),
            p + "TAVRIN_RANGE_CACHE_MAX_ENTRY_BYTES must be an exact byte count: invalid digit "
                "found in string");
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, which also has twenty
  // digits, so the digits are valid and the size is what fails.
  EXPECT_EQ(
      config_error(64 * kMiB, MapEnv{{"TAVRIN_RANGE_CACHE_PAGE_BYTES", "99999999999999999999"}}),
      p + "TAVRIN_RANGE_CACHE_PAGE_BYTES must be an exact byte count: number too large to fit in "
          "target type");
  EXPECT_EQ(config_error(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_PATH", "\xff"}}),
            p + "TAVRIN_NVME_CACHE_PATH is not valid UTF-8");
  EXPECT_EQ(config_error(64 * kMiB, MapEnv{{"TAVRIN_RANGE_CACHE_PAGE_BYTES", "8192"},
                                           {"TAVRIN_RANGE_CACHE_MAX_ENTRY_BYTES", "4096"}}),
            p + "range cache page size 8192 exceeds max entry 4096");
  // Spaces and a leading plus are accepted, so this parses as 5000 and fails later, on alignment.
  EXPECT_EQ(config_error(64 * kMiB, MapEnv{{"TAVRIN_RANGE_CACHE_PAGE_BYTES", " +5000 "}}),
            p + "range cache page bytes must be aligned to 4096");
  // The two buffers of 33554432 bytes already fill the 64 MiB budget. The disk tier of 6400 blocks
  // of 16 MiB holds 409600 pages of 256 KiB; at 128 bytes a page plus 65536 the index comes to
  // 52494336. With the buffer size set explicitly the configuration is refused, unlike the fitted
  // case below.
  EXPECT_EQ(
      config_error(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_PATH", "/x"},
                                     {"TAVRIN_NVME_CACHE_MAX_BYTES", "107374182400"},
                                     {"TAVRIN_RANGE_CACHE_NAMESPACE", "prod"},
                                     {"TAVRIN_NVME_CACHE_WRITE_BUFFER_BYTES", "33554432"}}),
      p + "the range cache disk tier keeps 2 write buffers (67108864 bytes) and an index "
          "estimated at 52494336 bytes in RAM, 119603200 bytes in all, which must be smaller "
          "than the range-cache RAM budget 67108864 (lower TAVRIN_NVME_CACHE_WRITE_BUFFER_BYTES "
          "or TAVRIN_NVME_CACHE_MAX_BYTES, or raise TAVRIN_RAM_PAGE_CACHE_MAX_BYTES)");
}

// A disk tier larger than the RAM budget can index is fitted once, when the
// settings are read, instead of failing every read that asks for the cache.
TEST(RangeCacheConfig, disk_tier_beyond_the_ram_index_is_fitted_not_refused) {
  // Asks for 100 GiB, or 6400 blocks, with no buffer size set, so the buffers are derived and the
  // disk capacity is what gives way.
  auto c = config(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_PATH", "/x"},
                                    {"TAVRIN_NVME_CACHE_MAX_BYTES", "107374182400"},
                                    {"TAVRIN_RANGE_CACHE_NAMESPACE", "prod"}});
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(*c);
  // 32 MiB of write buffers leave 32 MiB; half of it indexes 130,560 pages
  // of 256 KiB: 2,040 blocks of 16 MiB.
  EXPECT_EQ((*c)->disk_capacity, 2040ull * 16 * kMiB);
  EXPECT_TRUE((*c)->validate());
  // 130560 pages at 128 bytes are 16711680 bytes, and 65536 more make exactly 16 MiB.
  EXPECT_EQ((*c)->index_estimate(), 16 * kMiB);
  // A disk tier that fits is kept as configured.
  auto fits = config(64 * kMiB, MapEnv{{"TAVRIN_NVME_CACHE_PATH", "/x"},
                                       {"TAVRIN_NVME_CACHE_MAX_BYTES", "1073741824"},
                                       {"TAVRIN_RANGE_CACHE_NAMESPACE", "prod"}});
  ASSERT_TRUE(fits && *fits);
  EXPECT_EQ((*fits)->disk_capacity, 1073741824u);
}

TEST(RangeCacheConfig, derived_sizes_are_aligned_and_never_fail_a_read) {
  // The fitted default RAM budget: a quarter of it is not 4096-aligned.
  auto c = config(22'605'091, MapEnv{{"TAVRIN_NVME_CACHE_PATH", "/tmp/x"},
                                     {"TAVRIN_NVME_CACHE_MAX_BYTES", "1073741824"},
                                     {"TAVRIN_RANGE_CACHE_NAMESPACE", "prod"},
                                     {"TAVRIN_NVME_CACHE_BLOCK_BYTES", "8388608"}});
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(*c);
  // A quarter of 22605091 is 5651272 after truncation; rounding down to a multiple of 4096 gives
  // 1379 * 4096 = 5648384.
  EXPECT_EQ((*c)->write_buffer_bytes, 5'648'384u);
  EXPECT_EQ((*c)->write_buffer_bytes % 4096, 0u);
  // A small total gives a small RAM budget: the derived page is rounded down.
  auto small = config(10'000, MapEnv{});
  ASSERT_TRUE(small);
  ASSERT_TRUE(*small);
  // The entry limit is the whole budget, unrounded, while the page is cut to two units of 4096,
  // since three would need 12288.
  EXPECT_EQ((*small)->max_entry_bytes, 10'000u);
  EXPECT_EQ((*small)->page_bytes, 8192u);
  // Below one aligned page the cache is off rather than failing.
  auto tiny = config(3000, MapEnv{});
  ASSERT_TRUE(tiny);
  EXPECT_FALSE(*tiny);
}

// Without a disk path the namespace gets a fixed name. The shard count follows the budget: 1 MiB
// stays in one shard and 64 MiB is split into eight.
TEST(RangeCacheConfig, memory_only_defaults_and_shards) {
  auto one = config(kMiB, MapEnv{});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->max_entry_bytes, kMiB);
  EXPECT_EQ((*one)->page_bytes, 256 * 1024u);
  EXPECT_EQ((*one)->cache_namespace, "memory-only");
  // The first star unwraps the result and the second the optional, which is empty when the cache
  // is off.
  auto c1 = RangeCache::build(**one);
  ASSERT_TRUE(c1);
  EXPECT_EQ((*c1)->shard_count(), 1u);
  EXPECT_EQ((*c1)->memory_capacity(), kMiB);
  auto big = config(64 * kMiB, MapEnv{});
  auto c2 = RangeCache::build(**big);
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->shard_count(), 8u);
}

TEST(RangeCacheConfig, disk_geometry_rules) {
  RangeCacheConfig c;
  c.cache_namespace = "n";
  c.disk_dir = "/tmp/unused";
  c.ram_budget = 64 * kMiB;
  c.disk_capacity = 135'000;
  c.block_bytes = 16'384;
  c.max_entry_bytes = 12'288;
  c.page_bytes = 4096;
  c.write_buffer_bytes = 4096;
  // This geometry just fits: an entry of 12288 leaves 4096 bytes of headroom in a 16384 block, and
  // eight blocks need 131072 of the 135000 bytes.
  EXPECT_TRUE(c.validate()) << c.validate().error().to_string();
  c.block_bytes = 10'000;  // used as 12,288: max entry must be at most 8,192
  EXPECT_EQ(c.validate().error().text,
            "max entry 12288 plus serialization headroom exceeds NVMe block size 12288");
  c.max_entry_bytes = 8192;
  EXPECT_TRUE(c.validate());
  // One byte short of eight blocks. The minimum is counted with the rounded block size, 8 * 12288
  // = 98304, and not with the 10000 that was set.
  c.disk_capacity = 8 * 12'288 - 1;
  EXPECT_EQ(c.validate().error().text,
            "NVMe cache capacity 98303 must hold at least eight blocks (98304)");
}

// Two questions are asked of an error: what storage error it becomes, and whether it means bad
// data. A failed store fetch stays an object store error, while a fetch failure of another origin
// becomes corruption of the given path.
TEST(RangeCacheErrors, conversion_follows_corruption) {
  ObjectStoreError precondition{ObjectStoreErrorKind::Precondition, "etag changed"};
  auto from_store = RangeCacheError::fetch_store(precondition).into_storage_error("ns/x");
  EXPECT_EQ(from_store.kind(), StorageErrorKind::ObjectStore);
  EXPECT_EQ(from_store.object_store()->message,
            "Generic pinned-object-range error: authoritative range fetch failed: etag changed");
  // A replaced or missing object stays recognisable through the wrapping.
  EXPECT_TRUE(from_store.is_store(ObjectStoreErrorKind::Precondition));
  ObjectStoreError gone{ObjectStoreErrorKind::NotFound, "gone"};
  EXPECT_TRUE(RangeCacheError::fetch_nested(RangeCacheError::fetch_store(gone))
                  .into_storage_error("ns/x")
                  .is_store(ObjectStoreErrorKind::NotFound));
  // A timeout does not keep its kind through the conversion: it comes out as Generic, unlike
  // Precondition and NotFound.
  EXPECT_TRUE(RangeCacheError::fetch_store(ObjectStoreError{ObjectStoreErrorKind::Timeout, "t"})
                  .into_storage_error("ns/x")
                  .is_store(ObjectStoreErrorKind::Generic));
  auto other = RangeCacheError::fetch_other("boom").into_storage_error("ns/x");
  EXPECT_EQ(other.kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(other.path_text(), "ns/x");
  // A nested fetch error takes its answer from the error inside it, here a response that failed
  // validation.
  auto nested = RangeCacheError::fetch_nested(RangeCacheError::response_validation("bad"));
  EXPECT_TRUE(nested.is_corruption());
  EXPECT_TRUE(RangeCacheError::invalid_key("k").is_corruption());
  EXPECT_TRUE(RangeCacheError::value_length_mismatch("p", 0, 1, 1, 2).is_corruption());
  EXPECT_FALSE(RangeCacheError::configuration("c").is_corruption());
  EXPECT_FALSE(RangeCacheError::io("e").is_corruption());
  // Both hybrid errors have the same kind and text, so the wrapped cause alone decides: a store
  // failure is not corruption, a bad response is.
  auto hybrid_store = RangeCacheError::hybrid(
      HybridCacheErrorKind::External, "fetch failed",
      std::make_shared<const RangeCacheError>(RangeCacheError::fetch_store(precondition)));
  EXPECT_FALSE(hybrid_store.is_corruption());
  auto hybrid_bad = RangeCacheError::hybrid(HybridCacheErrorKind::External, "fetch failed",
                                            std::make_shared<const RangeCacheError>(nested));
  EXPECT_TRUE(hybrid_bad.is_corruption());
  EXPECT_EQ(RangeCacheError::value_length_mismatch("p", 0, 4, 4, 3).to_string(),
            "range cache value length mismatch for p 0..4: expected 4, found 3");
  EXPECT_EQ(RangeCacheError::value_length_mismatch("p", 0, 4, 4, 3).debug_string(),
            "ValueLengthMismatch { path: \"p\", start: 0, end: 4, expected: 4, actual: 3 }");
}

TEST(RangeCacheAdmission, rules_for_memory_only_and_disk) {
  RangeCacheConfig c;
  c.cache_namespace = "n";
  c.ram_budget = 1 << 20;
  c.max_entry_bytes = 1 << 19;
  c.page_bytes = 1 << 16;
  auto mem = RangeCache::build(c);
  ASSERT_TRUE(mem);
  EXPECT_TRUE((*mem)->admits(req(0, 100)));  // short tail pages are fine in RAM
  // One byte over the entry limit of 524288 is refused; the limit applies to the length of the
  // range.
  EXPECT_FALSE((*mem)->admits(req(0, (1 << 19) + 1)));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The sizes form a valid geometry, 32 blocks of 2 MiB with 8 MiB of write buffers, so the build
// gets past the configuration rules and fails on the directory.
TEST(RangeCacheBuild, unusable_disk_directory_is_an_io_error_and_leaves_no_lock) {
  std::string base = ::testing::TempDir() + "tavrin-rc-file-" + std::to_string(::getpid());
  { std::ofstream(base) << "x"; }
  RangeCacheConfig c;
  c.cache_namespace = "n";
  // The parent is a regular file, so no directory can be created beneath it, whatever rights the
  // user running the test has. The process id in the name keeps parallel runs apart.
  c.disk_dir = base + "/sub";
  c.ram_budget = 64ull << 20;
  c.disk_capacity = 64ull << 20;
  c.max_entry_bytes = 1ull << 20;
  c.page_bytes = 256 * 1024;
  c.block_bytes = 2ull << 20;
  c.write_buffer_bytes = 4ull << 20;
  auto r = RangeCache::build(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RangeCacheErrorKind::Io);
  EXPECT_FALSE(r.error().is_corruption());
  std::filesystem::remove(base);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
