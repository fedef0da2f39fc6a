// The get_opts of S3 and Azure Blob. A head, or an empty range, is a HEAD
// alone; anything else is one GET carrying the version, If-Match and the byte
// range. The answer must agree with the request (check_get_answer) and, under
// If-Match, carry the asked entity tag; a whole-object answer to a ranged
// request is cut to the range. A start at or past the end fails as
// resolve_get_range says once a HEAD has told the size. head_object is the
// HEAD both services share.
#pragma once

#include <string_view>

#include "storage/object_store/cloud/http_client.h"
#include "storage/object_store/object_store.h"

namespace tavrin {

// The requests the flow needs, implemented by the store's shared state.
class ObjectRequests {
 public:
  virtual ~ObjectRequests() = default;

  // A request of `method` for the object at `key`, not yet signed.
  virtual HttpRequest request(std::string_view method, const ObjectPath& key) const = 0;
  // Signs and sends; fails only when no answer came.
  virtual StoreResult<HttpResponse> send(HttpRequest& r) = 0;
  // The error for an answer that is not a success.
  virtual ObjectStoreError error(const HttpRequest& r, const HttpResponse& resp,
                                 const ObjectPath& location) = 0;
  // The metadata an answer reports for an object of `size` bytes.
  virtual ObjectMeta meta_from(const ObjectPath& location, const HttpResponse& resp,
                               uint64_t size) const = 0;
  // The metadata of the object, honouring the version and If-Match of `o`.
  virtual StoreResult<ObjectMeta> head(const ObjectPath& location, const GetOptions& o) = 0;
};

// Where the services differ.
struct RangedGetDialect {
  std::string_view store;          // the store's name in error texts
  std::string_view version_query;  // query parameter that names a version
  std::string_view range_header;   // header that carries "bytes=first-last"
  // meta_from quotes entity tags, so If-Match is compared quoted.
  bool quoted_tags = false;
  // The text of the error for an answer with another entity tag.
  std::string_view other_tag_text;
};

StoreResult<GetResult> ranged_get(const ObjectPath& location, const GetOptions& o,
                                  ObjectRequests& service, const RangedGetDialect& dialect);

// One HEAD carrying the version and If-Match of `o`: the object's metadata,
// its size from Content-Length (an answer without a valid one is a bad
// response); a status other than 200 is service.error.
StoreResult<ObjectMeta> head_object(const ObjectPath& location, const GetOptions& o,
                                    ObjectRequests& service, const RangedGetDialect& dialect);

}  // namespace tavrin
