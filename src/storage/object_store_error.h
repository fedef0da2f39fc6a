// ObjectStoreError: what an object-store back end reports. The kind lets
// callers tell the outcomes the protocols depend on (absent object, create-only
// conflict, failed precondition) from plain failures; the message is the text
// shown inside "object store error: {}". No credential ever enters a message.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin {

enum class ObjectStoreErrorKind : uint8_t {
  Generic = 0,
  NotFound,       // the object does not exist
  AlreadyExists,  // create-only put found an object at the key
  Precondition,   // a conditional request failed (ETag / version mismatch)
  NotModified,
  NotSupported,  // the back end cannot do this operation
  InvalidPath,
  PermissionDenied,
  Unauthenticated,
  Timeout,
};

struct ObjectStoreError {
  ObjectStoreErrorKind kind = ObjectStoreErrorKind::Generic;
  std::string message;
  // Set by a store whose objects can be visible before they are durable (the
  // local store: a link, then a directory sync): the object is in place, but
  // making it durable failed, so a crash may still lose it. A read that finds
  // it proves nothing about the write's outcome.
  bool placed_not_durable = false;
  // Set by a store that knows a failed put placed nothing: the key holds
  // what it held before (a create-only put created no object), so the
  // caller has no outcome to settle. Unset, a failed put may still have
  // taken effect.
  bool placed_nothing = false;

  bool operator==(const ObjectStoreError&) const = default;
};

}  // namespace tavrin
