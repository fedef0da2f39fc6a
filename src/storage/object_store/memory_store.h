// InMemoryObjectStore: a store that keeps its objects in process memory, for
// `memory://` namespaces and tests. Entity tags are decimal numbers unique
// within the store and never reused; the store keeps no versions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/object_store/object_store.h"

namespace tavrin {

class InMemoryObjectStore final : public ObjectStore {
 public:
  InMemoryObjectStore();

  StoreResult<GetResult> get_opts(const ObjectPath& location, const GetOptions& options) override;
  StoreResult<PutResult> put_opts(const ObjectPath& location, SharedBytes payload,
                                  const PutOptions& options) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& location) override;
  StoreResult<void> remove(const ObjectPath& location) override;
  StoreResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const ObjectPath& prefix) override;
  std::string display() const override { return "InMemory"; }

  // The objects live in a shared state so that an upload still in progress
  // stays valid after the store handle is dropped.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin
