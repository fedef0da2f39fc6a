/*
 * Pins down how environment variables become storage settings, mostly by handing an in-memory
 * MapEnv to a reader and comparing the result. The readers differ on purpose in whether they trim,
 * and in whether bad input gives a default, a zero or an error, so each table fixes one grammar.
 * The cache tests then follow those values through CacheBudgets::from_env, which collects the
 * requested sizes, and fit_to_total, which scales them down when they exceed the total. The build
 * tests share a fixture with a fresh temporary directory, because reading those settings can
 * inspect or create a spool directory. One test reads the real process environment, through
 * global_cache_budgets.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

namespace fs = std::filesystem;

// Serves both as the largest count that still parses and as the value a saturated MiB budget
// takes.
constexpr uint64_t kMax = UINT64_MAX;
constexpr std::string_view kMibVar = "TAVRIN_SST_CACHE_BUDGET_MIB";

// A value, or the variable left unset.
struct Var {
  std::optional<std::string> value;
};
Var unset() { return Var{std::nullopt}; }
Var set(std::string v) { return Var{std::move(v)}; }

// An unset Var leaves the map empty, whereas set("") stores an empty string. The readers treat the
// two differently, so the tables need both.
MapEnv env_with(std::string_view name, const Var& v) {
  MapEnv env;
  if (v.value) env.set(std::string(name), *v.value);
  return env;
}

// ---- grammars ----

TEST(Settings, mib_budget_takes_the_value_exactly_as_set) {
  // The number is parsed as 64-bit first and only then multiplied by 2^20. 17592186044415 MiB
  // gives 2^64 - 2^20, which still fits; one more would be 2^64 and saturates. A number too big to
  // parse never reaches the shift, so 18446744073709551616 gives the default and not kMax.
  const std::pair<Var, uint64_t> cases[] = {
      {unset(), 256 * kMiB},
      {set("512"), 512 * kMiB},
      {set("+512"), 512 * kMiB},
      {set("0"), 0},
      {set(" 512"), 256 * kMiB},  // no trimming
      {set("512 "), 256 * kMiB},
      {set("-1"), 256 * kMiB},
      {set(""), 256 * kMiB},
      {set("+"), 256 * kMiB},
      {set("-"), 256 * kMiB},
      {set("\xff"), 256 * kMiB},
      {set("17592186044415"), ((uint64_t{1} << 44) - 1) << 20},  // 2^44 - 1 still shifts
      {set("17592186044416"), kMax},                             // 2^44 saturates
      {set("18446744073709551615"), kMax},
      {set("18446744073709551616"), 256 * kMiB},  // does not parse: default
  };
  for (const auto& [var, want] : cases) {
    // The default argument is in MiB as well, so 256 stands for 256 * kMiB bytes.
    EXPECT_EQ(env_budget_mib(kMibVar, 256, env_with(kMibVar, var)), want)
        << var.value.value_or("<unset>");
  }
}

// Describes three outcomes: a value, success with no value (both `value` and `error` empty), or an
// error text. `empty_allowed` decides which of the last two a blank variable gives.
struct ByteCountCase {
  Var var;
  bool empty_allowed;
  std::optional<uint64_t> value;  // expected when `error` is empty
  std::string error;
};

TEST(Settings, byte_count_is_trimmed_exact_and_quotes_the_variable) {
  constexpr std::string_view n = "TAVRIN_X";
  const std::string not_count = "TAVRIN_X must be an exact non-negative byte count: ";
  // Trimming comes before the empty check, so "   " behaves like "". With empty_allowed both give
  // no value, without it both are errors; an unset variable is no error even when empty is not
  // allowed. The literals are split after \xa0 and \xff because a hex escape swallows the hex
  // digits that follow it.
  const ByteCountCase cases[] = {
      {unset(), false, std::nullopt, ""},
      {set("42"), false, 42, ""},
      {set(" 42 "), false, 42, ""},
      {set("\t+42\n"), false, 42, ""},
      {set("\xc2\xa0"
           "42\xe3\x80\x80"),
       false, 42, ""},  // NBSP and ideographic space
      {set("18446744073709551615"), false, kMax, ""},
      {set(""), true, std::nullopt, ""},
      {set("   "), true, std::nullopt, ""},
      {set(""), false, std::nullopt, not_count + "cannot parse integer from empty string"},
      {set("  "), false, std::nullopt, not_count + "cannot parse integer from empty string"},
      {set("-1"), false, std::nullopt, not_count + "invalid digit found in string"},
      {set("1 2"), true, std::nullopt, not_count + "invalid digit found in string"},
      {set("1KiB"), true, std::nullopt, not_count + "invalid digit found in string"},
      {set("18446744073709551616"), true, std::nullopt,
       not_count + "number too large to fit in target type"},
      {set("\xff"
           "1"),
       true, std::nullopt, "TAVRIN_X is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = env_byte_count(n, c.empty_allowed, env_with(n, c.var));
    const std::string label = c.var.value.value_or("<unset>");
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so the dereference below is reached only with a result
      // present. The streamed r.error() is evaluated only when the check fails.
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      // *r is itself an optional, so this also matches the cases that succeed without a value.
      EXPECT_EQ(*r, c.value) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      // The whole text is compared, including the variable name at its start, so rewording a
      // message in the reader breaks this table.
      EXPECT_EQ(r.error(), c.error) << label;
    }
  }
}

// Accepts the same trimmed and signed forms as env_byte_count but never reports: empty, negative,
// overflowing and non-UTF-8 values here all give the caller's default, 7.
TEST(Settings, u64_or_default_trims_and_falls_back) {
  constexpr std::string_view n = "TAVRIN_SEARCH_MAX_RESULT_BYTES";
  const std::pair<Var, uint64_t> cases[] = {
      {unset(), 7},  {set(" 9 "), 9},  {set("+9"), 9}, {set(""), 7},
      {set("x"), 7}, {set("\xff"), 7}, {set("-9"), 7}, {set("18446744073709551616"), 7},
  };
  for (const auto& [var, want] : cases) {
    EXPECT_EQ(env_u64_or_default(n, 7, env_with(n, var)), want) << var.value.value_or("<unset>");
  }
}

// The whole trimmed value has to be one of the accepted words, so "yes please" and the single
// letter "y" leave the switch off. Anything unrecognised means off, the reverse of the kind
// switches tested next.
TEST(Settings, adjacency_switch_accepts_trimmed_words_in_any_case) {
  const std::pair<Var, bool> cases[] = {
      {unset(), false},    {set("1"), true},       {set(" YES "), true}, {set("On"), true},
      {set("TRUE"), true}, {set("\tyes\n"), true}, {set("2"), false},    {set("y"), false},
      {set(""), false},    {set("0"), false},      {set("\xff"), false}, {set("yes please"), false},
  };
  for (const auto& [var, want] : cases) {
    EXPECT_EQ(adjacency_enabled(env_with(kEnvAdjacency, var)), want)
        << var.value.value_or("<unset>");
  }
}

// The value is compared as it stands, without trimming or number parsing. " 0", "00" and "false"
// therefore leave the caches on.
TEST(Settings, kind_switch_is_off_only_for_exactly_zero) {
  const std::pair<Var, bool> cases[] = {
      {unset(), true},   {set("0"), false},    {set(" 0"), true}, {set("0 "), true},
      {set("00"), true}, {set("false"), true}, {set(""), true},   {set("off"), true},
  };
  for (const auto& [var, want] : cases) {
    EXPECT_EQ(sst_cache_enabled(env_with(kEnvSstCache, var)), want)
        << var.value.value_or("<unset>");
    // The same table runs against both switches, so they have to keep one shared grammar.
    EXPECT_EQ(node_cache_enabled(env_with(kEnvNodeCache, var)), want)
        << var.value.value_or("<unset>");
  }
}

// An empty value counts as unset here, but blanks inside or around a path are kept, since they are
// legal in file names.
TEST(Settings, spool_dir_defaults_when_unset_or_empty) {
  EXPECT_EQ(spool_dir(MapEnv{}), fs::path("/var/tmp"));
  EXPECT_EQ(spool_dir(MapEnv{{"TAVRIN_SPOOL_DIR", ""}}), fs::path("/var/tmp"));
  EXPECT_EQ(spool_dir(MapEnv{{"TAVRIN_SPOOL_DIR", " /x y "}}), fs::path(" /x y "));
}

// Unlike the readers that fall back to a default, a value that is set but unreadable gives 0 here,
// and so does an empty one. Blanks around a valid number are still trimmed and a plus sign is
// accepted.
TEST(Settings, snapshot_budget_set_but_invalid_disables_the_cache) {
  constexpr std::string_view n = kEnvSnapshotNodeCacheMaxBytes;
  EXPECT_EQ(snapshot_cache_budget(n, MapEnv{{std::string(n), "letters"}}), 0u);
  EXPECT_EQ(snapshot_cache_budget(n, MapEnv{{std::string(n), ""}}), 0u);
  EXPECT_EQ(snapshot_cache_budget(n, MapEnv{{std::string(n), "+"}}), 0u);
  EXPECT_EQ(snapshot_cache_budget(n, MapEnv{{std::string(n), "\xff"}}), 0u);
  EXPECT_EQ(snapshot_cache_budget(n, MapEnv{{std::string(n), " +500 "}}), 500u);
  // Set wins over the total even when the total is small.
  EXPECT_EQ(snapshot_cache_budget(
                n, MapEnv{{std::string(n), "5000000"}, {"TAVRIN_CACHE_MAX_BYTES", "6400"}}),
            5000000u);
}

// With its own variable unset the budget is a 64th of the total, capped at 1 MiB: 6400 / 64 = 100.
// The cap is reached at a total of 64 MiB; 64 bytes less gives kMiB - 1, and 8 GiB still gives
// kMiB. An unreadable or empty total behaves like an unset one.
TEST(Settings, snapshot_budget_unset_follows_the_total) {
  constexpr std::string_view n = kEnvSnapshotRowGroupCacheMaxBytes;
  const std::pair<Var, uint64_t> cases[] = {
      {unset(), kMiB},
      {set("6400"), 100},
      {set(" 6400 "), 100},
      {set("0"), 0},
      {set(std::to_string(64 * kMiB - 64)), kMiB - 1},
      {set(std::to_string(64 * kMiB)), kMiB},
      {set(std::to_string(8 * 1024 * kMiB)), kMiB},
      {set("abc"), kMiB},
      {set(""), kMiB},
  };
  for (const auto& [var, want] : cases) {
    EXPECT_EQ(snapshot_cache_budget(n, env_with(kEnvCacheMaxBytes, var)), want)
        << var.value.value_or("<unset>");
  }
}

// A leading blank makes the value invalid and brings back 65536, while a plus sign is fine. Zero
// is a valid cap and is kept, not replaced by the default.
TEST(Settings, numeric_range_cap_is_untrimmed) {
  constexpr std::string_view n = kEnvNumericRangeMaxCandidates;
  EXPECT_EQ(numeric_range_max_candidates(MapEnv{}), 65536u);
  EXPECT_EQ(numeric_range_max_candidates(env_with(n, set("+10"))), 10u);
  EXPECT_EQ(numeric_range_max_candidates(env_with(n, set(" 10"))), 65536u);
  EXPECT_EQ(numeric_range_max_candidates(env_with(n, set("ten"))), 65536u);
  EXPECT_EQ(numeric_range_max_candidates(env_with(n, set("0"))), 0u);
}

// The defaults are 64 MiB, 1 MiB and 256 MiB. These readers trim, so " 12 " gives 12, and a
// negative value falls back to the default.
TEST(Settings, search_limits_have_their_defaults) {
  EXPECT_EQ(search_max_result_bytes(MapEnv{}), 67108864u);
  EXPECT_EQ(bm25_max_document_bytes(MapEnv{}), 1048576u);
  EXPECT_EQ(search_workspace_max_bytes(MapEnv{}), 268435456u);
  EXPECT_EQ(bm25_max_document_bytes(MapEnv{{"TAVRIN_BM25_MAX_DOCUMENT_BYTES", " 12 "}}), 12u);
  EXPECT_EQ(search_workspace_max_bytes(MapEnv{{"TAVRIN_SEARCH_WORKSPACE_MAX_BYTES", "-1"}}),
            268435456u);
}

// ---- cache budgets ----

uint64_t fitted_sum(const CacheBudgets& b) {
  // Twelve 64-bit fields can add up to more than 64 bits, so the sum is built in 128. The
  // narrowing on return is exact only while the sum is below 2^64, which holds for budgets already
  // fitted to a 64-bit total.
  unsigned __int128 s = 0;
  // kFittedFields holds pointers to members and leaves out `total`, so the result can be compared
  // with b.total.
  for (auto f : CacheBudgets::kFittedFields) s += b.*f;
  return static_cast<uint64_t>(s);
}

// The requests add up to 3040 MiB, so each is scaled by 1024 / 3040 and rounded down. A 256 MiB
// request gives 2^30 * 256 / 3040 = 90420364 bytes. The rounding leaves 2 bytes over, which go to
// the first two fields; that is why sst and decoded_node_rg are one byte larger than edge_stream.
// Changing any default shifts these numbers.
TEST(CacheBudgets, all_defaults_are_scaled_into_one_gib) {
  const CacheBudgets b = CacheBudgets::from_env(MapEnv{});
  EXPECT_EQ(b.total, 1073741824u);
  EXPECT_EQ(b.sst, 90420365u);
  EXPECT_EQ(b.decoded_node_rg, 90420365u);
  EXPECT_EQ(b.property_sidecar, 180840728u);
  EXPECT_EQ(b.sst_metadata, 22605091u);
  EXPECT_EQ(b.edge_stream, 90420364u);
  EXPECT_EQ(b.edge_reader, 90420364u);
  EXPECT_EQ(b.bloom_filter, 22605091u);
  EXPECT_EQ(b.search_index, 361681456u);
  EXPECT_EQ(b.cache_path_registry, 11302545u);
  EXPECT_EQ(b.ram_page, 22605091u);
  EXPECT_EQ(b.node_cache, 90420364u);
  EXPECT_EQ(b.adjacency, 0u);
  // Once scaling happens the total is used up to the last byte; rounding loses nothing.
  EXPECT_EQ(fitted_sum(b), b.total);
  EXPECT_TRUE(b.has_shared_caches());
}

// A total of zero wins over the other switches: adjacency is turned on here and still gets
// nothing.
TEST(CacheBudgets, zero_total_zeroes_every_budget) {
  const CacheBudgets b =
      CacheBudgets::from_env(MapEnv{{"TAVRIN_CACHE_MAX_BYTES", "0"}, {"TAVRIN_ADJACENCY", "1"}});
  EXPECT_EQ(b, CacheBudgets{});
  EXPECT_FALSE(b.has_shared_caches());
}

// A bad total falls back to 1 GiB and does not turn the caches off, which only an explicit 0 does.
// "1e9" fails because only whole decimal digits parse.
TEST(CacheBudgets, invalid_or_empty_total_gives_one_gib) {
  for (const char* v : {"abc", "", "-5", "1e9", "\xff"}) {
    EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_CACHE_MAX_BYTES", v}}).total, 1024 * kMiB)
        << v;
  }
  EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_CACHE_MAX_BYTES", " 2048 "}}).total, 2048u);
}

// The switch covers the nine budgets checked for zero here. ram_page and node_cache lie outside
// the group and, with 320 MiB requested in all, get their full request.
TEST(CacheBudgets, sst_cache_off_zeroes_only_the_shared_group) {
  const CacheBudgets b = CacheBudgets::from_env(MapEnv{{"TAVRIN_SST_CACHE", "0"}});
  EXPECT_EQ(b.sst, 0u);
  EXPECT_EQ(b.decoded_node_rg, 0u);
  EXPECT_EQ(b.property_sidecar, 0u);
  EXPECT_EQ(b.sst_metadata, 0u);
  EXPECT_EQ(b.edge_stream, 0u);
  EXPECT_EQ(b.edge_reader, 0u);
  EXPECT_EQ(b.bloom_filter, 0u);
  EXPECT_EQ(b.search_index, 0u);
  EXPECT_EQ(b.cache_path_registry, 0u);
  EXPECT_FALSE(b.has_shared_caches());
  // 64 + 256 MiB fit into 1 GiB unscaled.
  EXPECT_EQ(b.ram_page, 64 * kMiB);
  EXPECT_EQ(b.node_cache, 256 * kMiB);
  EXPECT_EQ(b.total, 1024 * kMiB);

  // Only "0" turns the switch off, so "false" gives the same budgets as an empty environment.
  EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_SST_CACHE", "false"}}),
            CacheBudgets::from_env(MapEnv{}));
}

TEST(CacheBudgets, node_cache_and_adjacency_switches) {
  // A total of 2^40 bytes is larger than the sum of the requests, so fitting changes nothing and
  // the raw requested sizes can be checked. Other tests use the same total for that reason.
  const CacheBudgets off = CacheBudgets::from_env(
      MapEnv{{"TAVRIN_NODE_CACHE", "0"}, {"TAVRIN_CACHE_MAX_BYTES", "1099511627776"}});
  EXPECT_EQ(off.node_cache, 0u);
  EXPECT_EQ(off.adjacency, 0u);
  EXPECT_EQ(off.sst, 256 * kMiB);  // 1 TiB total: nothing scaled

  const CacheBudgets adj = CacheBudgets::from_env(
      MapEnv{{"TAVRIN_ADJACENCY", " YES "}, {"TAVRIN_CACHE_MAX_BYTES", "1099511627776"}});
  // Adjacency has a request of its own, 512 MiB when switched on, and does not take from
  // node_cache while the total has room.
  EXPECT_EQ(adj.adjacency, 512 * kMiB);
  EXPECT_EQ(adj.node_cache, 256 * kMiB);
  EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_ADJACENCY", "2"}}).adjacency, 0u);
}

// Two MiB variables feed one field: 1 MiB of text plus 2 MiB of vector gives 3 MiB.
TEST(CacheBudgets, search_index_is_text_plus_vector) {
  const CacheBudgets b =
      CacheBudgets::from_env(MapEnv{{"TAVRIN_TEXT_INDEX_CACHE_BUDGET_MIB", "1"},
                                    {"TAVRIN_VECTOR_INDEX_CACHE_BUDGET_MIB", "2"},
                                    {"TAVRIN_CACHE_MAX_BYTES", "1099511627776"}});
  EXPECT_EQ(b.search_index, 3 * kMiB);
  // Two saturated halves stay saturated rather than wrapping.
  const CacheBudgets s =
      CacheBudgets::from_env(MapEnv{{"TAVRIN_TEXT_INDEX_CACHE_BUDGET_MIB", "17592186044416"},
                                    {"TAVRIN_VECTOR_INDEX_CACHE_BUDGET_MIB", "17592186044416"},
                                    {"TAVRIN_CACHE_MAX_BYTES", "18446744073709551615"}});
  // The search request together with the other defaults exceeds even the largest 64-bit total, so
  // scaling runs and must still hand out exactly the total.
  EXPECT_GT(s.search_index, s.sst);
  EXPECT_EQ(fitted_sum(s), s.total);
}

// A valid TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES is taken off the total first and is not scaled. The
// other budgets then share what is left, here 1 GiB minus 100 bytes.
TEST(CacheBudgets, search_carve_out_is_fixed_and_the_rest_fits_around_it) {
  const CacheBudgets b =
      CacheBudgets::from_env(MapEnv{{"TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES", "100"}});
  EXPECT_EQ(b.search_index, 100u);
  EXPECT_EQ(b.total, 1024 * kMiB);
  EXPECT_EQ(fitted_sum(b) - b.search_index, 1024 * kMiB - 100);

  // Rebuilds the expected result by hand. The large total yields the unscaled requests,
  // search_index is cleared so that it takes no share, and the rest is fitted into the reduced
  // total. The carve-out and the full 1 GiB are put back last, because the fit was given the
  // smaller figure.
  CacheBudgets others = CacheBudgets::from_env(MapEnv{{"TAVRIN_CACHE_MAX_BYTES", "1099511627776"}});
  others.search_index = 0;
  CacheBudgets want = CacheBudgets::fit_to_total(others, 1024 * kMiB - 100);
  want.search_index = 100;
  want.total = 1024 * kMiB;
  EXPECT_EQ(b, want);
}

// The carve-out is clamped to the total, so 99999999999 becomes 1000. Nothing is left, and the sum
// check shows that the other budgets are zero.
TEST(CacheBudgets, carve_out_larger_than_total_takes_everything) {
  const CacheBudgets b = CacheBudgets::from_env(MapEnv{
      {"TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES", "99999999999"}, {"TAVRIN_CACHE_MAX_BYTES", "1000"}});
  EXPECT_EQ(b.total, 1000u);
  EXPECT_EQ(b.search_index, 1000u);
  EXPECT_EQ(fitted_sum(b), 1000u);
}

// Two conditions guard the carve-out. An empty, blank or unreadable value is ignored and
// search_index is scaled like the others. If nothing is requested for search, because both halves
// are 0 or the shared group is off, the 100 bytes are not granted either.
TEST(CacheBudgets, carve_out_applies_only_with_a_search_request_and_a_valid_value) {
  const CacheBudgets plain = CacheBudgets::from_env(MapEnv{});
  for (const char* v : {"", "  ", "abc", "-1"}) {
    EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES", v}}), plain)
        << v;
  }
  const CacheBudgets no_search =
      CacheBudgets::from_env(MapEnv{{"TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES", "100"},
                                    {"TAVRIN_TEXT_INDEX_CACHE_BUDGET_MIB", "0"},
                                    {"TAVRIN_VECTOR_INDEX_CACHE_BUDGET_MIB", "0"}});
  EXPECT_EQ(no_search.search_index, 0u);
  EXPECT_EQ(CacheBudgets::from_env(
                MapEnv{{"TAVRIN_SEARCH_INDEX_CACHE_MAX_BYTES", "100"}, {"TAVRIN_SST_CACHE", "0"}})
                .search_index,
            0u);
}

// The value is trimmed but has no unit suffixes, so "4 KiB" is invalid and gives the 64 MiB
// default, as does an empty value.
TEST(CacheBudgets, ram_page_budget_reads_an_exact_byte_count) {
  EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_RAM_PAGE_CACHE_MAX_BYTES", ""},
                                          {"TAVRIN_CACHE_MAX_BYTES", "1099511627776"}})
                .ram_page,
            64 * kMiB);
  EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_RAM_PAGE_CACHE_MAX_BYTES", " 4096 "},
                                          {"TAVRIN_CACHE_MAX_BYTES", "1099511627776"}})
                .ram_page,
            4096u);
  EXPECT_EQ(CacheBudgets::from_env(MapEnv{{"TAVRIN_RAM_PAGE_CACHE_MAX_BYTES", "4 KiB"},
                                          {"TAVRIN_CACHE_MAX_BYTES", "1099511627776"}})
                .ram_page,
            64 * kMiB);
}

// Fills the budgets by position in kFittedFields and leaves the remaining ones at their defaults.
// The index is not checked, so a list must not be longer than kFittedFields. Reordering that array
// changes which budget each number in the tables below stands for.
CacheBudgets requests(std::initializer_list<uint64_t> r) {
  CacheBudgets b;
  size_t i = 0;
  for (uint64_t v : r) b.*CacheBudgets::kFittedFields[i++] = v;
  return b;
}

// `want` includes the total expected in the result, not only the fitted fields.
struct FitCase {
  const char* name;
  CacheBudgets requested;
  uint64_t total;
  CacheBudgets want;
};

TEST(CacheBudgets, fit_scales_exactly_and_hands_out_the_remainder_in_field_order) {
  // Takes the budgets by value, so the caller's object keeps its own total.
  auto with_total = [](CacheBudgets b, uint64_t t) {
    b.total = t;
    return b;
  };
  const uint64_t third = kMax / 12;  // floor(max * max / (12 * max))
  // Each share is request * total / sum, rounded down, and the leftover bytes go one each to
  // non-zero requests in field order. For {1, 10} in 10 bytes the shares are 10 / 11 = 0 and 100 /
  // 11 = 9; the byte left over goes to the first field, giving {1, 9}. For {0, 1, 1} in 1 byte
  // both shares round to 0 and the byte skips the zero request.
  const FitCase cases[] = {
      {"fits unchanged", requests({1, 2, 3}), 6, with_total(requests({1, 2, 3}), 6)},
      {"fits with room", requests({1, 2, 3}), 100, with_total(requests({1, 2, 3}), 100)},
      {"total zero", requests({1, 2, 3}), 0, CacheBudgets{}},
      {"one byte each in order", requests({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 5,
       with_total(requests({1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}), 5)},
      {"zero requests never get bytes", requests({0, 1, 1}), 1, with_total(requests({0, 1, 0}), 1)},
      {"earlier field first", requests({1, 10}), 10, with_total(requests({1, 9}), 10)},
      {"no 64-bit overflow",
       requests({kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax}), kMax,
       // (2^64 - 1) mod 12 = 3 leftover bytes go to the first three kinds.
       with_total(requests({third + 1, third + 1, third + 1, third, third, third, third, third,
                            third, third, third, third}),
                  kMax)},
  };
  for (const auto& c : cases) {
    const CacheBudgets got = CacheBudgets::fit_to_total(c.requested, c.total);
    EXPECT_EQ(got, c.want) << c.name;
    if (c.total != 0) {
      EXPECT_LE(fitted_sum(got), c.total) << c.name;
    }
  }
}

// Only the argument counts as the limit. If the stored 3 were used, the two requests of 10 would
// be scaled down.
TEST(CacheBudgets, fit_ignores_the_requested_total) {
  CacheBudgets r = requests({10, 10});
  r.total = 3;
  EXPECT_EQ(CacheBudgets::fit_to_total(r, 100).sst, 10u);
}

// Equal addresses show that both calls return one shared object. The comparison with a fresh read
// holds only while the variables stay as they were at the first call, so tests in this process
// must not change them.
TEST(CacheBudgets, global_budgets_are_read_once) {
  const CacheBudgets& a = global_cache_budgets();
  const CacheBudgets& b = global_cache_budgets();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a, CacheBudgets::from_env(process_env()));
}

// ---- external build settings ----

class BuildSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tavrin-settings-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the writable buffer, and the path
    // may be copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown; the code is
    // deliberately not looked at.
    fs::remove_all(dir_, ec);
  }
  fs::path make_file(const char* name) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(p) << "x";
    return p;
  }
  fs::path dir_;
};

// A case with `value` set expects success; otherwise `error` is compared.
struct MemoryCase {
  Var var;
  std::optional<uint64_t> value;
  std::string error;  // full display text of the StorageError
};

// This reader does not trim and treats an empty variable as an error, unlike an unset one, which
// gives 64 MiB. A number that parses can still be refused: 100000 is below the minimum, while
// 524288 itself is accepted.
TEST_F(BuildSettings, vector_v6_memory_is_strict_and_has_a_minimum) {
  const std::string pre = "precondition failed: TAVRIN_INDEX_BUILD_MEMORY_BYTES ";
  const MemoryCase cases[] = {
      {unset(), 64 * kMiB, ""},
      {set("524288"), 524288, ""},
      {set("+1048576"), 1048576, ""},
      {set("100000"), std::nullopt,
       "precondition failed: vector v6 external memory budget 100000 is below minimum 524288"},
      {set(" 1048576"), std::nullopt,
       pre + "must be an exact non-negative byte count: invalid digit found in string"},
      {set(""), std::nullopt,
       pre + "must be an exact non-negative byte count: cannot parse integer from empty string"},
      {set("99999999999999999999"), std::nullopt,
       pre + "must be an exact non-negative byte count: number too large to fit in target type"},
      {set("\xff"), std::nullopt, pre + "is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = VectorV6BuildBudget::from_env(env_with(kEnvIndexBuildMemoryBytes, c.var));
    const std::string label = c.var.value.value_or("<unset>");
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error().to_string();
      EXPECT_EQ(r->memory_bytes, *c.value);
      // The memory variable affects only memory_bytes; these fields keep the same values in each
      // successful case.
      EXPECT_EQ(r->page_rows, 256u);
      EXPECT_EQ(r->zstd_level, 3);
      EXPECT_EQ(r->max_filter_values, 4096u);
    } else {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition) << label;
      EXPECT_EQ(r.error().to_string(), c.error) << label;
    }
  }
}

// The spool variables are tried in the order index build, compaction, general, and empty ones are
// skipped. With none set the directory stays unset instead of getting a default path.
TEST_F(BuildSettings, text_v4_reads_memory_and_the_first_non_empty_spool_dir) {
  auto r = TextV4BuildConfig::from_env(256, 128, 3, MapEnv{});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->memory_budget, 64 * kMiB);
  EXPECT_FALSE(r->spool_directory.has_value());
  EXPECT_EQ(r->filter_value_cap, 4096u);
  EXPECT_EQ(r->posting_block_cardinality, 256u);
  EXPECT_EQ(r->dictionary_block_cardinality, 128u);
  EXPECT_EQ(r->compression_level, 3);

  const MapEnv env{{"TAVRIN_INDEX_BUILD_SPOOL_DIR", ""},
                   {"TAVRIN_COMPACTION_SPOOL_DIR", ""},
                   {"TAVRIN_SPOOL_DIR", dir_.string()},
                   {"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "+300000"}};
  r = TextV4BuildConfig::from_env(256, 128, 3, env);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->spool_directory, dir_);
  EXPECT_EQ(r->memory_budget, 300000u);

  // The later variable names a path that would be refused if it were looked at, so success shows
  // that the search stops at the first non-empty one.
  const MapEnv first{{"TAVRIN_COMPACTION_SPOOL_DIR", dir_.string()},
                     {"TAVRIN_SPOOL_DIR", "/nonexistent/elsewhere"}};
  r = TextV4BuildConfig::from_env(256, 128, 3, first);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->spool_directory, dir_);
}

TEST_F(BuildSettings, text_v4_failures_carry_their_texts) {
  // Never created: the text v4 reader reports a missing directory and does not make one, whereas
  // the v5 reader tested below does.
  const fs::path missing = dir_ / "missing";
  const fs::path file = make_file("file");
  struct Case {
    MapEnv env;
    uint64_t posting;
    std::string error;
  };
  const Case cases[] = {
      {MapEnv{{"TAVRIN_INDEX_BUILD_MEMORY_BYTES", " 1048576"}}, 256,
       "precondition failed: TAVRIN_INDEX_BUILD_MEMORY_BYTES must be an exact non-negative byte "
       "count: invalid digit found in string"},
      {MapEnv{{"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "100000"}}, 256,
       "precondition failed: text v4 external memory budget 100000 is below minimum 262144"},
      {MapEnv{}, 0, "precondition failed: text v4 external cardinality limits must be positive"},
      {MapEnv{{"TAVRIN_SPOOL_DIR", missing.string()}}, 256,
       "precondition failed: text v4 spool directory " + missing.string() +
           " is inaccessible: No such file or directory"},
      {MapEnv{{"TAVRIN_SPOOL_DIR", file.string()}}, 256,
       "precondition failed: text v4 spool path " + file.string() + " is not a directory"},
  };
  for (const auto& c : cases) {
    auto r = TextV4BuildConfig::from_env(c.posting, 128, 3, c.env);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Precondition);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The dictionary limit must be positive too, not only the posting limit from the table.
  EXPECT_FALSE(TextV4BuildConfig::from_env(256, 0, 3, MapEnv{}).has_value());

  // Calls validate directly, without the environment. The minimum of 262144 is inclusive, and a
  // filter_value_cap of 0 falls under the same message as the two block limits.
  TextV4BuildConfig c;
  c.posting_block_cardinality = 256;
  c.dictionary_block_cardinality = 128;
  EXPECT_TRUE(c.validate().has_value());
  c.memory_budget = 262144;
  EXPECT_TRUE(c.validate().has_value());
  c.filter_value_cap = 0;
  EXPECT_EQ(c.validate().error().to_string(),
            "precondition failed: text v4 external cardinality limits must be positive");
}

// Both missing levels, a and b, are created. A budget of 100000 passes because the v5 minimum is
// 65536, though text v4 and vector v6 refuse the same number.
TEST_F(BuildSettings, vector_v5_creates_its_spool_dir_and_accepts_a_small_budget) {
  const fs::path spool = dir_ / "a" / "b";
  const MapEnv env{{"TAVRIN_INDEX_BUILD_SPOOL_DIR", spool.string()},
                   {"TAVRIN_SPOOL_DIR", "/nonexistent"},
                   {"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "100000"}};
  auto r = VectorV5BuildConfig::from_env(env);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->spool_dir, spool);
  EXPECT_EQ(r->memory_budget, 100000u);
  EXPECT_EQ(r->quantile_sample_rows, 16384u);
  EXPECT_TRUE(fs::is_directory(spool));
}

// With no spool variable set, TMPDIR decides the directory. The default budget is 256 MiB, not the
// 64 MiB of the other two builders.
TEST_F(BuildSettings, vector_v5_defaults_to_the_temporary_directory) {
  auto r = VectorV5BuildConfig::from_env(MapEnv{{"TMPDIR", dir_.string()}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->spool_dir, dir_);
  EXPECT_EQ(r->memory_budget, 256 * kMiB);
  // A non-UTF-8 memory value is ignored.
  r = VectorV5BuildConfig::from_env(
      MapEnv{{"TMPDIR", dir_.string()}, {"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "\xff"}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->memory_budget, 256 * kMiB);
}

// These failures are of kind Invariant, where the v4 and v6 readers give Precondition, so callers
// that branch on the kind see a difference. An empty spool variable also acts differently: text v4
// skips it, while v5 uses it and does not go on to TAVRIN_SPOOL_DIR.
TEST_F(BuildSettings, vector_v5_failures_are_invariants_with_their_texts) {
  const fs::path file = make_file("file");
  const std::string d = dir_.string();
  struct Case {
    MapEnv env;
    std::string error;
  };
  const Case cases[] = {
      {MapEnv{{"TMPDIR", d}, {"TAVRIN_INDEX_BUILD_MEMORY_BYTES", " 1"}},
       "invariant violation: TAVRIN_INDEX_BUILD_MEMORY_BYTES must be an integer: invalid digit "
       "found in string"},
      {MapEnv{{"TMPDIR", d}, {"TAVRIN_INDEX_BUILD_MEMORY_BYTES", ""}},
       "invariant violation: TAVRIN_INDEX_BUILD_MEMORY_BYTES must be an integer: cannot parse "
       "integer from empty string"},
      {MapEnv{{"TMPDIR", d}, {"TAVRIN_INDEX_BUILD_MEMORY_BYTES", "1000"}},
       "invariant violation: vector v5 external memory budget 1000 is below the minimum 65536"},
      {MapEnv{{"TAVRIN_SPOOL_DIR", (file / "sub").string()}},
       "invariant violation: cannot create vector v5 spool directory " + (file / "sub").string() +
           ": Not a directory"},
      // A set but empty variable is taken, and refused cleanly.
      {MapEnv{{"TAVRIN_INDEX_BUILD_SPOOL_DIR", ""}, {"TAVRIN_SPOOL_DIR", d}},
       "invariant violation: cannot create vector v5 spool directory : Invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = VectorV5BuildConfig::from_env(c.env);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A regular file where the directory should be.
  auto r = VectorV5BuildConfig::from_env(MapEnv{{"TAVRIN_SPOOL_DIR", file.string()}});
  // Only the kind is checked here; the message text is left open.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);

  // Checks the limits on a config built by hand. Both minimums are inclusive: 2 sample rows and
  // 65536 bytes pass.
  VectorV5BuildConfig c;
  c.spool_dir = dir_;
  c.quantile_sample_rows = 1;
  EXPECT_EQ(prepare_vector_v5_spool_dir(c).error().to_string(),
            "invariant violation: vector v5 external quantile_sample_rows must be at least 2");
  c.quantile_sample_rows = 2;
  c.memory_budget = 65536;
  EXPECT_TRUE(prepare_vector_v5_spool_dir(c).has_value());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
