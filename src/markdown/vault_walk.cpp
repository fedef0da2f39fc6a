/*
 * Collects the Markdown files of a directory tree with their contents. walk_vault keeps a stack of
 * directories still to list, tests each entry's name, link target and kind, and has read_text load
 * the files it accepts. Both report failure as text, and the first failure ends the walk, leaving
 * files already gathered in the output.
 */
#include "markdown/vault_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin::markdown {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Bytes that are not UTF-8 become U+FFFD.
std::string as_text(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_char_length(bytes, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Looks at the last dot only, so "a.b.md" counts. A bare ".md" does not, because its only dot is
// the first character.
bool markdown_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  return ext == "md" || ext == "markdown";
}

// realpath allocates the result when given a null buffer, so it has to go back through free. On
// failure errno holds the cause, which walk_vault reports for the root.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The slash test stops "/v/notes2" from passing as a child of "/v/notes". The root "/" needs its
// own case, since its children have no second slash after it.
bool under(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

Result<std::string, std::string> read_text(const std::string& path) {
  auto fail = [&](std::string cause) {
    return std::unexpected(fill(kReadingFile, {path}) + ": " + cause);
  };
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the check on the
  // open descriptor then rejects it. Checking the descriptor and not the path means the file
  // tested is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(errno_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (auto fault = utf8_fault(text)) return fail("stream did not contain valid UTF-8: " + *fault);
  return text;
}

}  // namespace

Result<void, std::string> walk_vault(const std::string& root, std::vector<VaultFile>& out) {
  std::optional<std::string> real_root = canonical(root);
  struct stat root_st {};
  if (!real_root || ::stat(root.c_str(), &root_st) != 0) return std::unexpected(errno_text(errno));
  // The root is entered beforehand, so a link inside the vault that points back to it is not
  // walked again.
  std::set<std::pair<dev_t, ino_t>> visited{{root_st.st_dev, root_st.st_ino}};
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    auto unlisted = [&](int e) {
      std::string cause = errno_text(e);
      return std::unexpected(dir == root ? cause : fill(kListingDirectory, {dir}) + ": " + cause);
    };
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return unlisted(errno);
    for (;;) {
      // readdir returns null both at the end and on error, and only errno tells them apart, so it
      // must be cleared before each call.
      errno = 0;
      dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) return unlisted(errno);
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      std::string full = dir;
      if (!full.ends_with('/')) full += '/';
      full += name;
      struct stat lst {};
      bool is_link = ::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (is_link) {
        // A dangling link falls through to the read, which fails.
        if (auto target = canonical(full); target && !under(*target, *real_root)) continue;
      }
      struct stat st {};
      // stat follows links, so a linked directory that passed the test above is walked like a real
      // one.
      bool meta = ::stat(full.c_str(), &st) == 0;
      if (meta && S_ISDIR(st.st_mode)) {
        // This applies to directories only: a file such as ".draft.md" is still read.
        if (name.starts_with('.') || name == "_templates") continue;
        if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
        pending.push_back(std::move(full));
        continue;
      }
      if (!markdown_name(name)) continue;
      auto text = read_text(full);
      if (!text) return std::unexpected(std::move(text.error()));
      std::string_view rel = full;
      // Paths below the root are built from `root` as the caller gave it, so cutting that prefix
      // works for relative roots too. The loop removes the separator, which remains when `root`
      // has no trailing slash.
      if (rel.starts_with(root)) {
        rel.remove_prefix(root.size());
        while (rel.starts_with('/')) rel.remove_prefix(1);
      }
      std::string path = as_text(rel);
      for (char& c : path)
        if (c == '\\') c = '/';
      out.push_back({std::move(path), std::move(*text)});
    }
  }
  return {};
}

}  // namespace tavrin::markdown
