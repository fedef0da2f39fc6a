/*
 * Turns a put with an expected version or tag into one PUT conditioned on an entity tag. An
 * expected version costs a HEAD first, and the tag found there becomes the condition, so a change
 * between the two requests makes the service refuse the write. A refusal costs one more HEAD,
 * whose result goes into the error message.
 */
#include "storage/object_store/cloud/conditional_put.h"

#include "storage/object_store/cloud/cloud_common.h"

namespace tavrin {

namespace {

ObjectStoreError cas_failed(const ObjectPath& location, const UpdateVersion& want,
                            const StoreResult<ObjectMeta>& current) {
  // A failed HEAD, NotFound included, leaves both values empty, so the message can be built in
  // every case.
  std::optional<std::string> tag = current ? current->e_tag : std::nullopt;
  std::optional<std::string> version = current ? current->version : std::nullopt;
  return store_precondition(location, cas_failed_message(want, tag, version));
}

}  // namespace

void set_write_conditions(HttpRequest& r, PutMode mode,
                          const std::optional<std::string>& if_match) {
  if (mode == PutMode::Create) {
    r.set_header("If-None-Match", "*");
    r.retry = RetryMode::Conditional;
  }
  if (if_match) {
    r.set_header("If-Match", *if_match);
    r.retry = RetryMode::Conditional;
  }
}

StoreResult<PutResult> tag_conditioned_put(const ObjectPath& location, SharedBytes payload,
                                           const PutOptions& options,
                                           TagConditionedWriter& writer) {
  if (location.empty()) {
    return std::unexpected(before_write(store_invalid_path("", "empty location")));
  }
  if (options.mode != PutMode::Update)
    return writer.put(location, std::move(payload), options.mode, std::nullopt);
  const UpdateVersion& want = options.expected;
  // With nothing expected there is nothing to compare, so the update goes out unconditioned.
  if (!want.e_tag && !want.version) {
    return writer.put(location, std::move(payload), PutMode::Overwrite, std::nullopt);
  }
  // With a tag alone no HEAD is sent first: the service itself compares the tag.
  std::optional<std::string> pin = want.e_tag;
  if (want.version) {
    // Writes cannot be conditioned on versions: check the version, then pin
    // the write to the entity tag it has.
    auto cur = writer.head(location, GetOptions{});
    if (!cur && cur.error().kind != ObjectStoreErrorKind::NotFound)
      return std::unexpected(before_write(cur.error()));
    // Version and tag must both hold when both are given. An object without an entity tag is
    // refused too, even at the right version, because the write could not be pinned to it.
    if (!cur || cur->version != want.version || (want.e_tag && cur->e_tag != want.e_tag) ||
        !cur->e_tag) {
      return std::unexpected(before_write(cas_failed(location, want, cur)));
    }
    pin = cur->e_tag;
  }
  auto r = writer.put(location, std::move(payload), PutMode::Overwrite, pin);
  if (!r && (r.error().kind == ObjectStoreErrorKind::Precondition ||
             r.error().kind == ObjectStoreErrorKind::NotFound)) {
    // Report what is there now.
    ObjectStoreError e = cas_failed(location, want, writer.head(location, GetOptions{}));
    // The HEAD made a new error, so what the refused write knew about placing data is carried
    // over.
    e.placed_nothing = r.error().placed_nothing;
    return std::unexpected(std::move(e));
  }
  return r;
}

}  // namespace tavrin
