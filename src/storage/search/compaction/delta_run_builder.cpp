/*
 * Drains a DeltaRun channel into a text or vector builder. Each entry point creates its builder
 * and moves it, with the receiver, into drain_into, which applies a push function to each message
 * and finishes the builder once the channel closes. The push functions decide which message
 * alternatives their index kind accepts.
 */
#include "storage/search/compaction/delta_run_builder.h"

namespace tavrin {

namespace {

namespace m = delta_run_builder_msg;

StorageResult<void> push_text_message(TextV4ExternalBuilder& builder,
                                      const DeltaRunBuildMessage& message) {
  // Winners and term deltas go to the builder in the order they arrive; their relative order is
  // not checked here. An empty batch succeeds without a push.
  if (const auto* winners = std::get_if<std::vector<ReconciledWinner>>(&message.items)) {
    for (const ReconciledWinner& w : *winners) TRY(builder.push_reconciled(w));
    return {};
  }
  if (const auto* terms = std::get_if<std::vector<TermDelta>>(&message.items)) {
    for (const auto& [term, change] : *terms) TRY(builder.push_term_delta(term, change));
    return {};
  }
  return std::unexpected(StorageError::invariant(m::kTextWrongMessage));
}

StorageResult<void> push_vector_message(VectorV6ExternalBuilder& builder,
                                        const DeltaRunBuildMessage& message) {
  const auto* winners = std::get_if<std::vector<ReconciledVectorWinner>>(&message.items);
  if (!winners) return std::unexpected(StorageError::invariant(m::kVectorWrongMessage));
  for (const ReconciledVectorWinner& w : *winners)
    TRY(builder.push_reconciled(w.winner, w.payload ? &*w.payload : nullptr));
  return {};
}

// The loop both tasks share: push every message until the channel closes,
// then finish. Returning drops `messages`, which closes the channel for the
// feeder, and the builder with its spool files on failure.
template <class Builder, class Push>
auto drain_into(Builder builder, DeltaRunReceiver messages, Push push)
    -> decltype(std::move(builder).finish()) {
  // `message` is destroyed at the end of each turn, before the next recv, so the loop holds one
  // batch at a time.
  while (std::optional<DeltaRunBuildMessage> message = messages.recv()) {
    auto pushed = push(builder, *message);
    if (!pushed) return std::unexpected(pushed.error());
  }
  return std::move(builder).finish();
}

}  // namespace

StorageResult<std::optional<FinishedTextV4Segment>> run_text_delta_run_builder(
    TextDeltaRunBuild build, DeltaRunReceiver messages) {
  TRY_ASSIGN(TextV4ExternalBuilder builder,
             TextV4ExternalBuilder::create(
                 build.plan.state,
                 TextV4SegmentBinding{std::move(build.owned_event_ranges),
                                      std::move(build.filter_properties), build.output_id},
                 std::move(build.config), /*delta=*/true, build.statistics));
  return drain_into(std::move(builder), std::move(messages), push_text_message);
}

StorageResult<std::optional<VectorV6Segment>> run_vector_delta_run_builder(
    VectorDeltaRunBuild build, DeltaRunReceiver messages) {
  TRY_ASSIGN(VectorV6ExternalBuilder builder,
             VectorV6ExternalBuilder::create(
                 build.plan.state, build.index,
                 VectorV6BuildContext{std::move(build.owned_event_ranges),
                                      std::move(build.filter_properties), build.output_id},
                 build.budget, /*reconciled=*/true, build.live_delta));
  return drain_into(std::move(builder), std::move(messages), push_vector_message);
}

}  // namespace tavrin
