// ImmutableDir: marks a directory immutable (the file system's immutable
// attribute, as `chattr +i` sets it) while it lives, so that every entry
// made in it is refused with EPERM. Setting it needs CAP_LINUX_IMMUTABLE
// and a file system that keeps the attribute; when either is missing the
// directory is left as it was and why() says why, for a test to skip.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tavrin::testing {

class ImmutableDir {
 public:
  explicit ImmutableDir(const std::filesystem::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      why_ = std::string("cannot read the attributes of ") + dir.string() + ": " +
             std::strerror(errno);
      return;
    }
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
      why_ = std::string("cannot mark ") + dir.string() + " immutable: " + std::strerror(errno);
      return;
    }
    set_ = true;
  }
  ~ImmutableDir() {
    if (set_) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableDir(const ImmutableDir&) = delete;
  ImmutableDir& operator=(const ImmutableDir&) = delete;

  bool set() const { return set_; }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  bool set_ = false;
  std::string why_;
};

}  // namespace tavrin::testing
