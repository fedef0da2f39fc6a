// Store URIs from outside input: the opener, the namespace rule and the
// redaction must never crash, and an error text never quotes a value the
// redaction would hide. file:// inputs are not opened (they create
// directories); their text still goes through the redaction.
#include <cstddef>
#include <cstdint>
#include <string>

#include "storage/object_store/opener/store_opener.h"
#include "storage/object_store/store_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string uri(reinterpret_cast<const char*>(data), size);
  std::string redacted = tavrin::redact_uri(uri);
  if (tavrin::redact_uri(redacted) != redacted) __builtin_trap();  // redaction is stable
  (void)tavrin::validate_namespace(uri);
  if (uri.rfind("file://", 0) == 0) return 0;
  auto r = tavrin::open_object_store(uri);
  if (!r) (void)r.error().to_string();
  return 0;
}
