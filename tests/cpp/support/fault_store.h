// FaultInjectingStore: wraps a store and injects failures for commit,
// upload and recovery tests. Per kind of request it can fail the nth call
// (before it reaches the inner store), lose the response of the nth call
// (the inner store performs it, the caller sees an error), fail every call
// from the nth on, fail calls a predicate picks, delay calls, and it counts
// every call. Call numbers are 1-based and counted from the store's creation
// (reset_counts() starts them again). Thread-safe. Multipart uploads it
// hands out must not outlive it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/object_store/object_store.h"

namespace tavrin::testing {

enum class StoreOp : uint8_t {
  Get = 0,          // get_opts without head
  Head,             // get_opts with head
  Put,              // put_opts, any mode
  CreateMultipart,  // put_multipart
  PutPart,
  Complete,
  Abort,
  Remove,
  List,
  ListWithDelimiter,
};
inline constexpr size_t kStoreOpCount = 10;

class FaultInjectingStore final : public ObjectStore {
 public:
  explicit FaultInjectingStore(ObjectStoreHandle inner);

  // A generic error whose text names the injection, for the rules below.
  static ObjectStoreError injected(std::string_view what = "injected failure");

  // The nth call of `op` fails with `error` and never reaches the inner store.
  void fail_nth(StoreOp op, uint64_t n, ObjectStoreError error = injected());
  // Every call of `op` from the nth on fails with `error`.
  void fail_from(StoreOp op, uint64_t n, ObjectStoreError error = injected());
  // The nth call of `op` is performed by the inner store; if it succeeds the
  // caller still gets `error` (a response lost after success).
  void lose_response_nth(StoreOp op, uint64_t n,
                         ObjectStoreError error = injected("response lost after success"));
  // Calls of `op` that `pick(location, call_number)` selects are performed
  // by the inner store; if they succeed the caller still gets `error`.
  void lose_response_if(StoreOp op, std::function<bool(const ObjectPath&, uint64_t)> pick,
                        ObjectStoreError error = injected("response lost after success"));
  // Calls of `op` for which `pick(location, call_number)` is true fail with
  // `error` before reaching the inner store.
  void fail_if(StoreOp op, std::function<bool(const ObjectPath&, uint64_t)> pick,
               ObjectStoreError error = injected());
  // Every call of `op` sleeps `d` before it runs.
  void delay(StoreOp op, std::chrono::milliseconds d);
  // Puts that `pick(location, call_number)` selects fail at once with
  // `error` but are kept and performed later, by apply_late() ("applied
  // late": a request that timed out on the client and still reached the
  // store).
  void apply_late_if(std::function<bool(const ObjectPath&, uint64_t)> pick,
                     ObjectStoreError error = injected("timed out; applied late"));
  // Performs the kept puts in order against the inner store; returns how
  // many took effect.
  size_t apply_late();
  // Before each call of `op` that `pick` selects, runs `action` on the
  // calling thread (to interleave another writer at an exact point).
  void on_call(StoreOp op, std::function<bool(const ObjectPath&, uint64_t)> pick,
               std::function<void()> action);
  // Answers of `op` (Get or Head) that succeed pass through `edit` before
  // the caller sees them (a store that reports another key or size).
  void rewrite_meta(StoreOp op, std::function<void(ObjectMeta&)> edit);
  // Drops every rule (counts stay).
  void clear_faults();
  void reset_counts();

  // Calls of `op` so far (including failed ones).
  uint64_t count(StoreOp op) const;
  // Calls of `op` running right now, and the most ever seen at once.
  uint64_t in_flight(StoreOp op) const;
  uint64_t max_in_flight(StoreOp op) const;

  const ObjectStoreHandle& inner() const { return inner_; }

  StoreResult<GetResult> get_opts(const ObjectPath& location, const GetOptions& options) override;
  StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                  const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;
  // The inner store stages the put; its completion is the Put call that
  // counts and meets the rules.
  StoreResult<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& location,
                                                        SharedBytes payload,
                                                        const PutOptions& options) override;
  // Each completion is a Put call that meets the rules; those that pass
  // complete together in the inner store.
  // Written piece by piece into the inner store's own such put (refused
  // where the inner store refuses it); its prepared put is faulted as
  // prepare_put's is.
  StoreResult<std::unique_ptr<PieceWisePut>> begin_put(const ObjectPath& location,
                                                       const PutOptions& options) override;
  std::vector<StoreResult<PutResult>> complete_puts(std::span<PreparedPut* const> puts) override;
  StoreResult<void> remove(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  std::string display() const override;

  // What one call is to do, decided when it starts.
  struct Decision {
    std::optional<ObjectStoreError> fail_before;
    std::optional<ObjectStoreError> fail_after;
    bool keep_for_later = false;  // with fail_before: an applied-late put
  };
  // Counts a call of `op` on `location`, sleeps any delay, and decides its
  // fault. Used by the wrapped multipart uploads too.
  Decision begin(StoreOp op, const ObjectPath& location);
  void end(StoreOp op);
  // Keeps a put for apply_late().
  void keep_late(const ObjectPath& location, SharedBytes payload, const PutOptions& options);

 private:
  struct Rule {
    enum class Kind { Nth, From, LoseNth, LosePick, Pick, Late, Hook } kind;
    uint64_t n = 0;
    std::function<bool(const ObjectPath&, uint64_t)> pick;
    ObjectStoreError error;
    std::function<void()> action;  // Hook
  };
  struct LatePut {
    ObjectPath location;
    SharedBytes payload;
    PutOptions options;
  };

  ObjectStoreHandle inner_;
  mutable std::mutex mutex_;
  std::array<std::vector<Rule>, kStoreOpCount> rules_;             // guarded by mutex_
  std::array<std::chrono::milliseconds, kStoreOpCount> delays_{};  // guarded by mutex_
  std::array<uint64_t, kStoreOpCount> counts_{};                   // guarded by mutex_
  std::array<std::function<void(ObjectMeta&)>, 2> meta_edits_;     // Get, Head; guarded by mutex_
  std::array<uint64_t, kStoreOpCount> running_{};                  // guarded by mutex_
  std::array<uint64_t, kStoreOpCount> max_running_{};              // guarded by mutex_
  std::vector<LatePut> late_;                                      // guarded by mutex_
};

// `inner` behind a store that adds one to `count` before each get of an
// object whose path text is one of `paths`, on whichever thread gets it.
std::shared_ptr<FaultInjectingStore> counting_gets(ObjectStoreHandle inner,
                                                   std::vector<std::string> paths,
                                                   std::atomic<uint64_t>& count);

}  // namespace tavrin::testing
