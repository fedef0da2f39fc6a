/*
 * Turns environment variables into a compaction policy. The typed readers all go through
 * read_trimmed, which separates an unset variable, where the caller's default applies, from a set
 * one, so a variable holding just blanks counts as set to empty text. from_env must read the
 * maximum segment count first, because the default and the upper clamp of the compact count both
 * depend on it. A bad value comes back as a Precondition naming the variable, and
 * from_env_or_defaults trades that error for the defaults.
 */
#include "storage/search/compaction/policy.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/ascii.h"
#include "core/int_parse.h"
#include "core/text_format.h"

namespace tavrin {

namespace m = search_policy_msg;

namespace {

// `detail` stays empty for the templates whose one placeholder is the variable name.
StorageError refuse(std::string_view tmpl, std::string_view name, std::string_view detail = {}) {
  return StorageError::precondition(fill(tmpl, {name, detail}));
}

// The trimmed text of a set variable; nullopt when unset.
StorageResult<std::optional<std::string>> read_trimmed(const Env& env, std::string_view name) {
  std::optional<std::string> raw = env.get(name);
  if (!raw) return std::optional<std::string>();
  if (!Env::is_utf8(*raw)) return std::unexpected(refuse(m::kNotUtf8, name));
  return std::optional<std::string>(std::string(trim_ascii_space(*raw)));
}

StorageResult<uint64_t> read_segment_count(const Env& env, std::string_view name,
                                           uint64_t default_value) {
  TRY_ASSIGN(std::optional<std::string> text, read_trimmed(env, name));
  if (!text) return default_value;
  auto v = parse_u64(*text);
  if (!v) return std::unexpected(refuse(m::kNotInteger, name, int_parse_error_text(v.error())));
  // Too small is an error, but too large is lowered without one: 1 is refused here, while 100
  // becomes 32 below.
  if (*v < kSearchLsmMinSegments)
    return std::unexpected(refuse(m::kBelowMinimum, name, dec(kSearchLsmMinSegments)));
  return std::min(*v, kSearchLsmSegmentHardCap);
}

StorageResult<uint64_t> read_positive(const Env& env, std::string_view name,
                                      uint64_t default_value) {
  TRY_ASSIGN(std::optional<std::string> text, read_trimmed(env, name));
  if (!text) return default_value;
  auto v = parse_u64(*text);
  if (!v) {
    return std::unexpected(refuse(m::kNotPositiveInteger, name, int_parse_error_text(v.error())));
  }
  // Zero parses as an integer, so it needs its own refusal; within_bounds() requires both
  // thresholds to be nonzero.
  if (*v == 0) return std::unexpected(refuse(m::kZero, name));
  return *v;
}

StorageResult<bool> read_switch(const Env& env, std::string_view name, bool default_value) {
  TRY_ASSIGN(std::optional<std::string> text, read_trimmed(env, name));
  if (!text) return default_value;
  // Any other word, including the empty text of a blank variable, is refused and not taken as
  // false.
  const std::string word = ascii_lower(*text);
  if (word == "1" || word == "true" || word == "yes" || word == "on") return true;
  if (word == "0" || word == "false" || word == "no" || word == "off") return false;
  return std::unexpected(refuse(m::kNotSwitch, name));
}

}  // namespace

StorageResult<uint64_t> search_lsm_max_segments_from_env(const Env& env) {
  return read_segment_count(env, kEnvSearchLsmMaxSegments,
                            SearchLsmCompactionPolicy{}.max_segments);
}

StorageResult<SearchLsmCompactionPolicy> SearchLsmCompactionPolicy::from_env(const Env& env) {
  SearchLsmCompactionPolicy p;
  TRY_ASSIGN(p.max_segments, search_lsm_max_segments_from_env(env));
  // The default keeps two segments of headroom below the maximum.
  const uint64_t headroom = p.max_segments > 2 ? p.max_segments - 2 : 0;
  // A maximum of 8 gives headroom 6 and a default of 6; a maximum of 3 gives headroom 1, raised to
  // 2. Since the maximum is at least 2, the result stays between 2 and the maximum.
  const uint64_t default_compact = std::min(p.max_segments, std::max<uint64_t>(headroom, 2));
  TRY_ASSIGN(p.compact_segments,
             read_segment_count(env, kEnvSearchLsmCompactSegments, default_compact));
  // An explicit compact count may exceed the maximum: maximum 4 with compact 10 ends as 4. The
  // clamp cannot go below 2, as the maximum itself is at least 2.
  p.compact_segments = std::min(p.compact_segments, p.max_segments);
  TRY_ASSIGN(p.base_compact_bytes,
             read_positive(env, kEnvSearchLsmBaseCompactBytes, p.base_compact_bytes));
  TRY_ASSIGN(p.base_stale_percent,
             read_positive(env, kEnvSearchLsmBaseStalePercent, p.base_stale_percent));
  TRY_ASSIGN(p.force_base_compaction,
             read_switch(env, kEnvSearchLsmForceBaseCompaction, p.force_base_compaction));
  return p;
}

// One bad variable discards the whole reading: values that parsed well before it are replaced by
// the defaults too.
SearchLsmCompactionPolicy SearchLsmCompactionPolicy::from_env_or_defaults(const Env& env) {
  auto p = from_env(env);
  return p ? *p : SearchLsmCompactionPolicy{};
}

bool SearchLsmCompactionPolicy::within_bounds() const {
  return compact_segments >= kSearchLsmMinSegments && max_segments >= compact_segments &&
         max_segments >= kSearchLsmMinSegments && max_segments <= kSearchLsmSegmentHardCap &&
         base_compact_bytes != 0 && base_stale_percent != 0;
}

}  // namespace tavrin
