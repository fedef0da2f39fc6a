/*
 * Runs the text and vector delta run builders as they run in use: on a blocking task that receives
 * batches of winners over a bounded channel. drive() sends the batches, checks whether the task is
 * still receiving, closes the channel and joins the task for its result. The cases cover
 * successful runs and the error that ends a bad one, including batches of the wrong kind. The last
 * test needs no task: it hands ready-made outcomes to settle_delta_run_build and checks which of
 * several failures is reported.
 */
#include "storage/search/compaction/delta_run_builder.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/blocking_task.h"
#include "core/text_format.h"
#include "text_v4_test_util.h"
#include "vector_v6_test_util.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using namespace tavrin::testing;

// The result is dereferenced unchecked, so the text must be one that validation accepts.
uint64_t text_fp(const std::string& text) { return *validate_text_v4_push(text_doc(text)); }

// The fingerprint is computed from the same text as the payload, so the winner is consistent until
// a test alters it.
ReconciledWinner text_live(uint64_t node, const std::string& text, uint64_t lsn = 4) {
  return {text_node(node), lsn, SearchVersionOperation::live(77), text_fp(text), text_doc(text)};
}
// A suppression carries no document, and its fingerprint is the fixed canonical one since there is
// no payload to compute it from.
ReconciledWinner text_gone(uint64_t node, uint64_t lsn = 4) {
  return {text_node(node), lsn, SearchVersionOperation::suppress(),
          kCanonicalSuppressionFingerprint, std::nullopt};
}

DeltaRunBuildMessage text_winners(std::vector<ReconciledWinner> w) { return {std::move(w)}; }
DeltaRunBuildMessage terms(std::vector<TermDelta> t) { return {std::move(t)}; }

// The default budget of 1 << 20 is 1048576 bytes, above the minimum of 262144 that the error text
// below quotes. One case passes 1000 to fall under it.
TextDeltaRunBuild text_build(uint64_t budget = 1 << 20) {
  TextDeltaRunBuild b;
  b.config = text_config(budget);
  b.plan.state = text_generation();
  b.owned_event_ranges = {{0, 10}};
  b.output_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a77");
  return b;
}

// Passing fp replaces the computed fingerprint, which gives a winner whose record and payload
// disagree.
ReconciledVectorWinner vec_live(uint64_t node, std::vector<float> v,
                                std::optional<uint64_t> fp = {}) {
  VectorV6Payload p{std::move(v), {}};
  // This has to come before the return, which moves the payload away.
  const uint64_t f = fp ? *fp : *vector_payload_fingerprint(p);
  return {SearchVersionRecord{v6_node(node), 5, f, SearchVersionOperation::live(3)}, std::move(p)};
}
// A valid suppression leaves p empty; passing one builds the contradiction that the task must
// refuse.
ReconciledVectorWinner vec_gone(uint64_t node, std::optional<VectorV6Payload> p = {}) {
  return {SearchVersionRecord{v6_node(node), 5, kCanonicalSuppressionFingerprint,
                              SearchVersionOperation::suppress()},
          std::move(p)};
}

VectorDeltaRunBuild vector_build() {
  VectorDeltaRunBuild b;
  b.budget = v6_budget();
  b.plan.state = v6_generation();
  b.index = v6_index(2);
  b.owned_event_ranges = {{10, 12}};
  b.output_id = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a78");
  return b;
}

// Feeds `messages` to a task running `body`, then empty batches of the
// task's own kind (`probe`) until a send fails, then closes the channel. A
// task that fails stops draining and drops its receiver, which is how the
// run's feeder learns to stop: `stopped` says whether a probe failed.
template <class Result, class Body>
Result drive(Body body, std::vector<DeltaRunBuildMessage> messages,
             const DeltaRunBuildMessage& probe, bool& stopped) {
  auto [tx, rx] = bounded_channel<DeltaRunBuildMessage>(kDeltaRunChannelCapacity);
  // The receiver moves into the task and on into the body, so it is destroyed when the body
  // returns. That is what makes later sends fail. The lambda is mutable because it gives its
  // captured receiver away.
  auto task = BlockingTask<Result>::spawn(
      [body, rx = std::move(rx)]() mutable { return body(std::move(rx)); });
  stopped = false;
  // A failed send does not end the loop; the remaining messages are still offered and fail too.
  for (auto& m : messages)
    if (!tx.send(std::move(m))) stopped = true;
  // A failing task may not have dropped its receiver when the last message is sent, so one probe
  // would prove little. The yield gives it time to do so. Probes must be empty and of the right
  // kind, or they would change the result of a healthy task or make it fail.
  for (int i = 0; i < 64 && !stopped; ++i) {
    if (!tx.send(probe)) stopped = true;
    std::this_thread::yield();
  }
  // Closing comes before the join: a healthy task keeps waiting for messages until the channel
  // closes, and the join would never return.
  tx.close();
  auto joined = task.join();
  EXPECT_TRUE(joined.has_value());
  // Two layers come back from the join: the outer one says whether the task ended normally, the
  // inner one is the builder's own result.
  return std::move(*joined);
}

TEST(DeltaRunBuilderTask,
     text_task_records_winners_and_term_statistics_or_stops_at_the_first_error) {
  using Result = StorageResult<std::optional<FinishedTextV4Segment>>;
  struct Case {
    const char* name;
    std::vector<DeltaRunBuildMessage> messages;
    uint64_t budget = 1 << 20;
    std::string error;                  // empty: success
    std::optional<uint64_t> mutations;  // none: no artifact
  };
  std::vector<Case> cases;
  cases.push_back({"channel closed without a message", {}, 1 << 20, "", std::nullopt});
  cases.push_back({"winners then terms",
                   [] {
                     std::vector<DeltaRunBuildMessage> m;
                     // The three winners in two batches, one of them a suppression, give the
                     // expected mutation count of 3. Term statistics do not add to it.
                     m.push_back(text_winners({text_live(1, "ash elm"), text_gone(2)}));
                     m.push_back(text_winners({text_live(3, "elm")}));
                     // Terms must rise strictly across batches as well as inside one: ash, elm,
                     // oak. A delta of 0 or -1 is accepted.
                     m.push_back(terms({{"ash", 1}, {"elm", 0}}));
                     m.push_back(terms({{"oak", -1}}));
                     return m;
                   }(),
                   1 << 20, "", 3});
  cases.push_back(
      {"an LSN zero winner ends the batch before the bad fingerprint after it",
       [] {
         std::vector<DeltaRunBuildMessage> m;
         ReconciledWinner bad = text_live(2, "elm");
         // Flipping one bit is enough to break the match with the payload. The winner before it
         // fails first on LSN zero, so that error must be the one returned.
         bad.payload_fingerprint ^= 1;
         m.push_back(text_winners({text_live(1, "ash", 0), bad}));
         return m;
       }(),
       1 << 20,
       StorageError::precondition("text v4 reconciled version uses reserved LSN zero").to_string(),
       std::nullopt});
  cases.push_back(
      {"a term batch below the previous one",
       [] {
         std::vector<DeltaRunBuildMessage> m;
         m.push_back(text_winners({text_live(1, "ash")}));
         // Each batch is in order by itself; only a builder that remembers the last term of the
         // previous batch can notice that ash follows elm.
         m.push_back(terms({{"elm", 1}}));
         m.push_back(terms({{"ash", 1}}));
         return m;
       }(),
       1 << 20,
       StorageError::precondition("text v4 reconciled term statistics must be strictly increasing")
           .to_string(),
       std::nullopt});
  cases.push_back({"a vector batch",
                   [] {
                     std::vector<DeltaRunBuildMessage> m;
                     // The batch is empty, so the kind of the message alone must cause the error.
                     m.push_back(DeltaRunBuildMessage{std::vector<ReconciledVectorWinner>{}});
                     return m;
                   }(),
                   1 << 20,
                   StorageError::invariant(delta_run_builder_msg::kTextWrongMessage).to_string(),
                   std::nullopt});
  cases.push_back(
      {"a builder that cannot be created",
       [] {
         std::vector<DeltaRunBuildMessage> m;
         m.push_back(text_winners({text_live(1, "ash")}));
         return m;
       }(),
       1000,
       StorageError::precondition(fill(kTextV4MemoryBelowMinimumText, {"1000", "262144"}))
           .to_string(),
       std::nullopt});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t budget = c.budget;
    bool stopped = false;
    Result got = drive<Result>(
        [budget](DeltaRunReceiver rx) {
          return run_text_delta_run_builder(text_build(budget), std::move(rx));
        },
        std::move(c.messages), text_winners({}), stopped);
    // A failed send is expected exactly when an error is: a task that went on receiving after its
    // error, or one that stopped early without any, fails here.
    EXPECT_EQ(stopped, !c.error.empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    // Success with an empty optional is a result of its own: a channel closed without messages
    // leaves nothing to build, and that is not an error.
    ASSERT_EQ(got->has_value(), c.mutations.has_value());
    if (c.mutations) {
      EXPECT_EQ((*got)->segment.mutation_count, *c.mutations);
    }
  }
}

TEST(DeltaRunBuilderTask, vector_task_pairs_each_winner_with_its_payload) {
  using Result = StorageResult<std::optional<VectorV6Segment>>;
  auto one = [](ReconciledVectorWinner w) {
    std::vector<DeltaRunBuildMessage> m;
    m.push_back(DeltaRunBuildMessage{std::vector<ReconciledVectorWinner>{std::move(w)}});
    return m;
  };
  struct Case {
    const char* name;
    std::vector<DeltaRunBuildMessage> messages;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"live and suppressed winners",
                   [] {
                     std::vector<DeltaRunBuildMessage> m;
                     m.push_back(DeltaRunBuildMessage{
                         std::vector<ReconciledVectorWinner>{vec_live(1, {1, 2}), vec_gone(2)}});
                     // The second batch continues with node 3, so winners have to be gathered over
                     // all messages before the segment is finished.
                     m.push_back(DeltaRunBuildMessage{
                         std::vector<ReconciledVectorWinner>{vec_live(3, {0.5, 0})}});
                     return m;
                   }(),
                   ""});
  cases.push_back(
      {"a suppression with a payload", one(vec_gone(1, VectorV6Payload{{1, 1}, {}})),
       StorageError::invariant("reconciled vector operation and payload presence disagree")
           .to_string()});
  // 12345 replaces the computed fingerprint while the vector itself stays valid, so only the
  // comparison of the two can fail.
  cases.push_back({"a payload of another fingerprint", one(vec_live(1, {1, 2}, 12345)),
                   StorageError::invariant(
                       "reconciled vector payload fingerprint differs from its source winner")
                       .to_string()});
  cases.push_back(
      {"term statistics",
       [] {
         std::vector<DeltaRunBuildMessage> m;
         // Term statistics belong to text runs. Both builders share one message type, so the
         // mismatch can only be found when the task receives the batch.
         m.push_back(terms({{"ash", 1}}));
         return m;
       }(),
       StorageError::invariant(delta_run_builder_msg::kVectorWrongMessage).to_string()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool stopped = false;
    Result got = drive<Result>(
        [](DeltaRunReceiver rx) {
          return run_vector_delta_run_builder(vector_build(), std::move(rx));
        },
        std::move(c.messages), DeltaRunBuildMessage{std::vector<ReconciledVectorWinner>{}},
        stopped);
    EXPECT_EQ(stopped, !c.error.empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    // The one successful case sends two live winners and one suppression. The suppression is part
    // of the mutation count and is also counted by itself.
    EXPECT_EQ((*got)->mutation_count, 3u);
    EXPECT_EQ((*got)->suppress_count, 1u);
  }
}

// The join's order of checks; the artifact here is just its mutation count.
TEST(DeltaRunBuilderTask, the_join_decides_in_order_panic_feed_builder_artifact_count) {
  // The {} in the first text is filled with the message of the abnormal end, so "boom" must appear
  // at its place.
  const DeltaRunTexts texts{"text DeltaRun builder panicked: {}", "no artifact", "count"};
  const StorageError feed_error = StorageError::precondition("feed stopped");
  const StorageError builder_error = StorageError::invariant("builder failed");
  using Joined = std::expected<StorageResult<std::optional<uint64_t>>, std::string>;
  struct Case {
    const char* name;
    // Three outcomes are nested here: the outer error is the message of a task that ended
    // abnormally, the next one is the builder's own error, and an empty optional means that it
    // finished without an artifact.
    Joined joined;
    StorageResult<void> feed;
    // The number of winners that were fed, which the artifact's count has to equal.
    uint64_t touched;
    std::string want;  // the error text; empty: the artifact
  };
  // The first two cases hold two failures at once, which is what shows the order. A count of 0 for
  // 0 winners is refused although the numbers agree, so equality alone is not enough; 2 for 3 is
  // refused as well, and 3 for 3 passes.
  const std::vector<Case> cases = {
      {"an abnormal end outranks a failed feed", std::unexpected(std::string("boom")),
       std::unexpected(feed_error), 3,
       StorageError::invariant("text DeltaRun builder panicked: boom").to_string()},
      {"a failed feed outranks the builder's error",
       Joined(StorageResult<std::optional<uint64_t>>(std::unexpected(builder_error))),
       std::unexpected(feed_error), 3, feed_error.to_string()},
      {"the builder's error after a full feed",
       Joined(StorageResult<std::optional<uint64_t>>(std::unexpected(builder_error))),
       StorageResult<void>(), 3, builder_error.to_string()},
      {"no artifact", Joined(std::optional<uint64_t>()), StorageResult<void>(), 3,
       StorageError::invariant("no artifact").to_string()},
      {"no winners", Joined(std::optional<uint64_t>(0)), StorageResult<void>(), 0,
       StorageError::invariant("count").to_string()},
      {"fewer versions than winners", Joined(std::optional<uint64_t>(2)), StorageResult<void>(), 3,
       StorageError::invariant("count").to_string()},
      {"one version per winner", Joined(std::optional<uint64_t>(3)), StorageResult<void>(), 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument tells how to read the count from an artifact. Here the artifact is the
    // count, so it is returned as it is.
    auto got = settle_delta_run_build<uint64_t>(texts, c.joined, c.feed, c.touched,
                                                [](uint64_t n) { return n; });
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, 3u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.want);
    }
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
