/*
 * Environment variables become the memory budgets, switches and spool directories used by the
 * caches and index builders. The parsing helpers differ in strictness: some fall back to a default
 * on bad text, others return an error that names the variable. CacheBudgets::from_env collects the
 * cache sizes and passes them to fit_to_total, which shrinks them in proportion when they exceed
 * the total. The text v4 and vector v5 build configs pair a memory budget with a spool directory
 * and check both before they are returned. The two global functions keep their first result, so
 * later changes to the environment do not reach them.
 */
#include "storage/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/int_parse.h"
#include "core/text_format.h"
#include "core/utf8.h"
#include "storage/index_build_memory.h"

namespace tavrin {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Shifting a MiB count left by 20 overflows from 2^44 on; such counts saturate.
uint64_t mib_to_bytes(uint64_t mib) { return mib >= (uint64_t{1} << 44) ? kU64Max : mib << 20; }

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space from both ends. `s` must be well-formed UTF-8.
std::string_view trim_white_space(std::string_view s) {
  // Each end moves by whole characters, never by single bytes. The second loop stops at begin, so
  // a blank string gives an empty view.
  size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char c = decode_utf8_char(s, begin);
    if (!is_white_space(c.code_point)) break;
    begin += c.length;
  }
  size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte. For U+3000, encoded as E3 80
    // 80, start moves back two bytes before decoding.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_utf8_char(s, start).code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The trimmed UTF-8 value of `name` parsed as a u64, or nullopt when unset,
// not UTF-8 or unparsable.
std::optional<uint64_t> trimmed_u64(std::string_view name, const Env& env) {
  auto v = env.get(name);
  if (!v || !Env::is_utf8(*v)) return std::nullopt;
  // The trimmed view points into v, which therefore has to stay alive until the parse is done.
  auto n = parse_u64(trim_white_space(*v));
  if (!n) return std::nullopt;
  return *n;
}

std::string io_error_text(const std::error_code& ec) { return ec.message(); }

// The first of the three spool variables that is set, optionally skipping
// empty values.
std::optional<std::string> first_spool_variable(const Env& env, bool skip_empty) {
  // The array order is the precedence. With skip_empty an empty variable lets the next one decide;
  // without it the empty string itself is returned and ends the search.
  for (std::string_view name : {kEnvIndexBuildSpoolDir, kEnvCompactionSpoolDir, kEnvSpoolDir}) {
    auto v = env.get(name);
    if (!v) continue;
    if (skip_empty && v->empty()) continue;
    return v;
  }
  return std::nullopt;
}

}  // namespace

// Lenient: an unset, non-UTF-8 or unparsable value gives the default instead of an error. The text
// is parsed untrimmed, and a value of 64 becomes 67108864 bytes.
uint64_t env_budget_mib(std::string_view name, uint64_t default_mib, const Env& env) {
  const uint64_t fallback = mib_to_bytes(default_mib);
  auto v = env.get(name);
  if (!v || !Env::is_utf8(*v)) return fallback;
  auto n = parse_u64(*v);
  if (!n) return fallback;
  return mib_to_bytes(*n);
}

// Has three outcomes: an error for bad text, an empty optional for an unset variable (or a blank
// one where empty_allowed is set), and otherwise the number. Callers therefore test both the
// result and the optional inside it.
Result<std::optional<uint64_t>, std::string> env_byte_count(std::string_view name,
                                                            bool empty_allowed, const Env& env) {
  auto v = env.get(name);
  if (!v) return std::optional<uint64_t>{};
  if (!Env::is_utf8(*v)) return std::unexpected(fill(kNotUtf8Text, {name}));
  const std::string_view t = trim_white_space(*v);
  if (t.empty() && empty_allowed) return std::optional<uint64_t>{};
  auto n = parse_u64(t);
  if (!n) return std::unexpected(fill(kNotByteCountText, {name, int_parse_error_text(n.error())}));
  return std::optional<uint64_t>{*n};
}

uint64_t env_u64_or_default(std::string_view name, uint64_t default_value, const Env& env) {
  return trimmed_u64(name, env).value_or(default_value);
}

// Off unless switched on: unset, non-UTF-8 and unknown words all give false. Trimming and ASCII
// lowering come before the comparison, so " ON " counts as on.
bool adjacency_enabled(const Env& env) {
  auto v = env.get(kEnvAdjacency);
  if (!v || !Env::is_utf8(*v)) return false;
  std::string t(trim_white_space(*v));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

// On unless switched off, and the match is exact: unset, empty, "false" and " 0" all leave the
// switch on.
bool kind_switch_on(std::string_view name, const Env& env) {
  auto v = env.get(name);
  return !(v && *v == "0");
}

std::filesystem::path spool_dir(const Env& env) {
  auto v = env.get(kEnvSpoolDir);
  if (v && !v->empty()) return std::filesystem::path(*v);
  return std::filesystem::path(kDefaultSpoolDir);
}

uint64_t snapshot_cache_budget(std::string_view name, const Env& env) {
  // A variable that is set but cannot be parsed gives 0, not the default. The default and the
  // derived size below apply to an unset variable.
  if (env.get(name)) return trimmed_u64(name, env).value_or(0);
  auto total = env_byte_count(kEnvCacheMaxBytes, /*empty_allowed=*/false, env);
  // A small total cache size scales this budget down to one 64th: a total of 16 MiB gives 256 KiB,
  // and a total of 0 gives 0. An unset or unreadable total takes the default.
  if (total && *total && **total < 64 * kMiB) return **total / 64;
  return kDefaultSnapshotCacheBytes;
}

uint64_t numeric_range_max_candidates(const Env& env) {
  auto v = env.get(kEnvNumericRangeMaxCandidates);
  if (!v) return kDefaultNumericRangeMaxCandidates;
  auto n = parse_u64(*v);
  return n ? *n : kDefaultNumericRangeMaxCandidates;
}

// ---- CacheBudgets ----

CacheBudgets CacheBudgets::from_env(const Env& env) {
  CacheBudgets r;
  auto total = env_byte_count(kEnvCacheMaxBytes, /*empty_allowed=*/false, env);
  // Bad text falls back to the default total, but an explicit 0 is kept and makes fit_to_total
  // return an empty set of budgets.
  r.total = (total && *total) ? **total : kDefaultCacheMaxBytes;

  // With this cache switched off, the fields in the block keep the struct's initial values and
  // their variables are not read.
  if (sst_cache_enabled(env)) {
    r.sst = env_budget_mib(kSstCacheBudgetMib, env);
    r.decoded_node_rg = env_budget_mib(kDecodedNodeRgCacheBudgetMib, env);
    r.property_sidecar = env_budget_mib(kPropertySidecarCacheBudgetMib, env);
    r.sst_metadata = env_budget_mib(kSstMetadataCacheBudgetMib, env);
    r.edge_stream = env_budget_mib(kEdgeStreamCacheBudgetMib, env);
    r.edge_reader = env_budget_mib(kEdgeReaderCacheBudgetMib, env);
    r.bloom_filter = env_budget_mib(kBloomFilterCacheBudgetMib, env);
    const uint64_t text = env_budget_mib(kTextIndexCacheBudgetMib, env);
    const uint64_t vector = env_budget_mib(kVectorIndexCacheBudgetMib, env);
    // Saturates instead of wrapping. Comparing against kU64Max - vector tests for overflow without
    // performing it.
    r.search_index = text > kU64Max - vector ? kU64Max : text + vector;
    r.cache_path_registry = env_budget_mib(kCachePathRegistryBudgetMib, env);
  }

  auto ram_page = env_byte_count(kEnvRamPageCacheMaxBytes, /*empty_allowed=*/true, env);
  r.ram_page = (ram_page && *ram_page) ? **ram_page : kDefaultRamPageCacheBytes;

  r.node_cache = node_cache_enabled(env) ? env_budget_mib(kNodeCacheBudgetMib, env) : 0;
  r.adjacency = adjacency_enabled(env) ? env_budget_mib(kAdjacencyBudgetMib, env) : 0;

  auto search = env_byte_count(kEnvSearchIndexCacheMaxBytes, /*empty_allowed=*/true, env);
  // An explicit search size is taken out of the total before the rest is fitted, so scaling does
  // not touch it. With a total of 100, a search size of 30 and other requests of 140, the others
  // shrink to 70 together. The override resizes a search cache that already has a budget; it does
  // not turn on one whose budget is 0.
  if (search && *search && r.total != 0 && r.search_index != 0) {
    const uint64_t carve = std::min(**search, r.total);
    CacheBudgets others = r;
    // Zeroed so that the search request does not also take a share of the remaining total.
    others.search_index = 0;
    CacheBudgets fitted = fit_to_total(others, r.total - carve);
    fitted.search_index = carve;
    // fit_to_total stored the reduced total, so the full one is put back.
    fitted.total = r.total;
    return fitted;
  }
  return fit_to_total(r, r.total);
}

CacheBudgets CacheBudgets::fit_to_total(const CacheBudgets& requested, uint64_t total) {
  if (total == 0) return CacheBudgets{};
  using u128 = unsigned __int128;
  // 128 bits are needed because the sum of the requests can pass 64 bits, as can the product of
  // total and request below.
  u128 sum = 0;
  for (auto f : kFittedFields) sum += requested.*f;

  CacheBudgets out = requested;
  out.total = total;
  // Requests that fit are returned unchanged; the spare part of the total is not handed out.
  if (sum <= total) return out;

  u128 scaled_sum = 0;
  // Proportional shares, rounded down. A total of 100 for requests of 150, 100 and 50 gives 50, 33
  // and 16, which leaves a remainder of 1.
  for (auto f : kFittedFields) {
    // total < sum, so every quotient is below its request and fits 64 bits.
    out.*f = static_cast<uint64_t>(static_cast<u128>(total) * (requested.*f) / sum);
    scaled_sum += out.*f;
  }
  uint64_t remainder = static_cast<uint64_t>(static_cast<u128>(total) - scaled_sum);
  // Hands out the bytes lost to rounding, one per field in kFittedFields order; in the example
  // above the first field ends at 51. Each division loses less than one byte, so the remainder is
  // smaller than the number of nonzero requests. The comparison with the request keeps a field
  // that asked for 0 at 0.
  while (remainder > 0) {
    bool gave = false;
    for (auto f : kFittedFields) {
      if (remainder == 0) break;
      if (out.*f < requested.*f) {
        ++(out.*f);
        --remainder;
        gave = true;
      }
    }
    if (!gave) break;
  }
  return out;
}

// Tests the fields that from_env fills under sst_cache_enabled. ram_page, node_cache and adjacency
// are left out, as they are set independently of that switch.
bool CacheBudgets::has_shared_caches() const {
  return sst != 0 || decoded_node_rg != 0 || property_sidecar != 0 || sst_metadata != 0 ||
         edge_stream != 0 || edge_reader != 0 || bloom_filter != 0 || search_index != 0 ||
         cache_path_registry != 0;
}

const CacheBudgets& global_cache_budgets() {
  static const CacheBudgets budgets = CacheBudgets::from_env(process_env());
  return budgets;
}

bool global_adjacency_enabled() {
  static const bool enabled = adjacency_enabled(process_env());
  return enabled;
}

// ---- external index builds ----

StorageResult<std::optional<uint64_t>> env_index_build_memory_bytes(const Env& env) {
  auto v = env.get(kEnvIndexBuildMemoryBytes);
  if (!v) return std::optional<uint64_t>{};
  if (!Env::is_utf8(*v)) {
    return std::unexpected(
        StorageError::precondition(fill(kNotUtf8Text, {kEnvIndexBuildMemoryBytes})));
  }
  auto n = parse_u64(*v);
  if (!n) {
    return std::unexpected(StorageError::precondition(
        fill(kNotByteCountText, {kEnvIndexBuildMemoryBytes, int_parse_error_text(n.error())})));
  }
  return std::optional<uint64_t>{*n};
}

StorageResult<std::optional<IndexBuildMemory>> index_build_memory_share(IndexBuildMemoryRule rule,
                                                                        uint64_t builders,
                                                                        const Env& env) {
  // Without builders there is nothing to share. Returning here also skips checking the variable
  // and keeps the division below from dividing by zero.
  if (builders == 0) return std::optional<IndexBuildMemory>();
  struct Rule {
    bool trim;
    uint64_t fallback;
    uint64_t min_share;
    std::string_view not_integer, zero, cannot_fund;
  };
  // The two rules differ in more than their texts: the flush parses the value untrimmed and has a
  // smaller default but a larger minimum share than compaction.
  static constexpr Rule kFlush{false,
                               64 * kMiB,
                               524'288,
                               "{} must be an exact byte count: {}",
                               "{} must be positive",
                               "{}={} cannot fund {} concurrent search builders; each requires at "
                               "least {} bytes"};
  static constexpr Rule kCompaction{true,
                                    256 * kMiB,
                                    65'536,
                                    "{} must be an exact positive byte count: {}",
                                    "{} must be greater than zero",
                                    "{}={} cannot fund {} concurrent search-index collectors: each "
                                    "requires at least {} bytes"};
  const Rule& r = rule == IndexBuildMemoryRule::SearchFlush ? kFlush : kCompaction;
  const auto fail = [](std::string text) {
    return std::unexpected(StorageError::precondition(std::move(text)));
  };
  IndexBuildMemory m{r.fallback, 0};
  if (auto v = env.get(kEnvIndexBuildMemoryBytes)) {
    if (!Env::is_utf8(*v)) return fail(fill(kNotUtf8Text, {kEnvIndexBuildMemoryBytes}));
    auto n = parse_u64(r.trim ? trim_white_space(*v) : std::string_view(*v));
    if (!n) {
      return fail(
          fill(r.not_integer, {kEnvIndexBuildMemoryBytes, int_parse_error_text(n.error())}));
    }
    if (*n == 0) return fail(fill(r.zero, {kEnvIndexBuildMemoryBytes}));
    m.value = *n;
  }
  // The search flush leaves the other half to the flush's own builds.
  m.share = (rule == IndexBuildMemoryRule::SearchFlush ? m.value >> 1 : m.value) / builders;
  // By default a flush halves 64 MiB to 32 MiB, so 64 builders get exactly the minimum of 524288
  // bytes and 65 builders fail. Compaction shares its whole 256 MiB, which funds up to 4096
  // builders at 65536 bytes each.
  if (m.share < r.min_share) {
    return fail(fill(r.cannot_fund,
                     {kEnvIndexBuildMemoryBytes, dec(m.value), dec(builders), dec(r.min_share)}));
  }
  return std::optional<IndexBuildMemory>(m);
}

StorageResult<TextV4BuildConfig> TextV4BuildConfig::from_env(uint64_t posting_block_cardinality,
                                                             uint64_t dictionary_block_cardinality,
                                                             int32_t compression_level,
                                                             const Env& env) {
  TRY_ASSIGN(auto memory, env_index_build_memory_bytes(env));
  TextV4BuildConfig c;
  c.memory_budget = memory.value_or(kDefaultMemoryBudget);
  // Empty variables count as unset here. If none of the three has a value, no directory is
  // assigned.
  if (auto dir = first_spool_variable(env, /*skip_empty=*/true)) {
    c.spool_directory = std::filesystem::path(*dir);
  }
  c.posting_block_cardinality = posting_block_cardinality;
  c.dictionary_block_cardinality = dictionary_block_cardinality;
  c.compression_level = compression_level;
  // Checked last, once all fields are in place, so a config that is returned has passed every
  // check in validate.
  TRY(c.validate());
  return c;
}

StorageResult<void> TextV4BuildConfig::validate() const {
  if (memory_budget < kMinMemoryBudget) {
    return std::unexpected(StorageError::precondition(
        fill(kTextV4MemoryBelowMinimumText, {dec(memory_budget), dec(kMinMemoryBudget)})));
  }
  if (filter_value_cap == 0 || posting_block_cardinality == 0 ||
      dictionary_block_cardinality == 0) {
    return std::unexpected(StorageError::precondition(std::string(kTextV4CardinalityText)));
  }
  // The directory is optional, but one that is given must already exist; unlike the vector v5
  // path, nothing is created here. The error_code overload reports a failed lookup as a value
  // instead of throwing.
  if (spool_directory) {
    std::error_code ec;
    const auto st = std::filesystem::status(*spool_directory, ec);
    if (ec) {
      return std::unexpected(StorageError::precondition(
          fill(kTextV4SpoolInaccessibleText, {spool_directory->native(), io_error_text(ec)})));
    }
    if (!std::filesystem::is_directory(st)) {
      return std::unexpected(StorageError::precondition(
          fill(kTextV4SpoolNotDirectoryText, {spool_directory->native()})));
    }
  }
  return {};
}

StorageResult<VectorV5BuildConfig> VectorV5BuildConfig::from_env(const Env& env) {
  uint64_t budget = kDefaultMemoryBudget;
  // A value that is not UTF-8 is passed over and the default budget stays, while UTF-8 text that
  // does not parse is an error.
  if (auto v = env.get(kEnvIndexBuildMemoryBytes); v && Env::is_utf8(*v)) {
    auto n = parse_u64(*v);
    if (!n) {
      return std::unexpected(StorageError::invariant(
          fill(kVectorV5MemoryNotIntegerText, {int_parse_error_text(n.error())})));
    }
    budget = *n;
  }
  return vector_v5_build_config_with_budget(budget, env);
}

StorageResult<VectorV5BuildConfig> vector_v5_build_config_with_budget(uint64_t memory_budget,
                                                                      const Env& env) {
  VectorV5BuildConfig c;
  // Empty values are not skipped here. An empty variable found first hides the later ones and
  // TMPDIR, and the resulting empty path is then refused with EINVAL by
  // create_private_directories.
  if (auto dir = first_spool_variable(env, /*skip_empty=*/false)) {
    c.spool_dir = std::filesystem::path(*dir);
  } else {
    // TMPDIR is consulted when none of the three spool variables is set, and /tmp when TMPDIR is
    // unset or empty too.
    auto tmp = env.get("TMPDIR");
    c.spool_dir = std::filesystem::path(tmp && !tmp->empty() ? *tmp : std::string("/tmp"));
  }
  c.memory_budget = memory_budget;
  // Runs after both fields are set, because it checks the budget and creates the directory.
  // Building this config can therefore change the file system.
  TRY(prepare_vector_v5_spool_dir(c));
  return c;
}

StorageResult<std::optional<std::filesystem::path>> text_v3_compaction_spool_dir(const Env& env) {
  auto dir = first_spool_variable(env, /*skip_empty=*/true);
  // No directory is a valid answer, returned as an empty optional. A configured one has to exist
  // already and is not created.
  if (!dir) return std::optional<std::filesystem::path>();
  std::filesystem::path path(*dir);
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec) {
    return std::unexpected(StorageError::precondition(
        fill(index_build_msg::kTextSpoolInaccessible, {path.native(), io_error_text(ec)})));
  }
  if (!std::filesystem::is_directory(st)) {
    return std::unexpected(
        StorageError::precondition(fill(index_build_msg::kTextSpoolNotDirectory, {path.native()})));
  }
  return std::optional<std::filesystem::path>(std::move(path));
}

namespace {

// Creates `dir` and its missing parents with mode 0700 (the umask can only
// narrow it); directories that exist are left as they are.
std::error_code create_private_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty()) return {EINVAL, std::generic_category()};
  if (std::filesystem::is_directory(dir, ec)) return {};
  const auto parent = dir.parent_path();
  // Missing parents are made first: if /a exists, a request for /a/b/c makes /a/b and then /a/b/c.
  // The comparison with dir ends the recursion at the root, whose parent path is itself. An error
  // from exists is not returned here; the mkdir below reports what fails.
  if (!parent.empty() && parent != dir && !std::filesystem::exists(parent, ec)) {
    if (auto e = create_private_directories(parent)) return e;
  }
  // EEXIST is accepted because another process may create the directory after the check above. The
  // existing entry could also be a plain file, so the caller still has to test the type.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

}  // namespace

StorageResult<void> prepare_vector_v5_spool_dir(const VectorV5BuildConfig& config) {
  // The numeric limits come before any file system work, so a config refused for its numbers
  // leaves no directories behind.
  if (config.memory_budget < VectorV5BuildConfig::kMinMemoryBudget) {
    return std::unexpected(StorageError::invariant(
        fill(kVectorV5MemoryBelowMinimumText,
             {dec(config.memory_budget), dec(VectorV5BuildConfig::kMinMemoryBudget)})));
  }
  if (config.quantile_sample_rows < 2) {
    return std::unexpected(StorageError::invariant(kVectorV5QuantileRowsText));
  }
  const std::filesystem::path& dir = config.spool_dir;
  // Missing directories are made 0700 whatever the umask: they hold
  // spooled vectors and filter values.
  std::error_code ec = create_private_directories(dir);
  if (ec) {
    return std::unexpected(StorageError::invariant(
        fill(kVectorV5CannotCreateSpoolText, {dir.native(), io_error_text(ec)})));
  }
  // Looks at the path again because the creation step also succeeds when something already exists
  // there, whatever its type.
  const auto st = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::is_directory(st)) {
    return std::unexpected(
        StorageError::invariant(fill(kVectorV5SpoolNotDirectoryText, {dir.native()})));
  }
  return {};
}

StorageResult<VectorV6BuildBudget> VectorV6BuildBudget::from_env(const Env& env) {
  TRY_ASSIGN(auto memory, env_index_build_memory_bytes(env));
  VectorV6BuildBudget b;
  b.memory_bytes = memory.value_or(kDefaultMemoryBytes);
  // The minimum applies to the default as well as to a configured value. No spool directory is
  // involved in this budget.
  if (b.memory_bytes < kMinMemoryBytes) {
    return std::unexpected(StorageError::precondition(
        fill(kVectorV6MemoryBelowMinimumText, {dec(b.memory_bytes), dec(kMinMemoryBytes)})));
  }
  return b;
}

}  // namespace tavrin
