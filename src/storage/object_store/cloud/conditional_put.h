// The put_opts of a service that conditions writes on entity tags only
// (If-Match / If-None-Match): S3 and Azure Blob. An expected version is checked
// by a HEAD first and the write is then pinned to the entity tag found.
#pragma once

#include <optional>
#include <string>

#include "storage/object_store/cloud/http_client.h"
#include "storage/object_store/object_store.h"

namespace tavrin {

// The two requests the flow needs, implemented by the store's shared state.
class TagConditionedWriter {
 public:
  virtual ~TagConditionedWriter() = default;

  // The current metadata of the object; NotFound when there is none.
  virtual StoreResult<ObjectMeta> head(const ObjectPath& location, const GetOptions& options) = 0;
  // One PUT in `mode` (never Update). With `if_match` set the service writes
  // only while the object has that entity tag; a refusal is Precondition or
  // NotFound. Create on an existing object is AlreadyExists.
  virtual StoreResult<PutResult> put(const ObjectPath& location, SharedBytes payload, PutMode mode,
                                     const std::optional<std::string>& if_match) = 0;
};

// The write conditions of a PUT: Create sends If-None-Match "*", `if_match`
// sends If-Match; either makes the request safe to retry only as a
// conditional one.
void set_write_conditions(HttpRequest& r, PutMode mode, const std::optional<std::string>& if_match);

// put_opts on top of `writer`. Overwrite and Create pass through; an Update
// without an expected tag or version overwrites. An Update whose expectation
// does not hold (no object, another version or tag, or a refused pinned write)
// fails with Precondition and cas_failed_message of what is there now; a HEAD
// error other than NotFound comes back unchanged. An empty location fails with
// InvalidPath before any request. A failure before the write was sent has
// placed_nothing; a refused write keeps the placed_nothing of its error.
StoreResult<PutResult> tag_conditioned_put(const ObjectPath& location, SharedBytes payload,
                                           const PutOptions& options, TagConditionedWriter& writer);

}  // namespace tavrin
