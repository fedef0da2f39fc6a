/*
 * Tests how the current manifest version is found in an object store and how the next one is
 * published. A read lists the pointers, walks forward from the largest with HEAD probes, then
 * fetches the final pointer and its body. A publish creates the body, then the pointer, then
 * refreshes the current.json copy; creating the pointer is the step that commits the version and
 * decides between competing writers. Most tests run on an in-memory store whose wrappers hide
 * listed names, count calls or inject failures, while the crash tests damage the copy on a local
 * file store and reopen it.
 */
#include "storage/manifest/manifest_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "core/text_format.h"
#include "manifest_protocol_util.h"
#include "storage/ingest/writer_session.h"
#include "storage/object_store/local_file_store.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::manifest_at;
using testing::ProtocolFixture;
using testing::StoreOp;

// The accepted form is a lower-case p, an optional plus sign, one or more hex digits of either
// case, and .json. The value is bounded, not the number of digits: leading zeros may go past 16
// digits, while 1 followed by 16 zeros is 2^64 and overflows. For example, FF is 15 * 16 + 15 =
// 255.
TEST(PointerName, accepts_hex_versions_in_the_wider_reader_form) {
  struct Case {
    std::string_view name;
    std::optional<uint64_t> version;
  };
  const Case cases[] = {
      {"p0000000000000007.json", 7},
      {"pFF.json", 255},
      {"p+1f.json", 31},
      {"p0000000000000000001.json", 1},
      {"pffffffffffffffff.json", UINT64_MAX},
      {"p.json", std::nullopt},
      {"p+.json", std::nullopt},
      {"p-1.json", std::nullopt},
      {"p0x10.json", std::nullopt},
      {"pointer.json", std::nullopt},
      {"p12.txt", std::nullopt},
      {"p10000000000000000.json", std::nullopt},  // 17 digits, above 2^64 - 1
      {"P12.json", std::nullopt},
      {"p12.json.tmp", std::nullopt},
      {"current.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pointer_name(c.name), c.version) << c.name;
}

struct ReadCurrent : ProtocolFixture {
  // Keeps pointers above `v` out of every listing, as a listing that lags
  // behind the newest creations would.
  void listing_shows_up_to(std::optional<uint64_t> v) {
    // Affects listings alone, so a hidden pointer still answers HEAD and GET. Without a `v`, every
    // name that parses as a pointer is hidden, while junk names stay visible.
    scripted->hide_from_listing = [v](const ObjectPath& p) {
      auto version = parse_pointer_name(p.filename());
      return version && (!v || *version > *v);
    };
  }
  // Returns the version found, or UINT64_MAX after recording a failure. It uses EXPECT with an
  // explicit return because ASSERT cannot be used in a function that returns a value.
  uint64_t read_version() {
    auto view = read_current_manifest(ns);
    EXPECT_TRUE(view.has_value()) << view.error().to_string();
    if (!view) return UINT64_MAX;
    // Pointer and body are separate objects, so each successful read also checks that they agree.
    EXPECT_EQ(view->manifest().version, view->pointer().version);
    return view->pointer().version;
  }
};

TEST_F(ReadCurrent, largest_listed_pointer_wins) {
  store_version(3, 0);
  // Versions 4 to 6 do not exist. The gap does not matter, because the walk starts at the largest
  // listed pointer and not at the smallest.
  store_version(7, 1);
  EXPECT_EQ(read_version(), 7u);
  EXPECT_EQ(faults->count(StoreOp::Head), 1u);  // the not-found of pointer 8
  EXPECT_EQ(faults->count(StoreOp::Get), 2u);   // pointer and body
  EXPECT_EQ(faults->count(StoreOp::List), 1u);
}

TEST_F(ReadCurrent, walks_forward_over_pointers_the_listing_lags_behind) {
  for (uint64_t v = 5; v <= 7; ++v) store_version(v, 0);
  listing_shows_up_to(5);
  EXPECT_EQ(read_version(), 7u);
  EXPECT_EQ(faults->count(StoreOp::Head), 3u);  // 6, 7 found, 8 not
}

TEST_F(ReadCurrent, odd_pointer_names_are_read_or_skipped) {
  store_version(255, 0);
  put_raw(namespace_path(loc, kManifestDir, kPointerDir, "pFF.json"),
          ManifestPointer::to_json(pointer_of(255, 0)));
  for (std::string_view junk : {"p.json", "p-1.json", "p12.txt", "pfffffffffffffffff.json"}) {
    put_raw(namespace_path(loc, kManifestDir, kPointerDir, junk), "junk");
  }
  // With the canonical name of 255 hidden, this is the largest 16-digit name listed. An answer of
  // 31 would mean that pFF.json had been skipped.
  store_version(31, 0);
  // The 16-digit pointer of 255 is hidden; only pFF.json names it.
  scripted->hide_from_listing = [&](const ObjectPath& p) {
    return p == manifest_pointer_path(loc, 255);
  };
  EXPECT_EQ(read_version(), 255u);
}

TEST_F(ReadCurrent, nothing_valid_listed_starts_at_pointer_zero) {
  for (uint64_t v = 0; v <= 2; ++v) store_version(v, 0);
  put_raw(namespace_path(loc, kManifestDir, kPointerDir, "p+.json"), "junk");
  // Leaves just the junk name p+.json in the listing, so there is no listed version to start from;
  // the walk goes from 0 through 1 and 2 and stops at the missing 3.
  listing_shows_up_to(std::nullopt);
  EXPECT_EQ(read_version(), 2u);
}

TEST_F(ReadCurrent, current_json_fallbacks) {
  // No pointer 0: current.json names 4, whose pointer exists (and 5 after it).
  store_version(4, 0);
  store_version(5, 0);
  put_raw(namespace_path(loc, kManifestDir, kCurrentPointerCopy),
          ManifestPointer::to_json(pointer_of(4, 0)));
  // Nothing is listed and pointer 0 does not exist, so the copy supplies the starting point 4, and
  // the walk still moves on to 5.
  listing_shows_up_to(std::nullopt);
  EXPECT_EQ(read_version(), 5u);
}

TEST_F(ReadCurrent, current_json_naming_a_missing_pointer_is_used_directly) {
  // The body exists but no pointer object does, so the pointer's content has to come from the copy
  // itself.
  store_version(manifest_at(4, 2), /*with_pointer=*/false);
  put_raw(namespace_path(loc, kManifestDir, kCurrentPointerCopy),
          ManifestPointer::to_json(pointer_of(4, 2)));
  EXPECT_EQ(read_version(), 4u);
}

TEST_F(ReadCurrent, unreadable_current_json_is_ignored_until_it_is_the_last_resort) {
  put_raw(namespace_path(loc, kManifestDir, kCurrentPointerCopy), "{not json");
  auto view = read_current_manifest(ns);
  ASSERT_FALSE(view.has_value());
  // The copy is the last source left, so its parse error is reported. Compare the empty namespace
  // below, where there is no copy and the result is not-found.
  EXPECT_EQ(view.error().kind(), StorageErrorKind::Json);
}

TEST_F(ReadCurrent, empty_namespace_is_object_store_not_found) {
  auto view = read_current_manifest(ns);
  ASSERT_FALSE(view.has_value());
  EXPECT_TRUE(view.error().is_store(ObjectStoreErrorKind::NotFound)) << view.error().to_string();
}

TEST_F(ReadCurrent, body_version_must_match_pointer_version) {
  // The body stored under the key of version 9 says it is version 8. The expected error gives the
  // found version first, then the one the pointer promised.
  put_raw(manifest_body_path(loc, 9), testing::body_bytes(manifest_at(8, 0)));
  put_raw(manifest_pointer_path(loc, 9), ManifestPointer::to_json(pointer_of(9, 0)));
  auto view = read_current_manifest(ns);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().to_string(),
            StorageError::corrupted(manifest_body_path(loc, 9).str(),
                                    fill(kBodyVersionMismatch, {"8", "9"}))
                .to_string());
}

TEST_F(ReadCurrent, invalid_pointer_json_fails_even_with_older_valid_pointers) {
  store_version(1, 0);
  // The newest pointer is cut off mid-document. Falling back to version 1 would quietly return an
  // older state as the current one, so the read has to fail.
  put_raw(manifest_pointer_path(loc, 2), "{\"version\":2,");
  auto view = read_current_manifest(ns);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind(), StorageErrorKind::Json);
}

// A stored pointer may only name the body key of its own version: another
// version's body or a key outside the namespace is never read.
TEST_F(ReadCurrent, pointer_naming_a_foreign_body_is_corrupted_and_not_followed) {
  store_version(6, 0);
  const std::string outside = "tenants/other/manifest/v0000000000000007.json";
  // This foreign body really holds version 7, so a reader that followed the pointer would pass the
  // body version check. The path comparison is what has to stop it.
  put_raw(ObjectPath::from_text(outside), testing::body_bytes(manifest_at(7, 0)));
  struct Case {
    std::string manifest_path;
  };
  // None of these equals the exact key of the version 7 body. They are the body of version 6, a
  // key in another namespace, a path that reaches that key through "..", the right key with a
  // leading slash, and an empty path.
  const Case cases[] = {{manifest_body_path(loc, 6).str()},
                        {outside},
                        {"tenants/acme/manifest/../../other/manifest/v0000000000000007.json"},
                        {"/tenants/acme/manifest/v0000000000000007.json"},
                        {""}};
  for (const Case& c : cases) {
    ManifestPointer bad{7, 0, c.manifest_path};
    put_raw(manifest_pointer_path(loc, 7), ManifestPointer::to_json(bad));
    // The counts are reset for each case so that the single GET checked below belongs to this
    // read.
    faults->reset_counts();
    auto view = read_current_manifest(ns);
    ASSERT_FALSE(view.has_value()) << c.manifest_path;
    EXPECT_EQ(view.error().to_string(),
              StorageError::corrupted(
                  c.manifest_path, fill(kPointerPathMismatch,
                                        {"7", c.manifest_path, manifest_body_path(loc, 7).str()}))
                  .to_string());
    EXPECT_EQ(faults->count(StoreOp::Get), 1u) << "only the pointer is read";
  }
}

TEST_F(ReadCurrent, pointer_object_holding_another_version_is_corrupted) {
  store_version(6, 0);
  // The pointer for 6 is consistent in itself and its body exists. The mismatch shows only when
  // its version is compared with the key it was stored under.
  put_raw(manifest_pointer_path(loc, 7), ManifestPointer::to_json(pointer_of(6, 0)));
  auto view = read_current_manifest(ns);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().to_string(),
            StorageError::corrupted(manifest_pointer_path(loc, 7).str(),
                                    fill(kPointerObjectMismatch, {"7", "6"}))
                .to_string());
}

TEST_F(ReadCurrent, store_failures_end_the_read) {
  store_version(1, 0);
  struct Case {
    StoreOp op;
    uint64_t nth;
  };
  // These are the store calls of a plain read in order: the listing, the HEAD for pointer 2, the
  // GET of pointer 1 and the GET of its body.
  for (Case c : {Case{StoreOp::List, 1}, Case{StoreOp::Head, 1}, Case{StoreOp::Get, 1},
                 Case{StoreOp::Get, 2}}) {
    // Both resets are needed: the earlier fault must not linger, and `nth` has to count from the
    // start of this read.
    faults->clear_faults();
    faults->reset_counts();
    faults->fail_nth(c.op, c.nth);
    auto view = read_current_manifest(ns);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), StorageErrorKind::ObjectStore);
    EXPECT_EQ(view.error().source_text(), testing::FaultInjectingStore::injected().message);
  }
}

// Pointers are faked for HEAD only; the walk reads the real object at its end.
struct ProbeLimit : ReadCurrent {
  // Makes HEAD succeed for pointers up to `last` that are not stored, so a long walk needs no real
  // objects. Returning nullopt passes the call on to the store; that happens for a full GET, a
  // name that is not a pointer, a version above `last`, and an object that exists. The exists
  // check asks the memory store directly, so it does not add to the counted HEADs.
  void pointers_answer_head_up_to(uint64_t last) {
    scripted->before_get = [this, last](
                               const ObjectPath& p,
                               const GetOptions& o) -> std::optional<StoreResult<GetResult>> {
      auto v = parse_pointer_name(p.filename());
      if (!o.head || !v || *v > last || exists(p)) return std::nullopt;
      GetResult r;
      r.meta.location = p;
      return r;
    };
  }
};

TEST_F(ProbeLimit, walk_of_exactly_the_limit_minus_one_steps_succeeds) {
  store_version(0, 0);
  // The end of the walk needs a real pointer and body because the read fetches both after the
  // probes.
  store_version(kPointerProbeLimit - 1, 0);
  listing_shows_up_to(0);
  pointers_answer_head_up_to(kPointerProbeLimit - 1);
  EXPECT_EQ(read_version(), kPointerProbeLimit - 1);
  // The last HEAD is the one that finds nothing. If the limit were 4, pointers 1, 2 and 3 would be
  // found and 4 would be missing, which makes four probes.
  EXPECT_EQ(faults->count(StoreOp::Head), kPointerProbeLimit);
}

TEST_F(ProbeLimit, walk_that_never_ends_is_stale_after_the_limit) {
  store_version(0, 0);
  listing_shows_up_to(0);
  // No probe ever misses. If the limit were 4, pointers 1 to 4 would all be found, and the read
  // would give up after those four instead of returning a version it cannot show to be the newest.
  pointers_answer_head_up_to(UINT64_MAX);
  auto view = read_current_manifest(ns);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().to_string(), StorageError::pointer_resolve_stale().to_string());
  EXPECT_EQ(faults->count(StoreOp::Head), kPointerProbeLimit);
}

TEST_F(ReadCurrent, last_representable_version_ends_the_walk) {
  store_version(UINT64_MAX, 3);
  EXPECT_EQ(read_version(), UINT64_MAX);
  // There is no version after UINT64_MAX, and adding one would wrap to 0, so the walk ends without
  // probing.
  EXPECT_EQ(faults->count(StoreOp::Head), 0u);
}

// ---- publishing ----

struct Publish : ProtocolFixture {
  // The writer's epoch equals that of the base, so an ordinary publish passes the epoch checks.
  // The tests change one side or the other to break them.
  WriterIdentity me{Uuid::now_v7(), 3};
  ManifestView base = view_of(manifest_at(5, 3));
  // The base is held as a view and also stored with its pointer, so a publish on top of it creates
  // version 6.
  void SetUp() override { store_version(base.manifest()); }
  Manifest next_of(const ManifestView& b) {
    return next_manifest_version(b.manifest(), me.writer_id);
  }
};

TEST_F(Publish, next_version_copies_the_base_and_replaces_three_fields) {
  Manifest base_m = testing::full_manifest();
  UtcTimestamp before = utc_now();
  Manifest next = next_manifest_version(base_m, me.writer_id);
  EXPECT_EQ(next.version, base_m.version + 1);
  EXPECT_EQ(next.writer_id, me.writer_id);
  // At least, not strictly later, because the clock may not advance between the two calls.
  EXPECT_GE(next.created_at, before);
  // Putting the three replaced fields back lets the whole manifests be compared, so a change to
  // another compared field would show up here.
  next.version = base_m.version;
  next.writer_id = base_m.writer_id;
  next.created_at = base_m.created_at;
  EXPECT_EQ(next, base_m);
}

TEST_F(Publish, publishes_body_pointer_and_copy) {
  Manifest next = next_of(base);
  auto view = publish_manifest(ns, me, base, next);
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  EXPECT_EQ(view->pointer(), pointer_of(6, 3));
  EXPECT_EQ(view->manifest(), next);
  EXPECT_TRUE(view->pointer_e_tag().has_value());
  // The copy holds the same bytes as the pointer's own JSON.
  EXPECT_EQ(read_raw(namespace_path(loc, kManifestDir, kCurrentPointerCopy)),
            ManifestPointer::to_json(pointer_of(6, 3)));
  auto current = read_current_manifest(ns);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->manifest(), next);
}

TEST_F(Publish, checks_refuse_before_anything_is_written) {
  struct Case {
    const char* name;
    uint64_t identity_epoch;
    uint64_t next_version;
    uint64_t next_epoch;
    std::string error;
  };
  // The base is version 5 at epoch 3. The next version must therefore be exactly 6, its epoch may
  // not drop below 3, and a writer whose own epoch is 2 has already been fenced off.
  const Case cases[] = {
      {"skipped version", 3, 7, 3,
       StorageError::invariant(fill(kNextVersionMismatch, {"7", "6"})).to_string()},
      {"same version", 3, 5, 3,
       StorageError::invariant(fill(kNextVersionMismatch, {"5", "6"})).to_string()},
      {"epoch regress", 3, 6, 2,
       StorageError::invariant(fill(kEpochRegress, {"2", "3"})).to_string()},
      {"fenced", 2, 6, 3, StorageError::fenced(2, 3).to_string()},
  };
  const size_t before = manifest_object_count();
  for (const Case& c : cases) {
    faults->reset_counts();
    Manifest next = next_of(base);
    next.version = c.next_version;
    next.epoch = c.next_epoch;
    WriterIdentity id{me.writer_id, c.identity_epoch};
    auto r = publish_manifest(ns, id, base, next);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(faults->count(StoreOp::Put), 0u) << c.name;
  }
  // Backs up the zero PUT count by looking in the store itself, beneath the wrappers.
  EXPECT_EQ(manifest_object_count(), before);
}

TEST_F(Publish, unreadable_manifest_is_never_written) {
  Manifest next = next_of(base);
  next.ssts.push_back(testing::full_node_sst(1));
  // JSON has no number for NaN, so a body with this value could not be read back. It must be
  // refused before the first PUT.
  next.ssts.back().property_stats[2].max = StatScalar::float64(std::nan(""));
  auto r = publish_manifest(ns, me, base, next);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(faults->count(StoreOp::Put), 0u);
}

TEST_F(Publish, repeating_a_publication_reuses_the_body_and_loses_at_the_pointer) {
  Manifest next = next_of(base);
  ASSERT_TRUE(publish_manifest(ns, me, base, next).has_value());
  // The body of version 6 already exists with the same content, so writing it again counts as
  // success and yields the same pointer.
  auto body = write_manifest_body(ns, me, base, next);
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(*body, pointer_of(6, 3));
  // Creating the pointer is the commit and can happen once per version. Even the writer that won
  // is told it lost: it expected 5 to be current and found 6.
  auto again = swing_manifest_pointer(ns, me, base, next, *body);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), StorageError::manifest_commit_cas(5, 6).to_string());
}

TEST_F(Publish, same_document_with_other_white_space_counts_as_written) {
  Manifest next = next_of(base);
  std::string spaced = testing::body_bytes(next);
  // Index 1 is just inside the opening brace, so the text differs while the JSON document stays
  // the same.
  spaced.insert(1, "\n  ");
  spaced += "\n";
  put_raw(manifest_body_path(loc, 6), spaced);
  auto body = write_manifest_body(ns, me, base, next);
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  // The existing body is accepted as it stands and not rewritten.
  EXPECT_EQ(read_raw(manifest_body_path(loc, 6)), spaced);
}

TEST_F(Publish, another_writer_at_the_same_epoch_is_a_lost_race) {
  // The version and epoch match this writer's attempt but the writer id does not, so the body
  // found at version 6 is someone else's.
  Manifest theirs = next_manifest_version(base.manifest(), Uuid::now_v7());
  ASSERT_TRUE(publish_manifest(ns, WriterIdentity{theirs.writer_id, 3}, base, theirs).has_value());
  auto r = publish_manifest(ns, me, base, next_of(base));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), StorageError::manifest_commit_cas(5, 6).to_string());
}

TEST_F(Publish, newer_epoch_found_on_conflict_is_fenced) {
  Manifest claim = next_manifest_version(base.manifest(), Uuid::now_v7());
  // The claim raises the epoch above that of the identity publishing it, which the checks allow;
  // they refuse a decrease.
  claim.epoch = 4;
  ASSERT_TRUE(publish_manifest(ns, WriterIdentity{claim.writer_id, 3}, base, claim).has_value());
  auto r = publish_manifest(ns, me, base, next_of(base));
  ASSERT_FALSE(r.has_value());
  // The same conflict as a lost race, but the current version now carries epoch 4 against the
  // writer's 3. The error therefore reports that the writer has been superseded, not merely beaten
  // to one version.
  EXPECT_EQ(r.error().to_string(), StorageError::fenced(3, 4).to_string());
}

TEST_F(Publish, pointer_conflict_after_own_body_reports_current_version) {
  Manifest next = next_of(base);
  auto body = write_manifest_body(ns, me, base, next);
  ASSERT_TRUE(body.has_value());
  // Before this writer's pointer create, pointer 6 appears (another attempt
  // at the same body) and version 7 is published on top.
  ASSERT_TRUE(swing_manifest_pointer(ns, me, base, next, *body).has_value());
  ManifestView six = read_current_manifest(ns).value();
  ASSERT_TRUE(publish_manifest(ns, me, six, next_of(six)).has_value());
  auto r = swing_manifest_pointer(ns, me, base, next, *body);
  ASSERT_FALSE(r.has_value());
  // The conflict is on pointer 6, yet the error names 7, the version that is current by then.
  EXPECT_EQ(r.error().to_string(), StorageError::manifest_commit_cas(5, 7).to_string());
}

// Once the pointer exists the version is published: a failed copy write must
// not turn the success into a failure.
TEST_F(Publish, failed_current_json_write_still_publishes) {
  // Matching on the file name leaves the body and pointer writes untouched.
  faults->fail_if(StoreOp::Put, [&](const ObjectPath& p, uint64_t) {
    return p.filename() == kCurrentPointerCopy;
  });
  Manifest next = next_of(base);
  auto view = publish_manifest(ns, me, base, next);
  ASSERT_TRUE(view.has_value()) << view.error().to_string();
  EXPECT_EQ(view->pointer().version, 6u);
  EXPECT_EQ(read_current_manifest(ns).value().pointer().version, 6u);
}

TEST_F(Publish, store_failures_on_the_creates_are_object_store) {
  // The first PUT creates the body and the second the pointer.
  for (uint64_t nth : {1, 2}) {
    faults->clear_faults();
    faults->reset_counts();
    faults->fail_nth(StoreOp::Put, nth);
    auto r = publish_manifest(ns, me, base, next_of(base));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore) << nth;
    // The count stops at the failed PUT, so nothing is written after it and it is not retried.
    EXPECT_EQ(faults->count(StoreOp::Put), nth);
  }
}

TEST_F(Publish, lost_response_of_the_pointer_create_is_unknown_outcome) {
  // Here the write takes effect and just its answer is lost. The caller gets an error for a
  // version that was committed, so it has to read the current version before deciding what to do
  // next.
  faults->lose_response_nth(StoreOp::Put, 2);
  auto r = publish_manifest(ns, me, base, next_of(base));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::ObjectStore);
  // The pointer was created: the version is there for the caller to find.
  EXPECT_EQ(read_current_manifest(ns).value().pointer().version, 6u);
}

TEST_F(Publish, swing_refuses_a_pointer_of_another_body) {
  Manifest next = next_of(base);
  // Version and epoch are right and the path alone is wrong, naming the body of version 5.
  // Swinging to it would commit a pointer that readers reject as corrupted.
  ManifestPointer wrong{6, 3, manifest_body_path(loc, 5).str()};
  auto r = swing_manifest_pointer(ns, me, base, next, wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Invariant);
  EXPECT_EQ(faults->count(StoreOp::Put), 0u);
}

// The pointer copy is written without a sync, so a crash may leave it torn,
// empty, full of garbage or older than the newest pointer. A reopen must
// still find every committed write, from the pointers.
class PointerCopyCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    store = LocalFileObjectStore::open(dir.path()).value();
    ns = NamespaceHandle{loc, store};
    auto s = WriterSession::open(ns);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    for (uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE((*s)->upsert_node("P", node(i), {}, 0).has_value());
      ASSERT_TRUE((*s)->commit_batch().has_value());
    }
    last_version = (*s)->manifest().manifest().version;
    copy_path = dir.path() / "graph" / "manifest" / "current.json";
    copy_bytes = file_bytes();
    // An empty copy would leave the truncation loop with no rounds, and it would pass without
    // testing anything.
    ASSERT_FALSE(copy_bytes.empty());
  }
  // Ids depend on `i` alone, so the nodes committed in SetUp can be looked up again after a
  // reopen.
  static NodeId node(uint64_t i) { return NodeId::from_halves(0x77, i); }
  std::string file_bytes() {
    // A missing file yields an empty string, because reading from an unopened stream ends at once.
    std::ifstream in(copy_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes to the file directly instead of through the store, as the leftovers of a crash would
  // appear.
  void plant(std::string_view bytes) {
    std::ofstream out(copy_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Reads and reopens after the "crash"; every committed node is there.
  void expect_recovers(const std::string& what) {
    // The read comes before the reopen, because opening a session publishes a new version and
    // would replace the damaged copy.
    auto view = read_current_manifest(ns);
    // A failed ASSERT leaves this helper but not the caller's loop, so `what` has to identify the
    // damage that was being tried.
    ASSERT_TRUE(view.has_value()) << what << ": " << view.error().to_string();
    EXPECT_EQ(view->manifest().version, last_version) << what;
    auto s = WriterSession::open(ns);
    ASSERT_TRUE(s.has_value()) << what << ": " << s.error().to_string();
    for (uint64_t i = 0; i < 3; ++i) {
      // Looks up the nodes themselves, since a matching version number would not show that their
      // data survived.
      EXPECT_NE((*s)->read_view()->lookup(MemKey::node(node(i))), nullptr) << what << " " << i;
    }
    // The reopen's epoch claim published a version: that is the base now.
    last_version = (*s)->manifest().manifest().version;
  }

  // Declared first so that it is destroyed last, after the store and the handle that work inside
  // it.
  testing::ScratchDir dir;
  NamespaceLocation loc{"", "graph"};
  std::shared_ptr<LocalFileObjectStore> store;
  NamespaceHandle ns;
  uint64_t last_version = 0;
  std::filesystem::path copy_path;
  std::string copy_bytes;
};

TEST_F(PointerCopyCrash, torn_garbage_missing_or_stale_copy_reopens_to_the_last_commit) {
  // Covers each proper prefix, from the empty file to one byte short. The prefixes come from the
  // copy saved in SetUp, while the reopen in each round moves the real version further on.
  for (size_t len = 0; len < copy_bytes.size(); ++len) {
    plant(std::string_view(copy_bytes).substr(0, len));
    expect_recovers("truncated to " + std::to_string(len));
  }
  // The fixed seed gives the same junk on each run, with lengths from 1 to 200 bytes.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 8; ++round) {
    std::string junk(1 + rng() % 200, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    plant(junk);
    expect_recovers("random bytes, round " + std::to_string(round));
  }
  // Stale: a copy naming version 0, whose pointer exists.
  plant(ManifestPointer::to_json(ManifestPointer{0, 0, manifest_body_path(loc, 0).str()}));
  // This copy is valid JSON and names a real pointer, so parsing cannot expose it. The newer
  // pointers in the listing have to win over it.
  expect_recovers("stale copy");
  std::filesystem::remove(copy_path);
  expect_recovers("missing copy");
}

// Only the body's entry in the manifest directory is synced on a commit;
// the copy beside it never is.
TEST_F(PointerCopyCrash, commit_syncs_nothing_for_the_copy) {
  // The observer's path is compared as text, so symbolic links in the scratch path must be
  // resolved first or nothing would match.
  const std::string manifest_dir =
      (std::filesystem::canonical(dir.path()) / "graph" / "manifest").string();
  std::atomic<int> manifest_dir_syncs{0};
  set_directory_sync_observer([&](const std::string& synced) {
    if (synced == manifest_dir) ++manifest_dir_syncs;
  });
  auto s = WriterSession::open(ns);
  ASSERT_TRUE(s.has_value());
  // Opening the session publishes its epoch claim and syncs this directory too. Starting again
  // from zero leaves just the commit below to be counted.
  manifest_dir_syncs = 0;
  ASSERT_TRUE((*s)->upsert_node("P", node(9), {}, 0).has_value());
  ASSERT_TRUE((*s)->commit_batch().has_value());
  set_directory_sync_observer({});
  EXPECT_EQ(manifest_dir_syncs.load(), 1);
  // The copy was still refreshed.
  EXPECT_EQ(ManifestPointer::from_json(file_bytes()).value().version,
            (*s)->manifest().manifest().version);
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
