/*
 * Exercises the limits a running query obeys: a shared cancel flag and a steady-clock deadline.
 * Tests install a QueryContext on the current thread through a QueryContextScope, then ask
 * should_stop for a yes or no and check_query_limits for the error behind it. The context belongs
 * to the thread and lasts as long as the scope, so other threads see it through a bound task or a
 * scope of their own. The flag is shared by copies of the context and can be set before or during
 * the scope.
 */
#include "storage/cancel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/worker_pool.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using Clock = std::chrono::steady_clock;

QueryContext with_flag(CancelFlag flag) { return QueryContext{std::move(flag), std::nullopt}; }
QueryContext with_deadline(Clock::time_point d) { return QueryContext{nullptr, d}; }

TEST(QueryContext, outside_any_query_never_stops) {
  EXPECT_FALSE(should_stop());
  EXPECT_TRUE(check_query_limits().has_value());
  EXPECT_FALSE(current_query_context().has_value());
}

TEST(QueryContext, query_without_limits_never_stops) {
  QueryContextScope scope(QueryContext{});
  EXPECT_FALSE(should_stop());
  EXPECT_TRUE(check_query_limits().has_value());
  EXPECT_TRUE(current_query_context().has_value());
}

TEST(QueryContext, deadline_at_or_before_now_stops) {
  {
    QueryContextScope scope(with_deadline(Clock::now()));  // passed by the time it is read
    EXPECT_TRUE(should_stop());
    auto r = check_query_limits();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Timeout);
    EXPECT_EQ(r.error().to_string(), "read query exceeded its deadline");
  }
  {
    QueryContextScope scope(with_deadline(Clock::now() - std::chrono::seconds(1)));
    EXPECT_TRUE(should_stop());
  }
  {
    QueryContextScope scope(with_deadline(Clock::now() + std::chrono::hours(1)));
    EXPECT_FALSE(should_stop());
  }
}

TEST(QueryContext, flag_set_after_start_stops_at_the_next_call) {
  CancelFlag flag = make_cancel_flag();
  QueryContextScope scope(with_flag(flag));
  EXPECT_FALSE(should_stop());
  flag->store(true);
  EXPECT_TRUE(should_stop());
  auto r = check_query_limits();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Cancelled);
  EXPECT_EQ(r.error().to_string(), "query cancelled by administrator");
}

TEST(QueryContext, cancellation_is_reported_before_timeout) {
  CancelFlag flag = make_cancel_flag();
  flag->store(true);
  QueryContextScope scope(QueryContext{flag, Clock::now() - std::chrono::seconds(1)});
  // Both limits are already exceeded here, the flag set and the deadline a second past, so the
  // error kind shows which one is tested first.
  EXPECT_EQ(check_query_limits().error().kind(), StorageErrorKind::Cancelled);
}

TEST(QueryContext, scopes_nest_and_restore) {
  CancelFlag flag = make_cancel_flag();
  flag->store(true);
  {
    QueryContextScope outer(with_flag(flag));
    EXPECT_TRUE(should_stop());
    {
      // An empty optional hides the outer context, so the flag that is still set no longer counts
      // on this thread.
      QueryContextScope inner(std::nullopt);  // e.g. background work started by the query
      EXPECT_FALSE(should_stop());
      {
        QueryContextScope other(QueryContext{});
        EXPECT_FALSE(should_stop());
      }
      EXPECT_FALSE(should_stop());
    }
    // True again because ending the inner scope puts back the outer context, not an empty one.
    EXPECT_TRUE(should_stop());
  }
  EXPECT_FALSE(should_stop());
}

TEST(QueryContext, other_threads_do_not_inherit_the_context) {
  CancelFlag flag = make_cancel_flag();
  flag->store(true);
  QueryContextScope scope(with_flag(flag));
  // Starts as true so that the expected false must come from the thread's own call.
  bool seen = true;
  std::thread([&] { seen = should_stop(); }).join();
  EXPECT_FALSE(seen);
}

TEST(QueryContext, bound_pool_task_sees_the_query_context) {
  CancelFlag flag = make_cancel_flag();
  WorkerPool pool(2);
  QueryContextScope scope(with_flag(flag));
  flag->store(true);
  std::vector<TaskFuture<bool>> stops;
  for (int i = 0; i < 8; ++i) {
    // The binding is made on this thread, inside the scope; the lambda itself runs on a worker
    // that has no context of its own.
    stops.push_back(pool.submit(bind_query_context([] { return should_stop(); })));
  }
  auto limits = pool.submit(bind_query_context([] { return check_query_limits(); }));
  for (auto& f : stops) EXPECT_TRUE(f.get());
  EXPECT_EQ(limits.get().error().kind(), StorageErrorKind::Cancelled);
  // The binding is undone when the task ends: the worker is back outside any query.
  QueryContextScope none(std::nullopt);
  std::vector<TaskFuture<bool>> after;
  // The flag is still set, so a context left behind on either worker by the bound tasks would show
  // up as true.
  for (int i = 0; i < 8; ++i) after.push_back(pool.submit([] { return should_stop(); }));
  for (auto& f : after) EXPECT_FALSE(f.get());
}

TEST(QueryContext, captured_context_shares_the_flag) {
  CancelFlag flag = make_cancel_flag();
  std::optional<QueryContext> captured;
  {
    QueryContextScope scope(with_flag(flag));
    captured = current_query_context();
  }
  EXPECT_FALSE(should_stop());
  std::thread([&] {
    QueryContextScope scope(captured);
    EXPECT_FALSE(should_stop());
    // Set through the test's own handle and seen through the captured copy, which outlived the
    // scope it was taken from.
    flag->store(true);
    EXPECT_TRUE(should_stop());
  }).join();
}

// should_stop from a thread-local destructor while the thread exits.
struct AsksOnExit {
  bool* out;
  ~AsksOnExit() { *out = should_stop(); }
};

TEST(QueryContext, thread_exit_reads_no_context) {
  bool answer = true;
  std::thread([&] {
    // Constructed when the thread reaches this line and destroyed as the thread exits, before join
    // returns, so the pointer to answer is still valid.
    thread_local AsksOnExit asks{&answer};
    (void)asks;
  }).join();
  EXPECT_FALSE(answer);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
