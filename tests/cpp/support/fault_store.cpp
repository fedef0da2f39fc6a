/*
 * Wraps an object store so that tests can make chosen requests fail, lose their answers, wait or
 * trigger a hook. A request first goes through begin(), which numbers it under mutex_ and turns
 * the matching rules into a Decision. The caller then returns the injected error or runs the
 * request on the inner store, where a success may still be swapped for an error, and end() closes
 * the call. Uploads and staged puts get wrappers that report to the same store through a raw
 * pointer, so the store must outlive them. Each begin() needs exactly one end(), or the in-flight
 * counts drift.
 */
#include "support/fault_store.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::testing {

namespace {

// The enum values run from 0 to 9 and index the per-operation arrays directly, so a new StoreOp
// also needs a larger kStoreOpCount.
size_t idx(StoreOp op) { return static_cast<size_t>(op); }

// Sends each step of an upload through the store's rules under the location the upload was created
// for, so predicates can pick parts, completions and aborts by path.
class FaultMultipartUpload final : public MultipartUpload {
 public:
  FaultMultipartUpload(FaultInjectingStore* store, std::shared_ptr<ObjectStore> keep_alive,
                       ObjectPath location, std::unique_ptr<MultipartUpload> inner)
      : store_(store),
        keep_alive_(std::move(keep_alive)),
        location_(std::move(location)),
        inner_(std::move(inner)) {}

  StoreResult<void> put_part(uint32_t part_number, SharedBytes data) override {
    return run<void>(StoreOp::PutPart,
                     [&] { return inner_->put_part(part_number, std::move(data)); });
  }
  StoreResult<PutResult> complete(PutMode mode) override {
    return run<PutResult>(StoreOp::Complete, [&] { return inner_->complete(mode); });
  }
  StoreResult<void> abort() override {
    return run<void>(StoreOp::Abort, [&] { return inner_->abort(); });
  }

 private:
  // Same sequence as run_op below, with the upload's stored location. On fail_before, f is not
  // run, so the inner upload never sees the step.
  template <class T, class F>
  StoreResult<T> run(StoreOp op, F&& f) {
    auto d = store_->begin(op, location_);
    // Declared right after begin() so that each return path calls end(), and only once f has
    // finished; the call therefore counts as in flight while the inner store works.
    struct End {
      FaultInjectingStore* s;
      StoreOp op;
      ~End() { s->end(op); }
    } end{store_, op};
    if (d.fail_before) return std::unexpected(*d.fail_before);
    auto r = f();
    // A real failure from the inner store is passed on as it is; the injected error replaces
    // successes only.
    if (r && d.fail_after) return std::unexpected(*d.fail_after);
    return r;
  }

  FaultInjectingStore* store_;
  // Holds the inner store for as long as the upload lives. It is declared before inner_, so on
  // destruction the inner upload goes first, while its store still exists.
  std::shared_ptr<ObjectStore> keep_alive_;
  ObjectPath location_;
  std::unique_ptr<MultipartUpload> inner_;
};

}  // namespace

FaultInjectingStore::FaultInjectingStore(ObjectStoreHandle inner) : inner_(std::move(inner)) {}

ObjectStoreError FaultInjectingStore::injected(std::string_view what) {
  return store_generic("FaultInjectingStore", what);
}

// n is compared with the running call number, not with calls made since the rule was added. After
// three puts, a rule for put 1 cannot match until reset_counts(), while a rule for put 4 hits the
// next one. Since numbering starts at 1, n = 0 matches nothing.
void FaultInjectingStore::fail_nth(StoreOp op, uint64_t n, ObjectStoreError error) {
  std::lock_guard lock(mutex_);
  rules_[idx(op)].push_back({Rule::Kind::Nth, n, nullptr, std::move(error), {}});
}
void FaultInjectingStore::fail_from(StoreOp op, uint64_t n, ObjectStoreError error) {
  std::lock_guard lock(mutex_);
  rules_[idx(op)].push_back({Rule::Kind::From, n, nullptr, std::move(error), {}});
}
void FaultInjectingStore::lose_response_nth(StoreOp op, uint64_t n, ObjectStoreError error) {
  std::lock_guard lock(mutex_);
  rules_[idx(op)].push_back({Rule::Kind::LoseNth, n, nullptr, std::move(error), {}});
}
void FaultInjectingStore::lose_response_if(StoreOp op,
                                           std::function<bool(const ObjectPath&, uint64_t)> pick,
                                           ObjectStoreError error) {
  std::lock_guard lock(mutex_);
  rules_[idx(op)].push_back({Rule::Kind::LosePick, 0, std::move(pick), std::move(error), {}});
}
// The predicate must not be empty and runs while begin() holds mutex_, so calling back into this
// store from it would deadlock. Code that needs the store belongs in an on_call action, which runs
// after the lock is released.
void FaultInjectingStore::fail_if(StoreOp op, std::function<bool(const ObjectPath&, uint64_t)> pick,
                                  ObjectStoreError error) {
  std::lock_guard lock(mutex_);
  rules_[idx(op)].push_back({Rule::Kind::Pick, 0, std::move(pick), std::move(error), {}});
}
void FaultInjectingStore::delay(StoreOp op, std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  delays_[idx(op)] = d;
}
void FaultInjectingStore::apply_late_if(std::function<bool(const ObjectPath&, uint64_t)> pick,
                                        ObjectStoreError error) {
  std::lock_guard lock(mutex_);
  rules_[idx(StoreOp::Put)].push_back({Rule::Kind::Late, 0, std::move(pick), std::move(error), {}});
}
// Takes the whole list under the lock and performs the puts without it, straight on the inner
// store, so they are neither counted nor faulted. A put the inner store refuses is left out of the
// result and not kept for another try.
size_t FaultInjectingStore::apply_late() {
  std::vector<LatePut> late;
  {
    std::lock_guard lock(mutex_);
    late.swap(late_);
  }
  size_t applied = 0;
  for (LatePut& p : late) {
    if (inner_->put_opts(p.location, std::move(p.payload), p.options)) ++applied;
  }
  return applied;
}
void FaultInjectingStore::on_call(StoreOp op, std::function<bool(const ObjectPath&, uint64_t)> pick,
                                  std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // The error only fills the field; begin() does not read it for a Hook rule.
  rules_[idx(op)].push_back({Rule::Kind::Hook, 0, std::move(pick), injected(), std::move(action)});
}
// Puts already in late_ stay, so apply_late() can still perform them after the rules are gone.
void FaultInjectingStore::clear_faults() {
  std::lock_guard lock(mutex_);
  for (auto& r : rules_) r.clear();
  delays_.fill(std::chrono::milliseconds(0));
  for (auto& e : meta_edits_) e = nullptr;
}
// running_ is left alone because calls still in flight will decrement it; zeroing it would make
// the unsigned count wrap. With two calls running, the maximum reads 0 after the reset and 3 once
// another call begins.
void FaultInjectingStore::reset_counts() {
  std::lock_guard lock(mutex_);
  counts_.fill(0);
  max_running_.fill(0);
}
uint64_t FaultInjectingStore::count(StoreOp op) const {
  std::lock_guard lock(mutex_);
  return counts_[idx(op)];
}
uint64_t FaultInjectingStore::in_flight(StoreOp op) const {
  std::lock_guard lock(mutex_);
  return running_[idx(op)];
}
uint64_t FaultInjectingStore::max_in_flight(StoreOp op) const {
  std::lock_guard lock(mutex_);
  return max_running_[idx(op)];
}

// Rules are tried in the order they were added, and the first to set fail_before or fail_after
// wins that slot. Both can be set for one call; the callers test fail_before first, so the request
// then never reaches the inner store.
FaultInjectingStore::Decision FaultInjectingStore::begin(StoreOp op, const ObjectPath& location) {
  Decision d;
  std::chrono::milliseconds wait{0};
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    size_t i = idx(op);
    uint64_t call = ++counts_[i];
    ++running_[i];
    max_running_[i] = std::max(max_running_[i], running_[i]);
    wait = delays_[i];
    for (const Rule& r : rules_[i]) {
      switch (r.kind) {
        case Rule::Kind::Nth:
          if (call == r.n && !d.fail_before) d.fail_before = r.error;
          break;
        case Rule::Kind::From:
          if (call >= r.n && !d.fail_before) d.fail_before = r.error;
          break;
        case Rule::Kind::LoseNth:
          if (call == r.n && !d.fail_after) d.fail_after = r.error;
          break;
        case Rule::Kind::LosePick:
          if (!d.fail_after && r.pick(location, call)) d.fail_after = r.error;
          break;
        case Rule::Kind::Pick:
          if (!d.fail_before && r.pick(location, call)) d.fail_before = r.error;
          break;
        case Rule::Kind::Late:
          // If an earlier rule has already failed the call, this one is skipped and the put is not
          // kept: it counts as never sent.
          if (!d.fail_before && r.pick(location, call)) {
            d.fail_before = r.error;
            d.keep_for_later = true;
          }
          break;
        case Rule::Kind::Hook:
          if (r.pick(location, call)) hooks.push_back(r.action);
          break;
      }
    }
  }
  // Hooks and the delay run outside mutex_, so an action may use this store and delayed calls can
  // overlap. They also run for calls that are about to fail, since the decision is returned
  // afterwards.
  for (auto& hook : hooks) hook();
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  return d;
}

void FaultInjectingStore::end(StoreOp op) {
  std::lock_guard lock(mutex_);
  --running_[idx(op)];
}

namespace {
// Runs one request between begin() and end(). f is called at most once, and not at all when the
// decision is to fail before the inner store.
template <class T, class F>
StoreResult<T> run_op(FaultInjectingStore* s, StoreOp op, const ObjectPath& loc, F&& f) {
  auto d = s->begin(op, loc);
  struct End {
    FaultInjectingStore* s;
    StoreOp op;
    ~End() { s->end(op); }
  } end{s, op};
  if (d.fail_before) return std::unexpected(*d.fail_before);
  auto r = f();
  if (r && d.fail_after) return std::unexpected(*d.fail_after);
  return r;
}
}  // namespace

StoreResult<GetResult> FaultInjectingStore::get_opts(const ObjectPath& location,
                                                     const GetOptions& options) {
  const StoreOp op = options.head ? StoreOp::Head : StoreOp::Get;
  auto r =
      run_op<GetResult>(this, op, location, [&] { return inner_->get_opts(location, options); });
  // The edit is copied under the lock and run outside it, after the call has ended. An injected
  // failure or lost response leaves r without a value, so there is nothing to edit.
  std::function<void(ObjectMeta&)> edit;
  {
    std::lock_guard lock(mutex_);
    edit = meta_edits_[static_cast<size_t>(op)];
  }
  if (r && edit) edit(r->meta);
  return r;
}

void FaultInjectingStore::rewrite_meta(StoreOp op, std::function<void(ObjectMeta&)> edit) {
  std::lock_guard lock(mutex_);
  // meta_edits_ has two slots, Get at 0 and Head at 1; at() throws std::out_of_range for other
  // operations.
  meta_edits_.at(static_cast<size_t>(op)) = std::move(edit);
}

// Written out instead of using run_op because a failed put may have to be kept. The payload is
// moved on one path only: into late_ or into the inner store.
StoreResult<PutResult> FaultInjectingStore::put_opts(const ObjectPath& location,
                                                     SharedBytes payload,
                                                     const PutOptions& options) {
  auto d = begin(StoreOp::Put, location);
  struct End {
    FaultInjectingStore* s;
    ~End() { s->end(StoreOp::Put); }
  } end{this};
  if (d.fail_before) {
    if (d.keep_for_later) keep_late(location, std::move(payload), options);
    return std::unexpected(*d.fail_before);
  }
  auto r = inner_->put_opts(location, std::move(payload), options);
  if (r && d.fail_after) return std::unexpected(*d.fail_after);
  return r;
}

void FaultInjectingStore::keep_late(const ObjectPath& location, SharedBytes payload,
                                    const PutOptions& options) {
  std::lock_guard lock(mutex_);
  late_.push_back({location, std::move(payload), options});
}

namespace {

// A prepared put of the inner store whose completion meets the Put rules.
class FaultPreparedPut final : public PreparedPut {
 public:
  FaultPreparedPut(FaultInjectingStore* store, std::unique_ptr<PreparedPut> inner,
                   SharedBytes payload, PutOptions options)
      : store_(store),
        inner_(std::move(inner)),
        payload_(std::move(payload)),
        options_(std::move(options)) {}

  const ObjectPath& location() const override { return inner_->location(); }
  StoreResult<PutResult> complete() override {
    auto d = begin();
    struct End {
      FaultInjectingStore* s;
      ~End() { s->end(StoreOp::Put); }
    } end{store_};
    if (d.fail_before) return std::unexpected(*d.fail_before);
    return finish(d, inner_->complete());
  }

  // Lets complete_puts() tell its own prepared puts from those of another FaultInjectingStore,
  // whose inner puts must not be handed to this inner store.
  bool belongs_to(const FaultInjectingStore* store) const { return store == store_; }
  PreparedPut* inner() const { return inner_.get(); }
  // Counts the call and decides its fault; a put kept for later is kept.
  FaultInjectingStore::Decision begin() {
    auto d = store_->begin(StoreOp::Put, inner_->location());
    // The payload is copied for apply_late(), which issues a fresh put; the staged inner put is
    // left uncompleted.
    if (d.fail_before && d.keep_for_later)
      store_->keep_late(inner_->location(), payload_, options_);
    return d;
  }
  static StoreResult<PutResult> finish(const FaultInjectingStore::Decision& d,
                                       StoreResult<PutResult> r) {
    if (r && d.fail_after) return std::unexpected(*d.fail_after);
    return r;
  }

 private:
  FaultInjectingStore* store_;
  std::unique_ptr<PreparedPut> inner_;
  SharedBytes payload_;
  PutOptions options_;
};

// A put written piece by piece into the inner store's, the pieces also kept
// here: its prepared put is faulted like any other, and a put kept for later
// needs the whole payload.
class FaultPieceWisePut final : public PieceWisePut {
 public:
  FaultPieceWisePut(FaultInjectingStore* store, std::unique_ptr<PieceWisePut> inner,
                    PutOptions options)
      : store_(store), inner_(std::move(inner)), options_(std::move(options)) {}

  // Pieces may come in any order. Writing 4 bytes at offset 8 into an empty buffer grows it to 12,
  // with zeros in 0 to 7 until they are written. The copy stays under the lock because a resize by
  // another thread can move the buffer; the inner write runs outside it.
  void write_at(uint64_t offset, ByteView bytes) override {
    {
      std::lock_guard lock(mutex_);
      if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size());
      std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
    }
    inner_->write_at(offset, bytes);
  }
  StoreResult<std::unique_ptr<PreparedPut>> prepare(uint64_t size) override {
    TRY_ASSIGN(std::unique_ptr<PreparedPut> inner, inner_->prepare(size));
    std::string whole;
    {
      std::lock_guard lock(mutex_);
      // Moves the buffer out instead of copying it, so the pieces are handed on once and this
      // object is finished after prepare().
      whole = std::move(bytes_);
    }
    return std::unique_ptr<PreparedPut>(std::make_unique<FaultPreparedPut>(
        store_, std::move(inner),
        SharedBytes::from_string(std::make_shared<const std::string>(std::move(whole))), options_));
  }

 private:
  FaultInjectingStore* store_;
  std::unique_ptr<PieceWisePut> inner_;
  PutOptions options_;
  std::mutex mutex_;
  std::string bytes_;  // guarded by mutex_
};

}  // namespace

StoreResult<std::unique_ptr<PieceWisePut>> FaultInjectingStore::begin_put(
    const ObjectPath& location, const PutOptions& options) {
  TRY_ASSIGN(std::unique_ptr<PieceWisePut> inner, inner_->begin_put(location, options));
  return std::unique_ptr<PieceWisePut>(
      std::make_unique<FaultPieceWisePut>(this, std::move(inner), options));
}

// Results come back in the order of puts, although failed ones drop out of the group. If the
// second of three fails, passed holds puts 0 and 2 and at is {0, 2}, so done[1] lands in out[2].
std::vector<StoreResult<PutResult>> FaultInjectingStore::complete_puts(
    std::span<PreparedPut* const> puts) {
  std::vector<std::optional<StoreResult<PutResult>>> out(puts.size());
  std::vector<Decision> decisions(puts.size());
  std::vector<PreparedPut*> passed;
  std::vector<size_t> at;
  for (size_t i = 0; i < puts.size(); ++i) {
    auto* f = dynamic_cast<FaultPreparedPut*>(puts[i]);
    if (!f || !f->belongs_to(this)) {
      // A put that this store did not wrap completes by itself and is not counted here.
      out[i] = puts[i]->complete();
      continue;
    }
    // Delays add up here, as the puts begin one after another: three with a 10 ms delay wait about
    // 30 ms. Those that pass stay in flight until the group is done, so three passing puts raise
    // the in-flight count by three.
    decisions[i] = f->begin();
    if (decisions[i].fail_before) {
      out[i] = std::unexpected(*decisions[i].fail_before);
      end(StoreOp::Put);
      continue;
    }
    passed.push_back(f->inner());
    at.push_back(i);
  }
  auto done = inner_->complete_puts(passed);
  for (size_t k = 0; k < at.size(); ++k) {
    out[at[k]] = FaultPreparedPut::finish(decisions[at[k]], std::move(done[k]));
    end(StoreOp::Put);
  }
  std::vector<StoreResult<PutResult>> results;
  // Each slot must be filled by now: by a foreign put, an injected failure or the group. This
  // relies on the inner store returning one result per passed put, in the same order.
  for (auto& r : out) results.push_back(std::move(*r));
  return results;
}

StoreResult<std::unique_ptr<PreparedPut>> FaultInjectingStore::prepare_put(
    const ObjectPath& location, SharedBytes payload, const PutOptions& options) {
  // Staging does not count as a Put. The payload is passed on as a copy because the wrapper needs
  // it too, in case the completion is kept for later.
  TRY_ASSIGN(std::unique_ptr<PreparedPut> inner, inner_->prepare_put(location, payload, options));
  return std::unique_ptr<PreparedPut>(
      std::make_unique<FaultPreparedPut>(this, std::move(inner), std::move(payload), options));
}

StoreResult<std::unique_ptr<MultipartUpload>> FaultInjectingStore::put_multipart(
    const ObjectPath& location) {
  auto r = run_op<std::unique_ptr<MultipartUpload>>(
      this, StoreOp::CreateMultipart, location, [&] { return inner_->put_multipart(location); });
  // After a lost response the inner store has created the upload, but its handle was dropped in
  // run_op and the caller gets just the error.
  if (!r) return r;
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<FaultMultipartUpload>(this, inner_, location, std::move(*r)));
}

StoreResult<void> FaultInjectingStore::remove(const ObjectPath& location) {
  return run_op<void>(this, StoreOp::Remove, location, [&] { return inner_->remove(location); });
}

StoreResult<std::vector<ObjectMeta>> FaultInjectingStore::list(const ObjectPath& prefix) {
  return run_op<std::vector<ObjectMeta>>(this, StoreOp::List, prefix,
                                         [&] { return inner_->list(prefix); });
}

StoreResult<ListResult> FaultInjectingStore::list_with_delimiter(const ObjectPath& prefix) {
  return run_op<ListResult>(this, StoreOp::ListWithDelimiter, prefix,
                            [&] { return inner_->list_with_delimiter(prefix); });
}

std::string FaultInjectingStore::display() const {
  return "FaultInjectingStore(" + inner_->display() + ")";
}

// Built on an on_call rule, so clear_faults() also stops the counting. Head requests do not count,
// and paths must match in full. The store keeps a reference to count, which must outlive it.
std::shared_ptr<FaultInjectingStore> counting_gets(ObjectStoreHandle inner,
                                                   std::vector<std::string> paths,
                                                   std::atomic<uint64_t>& count) {
  auto store = std::make_shared<FaultInjectingStore>(std::move(inner));
  store->on_call(
      StoreOp::Get,
      [paths = std::move(paths)](const ObjectPath& p, uint64_t) {
        return std::find(paths.begin(), paths.end(), p.str()) != paths.end();
      },
      [&count] { count.fetch_add(1, std::memory_order_relaxed); });
  return store;
}

}  // namespace tavrin::testing
