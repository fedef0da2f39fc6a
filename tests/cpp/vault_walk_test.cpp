/*
 * Runs the vault walker over real directory trees and checks which files it returns, under which
 * names, and how it fails. Each test builds its tree in a scratch directory, adds symlinks or
 * special files where needed, and compares sorted paths or the start of the error text. File
 * contents serve as markers: the word "private" must not turn up from a link that leaves the root.
 */
#include "markdown/vault_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/scratch_dir.h"

namespace tavrin::markdown::TAVRIN_TEST_FILE_NS {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sorted because directory iteration has no fixed order, so tests must not depend on the order of
// the walk.
std::vector<std::string> paths(const std::vector<VaultFile>& files) {
  std::vector<std::string> out;
  for (const VaultFile& f : files) out.push_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(VaultWalk, takes_markdown_files_by_name_rules) {
  ScratchDir s;
  fs::path v = s / "vault";
  // The suffix match is case-sensitive, so Note.MD is left out, and a bare .md has no name before
  // its suffix while ..md does. Directories that start with a dot and _templates are skipped at
  // any depth, but _Templates is kept, as is a hidden file. In returned paths a backslash becomes
  // a slash and an invalid byte becomes U+FFFD.
  for (const char* name :
       {"a.md", "sub/b.markdown", "sub/.hidden.md", ".md", "a.md.txt", "c.tar.markdown", "Note.MD",
        "N.Markdown", "x.md/inner.md", ".git/h.md", "_templates/t.md", "_Templates/t.md",
        "deep/_templates/u.md", "deep/.obsidian/w.md", "a\\b.md", "bad\xff.md", "..md"})
    write(v / name, "text");
  std::vector<VaultFile> files;
  ASSERT_TRUE(walk_vault(v.string(), files).has_value());
  EXPECT_EQ(paths(files),
            (std::vector<std::string>{"..md", "_Templates/t.md", "a.md", "a/b.md",
                                      "bad\xef\xbf\xbd.md", "c.tar.markdown", "sub/.hidden.md",
                                      "sub/b.markdown", "x.md/inner.md"}));
  EXPECT_EQ(files[0].text, "text");
}

TEST(VaultWalk, follows_links_only_inside_the_root_and_walks_each_directory_once) {
  ScratchDir s;
  fs::path v = s / "vault";
  write(v / "a.md", "a");
  write(v / "sub/b.md", "b");
  write(s / "secret.md", "private");
  write(s / "outside/o.md", "o");
  // A link to a file inside the root is returned under its own name, next to its target. Links
  // that lead outside are dropped without an error.
  fs::create_symlink("a.md", v / "in_link.md");
  fs::create_symlink("../secret.md", v / "out_link.md");
  fs::create_symlink(s / "outside", v / "outdir");
  fs::create_symlink("..", v / "sub/up");   // a cycle back to the root
  fs::create_symlink(".", v / "sub/self");  // a cycle onto itself
  std::vector<VaultFile> files;
  ASSERT_TRUE(walk_vault(v.string(), files).has_value());
  EXPECT_EQ(paths(files), (std::vector<std::string>{"a.md", "in_link.md", "sub/b.md"}));
  for (const VaultFile& f : files) EXPECT_NE(f.text, "private");
}

TEST(VaultWalk, a_root_reached_through_a_link_still_bounds_the_vault) {
  ScratchDir s;
  write(s / "real/a.md", "a");
  // Resolves to secret.md beside real, outside the root even though the root itself was reached by
  // a link. The bound has to be the resolved directory, or a.md would be lost too.
  fs::create_symlink("../secret.md", s / "real/out.md");
  write(s / "secret.md", "private");
  fs::create_symlink(s / "real", s / "linked");
  std::vector<VaultFile> files;
  ASSERT_TRUE(walk_vault((s / "linked").string(), files).has_value());
  EXPECT_EQ(paths(files), std::vector<std::string>{"a.md"});
}

TEST(VaultWalk, failures_table) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error_start;  // relative to the vault path
  } cases[] = {
      {"dangling link", [](const fs::path& v) { fs::create_symlink("gone.md", v / "x.md"); },
       "reading {v}/x.md: "},
      {"not UTF-8", [](const fs::path& v) { write(v / "bad.md", "ok\xc3("); },
       "reading {v}/bad.md: "},
      {"a FIFO", [](const fs::path& v) { ::mkfifo((v / "f.md").c_str(), 0600); },
       "reading {v}/f.md: not a regular file"},
  };
  // In the UTF-8 case 0xc3 opens a two-byte sequence and "(" cannot continue it. The FIFO has to
  // be recognised by its type, since a blocking open for reading would wait for a writer.
  for (const Case& c : cases) {
    ScratchDir s;
    fs::path v = s / "vault";
    fs::create_directories(v);
    c.make(v);
    std::vector<VaultFile> files;
    auto r = walk_vault(v.string(), files);
    ASSERT_FALSE(r.has_value()) << c.what;
    std::string want = c.error_start;
    // The scratch path is known only at run time, so it is filled in here; 3 is the length of
    // "{v}".
    want.replace(want.find("{v}"), 3, v.string());
    // Only the start is compared, so the wording of the underlying reason may vary.
    EXPECT_EQ(r.error().substr(0, want.size()), want) << c.what;
  }
  std::vector<VaultFile> files;
  EXPECT_FALSE(walk_vault("/nonexistent/vault/dir", files).has_value());
  ScratchDir empty;
  // An existing but empty root is a success with no files, unlike a missing root.
  EXPECT_TRUE(walk_vault(empty.path().string(), files).has_value());
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace tavrin::markdown::TAVRIN_TEST_FILE_NS
