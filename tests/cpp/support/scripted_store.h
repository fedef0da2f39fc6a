// ScriptedStore: wraps a store and lets a test step into individual calls:
// run code just before a call reaches the inner store (for example another
// writer's publication at the worst moment), fail or answer a call itself,
// hide objects from listings (a listing that lags behind), and turn deletes
// into no-ops. Hooks run outside any lock and may call the inner store, but
// not this wrapper for the same operation they hook (no re-entrancy guard).
// Set hooks before the store is shared between threads.
#pragma once

#include <functional>
#include <optional>

#include "storage/object_store/object_store.h"

namespace tavrin::testing {

class ScriptedStore final : public ObjectStore {
 public:
  explicit ScriptedStore(ObjectStoreHandle inner) : inner_(std::move(inner)) {}

  // Runs before every put; an error returned fails the put without running it.
  std::function<std::optional<ObjectStoreError>(const ObjectPath&, const PutOptions&)> before_put;
  // Runs before every get (head included); a result returned answers it.
  std::function<std::optional<StoreResult<GetResult>>(const ObjectPath&, const GetOptions&)>
      before_get;
  // Answers every streamed get when set; otherwise streamed gets go through
  // get_opts (and its hooks).
  std::function<StoreResult<StreamedGet>(const ObjectPath&, const GetOptions&, GetBodySink&)>
      on_get_streamed;
  // Listed objects for which this is true are left out.
  std::function<bool(const ObjectPath&)> hide_from_listing;
  // Deletes report success without deleting anything.
  bool ignore_removes = false;

  StoreResult<GetResult> get_opts(const ObjectPath& location, const GetOptions& options) override {
    if (before_get) {
      if (auto answer = before_get(location, options)) return std::move(*answer);
    }
    return inner_->get_opts(location, options);
  }
  StoreResult<StreamedGet> get_streamed(const ObjectPath& location, const GetOptions& options,
                                        GetBodySink& sink, uint64_t chunk_bytes) override {
    if (on_get_streamed) return on_get_streamed(location, options, sink);
    return ObjectStore::get_streamed(location, options, sink, chunk_bytes);
  }
  StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                  const PutOptions& options) override {
    if (before_put) {
      if (auto error = before_put(location, options)) return std::unexpected(std::move(*error));
    }
    return inner_->put_opts(location, std::move(payload), options);
  }
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override {
    return inner_->put_multipart(location);
  }
  StoreResult<void> remove(const ObjectPath& location) override {
    if (ignore_removes) return {};
    return inner_->remove(location);
  }
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override {
    auto listed = inner_->list(prefix);
    if (listed && hide_from_listing) {
      std::erase_if(*listed, [&](const ObjectMeta& m) { return hide_from_listing(m.location); });
    }
    return listed;
  }
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  std::string display() const override { return "Scripted(" + inner_->display() + ")"; }

  const ObjectStoreHandle& inner() const { return inner_; }

 private:
  ObjectStoreHandle inner_;
};

}  // namespace tavrin::testing
