/*
 * Checks that object names built from user-chosen labels, edge types and properties stay within
 * one path segment and a file-name limit, and that different names do not meet. User text goes
 * through object_name_component or composite_index_name, and the SST and sidecar names are then
 * put together around an id. The expected strings are spelled out in full, because a changed
 * template would no longer match objects already stored.
 */
#include <gtest/gtest.h>

#include <set>

#include "storage/flush/object_names.h"
#include "storage/object_store/paths.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

const Uuid kId = *Uuid::parse("01890a5d-ac96-774b-bcce-b302099a8057");

// User names that must neither split a key nor leave its directory, nor
// pass a file-name limit, nor meet another name.
TEST(FlushObjectNames, user_names_cannot_change_which_object_is_written) {
  // The two long names differ only in their last byte, so cutting them to a fixed length would
  // make them equal.
  const std::string long_a(300, 'a');
  const std::string long_b = std::string(299, 'a') + "b";
  // The explicit length keeps the zero byte inside the name. The 200 slashes are short as typed,
  // but at three bytes for each escape they would grow to 600, so the limit must apply to the
  // encoded form.
  const std::vector<std::string> names = {
      "KNOWS",     "a/b",  "..",   "../../x", std::string("n\0ul", 4),
      "tab\there", "x.ep", "50%",  "%25",     "caf\xc3\xa9",
      "",          "a+b",  long_a, long_b,    std::string(200, '/')};
  NamespaceLocation loc{"root", "ns"};
  std::set<std::string> seen;
  for (const auto& name : names) {
    const std::string encoded = object_name_component(name);
    EXPECT_LE(encoded.size(), kMaxNameComponentBytes) << name;
    for (char c : encoded) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '~')
          << name;
    }
    EXPECT_TRUE(seen.insert(encoded).second) << "two names share " << encoded;
    // The flag says that no edge points are kept, so a type named x.ep must not yield the .ep.csr
    // ending by itself. Escaping the dot prevents that.
    const std::string sst = edge_sst_name(kId, "edges-fwd", name, false);
    EXPECT_LE(sst.size(), 255u);
    const ObjectPath path = sst_path(loc, 0, sst);
    // root, ns, sst, level0, the name: one segment for the whole name.
    ASSERT_EQ(path.segments().size(), 5u) << name;
    EXPECT_EQ(path.filename(), sst);
    // The suffix the edge reads test is only there when edge points are.
    EXPECT_FALSE(sst.ends_with(".ep.csr")) << name;
  }
  EXPECT_EQ(object_name_component("KNOWS"), "KNOWS");
  EXPECT_EQ(object_name_component("a/b"), "a~2Fb");
  EXPECT_EQ(object_name_component(".."), "~2E~2E");
}

TEST(FlushObjectNames, names_follow_the_templates) {
  EXPECT_EQ(flush_nodes_sst_name(kId), "01890a5d-ac96-774b-bcce-b302099a8057-nodes.parquet");
  // An empty scope still leaves its hyphen, hence the "nodes-." in this name and the next two.
  EXPECT_EQ(bloom_sidecar_name(kId, "nodes", ""),
            "01890a5d-ac96-774b-bcce-b302099a8057-nodes-.bloom");
  EXPECT_EQ(equality_sidecar_name(kId, "", "name", false),
            "01890a5d-ac96-774b-bcce-b302099a8057-nodes-.eqidx_name.pidx");
  EXPECT_EQ(unique_sidecar_name(kId, "", "email", true),
            "01890a5d-ac96-774b-bcce-b302099a8057-nodes-.idx_email.bin");
  EXPECT_EQ(edge_sst_name(kId, "edges-fwd", "KNOWS", true),
            "01890a5d-ac96-774b-bcce-b302099a8057-edges-fwd-KNOWS.ep.csr");
  EXPECT_EQ(edge_point_sidecar_object_name(kId, "edges-fwd", "KNOWS"),
            "01890a5d-ac96-774b-bcce-b302099a8057-edges-fwd-KNOWS.epidx");
}

TEST(FlushObjectNames, composite_index_names) {
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(composite_index_name(ab), "a+b");
  EXPECT_EQ(composite_index_name({}), "");
  // A "+" inside a name cannot make two lists meet.
  const std::vector<std::string> joined = {"a+b"};
  EXPECT_NE(composite_index_name(joined), composite_index_name(ab));
  // Two names of 48 and 47 bytes with the joining plus make 96, the longest form kept readable.
  // One byte more, 97, switches to 16 lowercase hex digits.
  const std::vector<std::string> at_limit = {std::string(48, 'x'), std::string(47, 'y')};
  EXPECT_EQ(composite_index_name(at_limit).size(), 96u);
  const std::vector<std::string> over = {std::string(48, 'x'), std::string(48, 'y')};
  const std::string hashed = composite_index_name(over);
  EXPECT_EQ(hashed.size(), 16u);
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
