/*
 * Serves byte ranges of pinned objects from a memory tier, an optional disk tier and finally the
 * object store. Settings become a RangeCacheConfig, whose RAM budget is divided among disk write
 * buffers, the disk index and the memory tier; build() validates it before creating either tier,
 * and global() keeps one result for the process. A page read is checked, tested by admits(),
 * hashed into a key, then looked up in memory, on disk and in the store in that order. Bytes from
 * the store are handed on only after the response matches the pinned generation, size and range,
 * so the tiers are filled with checked pages.
 */
#include "storage/cache/range_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/ascii.h"
#include "core/blake3.h"
#include "core/hex.h"
#include "core/int_parse.h"
#include "core/text_format.h"
#include "storage/settings.h"

namespace tavrin {

namespace {

// Saturating arithmetic for sizes taken from settings: a result too large to represent stays at
// UINT64_MAX and so still compares as too large, where a wrapped one could look small and pass a
// budget check. The test is rearranged as a subtraction so that it cannot overflow itself.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  // The zero test comes first because b is the divisor below.
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
uint64_t round_down(uint64_t v) { return v / kRangeCacheAlign * kRangeCacheAlign; }

// Trimmed text setting; empty counts as absent.
Result<std::optional<std::string>, RangeCacheError> env_text(const Env& env,
                                                             std::string_view name) {
  auto raw = env.get(name);
  if (!raw) return std::optional<std::string>();
  // A value that is set but unreadable is an error and not an absent one, so a broken setting does
  // not silently turn into a default.
  if (!Env::is_utf8(*raw)) {
    return std::unexpected(RangeCacheError::configuration(fill("{} is not valid UTF-8", {name})));
  }
  std::string_view t = trim_ascii_space(*raw);
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(t));
}

// Byte count setting of the range cache: trimmed, one optional "+", digits.
Result<std::optional<uint64_t>, RangeCacheError> env_bytes(const Env& env, std::string_view name) {
  auto raw = env.get(name);
  if (!raw) return std::optional<uint64_t>();
  if (!Env::is_utf8(*raw)) {
    return std::unexpected(RangeCacheError::configuration(fill("{} is not valid UTF-8", {name})));
  }
  std::string_view t = trim_ascii_space(*raw);
  // Absent and zero stay distinct: an empty value gives none and lets the caller pick a default,
  // while "0" comes back as 0 and is judged by the caller or by validate().
  if (t.empty()) return std::optional<uint64_t>();
  auto v = parse_unsigned_decimal(t, UINT64_MAX);
  if (!v) {
    return std::unexpected(RangeCacheError::configuration(
        fill("{} must be an exact byte count: {}", {name, int_parse_error_text(v.error())})));
  }
  return std::optional<uint64_t>(*v);
}

}  // namespace

// ---- requests, generations, responses ----

Result<void, RangeCacheError> RangeRequest::validate() const {
  // Code that has passed this check may compute end - start without wrapping and rely on it being
  // at least 1; a range such as 5..5 is refused.
  if (object_path.empty())
    return std::unexpected(RangeCacheError::invalid_key("object path must not be empty"));
  if (generation_pin.empty()) {
    return std::unexpected(RangeCacheError::invalid_key("generation pin must not be empty"));
  }
  if (start >= end) {
    return std::unexpected(RangeCacheError::invalid_key(
        fill("range must be non-empty and ordered, got {}..{}", {dec(start), dec(end)})));
  }
  return {};
}

// The prefix keeps the kinds apart in the cache key: version "abc" gives "version:abc" and entity
// tag "abc" gives "etag:abc", so equal values of different kinds never name the same page.
Result<std::string, RangeCacheError> ObjectGeneration::pin_text() const {
  switch (kind) {
    case Kind::Version:
      if (value.empty())
        return std::unexpected(RangeCacheError::invalid_key("object version must not be empty"));
      return "version:" + value;
    case Kind::ETag:
      if (value.empty())
        return std::unexpected(RangeCacheError::invalid_key("object ETag must not be empty"));
      return "etag:" + value;
    case Kind::ImmutablePath:
      return std::string(kImmutablePathPin);
  }
  // Reached only if kind holds a value outside the enumerators.
  return std::string(kImmutablePathPin);
}

// A version wins over an entity tag when both are present. Empty strings count as missing, since
// pin_text() would reject them later.
Result<ObjectGeneration, RangeCacheError> ObjectGeneration::from_meta(const ObjectMeta& meta) {
  if (meta.version && !meta.version->empty()) return version(*meta.version);
  if (meta.e_tag && !meta.e_tag->empty()) return etag(*meta.e_tag);
  return std::unexpected(RangeCacheError::invalid_key(fill(
      "object {} has neither version nor ETag; use ImmutablePath only for a content-addressed path",
      {meta.location.str()})));
}

// Puts the pin into the request itself: an entity tag becomes an If-Match condition and a version
// selects that version. An immutable path adds no condition, so for it the location and the size
// check on the response carry the pin.
GetOptions authoritative_get_options(const ObjectGeneration& generation, uint64_t start,
                                     uint64_t end) {
  GetOptions o;
  o.range = ByteRange{start, end};
  o.pinned = true;
  if (generation.kind == ObjectGeneration::Kind::ETag) o.if_match = generation.value;
  if (generation.kind == ObjectGeneration::Kind::Version) o.version = generation.value;
  return o;
}

// Compares what the store says it returned with what was asked, because the request's conditions
// alone do not prove which object answered. It looks at metadata only; the caller compares the
// number of bytes received.
Result<void, RangeCacheError> check_authoritative_response(const GetResult& r,
                                                           const ObjectPath& location,
                                                           const ObjectGeneration& generation,
                                                           uint64_t pinned_size, uint64_t start,
                                                           uint64_t end) {
  auto bad = [](std::string m) {
    return std::unexpected(RangeCacheError::response_validation(std::move(m)));
  };
  if (r.meta.location != location) {
    return bad(fill("authoritative range response location {} != requested {}",
                    {r.meta.location.str(), location.str()}));
  }
  if (r.meta.size != pinned_size) {
    return bad(fill("authoritative range response object size {} != pinned {} for {}",
                    {dec(r.meta.size), dec(pinned_size), location.str()}));
  }
  // The range must match exactly. Stores commonly shorten a range that runs past the end of the
  // object, and such an answer must not be cached under the key of the longer range.
  if (r.range.start != start || r.range.end != end) {
    return bad(fill("authoritative range response {}..{} != requested {}..{} for {}",
                    {dec(r.range.start), dec(r.range.end), dec(start), dec(end), location.str()}));
  }
  switch (generation.kind) {
    case ObjectGeneration::Kind::ETag:
      // A response without an entity tag fails as well, since nothing then ties its bytes to the
      // pin.
      if (!r.meta.e_tag || *r.meta.e_tag != generation.value) {
        return bad(
            fill("authoritative range response ETag {} != pinned {} for {}",
                 {debug_optional(r.meta.e_tag), debug_quoted(generation.value), location.str()}));
      }
      break;
    case ObjectGeneration::Kind::Version:
      if (!r.meta.version || *r.meta.version != generation.value) {
        return bad(
            fill("authoritative range response version {} != pinned {} for {}",
                 {debug_optional(r.meta.version), debug_quoted(generation.value), location.str()}));
      }
      break;
    case ObjectGeneration::Kind::ImmutablePath:
      break;
  }
  return {};
}

// Unlike the byte settings this one cannot fail: unset or non-UTF-8 text means off. " TRUE " and
// "1" turn it on, "yes" does not.
bool local_etag_pin_enabled(const Env& env) {
  auto raw = env.get("TAVRIN_LOCAL_ETAG_PIN");
  if (!raw || !Env::is_utf8(*raw)) return false;
  std::string_view t = trim_ascii_space(*raw);
  return t == "1" || ascii_iequals(t, "true");
}

// The single path from this code to the store, used both for pages that will be cached and for
// those that bypass the cache. It blocks until a permit is free, which bounds the reads that run
// at once for the context's owner.
Result<SharedBytes, RangeCacheError> fetch_authoritative_range(const FetchContext& ctx,
                                                               uint64_t start, uint64_t end) {
  ctx.permits->acquire();
  // Gives the permit back on every return path, the error returns included; a lost permit would
  // shrink the number of possible reads for as long as the permits object lives.
  struct Release {
    ReadPermits* p;
    ~Release() { p->release(); }
  } release{ctx.permits};
  // Counted before the request, so failed reads are included, whereas store_bytes below grows only
  // by bytes that passed all checks.
  ctx.stats->store_reads.add();
  auto r =
      ctx.store->get_opts(*ctx.location, authoritative_get_options(*ctx.generation, start, end));
  if (!r) return std::unexpected(RangeCacheError::fetch_store(std::move(r.error())));
  if (auto ok = check_authoritative_response(*r, *ctx.location, *ctx.generation, ctx.pinned_size,
                                             start, end);
      !ok) {
    return std::unexpected(RangeCacheError::fetch_nested(std::move(ok.error())));
  }
  // The range in the metadata may be right while the body is short or long, so the buffer itself
  // is measured too.
  if (r->bytes.size() != end - start) {
    return std::unexpected(RangeCacheError::fetch_nested(RangeCacheError::response_validation(fill(
        "authoritative range {}..{} for {} returned {} bytes, expected {}",
        {dec(start), dec(end), ctx.location->str(), dec(r->bytes.size()), dec(end - start)}))));
  }
  ctx.stats->store_bytes.add(r->bytes.size());
  return std::move(r->bytes);
}

// ---- configuration ----

uint64_t RangeCacheConfig::fitted_disk_capacity() const {
  // Shrinks the disk capacity until its index fits in RAM. For 64 MiB of RAM, 16 MiB write
  // buffers, 256 KiB pages and 16 MiB blocks, the buffers take 32 MiB and the index may use 16
  // MiB; less the fixed 65536 bytes that tracks 130560 pages, so 100 GiB of disk becomes 2040
  // blocks, or 31.875 GiB. Settings that would divide by zero or overflow are returned unchanged
  // for validate() to report.
  if (!disk_dir || page_bytes == 0 || block_bytes < kRangeCacheAlign ||
      block_bytes > UINT64_MAX - (kRangeCacheAlign - 1)) {
    return disk_capacity;
  }
  const uint64_t reserve = sat_mul(2, write_buffer_bytes);
  // Strictly smaller, the same comparison validate() makes, so a capacity left alone here also
  // passes there.
  if (sat_add(reserve, index_estimate()) < ram_budget) return disk_capacity;
  // Half of what the write buffers leave goes to the index, the rest to the
  // memory tier.
  const uint64_t index_room = sat_sub(ram_budget, reserve) / 2;
  if (index_room <= 65536) return disk_capacity;  // nothing fits: validation names the settings
  const uint64_t block = (block_bytes + kRangeCacheAlign - 1) / kRangeCacheAlign * kRangeCacheAlign;
  const uint64_t tracked = sat_mul((index_room - 65536) / 128, page_bytes) / block * block;
  // Fewer than eight blocks would fail validate() anyway; keeping the configured capacity makes
  // its message speak of the RAM budget and the settings to change.
  if (tracked < sat_mul(8, block)) return disk_capacity;
  return std::min(disk_capacity, tracked);
}

// RAM assumed for the disk index: 128 bytes for each page, a partial last page counting as whole,
// plus a fixed 65536. For 1 GiB of disk and 256 KiB pages that is 4096 * 128 + 65536 = 589824
// bytes. Zero without a disk tier.
uint64_t RangeCacheConfig::index_estimate() const {
  if (disk_capacity == 0 || page_bytes == 0) return 0;
  uint64_t pages = disk_capacity / page_bytes + (disk_capacity % page_bytes != 0);
  return sat_add(sat_mul(pages, 128), 65536);
}

Result<std::optional<RangeCacheConfig>, RangeCacheError> RangeCacheConfig::from_env() {
  return from_env(global_cache_budgets().ram_page, process_env());
}

// Gives none when the cache is off and an error when the settings contradict each other. The path
// and its capacity are checked as a pair before the RAM budget is looked at, so a half-configured
// disk tier is reported even when the cache would be off.
Result<std::optional<RangeCacheConfig>, RangeCacheError> RangeCacheConfig::from_env(
    uint64_t ram_budget, const Env& env) {
  using Out = std::optional<RangeCacheConfig>;
  TRY_ASSIGN(auto path, env_text(env, "TAVRIN_NVME_CACHE_PATH"));
  TRY_ASSIGN(auto disk_max, env_bytes(env, "TAVRIN_NVME_CACHE_MAX_BYTES"));
  uint64_t disk_capacity = disk_max.value_or(0);
  if (!path && disk_capacity != 0) {
    return std::unexpected(RangeCacheError::configuration(
        "TAVRIN_NVME_CACHE_MAX_BYTES requires TAVRIN_NVME_CACHE_PATH"));
  }
  if (path && disk_capacity == 0) {
    return std::unexpected(RangeCacheError::configuration(
        "TAVRIN_NVME_CACHE_PATH requires a non-zero TAVRIN_NVME_CACHE_MAX_BYTES"));
  }
  if (ram_budget == 0) return Out();
  RangeCacheConfig c;
  c.ram_budget = ram_budget;
  c.disk_capacity = disk_capacity;
  if (path) c.disk_dir = std::filesystem::path(*path);
  TRY_ASSIGN(auto max_entry, env_bytes(env, "TAVRIN_RANGE_CACHE_MAX_ENTRY_BYTES"));
  // Without a disk the default is capped by the RAM budget, because validate() refuses a
  // memory-only entry larger than it: a 3 MiB budget gives 3 MiB entries, not 4 MiB.
  c.max_entry_bytes = max_entry ? *max_entry : (path ? 4 * kMiB : std::min(ram_budget, 4 * kMiB));
  TRY_ASSIGN(auto page, env_bytes(env, "TAVRIN_RANGE_CACHE_PAGE_BYTES"));
  // A page size that was set is taken as it is and left to validate(), so a bad one is an error;
  // only the derived size below may turn the cache off.
  if (page) {
    c.page_bytes = *page;
  } else {
    // A derived size is rounded to the alignment; below it the cache is off,
    // so a value nobody set can never fail a read.
    c.page_bytes = round_down(std::min<uint64_t>(c.max_entry_bytes, 256 * 1024));
    if (c.page_bytes == 0) return Out();
  }
  if (path) {
    TRY_ASSIGN(auto block, env_bytes(env, "TAVRIN_NVME_CACHE_BLOCK_BYTES"));
    c.block_bytes = block.value_or(16 * kMiB);
    TRY_ASSIGN(auto wb, env_bytes(env, "TAVRIN_NVME_CACHE_WRITE_BUFFER_BYTES"));
    if (wb) {
      c.write_buffer_bytes = *wb;
    } else {
      // A quarter of the RAM budget, but at least one alignment unit and at most 16 MiB: 40 MiB of
      // RAM gives 10 MiB, 1 GiB gives 16 MiB. It rounds to zero only when the whole budget is
      // smaller than the alignment.
      c.write_buffer_bytes =
          round_down(std::min({std::max(ram_budget / 4, kRangeCacheAlign), ram_budget, 16 * kMiB}));
      if (c.write_buffer_bytes == 0) return Out();
    }
    // Must follow the page, block and write buffer sizes, all of which the fit reads.
    c.disk_capacity = c.fitted_disk_capacity();
  }
  TRY_ASSIGN(auto ns, env_text(env, "TAVRIN_RANGE_CACHE_NAMESPACE"));
  // The namespace is hashed into each key. Memory-only pages end with the process, so a fixed name
  // does for them.
  if (ns) {
    c.cache_namespace = *ns;
  } else if (path) {
    return std::unexpected(RangeCacheError::configuration(
        "TAVRIN_RANGE_CACHE_NAMESPACE is required with TAVRIN_NVME_CACHE_PATH; use a stable "
        "deployment+bucket identity"));
  } else {
    c.cache_namespace = "memory-only";
  }
  TRY(c.validate());
  return Out(std::move(c));
}

Result<void, RangeCacheError> RangeCacheConfig::validate() const {
  auto bad = [](std::string m) {
    return std::unexpected(RangeCacheError::configuration(std::move(m)));
  };
  const std::string align = dec(kRangeCacheAlign);
  if (ram_budget == 0) return bad("range cache RAM budget must be non-zero");
  if (max_entry_bytes == 0) return bad("range cache max entry bytes must be non-zero");
  if (page_bytes < kRangeCacheAlign)
    return bad(fill("range cache page bytes must be at least {}", {align}));
  if (page_bytes % kRangeCacheAlign != 0)
    return bad(fill("range cache page bytes must be aligned to {}", {align}));
  if (page_bytes > max_entry_bytes) {
    return bad(fill("range cache page size {} exceeds max entry {}",
                    {dec(page_bytes), dec(max_entry_bytes)}));
  }
  if (cache_namespace.empty()) return bad("range cache namespace must not be empty");
  if (cache_namespace.size() > 1024) return bad("range cache namespace must be at most 1024 bytes");
  if (!disk_dir) {
    if (disk_capacity != 0 || block_bytes != 0 || write_buffer_bytes != 0) {
      return bad(
          "memory-only range cache must have zero disk capacity, block size, and write buffer");
    }
    if (max_entry_bytes > ram_budget) {
      return bad(fill("memory-only max entry {} exceeds RAM budget {}",
                      {dec(max_entry_bytes), dec(ram_budget)}));
    }
    return {};
  }
  if (disk_dir->empty()) return bad("NVMe cache path must not be empty");
  if (disk_capacity < kRangeCacheAlign)
    return bad(fill("NVMe cache capacity must be at least {} bytes", {align}));
  if (block_bytes < kRangeCacheAlign)
    return bad(fill("NVMe cache block size must be at least {} bytes", {align}));
  if (block_bytes > UINT64_MAX - (kRangeCacheAlign - 1))
    return bad("alignment calculation overflow");
  uint64_t block = (block_bytes + kRangeCacheAlign - 1) / kRangeCacheAlign * kRangeCacheAlign;
  // Keeps 8 * block below from wrapping: 8 * 2^61 is exactly 2^64.
  if (block >= (1ull << 61)) return bad("NVMe block-size calculation overflow");
  if (disk_capacity < 8 * block) {
    return bad(fill("NVMe cache capacity {} must hold at least eight blocks ({})",
                    {dec(disk_capacity), dec(8 * block)}));
  }
  if (max_entry_bytes >= UINT64_MAX - (kRangeCacheAlign - 1))
    return bad("range cache max-entry calculation overflow");
  // An entry has to fit into one block together with an alignment unit of headroom. The check
  // above keeps this sum from overflowing.
  if (max_entry_bytes + kRangeCacheAlign > block) {
    return bad(fill("max entry {} plus serialization headroom exceeds NVMe block size {}",
                    {dec(max_entry_bytes), dec(block)}));
  }
  if (write_buffer_bytes < kRangeCacheAlign)
    return bad(fill("NVMe write buffer must be at least {} bytes", {align}));
  if (write_buffer_bytes % kRangeCacheAlign != 0)
    return bad(fill("NVMe write buffer must be aligned to {}", {align}));
  uint64_t reserve = sat_mul(2, write_buffer_bytes);
  uint64_t estimate = index_estimate();
  // Also catches a saturated reserve: the estimate is at least 65536 here, because capacity and
  // page size are known to be non-zero.
  if (reserve > UINT64_MAX - estimate) return bad("NVMe cache RAM reservation overflows usize");
  if (reserve + estimate >= ram_budget) {
    return bad(fill(
        "the range cache disk tier keeps 2 write buffers ({} bytes) and an index estimated at {} "
        "bytes in RAM, {} bytes in all, which must be smaller than the range-cache RAM budget {} "
        "(lower TAVRIN_NVME_CACHE_WRITE_BUFFER_BYTES or TAVRIN_NVME_CACHE_MAX_BYTES, or raise "
        "TAVRIN_RAM_PAGE_CACHE_MAX_BYTES)",
        {dec(reserve), dec(estimate), dec(reserve + estimate), dec(ram_budget)}));
  }
  return {};
}

// ---- the cache ----

size_t RangeKeyHash::operator()(const std::string& key) const {
  if (key.size() != kRangeCacheKeyBytes || key.compare(0, 4, "nr1:") != 0) {
    return std::hash<std::string>{}(key);
  }
  uint64_t h = 0;
  for (size_t i = 4; i < 20; ++i)
    h = (h << 4) | static_cast<uint64_t>(hex_digit_value(key[i]) & 15);
  return static_cast<size_t>(h);
}

RangeCache::RangeCache(const RangeCacheConfig& config) : config_(config) {}

RangeCache::~RangeCache() {
  if (disk_) disk_->flush();
}

// Works on the cache's own copy of the configuration, since the sizes are rounded below. The
// memory tier is made first; a disk failure afterwards discards the whole cache and does not fall
// back to memory alone.
Result<std::shared_ptr<RangeCache>, RangeCacheError> RangeCache::build(
    const RangeCacheConfig& config) {
  TRY(config.validate());
  std::shared_ptr<RangeCache> c(new RangeCache(config));
  RangeCacheConfig& cfg = c->config_;
  uint64_t available = cfg.ram_budget;
  uint64_t estimate = 0;
  if (cfg.disk_dir) {
    // Rounding after validation breaks none of its rules: eight whole blocks are a multiple of the
    // alignment, so the capacity cannot drop below them, and the index estimate can only shrink.
    cfg.disk_capacity = round_down(cfg.disk_capacity);
    if (cfg.block_bytes > UINT64_MAX - (kRangeCacheAlign - 1)) {
      return std::unexpected(RangeCacheError::configuration("alignment calculation overflow"));
    }
    cfg.block_bytes =
        (cfg.block_bytes + kRangeCacheAlign - 1) / kRangeCacheAlign * kRangeCacheAlign;
    available = sat_sub(cfg.ram_budget, sat_mul(2, cfg.write_buffer_bytes));
    estimate = cfg.index_estimate();
  }
  // What the write buffers and the index leave. With 64 MiB of RAM, two 16 MiB buffers and a 16
  // MiB index, the memory tier gets 16 MiB.
  uint64_t tier = sat_sub(available, estimate);
  size_t shards = 1;
  if (available > estimate) {
    // Uses as many shards, up to 8, as can each hold one largest entry with its key; more would
    // leave shards too small for it. A 16 MiB tier with 4 MiB entries gets 3, because the key
    // bytes push a fourth entry over the limit.
    uint64_t per_entry =
        std::max<uint64_t>(std::min(tier, sat_add(cfg.max_entry_bytes, kRangeCacheKeyBytes)), 1);
    shards = static_cast<size_t>(std::clamp<uint64_t>(tier / per_entry, 1, 8));
  }
  c->tier_capacity_ = tier;
  MemoryTier::Options o;
  o.shard_capacities = MemoryTier::split_capacity(std::max<uint64_t>(tier, 1), shards);
  o.weigher = [](const std::string& k, const SharedBytes& v) {
    return sat_add(k.size(), v.size());
  };
  uint64_t max_entry = cfg.max_entry_bytes;
  // Captures by value because the filter is stored in the tier and outlives these locals.
  o.filter = [tier, max_entry](const std::string& k, const SharedBytes& v, uint64_t) {
    return tier != 0 && v.size() <= max_entry && sat_add(k.size(), v.size()) <= tier;
  };
  c->memory_ = std::make_unique<MemoryTier>(std::move(o));
  if (!cfg.disk_dir) return c;

  // The directory holds cached object bytes: private to this user.
  std::error_code ec;
  const std::filesystem::path& dir = *cfg.disk_dir;
  std::vector<std::filesystem::path> missing;
  // Collects the absent levels from the deepest up and creates them in reverse, parents first:
  // with only /a present, /a/b/c is listed as c, b and made as b, c. The break stops at a root,
  // which is its own parent.
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the same level between the walk and
    // this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved at once, since the calls that build the message may change errno.
      int e = errno;
      char buf[256];
      return std::unexpected(RangeCacheError::io(
          fill("cannot create {}: {} (os error {})",
               {it->string(), strerror_r(e, buf, sizeof buf), dec(static_cast<int64_t>(e))})));
    }
  }
  // Taken before the disk tier opens its files and kept in the cache object, so the directory
  // stays claimed while the tier is in use.
  TRY_ASSIGN(c->lock_, lock_cache_directory(dir));
  auto disk = DiskTier::open(
      DiskTier::Options{dir, cfg.disk_capacity, cfg.block_bytes, cfg.write_buffer_bytes});
  if (!disk) {
    // Frees the directory so that a later attempt can lock it again. The Disk kind of the error
    // below makes global() answer with no cache instead of failing the caller.
    c->lock_.reset();
    return std::unexpected(
        RangeCacheError::hybrid(HybridCacheErrorKind::Disk, "cannot open the disk tier",
                                std::make_shared<const RangeCacheError>(std::move(disk.error()))));
  }
  c->disk_ = std::move(*disk);
  return c;
}

namespace {

struct GlobalCell {
  std::mutex init;  // the single initialization permit
  std::atomic<bool> filled{false};
  std::shared_ptr<RangeCache> cache;  // written once, before `filled`
};

GlobalCell& global_cell() {
  // Never deleted, so threads still reading during exit do not meet a destroyed mutex. The cell's
  // reference is never dropped either, so the flush in ~RangeCache does not run for this cache at
  // exit; flush_disk() is the way to ask for one.
  static GlobalCell* c = new GlobalCell();  // lives until the process ends
  return *c;
}

}  // namespace

// Returns the shared cache, a null pointer meaning "read uncached", or an error for settings that
// must be corrected. The first check avoids the mutex once the cell is filled; the second, under
// the mutex, stops threads that waited from building again.
StorageResult<std::shared_ptr<RangeCache>> RangeCache::global(std::string_view context) {
  GlobalCell& cell = global_cell();
  if (cell.filled.load(std::memory_order_acquire)) return cell.cache;
  std::lock_guard lock(cell.init);
  if (cell.filled.load(std::memory_order_acquire)) return cell.cache;
  auto cfg = RangeCacheConfig::from_env();
  Result<std::shared_ptr<RangeCache>, RangeCacheError> built = nullptr;
  if (!cfg) {
    built = std::unexpected(std::move(cfg.error()));
  } else if (!*cfg) {
    cell.filled.store(true, std::memory_order_release);  // off for good
    return cell.cache;
  } else {
    built = build(**cfg);
  }
  if (built) {
    cell.cache = std::move(*built);
    // Stored after the pointer with release order, so a thread that sees the flag through the
    // acquire load also sees the finished cache.
    cell.filled.store(true, std::memory_order_release);
    return cell.cache;
  }
  const RangeCacheError& e = built.error();
  // Failures leave the cell unfilled, so the next call reads the settings and builds again. Wrong
  // settings are passed to the caller; trouble with the disk or directory is not, because reads
  // can do without the cache.
  switch (e.kind) {
    case RangeCacheErrorKind::Configuration:
    case RangeCacheErrorKind::InvalidKey:
    case RangeCacheErrorKind::ResponseValidation:
    case RangeCacheErrorKind::Fetch:
      return std::unexpected(e.into_storage_error(context));
    case RangeCacheErrorKind::HybridCache:
      if (e.hybrid_kind == HybridCacheErrorKind::External) {
        return std::unexpected(e.into_storage_error(context));
      }
      return std::shared_ptr<RangeCache>();
    default:
      return std::shared_ptr<RangeCache>();  // this call runs uncached; the next tries again
  }
}

// Hashes the domain, namespace, path, pin and bounds, then appends the bounds in hex. Any change
// to the fields, their order or their encoding gives every page a new key, so entries stored under
// the old ones are no longer found.
std::string RangeCache::key_for(std::string_view ns, const RangeRequest& r) {
  Blake3Hasher h;
  auto u64 = [&](uint64_t v) {
    uint8_t b[8];
    // Written in little-endian order by hand so the digest does not depend on the machine.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    h.update(ByteView(b, 8));
  };
  auto text = [&](std::string_view s) {
    // The length goes in front of each text so that neighbouring fields cannot run together: "ab"
    // then "c" hashes differently from "a" then "bc".
    u64(s.size());
    h.update(ByteView(s));
  };
  text(kRangeKeyDomain);
  text(ns);
  text(r.object_path);
  text(r.generation_pin);
  u64(r.start);
  u64(r.end);
  Blake3Digest d = h.finalize();
  std::string key;
  key.reserve(kRangeCacheKeyBytes);
  key += "nr1:";
  key += hex_encode(ByteView(d.data(), d.size()));
  key += ":";
  key += hex_u64(r.start);
  key += ":";
  key += hex_u64(r.end);
  return key;
}

std::string RangeCache::key_for(const RangeRequest& request) const {
  return key_for(config_.cache_namespace, request);
}

// Expects a validated request, as the subtraction would wrap otherwise; both callers check first.
// With a disk tier, ranges shorter than a page are refused: for 256 KiB pages a 45056-byte range
// goes straight to the store, while a memory-only cache can keep it.
bool RangeCache::admits(const RangeRequest& r) const {
  uint64_t len = r.end - r.start;
  if (len == 0 || len > config_.max_entry_bytes) return false;
  if (disk_) return len >= config_.page_bytes;
  return sat_add(kRangeCacheKeyBytes, len) <= config_.ram_budget;
}

// Looks in memory only and never waits for the disk or the store. A value of the wrong length
// counts as a miss and is left in place for get_or_fetch_page() to remove.
std::optional<SharedBytes> RangeCache::memory_page(const RangeRequest& page) {
  if (!page.validate() || !admits(page)) return std::nullopt;
  auto got = memory_->get(key_for(page));
  if (!got || got->size() != page.end - page.start) return std::nullopt;
  counters_[0].add();
  return got;
}

Result<SharedBytes, RangeCacheError> RangeCache::get_or_fetch_page(const RangeRequest& page,
                                                                   const FetchContext& ctx) {
  TRY(page.validate());
  // The indexes follow the field order of RangeCacheStats as stats() fills it: 0 memory, 1 disk, 2
  // loaded from the store, 3 store fetches, 4 refused by admits(), 5 wrong length.
  auto bump = [&](size_t i) { counters_[i].add(); };
  if (!admits(page)) {
    bump(4);
    auto r = fetch_authoritative_range(ctx, page.start, page.end);
    if (!r) return std::unexpected(std::move(r.error()));
    bump(3);
    return r;
  }
  std::string key = key_for(page);
  // The loader runs when memory lacks the key; it tries the disk before the store and reports
  // which one answered, which selects the counter below. A failed fetch returns before the disk
  // insert, so errors are not stored.
  auto got = memory_->get_or_fetch(
      key, [&]() -> Result<std::pair<SharedBytes, ValueSource>, RangeCacheError> {
        if (disk_) {
          if (auto v = disk_->lookup(key)) return std::pair(std::move(*v), ValueSource::Disk);
        }
        bump(3);
        auto r = fetch_authoritative_range(ctx, page.start, page.end);
        if (!r) return std::unexpected(std::move(r.error()));
        // Must come before the move in the next statement, which empties the buffer handle.
        if (disk_) disk_->insert(key, *r);
        return std::pair(std::move(*r), ValueSource::Fetch);
      });
  if (!got) {
    if (got.error().kind == FetchFailure<RangeCacheError>::Kind::ChannelClosed) {
      return std::unexpected(RangeCacheError::hybrid(
          HybridCacheErrorKind::ChannelClosed, "waiter channel closed before the fetch finished"));
    }
    // Wraps the fetch error as the cause of an External failure, so callers can tell a failed load
    // from a fault of the cache itself.
    return std::unexpected(RangeCacheError::hybrid(
        HybridCacheErrorKind::External, "fetch failed",
        std::make_shared<const RangeCacheError>(std::move(*got.error().error))));
  }
  switch (got->second) {
    case ValueSource::Memory:
      bump(0);
      break;
    case ValueSource::Disk:
      bump(1);
      break;
    case ValueSource::Fetch:
      bump(2);
      break;
  }
  SharedBytes& v = got->first;
  // Last guard against a damaged or foreign entry. Dropping the key from both tiers lets the next
  // read fetch the page again instead of hitting the same bad value.
  if (v.size() != page.end - page.start) {
    remove_key(key);
    bump(5);
    return std::unexpected(RangeCacheError::value_length_mismatch(
        page.object_path, page.start, page.end, page.end - page.start, v.size()));
  }
  return std::move(v);
}

void RangeCache::remove_key(const std::string& key) {
  memory_->remove(key);
  if (disk_) disk_->remove(key);
}

void RangeCache::insert(const std::string& key, SharedBytes value) {
  // Disk first, because the memory insert takes the value by move.
  if (disk_) disk_->insert(key, value);
  memory_->insert(key, std::move(value));
}

void RangeCache::flush_disk() {
  if (disk_) disk_->flush();
}

RangeCacheStats RangeCache::stats() const {
  auto g = [&](size_t i) { return counters_[i].load(); };
  // Filled by position, so the counter indexes and the field order of RangeCacheStats have to
  // change together. The loads are separate, so under load the numbers may come from slightly
  // different moments.
  return RangeCacheStats{g(0), g(1), g(2), g(3), g(4), g(5), g(6)};
}

}  // namespace tavrin
