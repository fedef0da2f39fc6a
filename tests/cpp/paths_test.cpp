/*
 * Checks how object keys are built from a namespace location and how key text is split, escaped or
 * refused. The path builders turn a location and its pieces into an ObjectPath, whose str() is
 * compared with a literal key. Relative keys go through object_path_join, which puts them back
 * under the namespace root or returns an error; object_path_join_unchecked returns a path directly
 * and leans on escaping. The tests share just two constant locations, so they can run in any
 * order.
 */
#include "storage/object_store/paths.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/text_format.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// The empty first piece adds no segment and no leading slash: keys here start at "acme/", those of
// kTenants at "tenants/acme/".
const NamespaceLocation kBare{"", "acme"};
const NamespaceLocation kTenants{"tenants", "acme"};

TEST(Paths, keys_of_a_namespace) {
  struct Case {
    ObjectPath path;
    const char* key;
  };
  // Sequence numbers are written as 16 lowercase hex digits, zero-padded: 255 ends in "ff", 16 in
  // "10", and the largest uint64_t fills all 16. The fixed width makes text order match numeric
  // order. Levels are plain decimal, so 12 gives "level12".
  const Case cases[] = {
      {wal_segment_path(kBare, 255), "acme/wal/00000000000000ff.wal"},
      {wal_segment_path(kTenants, 1), "tenants/acme/wal/0000000000000001.wal"},
      {manifest_body_path(kTenants, std::numeric_limits<uint64_t>::max()),
       "tenants/acme/manifest/vffffffffffffffff.json"},
      {manifest_body_path(kBare, 0), "acme/manifest/v0000000000000000.json"},
      {manifest_pointer_path(kTenants, 16), "tenants/acme/manifest/pointer/p0000000000000010.json"},
      {sst_path(kTenants, 0, "x.parquet"), "tenants/acme/sst/level0/x.parquet"},
      {sst_path(kBare, 12, "y.bloom"), "acme/sst/level12/y.bloom"},
      {namespace_path(kTenants), "tenants/acme"},
      {namespace_path(kBare, kWalDir), "acme/wal"},
      {namespace_path(kTenants, kManifestDir, kPointerDir), "tenants/acme/manifest/pointer"},
      {namespace_path(kTenants, kManifestDir, kCurrentPointerCopy),
       "tenants/acme/manifest/current.json"},
      {namespace_path(kBare, kMemtableSnapshot), "acme/memtable_snapshot.bin"},
      {namespace_path(kBare, "a", "b", "c"), "acme/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.path.str(), c.key);
}

TEST(Paths, empty_pieces_vanish_and_slashes_split_segments) {
  EXPECT_EQ(namespace_path({"a//b", "acme"}).segments(),
            (std::vector<std::string_view>{"a", "b", "acme"}));
  // Both outer slashes of "/p/" and the empty piece before "x" leave no segment behind.
  EXPECT_EQ(namespace_path({"/p/", "acme"}, "", "x").str(), "p/acme/x");
  EXPECT_EQ(namespace_path(kBare, "wal/extra").str(), "acme/wal/extra");
  // Escaping keeps odd segment text inside its segment.
  EXPECT_EQ(namespace_path(kBare, "..").str(), "acme/%2E%2E");
  // The percent sign is itself escaped, so literal text cannot be mistaken for an escape sequence.
  EXPECT_EQ(sst_path(kBare, 0, "a%b").str(), "acme/sst/level0/a%25b");
}

TEST(Paths, segments_escape_only_the_characters_that_need_it) {
  // Dots are escaped just when they make up the whole segment "." or "..", so ".a" stays as it is.
  // Control bytes become two uppercase hex digits. In the literal, "\x01y" ends its escape at "y"
  // because that is no hex digit; a letter from a to f there would be absorbed into it.
  const std::pair<const char*, const char*> cases[] = {
      {"plain/key.csr", "plain/key.csr"},
      {"a{b}c", "a%7Bb%7Dc"},
      {"%", "%25"},
      {"|lead/trail#", "%7Clead/trail%23"},
      {"x\x01y\x7f", "x%01y%7F"},
      {"./.a/..", "%2E/.a/%2E%2E"},
      {"//a//b/", "a/b"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ObjectPath::from_text(text).str(), want) << text;
    // escape_segment takes one segment, so texts that from_text would split, and the empty text,
    // are left out.
    if (std::string_view(text).find('/') == std::string_view::npos && *text)
      EXPECT_EQ(ObjectPath::escape_segment(text), want) << text;
  }
}

TEST(Paths, relative_sst_key_joins_to_the_same_object) {
  std::string key = sst_level_key(0, "x.parquet");
  EXPECT_EQ(key, "sst/level0/x.parquet");
  auto joined = object_path_join(kTenants, key);
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  EXPECT_EQ(*joined, sst_path(kTenants, 0, "x.parquet"));
  // For a key that passes the checks, both joins must give the same path.
  EXPECT_EQ(object_path_join_unchecked(kTenants, key), sst_path(kTenants, 0, "x.parquet"));
  EXPECT_EQ(object_path_join(kBare, "wal/00000000000000ff.wal").value(),
            wal_segment_path(kBare, 255));
}

// Keys read from stored manifests are untrusted: none may reach outside the
// namespace root or be silently rewritten into another key.
TEST(Paths, refuses_relative_keys_that_could_leave_the_root) {
  // Builds the expected message from the shared text table, indexed by the fault's enum value. The
  // caller passes the key already quoted and escaped, as it appears in the message.
  auto text = [](RelativeKeyFault f, std::string_view quoted_key) {
    return StorageError::invariant(
               fill(kRelativeKeyFaultTexts[static_cast<size_t>(f)], {quoted_key}))
        .to_string();
  };
  struct Case {
    // A std::string, since the last case holds a NUL: its explicit length 7 covers "sst/x", the
    // NUL and "y", where a C string would stop after "sst/x".
    std::string key;
    std::string error;
  };
  // Empty segments are refused here, though from_text drops them: "sst//x" would otherwise name
  // the same object as "sst/x".
  const Case cases[] = {
      {"", text(RelativeKeyFault::kEmpty, "")},
      {"/etc/passwd", text(RelativeKeyFault::kAbsolute, "\"/etc/passwd\"")},
      {"sst//x", text(RelativeKeyFault::kEmptySegment, "\"sst//x\"")},
      {"sst/", text(RelativeKeyFault::kEmptySegment, "\"sst/\"")},
      {"..", text(RelativeKeyFault::kDotSegment, "\"..\"")},
      {"../other/wal/x", text(RelativeKeyFault::kDotSegment, "\"../other/wal/x\"")},
      {"sst/../../x", text(RelativeKeyFault::kDotSegment, "\"sst/../../x\"")},
      {"./sst", text(RelativeKeyFault::kDotSegment, "\"./sst\"")},
      {"sst/.", text(RelativeKeyFault::kDotSegment, "\"sst/.\"")},
      {std::string("sst/x\0y", 7), text(RelativeKeyFault::kNul, "\"sst/x\\x00y\"")},
  };
  for (const auto& c : cases) {
    auto r = object_path_join(kTenants, c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Spelled out in full because the loop takes its expected texts from the table and would not
  // notice a change there.
  EXPECT_EQ(object_path_join(kTenants, "").error().to_string(),
            "invariant violation: relative object key is empty");
  // Segments that merely look odd are kept, escaped.
  auto odd = object_path_join(kTenants, "sst/...x/a b");
  ASSERT_TRUE(odd.has_value());
  // Three dots with more text are no dot segment, and a space needs no escape, so both come
  // through unchanged.
  EXPECT_EQ(odd->str(), "tenants/acme/sst/...x/a b");
  EXPECT_TRUE(odd->starts_with(namespace_path(kTenants)));
  // Even unchecked, escaping keeps a hostile key under the root.
  ObjectPath unchecked = object_path_join_unchecked(kTenants, "../../x");
  EXPECT_EQ(unchecked.str(), "tenants/acme/%2E%2E/%2E%2E/x");
  EXPECT_TRUE(unchecked.starts_with(namespace_path(kTenants)));
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
