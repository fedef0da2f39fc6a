/*
 * Checks the text that errors turn into: the message form, the debug form and the text of a
 * wrapped error. Expected messages come from literals or from the text tables filled by fill(), so
 * the enums, the tables and the argument order of the factories have to stay in step. Tables of
 * cases pair an error with its text, and one loop compares them. The last test sends an error
 * through TRY_ASSIGN and checks that the caller gets it with its text intact.
 */
#include "core/core_error.h"

#include <gtest/gtest.h>

#include "core/text_format.h"
#include "storage/storage_error.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

TEST(CoreError, displays_each_kind_from_its_table_text) {
  const CoreError cases[] = {CoreError::schema("m"), CoreError::type("m"),
                             CoreError::invalid_id("m"), CoreError::invariant("m")};
  for (const auto& e : cases) {
    // The kind is the index into kCoreErrorTexts, so a kind must hold the same position in the
    // enum and in the table.
    EXPECT_EQ(e.to_string(), fill(kCoreErrorTexts[static_cast<size_t>(e.kind)], {"m"}));
  }
  // The loop takes its expected text from the table itself, so a wrong table entry would still
  // pass there; this literal pins one text down.
  EXPECT_EQ(CoreError::schema("x").to_string(), "schema error: x");
}

struct StorageCase {
  StorageError error;
  std::string text;
};

TEST(StorageError, displays_fields_in_placeholder_order) {
  // Two numbers of one type are easy to swap, so each pair differs: fenced(3, 5) must print 3 as
  // the local epoch and 5 as the current one. The indexes 17, 10 and 9 are positions in
  // kStorageErrorTexts and must follow their entries if the table is reordered.
  const StorageCase cases[] = {
      {StorageError::invariant("x"), fill(kStorageErrorTexts[17], {"x"})},
      {StorageError::fenced(3, 5), "writer fenced: local epoch 3, current epoch 5"},
      {StorageError::manifest_commit_cas(7, 8),
       "manifest commit lost CAS race; expected version 7, found 8"},
      {StorageError::manifest_not_found(9), "manifest version 9 not found"},
      {StorageError::corrupted("a/b", "bad crc"), "corrupted artefact at a/b: bad crc"},
      {StorageError::timeout(), "read query exceeded its deadline"},
      {StorageError::cancelled(), "query cancelled by administrator"},
      {StorageError::pointer_resolve_stale(),
       "manifest pointer resolution is temporarily stale; retry"},
      {StorageError::precondition("p"), "precondition failed: p"},
      {StorageError::query_workspace_exceeded("op", 10, 4),
       fill(kStorageErrorTexts[10], {"op", "10", "4"})},
      {StorageError::search_result_limit_exceeded("text", 11, 5),
       fill(kStorageErrorTexts[static_cast<size_t>(StorageErrorKind::SearchResultLimitExceeded)],
            {"text", "11", "5"})},
      {StorageError::search_document_limit_exceeded("index", 12, 6),
       fill(kStorageErrorTexts[static_cast<size_t>(StorageErrorKind::SearchDocumentLimitExceeded)],
            {"index", "12", "6"})},
      {StorageError::cache_capacity("vector", "ix", 100, 50),
       fill(kStorageErrorTexts[9], {"vector", "ix", "100", "50"})},
      {StorageError::orphan_manifest_body(4),
       "orphan manifest body blocks claim: a body exists at version 4 but the pointer never "
       "advanced to it"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(StorageError, wraps_core_error_text_inside_its_own) {
  // A CoreError converts implicitly to a StorageError of kind Core. to_string() then puts its own
  // prefix before the inner text, while source_text() gives the inner text alone.
  StorageError e = CoreError::invalid_id("m");
  EXPECT_EQ(e.kind(), StorageErrorKind::Core);
  EXPECT_EQ(e.to_string(), "core error: invalid identifier: m");
  EXPECT_EQ(e.source_text(), "invalid identifier: m");
}

TEST(StorageError, json_error_carries_its_position) {
  StorageError e = JsonError{"expected value", 2, 7};
  EXPECT_EQ(e.to_string(), "json error: expected value at line 2 column 7");
}

TEST(StorageError, debug_form_names_fields) {
  // Strings come out quoted and escaped, numbers bare. A single unnamed value prints in
  // parentheses, named fields print in braces, and an error without fields is just its name.
  const StorageCase cases[] = {
      {StorageError::fenced(3, 5), "Fenced { mine: 3, current: 5 }"},
      {StorageError::invariant("x"), "Invariant(\"x\")"},
      {StorageError::manifest_commit_cas(7, 8), "ManifestCommitCas { expected: 7, found: 8 }"},
      {StorageError::manifest_not_found(9), "ManifestNotFound(9)"},
      {StorageError::orphan_manifest_body(4), "OrphanManifestBody(4)"},
      {StorageError::corrupted("a/b", "bad \"crc\""),
       "Corrupted { path: \"a/b\", detail: \"bad \\\"crc\\\"\" }"},
      {StorageError::cache_capacity("vector", "ix", 100, 50),
       "CacheCapacity { index_kind: \"vector\", path: \"ix\", required_bytes: 100, "
       "capacity_bytes: 50 }"},
      {StorageError::query_workspace_exceeded("sort", 10, 4),
       "QueryWorkspaceExceeded { operation: \"sort\", required_bytes: 10, capacity_bytes: 4 }"},
      {StorageError::search_result_limit_exceeded("text", 11, 5),
       "SearchResultLimitExceeded { index_kind: \"text\", estimated_bytes: 11, limit_bytes: 5 }"},
      {StorageError::search_document_limit_exceeded("index", 12, 6),
       "SearchDocumentLimitExceeded { operation: \"index\", document_bytes: 12, limit_bytes: 6 "
       "}"},
      {StorageError::timeout(), "Timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug_string(), c.text);
}

StorageResult<int> fails_with_core() { return std::unexpected(CoreError::type("t")); }
StorageResult<int> passes_through() {
  // On an error TRY_ASSIGN returns from this function at once, so the addition below is not
  // reached. The CoreError has already become a StorageError in the return of fails_with_core().
  TRY_ASSIGN(int v, fails_with_core());
  return v + 1;
}

TEST(StorageError, try_assign_propagates_the_first_error) {
  auto r = passes_through();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "core error: type error: t");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
