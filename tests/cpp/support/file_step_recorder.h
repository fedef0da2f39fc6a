// FileStepRecorder: installs the local store's file-step hook while it
// lives and records every step below one root, in the order they ran, with
// paths relative to that root ("" for the root itself). It can fail chosen
// steps and run an action before a chosen step (on the thread taking it).
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "storage/object_store/local_file_store.h"

namespace tavrin::testing {

struct FileStepEvent {
  FileStep step;
  std::string path;
  bool operator==(const FileStepEvent&) const = default;
};

inline void PrintTo(const FileStepEvent& e, std::ostream* os) {
  static constexpr const char* kNames[] = {"SyncFile",   "SyncDirectory", "Link",      "Rename",
                                           "AdoptSpool", "CopyRange",     "WritePiece"};
  *os << kNames[static_cast<int>(e.step)] << "(" << e.path << ")";
}

class FileStepRecorder {
 public:
  explicit FileStepRecorder(const std::filesystem::path& root)
      : root_(std::filesystem::canonical(root).string()) {
    set_file_step_hook(
        [this](FileStep step, const std::string& path) { return on_step(step, path); });
  }
  ~FileStepRecorder() { set_file_step_hook({}); }
  FileStepRecorder(const FileStepRecorder&) = delete;
  FileStepRecorder& operator=(const FileStepRecorder&) = delete;

  // Every later step `step` on `path` fails with `error` (and is recorded).
  void fail(FileStep step, std::string path, int error = EIO) {
    std::lock_guard lock(mutex_);
    rules_.push_back({{step, std::move(path)}, error, {}});
  }
  // Only the nth later step `step` on `path` (1-based) fails with `error`.
  void fail_nth(FileStep step, std::string path, uint64_t n, int error = EIO) {
    std::lock_guard lock(mutex_);
    rules_.push_back({{step, std::move(path)}, error, {}, n});
  }
  // Runs `action` before each later step `step` on `path`, outside the lock.
  void before(FileStep step, std::string path, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    rules_.push_back({{step, std::move(path)}, 0, std::move(action)});
  }
  void clear_rules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
  }
  std::vector<FileStepEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  struct Rule {
    FileStepEvent match;
    int error = 0;
    std::function<void()> action;
    uint64_t nth = 0;  // 0: every match; else only the nth
    uint64_t seen = 0;
  };

  int on_step(FileStep step, const std::string& abs) {
    std::string rel;
    if (abs == root_) {
      rel = "";
    } else if (abs.rfind(root_ + "/", 0) == 0) {
      rel = abs.substr(root_.size() + 1);
    } else {
      return 0;
    }
    FileStepEvent event{step, rel};
    std::vector<std::function<void()>> actions;
    int error = 0;
    {
      std::lock_guard lock(mutex_);
      for (Rule& r : rules_) {
        if (!(r.match == event)) continue;
        if (r.action) actions.push_back(r.action);
        if (r.nth != 0 && ++r.seen != r.nth) continue;
        if (r.error != 0 && error == 0) error = r.error;
      }
    }
    for (auto& a : actions) a();
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    return error;
  }

  std::string root_;
  std::mutex mutex_;
  std::vector<Rule> rules_;            // guarded by mutex_
  std::vector<FileStepEvent> events_;  // guarded by mutex_
};

}  // namespace tavrin::testing
