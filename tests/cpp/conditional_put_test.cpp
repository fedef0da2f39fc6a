// The compare-and-swap put of the S3 and Azure back ends against a scripted
// service that conditions writes on entity tags only: which requests go out
// (a version is checked by HEAD, the write pinned to the tag found) and what a
// refused expectation reports, and whether a failed put says it stored
// nothing.
#include "storage/object_store/cloud/conditional_put.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/object_store/cloud/cloud_common.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

// What the service holds for the object. Each part is optional on its own, so a case can have a
// version without a tag.
struct Stored {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
};

// One object slot. A pinned PUT succeeds only while the object has the pinned
// tag; `changes_before_put` models a writer that wins the race between the
// HEAD and the PUT.
class ScriptedService final : public TagConditionedWriter {
 public:
  // Absent means that nothing is stored under the key.
  std::optional<Stored> object;
  // Replaces the object on every PUT before its condition is checked, and is not cleared, so a
  // HEAD sent earlier sees the old state and a later one sees this.
  std::optional<Stored> changes_before_put;
  std::optional<ObjectStoreError> head_fails;
  std::optional<ObjectStoreError> put_fails;
  // Whether a refused pinned write says it stored nothing.
  bool refusals_placed_nothing = false;
  // Requests in the order they arrive, including those that fail, because each is logged before
  // anything else happens.
  std::vector<std::string> log;

  StoreResult<ObjectMeta> head(const ObjectPath& location, const GetOptions&) override {
    log.push_back("HEAD");
    // Comes before the look at the object, so a scripted failure wins whether or not something is
    // stored.
    if (head_fails) return std::unexpected(*head_fails);
    if (!object) return std::unexpected(ObjectStoreError{ObjectStoreErrorKind::NotFound, "none"});
    ObjectMeta m;
    m.location = location;
    m.e_tag = object->e_tag;
    m.version = object->version;
    return m;
  }

  StoreResult<PutResult> put(const ObjectPath&, SharedBytes, PutMode mode,
                             const std::optional<std::string>& if_match) override {
    // The pinned tag becomes part of the entry, so comparing logs also checks which tag was sent.
    // The mode has no effect beyond this text: a create over an existing object is not refused
    // here.
    log.push_back(std::string(mode == PutMode::Create ? "PUT create" : "PUT overwrite") +
                  (if_match ? " if-match " + *if_match : ""));
    if (changes_before_put) object = changes_before_put;
    // A scripted failure is returned before the tag is compared, so it never looks like a refused
    // condition.
    if (put_fails) return std::unexpected(*put_fails);
    // A pinned write to a missing object is answered with NotFound, not Precondition. The put
    // under test must still report it as a failed expectation, as "expected tag of a missing
    // object" requires.
    if (if_match && !object) {
      return std::unexpected(
          ObjectStoreError{ObjectStoreErrorKind::NotFound, "none", false, refusals_placed_nothing});
    }
    // Compares optionals, so an object without a tag never matches a pinned one and the write is
    // refused.
    if (if_match && object->e_tag != if_match) {
      return std::unexpected(ObjectStoreError{ObjectStoreErrorKind::Precondition, "412", false,
                                              refusals_placed_nothing});
    }
    // Every accepted write leaves the same new tag, which the tests look for in the result to see
    // that the write went through.
    object = Stored{"\"new\"", "v-new"};
    return PutResult{object->e_tag, object->version};
  }
};

const ObjectPath kAt = ObjectPath::from_text("ns/key");
const ObjectStoreError kBroken{ObjectStoreErrorKind::Generic, "connection reset"};

// Builds the expected error from the wanted version and the state found, with both parts absent
// when there is no object. The wording comes from cas_failed_message itself, so the tests fix what
// is reported, not how it is phrased.
ObjectStoreError cas_failed(const UpdateVersion& want, const std::optional<Stored>& now) {
  return store_precondition(kAt, cas_failed_message(want, now ? now->e_tag : std::nullopt,
                                                    now ? now->version : std::nullopt));
}

// The error of a put that failed before its write was sent.
ObjectStoreError unsent(ObjectStoreError e) {
  // Works on a copy taken by value, so a shared error such as kBroken keeps its own flag and can
  // be expected both ways.
  e.placed_nothing = true;
  return e;
}

struct Case {
  const char* name;
  PutOptions options;
  std::optional<Stored> object;
  // The exact requests in order; one too many fails the case just as a missing one does.
  std::vector<std::string> requests;
  // Absent: the put succeeds.
  std::optional<ObjectStoreError> error;
};

TEST(TagConditionedPut, requests_and_outcomes_follow_the_expectation) {
  const Stored v1{"\"t1\"", "v1"};
  const UpdateVersion tag_t1{"\"t1\"", std::nullopt};
  const UpdateVersion tag_t9{"\"t9\"", std::nullopt};
  const UpdateVersion version_v1{std::nullopt, "v1"};
  const UpdateVersion version_v9{std::nullopt, "v9"};
  const UpdateVersion both_v1{"\"t1\"", "v1"};
  const UpdateVersion v1_other_tag{"\"t9\"", "v1"};
  // An expected version always costs a HEAD first, and a mismatch found there ends the put unsent.
  // An expected tag alone goes straight to the PUT, and only a refusal brings a HEAD, to learn
  // what is stored now. So version v9 gives HEAD alone, while tag t9 gives PUT, then HEAD, and its
  // error is not marked unsent.
  const Case cases[] = {
      {"overwrite passes through", PutOptions::overwrite(), v1, {"PUT overwrite"}, {}},
      {"create passes through", PutOptions::create(), std::nullopt, {"PUT create"}, {}},
      {"update without expectation overwrites",
       PutOptions::update({}),
       std::nullopt,
       {"PUT overwrite"},
       {}},
      {"expected tag pins the write without a HEAD",
       PutOptions::update(tag_t1),
       v1,
       {"PUT overwrite if-match \"t1\""},
       {}},
      {"expected version is checked, then pinned to its tag",
       PutOptions::update(version_v1),
       v1,
       {"HEAD", "PUT overwrite if-match \"t1\""},
       {}},
      {"expected tag and version both hold",
       PutOptions::update(both_v1),
       v1,
       {"HEAD", "PUT overwrite if-match \"t1\""},
       {}},
      {"other version is refused before writing",
       PutOptions::update(version_v9),
       v1,
       {"HEAD"},
       unsent(cas_failed(version_v9, v1))},
      {"right version but other tag is refused",
       PutOptions::update(v1_other_tag),
       v1,
       {"HEAD"},
       unsent(cas_failed(v1_other_tag, v1))},
      {"expected version of a missing object",
       PutOptions::update(version_v1),
       std::nullopt,
       {"HEAD"},
       unsent(cas_failed(version_v1, std::nullopt))},
      {"a version without a tag cannot be pinned",
       PutOptions::update(version_v1),
       Stored{std::nullopt, "v1"},
       {"HEAD"},
       unsent(cas_failed(version_v1, Stored{std::nullopt, "v1"}))},
      {"refused tag reports what is there",
       PutOptions::update(tag_t9),
       v1,
       {"PUT overwrite if-match \"t9\"", "HEAD"},
       cas_failed(tag_t9, v1)},
      {"expected tag of a missing object",
       PutOptions::update(tag_t1),
       std::nullopt,
       {"PUT overwrite if-match \"t1\"", "HEAD"},
       cas_failed(tag_t1, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case, so neither the log nor a stored object carries over.
    ScriptedService service;
    service.object = c.object;
    auto r = tag_conditioned_put(kAt, SharedBytes::copy_of("x"), c.options, service);
    EXPECT_EQ(service.log, c.requests);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->e_tag, "\"new\"");
    }
  }
}

TEST(TagConditionedPut, writer_winning_between_head_and_put_is_reported_as_it_is_now) {
  ScriptedService service;
  service.object = Stored{"\"t1\"", "v1"};
  // The first HEAD sees t1 and v1, so the version check passes and the PUT is pinned to t1. By
  // then the object has t2, the write is refused, and a second HEAD finds t2 and v2.
  service.changes_before_put = Stored{"\"t2\"", "v2"};
  const UpdateVersion want{std::nullopt, "v1"};
  auto r = tag_conditioned_put(kAt, SharedBytes::copy_of("x"), PutOptions::update(want), service);
  ASSERT_FALSE(r);
  // The error must name the state after the race, not the one the first HEAD returned, which would
  // have matched the expectation.
  EXPECT_EQ(r.error(), cas_failed(want, Stored{"\"t2\"", "v2"}));
  EXPECT_EQ(service.log,
            (std::vector<std::string>{"HEAD", "PUT overwrite if-match \"t1\"", "HEAD"}));
}

TEST(TagConditionedPut, refused_pinned_write_keeps_what_its_error_says_of_the_key) {
  for (bool refusal_placed_nothing : {false, true}) {
    SCOPED_TRACE(refusal_placed_nothing ? "refusal placed nothing" : "refusal proves nothing");
    // The two ways to a refused PUT: tag t9 is pinned at once, while version v1 passes its HEAD
    // and is pinned to t1. Neither matches the t2 in place when the write arrives.
    for (const UpdateVersion& want :
         {UpdateVersion{"\"t9\"", std::nullopt}, UpdateVersion{std::nullopt, "v1"}}) {
      ScriptedService service;
      service.object = Stored{"\"t1\"", "v1"};
      // The version check passes, then another writer wins before the write.
      service.changes_before_put = Stored{"\"t2\"", "v2"};
      service.refusals_placed_nothing = refusal_placed_nothing;
      auto r =
          tag_conditioned_put(kAt, SharedBytes::copy_of("x"), PutOptions::update(want), service);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Precondition);
      // The error is rebuilt around the state now found, yet the flag must come from the refusal
      // itself. Always setting it would claim that nothing was stored when the service had not
      // said so; always clearing it would lose what the service did say.
      EXPECT_EQ(r.error().placed_nothing, refusal_placed_nothing);
    }
  }
}

TEST(TagConditionedPut, other_failures_come_back_unchanged) {
  // Expecting a version makes the put send both requests, so either one can be made to fail.
  const UpdateVersion version_v1{std::nullopt, "v1"};
  for (bool head_fails : {true, false}) {
    SCOPED_TRACE(head_fails ? "HEAD fails" : "PUT fails");
    ScriptedService service;
    service.object = Stored{"\"t1\"", "v1"};
    (head_fails ? service.head_fails : service.put_fails) = kBroken;
    auto r = tag_conditioned_put(kAt, SharedBytes::copy_of("x"), PutOptions::update(version_v1),
                                 service);
    ASSERT_FALSE(r);
    // A HEAD that fails comes before the write: nothing was placed.
    EXPECT_EQ(r.error(), head_fails ? unsent(kBroken) : kBroken);
    // A failed HEAD ends the put before any write. A failed PUT ends it after two requests: the
    // further HEAD is for refused conditions only, so an ordinary failure is not looked into.
    EXPECT_EQ(service.log.size(), head_fails ? 1u : 2u);
  }
}

TEST(TagConditionedPut, empty_location_is_refused_before_any_request) {
  ScriptedService service;
  // A default ObjectPath is empty. A create needs no HEAD and would go straight to the PUT, so the
  // location has to be checked ahead of every branch.
  auto r =
      tag_conditioned_put(ObjectPath(), SharedBytes::copy_of("x"), PutOptions::create(), service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::InvalidPath);
  // No request was sent, so the error can state for certain that nothing was stored.
  EXPECT_TRUE(r.error().placed_nothing);
  EXPECT_TRUE(service.log.empty());
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
