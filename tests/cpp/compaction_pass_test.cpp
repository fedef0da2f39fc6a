/*
 * Tests the order, locking and cancellation of a compaction run with fakes in place of real
 * compaction, and the fairness of the mutex. The fake maintenance object hands out a fake pass,
 * and both write to one shared Script, which logs the steps and can raise the cancellation flag in
 * a chosen one. The tests then compare the log and the result with what they expect. The Script
 * must outlive both fakes, as they hold references to it.
 */
#include "py/compaction_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "py/fair_mutex.h"
#include "storage/object_store/memory_store.h"

namespace tavrin::py::TAVRIN_TEST_FILE_NS {
namespace {

enum class Step { None, Capture, Prepare, Install };

// Records the steps of a pass and whether the client mutex was free in
// each; raises the cancellation flag inside one chosen step.
struct Script {
  std::mutex client_mutex;
  std::atomic<bool> cancelled{false};
  Step cancel_in = Step::None;
  std::vector<std::string> steps;
  // Both flags start at the opposite of what the test expects, so a step that did not run cannot
  // pass for one that ran correctly.
  bool mutex_free_in_prepare = false;
  bool mutex_free_in_install = true;

  bool mutex_free() {
    if (!client_mutex.try_lock()) return false;
    client_mutex.unlock();
    return true;
  }
  // Logs the step before raising the flag, so the step that cancels is still in the list.
  void at(Step s, const char* name) {
    steps.emplace_back(name);
    if (cancel_in == s) cancelled = true;
  }
};

class FakePass final : public CompactionPass {
 public:
  explicit FakePass(Script& s) : s_(s) {}
  StorageResult<void> prepare() override {
    s_.mutex_free_in_prepare = s_.mutex_free();
    s_.at(Step::Prepare, "prepare");
    return {};
  }
  StorageResult<CompactionFigures> install(WriterSession&) override {
    s_.mutex_free_in_install = s_.mutex_free();
    s_.at(Step::Install, "install");
    // Only applied is set, enough for the test to see that the install's figures reach the caller.
    CompactionFigures f;
    f.applied = true;
    return f;
  }

 private:
  Script& s_;
};

class FakeMaintenance final : public Maintenance {
 public:
  explicit FakeMaintenance(Script& s) : s_(s) {}
  StorageResult<void> flush(WriterSession&) override { return {}; }
  StorageResult<std::unique_ptr<CompactionPass>> capture_compaction(WriterSession&) override {
    s_.at(Step::Capture, "capture");
    return std::make_unique<FakePass>(s_);
  }

 private:
  Script& s_;
};

// The fakes ignore the session, but the run takes one by reference, so a real one is opened on an
// in-memory store.
std::unique_ptr<WriterSession> open_session() {
  auto opened = WriterSession::open(
      NamespaceHandle{{"root", "ns"}, std::make_shared<InMemoryObjectStore>()}, {});
  EXPECT_TRUE(opened.has_value());
  return std::move(*opened);
}

TEST(CompactionPass, cancellation_takes_effect_between_steps_never_inside_install) {
  struct Case {
    Step cancel_in;
    bool cancel_first;
    std::vector<std::string> steps;
    bool applied;
  };
  // Once install has begun, a cancellation no longer counts: the last row still expects success. A
  // flag raised beforehand stops even the capture.
  const Case cases[] = {
      {Step::None, false, {"capture", "prepare", "install"}, true},
      {Step::None, true, {}, false},
      {Step::Capture, false, {"capture"}, false},
      {Step::Prepare, false, {"capture", "prepare"}, false},
      {Step::Install, false, {"capture", "prepare", "install"}, true},
  };
  auto session = open_session();
  std::mutex compaction_lock;
  for (const Case& c : cases) {
    // A new Script for each case, since a raised flag is not lowered again.
    Script script;
    script.cancel_in = c.cancel_in;
    script.cancelled = c.cancel_first;
    FakeMaintenance maintenance(script);
    auto r = run_compaction_pass(script.client_mutex, compaction_lock, *session, maintenance,
                                 &script.cancelled);
    EXPECT_EQ(script.steps, c.steps);
    if (c.applied) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(r->applied);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Cancelled);
    }
  }
}

TEST(CompactionPass, prepares_without_the_client_mutex_and_installs_under_it) {
  auto session = open_session();
  std::mutex compaction_lock;
  Script script;
  FakeMaintenance maintenance(script);
  // Runs with a null cancellation flag, which must be accepted as a run that cannot be cancelled.
  ASSERT_TRUE(
      run_compaction_pass(script.client_mutex, compaction_lock, *session, maintenance, nullptr));
  EXPECT_TRUE(script.mutex_free_in_prepare);
  EXPECT_FALSE(script.mutex_free_in_install);
}

TEST(FairMutex, serves_waiters_in_arrival_order) {
  FairMutex m;
  std::vector<int> order;
  // Held here until all four threads are queued; otherwise an early thread could get the mutex
  // without waiting and the order would prove nothing.
  m.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      m.lock();
      // The vector is guarded by the mutex under test, and the main thread reads it after the
      // joins.
      order.push_back(i);
      m.unlock();
    });
    // The next thread starts only once this one waits (holder + i + 1).
    while (m.queued() != static_cast<uint64_t>(i) + 2) std::this_thread::yield();
  }
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tavrin::py::TAVRIN_TEST_FILE_NS
