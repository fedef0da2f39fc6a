// Behaviour every store back end shares, run against the memory and the
// local-file store and the S3, GCS and Azure back ends on their local
// emulators (skipped, with the reason, when the emulators are not running).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "storage/object_store/local_file_store.h"
#include "storage/object_store/memory_store.h"
#include "support/cloud_emulators.h"
#include "support/scratch_dir.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::ScratchDir;

// What a contract test may not count on for one back end's test double.
enum class Gap : uint8_t {
  None = 0,
  // The emulator ignores ifGenerationMatch on compose, so two completions
  // racing for one key cannot be shown there (the sequential case can).
  ComposeRace = 1,
};

// One back end as the suite sees it: its name in the test output, how to open it, and the limits
// that the tests have to respect.
struct StoreFactory {
  const char* name;
  // A store, or the reason to skip.
  std::function<Result<ObjectStoreHandle, std::string>(const ScratchDir&)> make;
  // Smallest part but the last of a multipart upload.
  size_t min_part = 1;
  Gap gap = Gap::None;
};

// GoogleTest finds this function by argument-dependent lookup when it prints a parameter; without
// it the struct would be shown as raw bytes.
void PrintTo(const StoreFactory& f, std::ostream* os) { *os << f.name; }

// GoogleTest builds a new fixture for each test, so each opens its own store through the factory.
// dir_ is declared before store_ and so outlives it: a store that keeps files there is destroyed
// first.
class ObjectStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    auto made = GetParam().make(dir_);
    // A skip raised in SetUp also keeps the test body from running, so the tests may use store_
    // without checking it.
    if (!made) GTEST_SKIP() << made.error();
    store_ = std::move(*made);
  }
  // A part of at least the smallest size: `text` padded with '.'.
  SharedBytes part(std::string text) const {
    // Text is only ever lengthened, never cut. With a minimum of 5242880 bytes, "hello " gets
    // 5242874 dots; with a minimum of 1 it stays as it is.
    if (text.size() < GetParam().min_part) text.resize(GetParam().min_part, '.');
    return SharedBytes::copy_of(text);
  }
  ScratchDir dir_;
  ObjectStoreHandle store_;
};

ObjectPath P(const char* s) { return ObjectPath::from_text(s); }
SharedBytes B(std::string_view s) { return SharedBytes::copy_of(s); }

TEST_P(ObjectStoreContract, put_get_head_round_trip) {
  ASSERT_TRUE(store_->put(P("ns/a/b.bin"), B("hello world")));
  auto got = store_->get(P("ns/a/b.bin"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes.view(), "hello world");
  EXPECT_EQ(got->meta.size, 11u);
  EXPECT_EQ(got->meta.location, P("ns/a/b.bin"));
  // Each back end must give an entity tag, since the conditional reads and writes below are built
  // on it.
  EXPECT_TRUE(got->meta.e_tag.has_value());
  auto head = store_->head(P("ns/a/b.bin"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->e_tag, got->meta.e_tag);
}

// Ranges are half-open, so {2, 5} yields bytes 2, 3 and 4. An end past the object is cut to its
// size, but a start equal to the size is refused, as is a start after the end.
TEST_P(ObjectStoreContract, ranged_get_clips_end_and_rejects_start_past_size) {
  ASSERT_TRUE(store_->put(P("o"), B("0123456789")));
  auto r = store_->get_range(P("o"), {2, 5});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.view(), "234");
  EXPECT_EQ(r->range, (ByteRange{2, 5}));
  auto clipped = store_->get_range(P("o"), {8, 100});
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->bytes.view(), "89");
  EXPECT_FALSE(store_->get_range(P("o"), {10, 12}));
  EXPECT_FALSE(store_->get_range(P("o"), {5, 3}));
}

TEST_P(ObjectStoreContract, missing_object_is_not_found) {
  auto r = store_->get(P("nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::NotFound);
  EXPECT_EQ(store_->head(P("nope")).error().kind, ObjectStoreErrorKind::NotFound);
  // Removing a missing object succeeds, unlike reading it, so a delete can be repeated without a
  // special case.
  EXPECT_TRUE(store_->remove(P("nope")));
}

TEST_P(ObjectStoreContract, create_mode_refuses_existing_object) {
  ASSERT_TRUE(store_->put_opts(P("k"), B("first"), PutOptions::create()));
  auto again = store_->put_opts(P("k"), B("second"), PutOptions::create());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(store_->get(P("k"))->bytes.view(), "first");
}

TEST_P(ObjectStoreContract, update_mode_compares_entity_tag) {
  auto first = store_->put(P("ptr"), B("v1"));
  ASSERT_TRUE(first);
  auto ok = store_->put_opts(P("ptr"), B("v2"), PutOptions::update({first->e_tag, std::nullopt}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_NE(ok->e_tag, first->e_tag);
  // The first tag is used again after v2 has replaced v1, as a writer would do that has not seen
  // the newer write. It must lose and leave v2 in place.
  auto stale =
      store_->put_opts(P("ptr"), B("v3"), PutOptions::update({first->e_tag, std::nullopt}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ObjectStoreErrorKind::Precondition);
  // The message has to name both the expected tag and what is stored now, so a failed comparison
  // also reports the current tag and version, not just the refusal.
  EXPECT_NE(
      stale.error().message.find("CAS failed: expected e_tag=" + debug_optional(first->e_tag) +
                                 " version=None, found e_tag=" + debug_optional(ok->e_tag) +
                                 " version=" + debug_optional(ok->version)),
      std::string::npos)
      << stale.error().message;
  EXPECT_EQ(store_->get(P("ptr"))->bytes.view(), "v2");
}

TEST_P(ObjectStoreContract, update_mode_compares_version_where_the_store_keeps_versions) {
  auto first = store_->put(P("vptr"), B("v1"));
  ASSERT_TRUE(first);
  // Versions are optional in this contract; a store that reports none skips here and is still
  // covered by the entity tag test.
  if (!first->version) GTEST_SKIP() << "this store reports no object versions";
  auto ok =
      store_->put_opts(P("vptr"), B("v2"), PutOptions::update({std::nullopt, first->version}));
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(ok->version);
  EXPECT_NE(ok->version, first->version);
  auto stale =
      store_->put_opts(P("vptr"), B("v3"), PutOptions::update({std::nullopt, first->version}));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ObjectStoreErrorKind::Precondition);
  EXPECT_NE(stale.error().message.find("found e_tag=" + debug_optional(ok->e_tag) +
                                       " version=" + debug_optional(ok->version)),
            std::string::npos)
      << stale.error().message;
  EXPECT_EQ(store_->get(P("vptr"))->bytes.view(), "v2");
}

// With neither tag nor version there is nothing to compare, so an update acts as a plain put: the
// first call creates the object and the second replaces it.
TEST_P(ObjectStoreContract, update_mode_without_expectation_overwrites_or_creates) {
  ASSERT_TRUE(store_->put_opts(P("fresh"), B("a"), PutOptions::update({})));
  ASSERT_TRUE(store_->put_opts(P("fresh"), B("b"), PutOptions::update({})));
  EXPECT_EQ(store_->get(P("fresh"))->bytes.view(), "b");
}

TEST_P(ObjectStoreContract, update_mode_with_tag_on_missing_object_reports_none_found) {
  auto r = store_->put_opts(P("missing"), B("a"), PutOptions::update({"x", std::nullopt}));
  ASSERT_FALSE(r);
  // The None pair tells the reader of the message that the object does not exist, as opposed to
  // existing with another tag.
  EXPECT_NE(r.error().message.find("found e_tag=None version=None"), std::string::npos);
}

TEST_P(ObjectStoreContract, if_match_get_refuses_other_generation) {
  auto p = store_->put(P("g"), B("one"));
  ASSERT_TRUE(p);
  GetOptions o;
  o.if_match = *p->e_tag;
  EXPECT_TRUE(store_->get_opts(P("g"), o));
  // Both contents are three bytes long, so the change can be noticed only by the tag and not by
  // the size.
  ASSERT_TRUE(store_->put(P("g"), B("two")));
  auto r = store_->get_opts(P("g"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::Precondition);
}

TEST_P(ObjectStoreContract, list_by_prefix_and_delimiter) {
  for (const char* k : {"ns/wal/1", "ns/wal/2", "ns/sst/level0/x", "ns/current.json", "other/z"}) {
    ASSERT_TRUE(store_->put(P(k), B(k)));
  }
  auto all = store_->list(P("ns"));
  ASSERT_TRUE(all);
  std::vector<std::string> keys;
  for (auto& m : *all) keys.push_back(m.location.str());
  // Listings are in key order, whatever the order of the puts above.
  EXPECT_EQ(keys, (std::vector<std::string>{"ns/current.json", "ns/sst/level0/x", "ns/wal/1",
                                            "ns/wal/2"}));
  auto lvl = store_->list_with_delimiter(P("ns"));
  ASSERT_TRUE(lvl);
  // With a delimiter only one level is returned: objects directly below the prefix, and the next
  // path segment of deeper ones, once each and without a trailing slash.
  ASSERT_EQ(lvl->objects.size(), 1u);
  EXPECT_EQ(lvl->objects[0].location.str(), "ns/current.json");
  ASSERT_EQ(lvl->common_prefixes.size(), 2u);
  EXPECT_EQ(lvl->common_prefixes[0].str(), "ns/sst");
  EXPECT_EQ(lvl->common_prefixes[1].str(), "ns/wal");
  // The offset is exclusive: ns/wal/1 itself is left out, so the last key seen can be passed in to
  // continue a listing.
  auto after = store_->list_with_offset(P("ns/wal"), P("ns/wal/1"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].location.str(), "ns/wal/2");
  // "ns" must not match "nsx/..."
  ASSERT_TRUE(store_->put(P("nsx/q"), B("q")));
  EXPECT_EQ(store_->list(P("ns"))->size(), 4u);
}

TEST_P(ObjectStoreContract, multipart_joins_parts_in_number_order) {
  auto up = store_->put_multipart(P("big"));
  ASSERT_TRUE(up);
  // Only the last part may be smaller than the back end's minimum, so part 0 is padded and "world"
  // is not.
  SharedBytes first = part("hello ");
  // Part 1 is sent before part 0 to show that the number, not the time of arrival, decides the
  // position.
  ASSERT_TRUE((*up)->put_part(1, B("world")));
  ASSERT_TRUE((*up)->put_part(0, first));
  EXPECT_FALSE(store_->head(P("big")));  // invisible before completion
  auto done = (*up)->complete();
  ASSERT_TRUE(done) << done.error().message;
  auto got = store_->get(P("big"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->bytes.view(), std::string(first.view()) + "world");
  EXPECT_EQ(got->meta.e_tag, done->e_tag);
  // Completion closes the upload, so later parts are refused instead of being dropped unnoticed.
  EXPECT_FALSE((*up)->put_part(2, B("late")));
}

TEST_P(ObjectStoreContract, multipart_with_gap_fails_and_abort_leaves_nothing) {
  auto up = store_->put_multipart(P("gap"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(0, B("a")));
  ASSERT_TRUE((*up)->put_part(2, B("c")));
  // Parts 0 and 2 are there but 1 is not. Completion must fail instead of joining what it has, and
  // the upload must still accept an abort afterwards.
  EXPECT_FALSE((*up)->complete());
  ASSERT_TRUE((*up)->abort());
  EXPECT_FALSE(store_->head(P("gap")));
  // The listing starts at the root and may expect nothing at all because this test has stored no
  // other object.
  EXPECT_TRUE(store_->list(ObjectPath())->empty());
}

TEST_P(ObjectStoreContract, multipart_create_only_is_atomic) {
  ASSERT_TRUE(store_->put(P("taken"), B("old")));
  auto up = store_->put_multipart(P("taken"));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->put_part(0, B("new")));
  // Starting an upload on an existing key is allowed; the create condition is tested at
  // completion, the moment the object would become visible.
  auto r = (*up)->complete(PutMode::Create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(store_->get(P("taken"))->bytes.view(), "old");
}

// Nothing of a prepared put is visible before it completes; completion
// has the outcome of the same put, once; dropped, it leaves nothing.
TEST_P(ObjectStoreContract, prepared_put_takes_effect_only_when_completed) {
  auto staged = store_->prepare_put(P("pp/a"), B("one"), PutOptions::create());
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ((*staged)->location(), P("pp/a"));
  EXPECT_EQ(store_->get(P("pp/a")).error().kind, ObjectStoreErrorKind::NotFound);
  EXPECT_TRUE(store_->list(P("pp"))->empty());
  auto done = (*staged)->complete();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(store_->get(P("pp/a"))->bytes.view(), "one");
  EXPECT_EQ(store_->head(P("pp/a"))->e_tag, done->e_tag);
  // A prepared put can be completed once; a second call must report failure and not write again.
  EXPECT_FALSE((*staged)->complete());

  // Preparing succeeds although the key is taken, because the create condition is judged at
  // completion.
  auto second = store_->prepare_put(P("pp/a"), B("two"), PutOptions::create());
  ASSERT_TRUE(second);
  auto refused = (*second)->complete();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ObjectStoreErrorKind::AlreadyExists);
  EXPECT_EQ(store_->get(P("pp/a"))->bytes.view(), "one");

  auto dropped = store_->prepare_put(P("pp/b"), B("x"), PutOptions::overwrite());
  ASSERT_TRUE(dropped);
  // Destroying the prepared put without completing it is the way to give it up; the listing must
  // then still hold pp/a alone.
  dropped->reset();
  EXPECT_EQ(store_->list(P("pp"))->size(), 1u);
}

TEST_P(ObjectStoreContract, empty_object_round_trips) {
  ASSERT_TRUE(store_->put_opts(P("empty"), SharedBytes(), PutOptions::create()));
  auto r = store_->get(P("empty"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meta.size, 0u);
  EXPECT_TRUE(r->bytes.empty());
}

// Eight threads try to create the same key. Each loser must see AlreadyExists: any other error is
// reported as a failure, because callers that use a key as a lock have to tell "taken" from
// "broken".
TEST_P(ObjectStoreContract, create_only_race_has_exactly_one_winner) {
  constexpr int kWriters = 8;
  std::atomic<int> winners{0}, refused{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto r =
          store_->put_opts(P("claim/lock"), B("writer-" + std::to_string(i)), PutOptions::create());
      if (r) {
        ++winners;
        winner = i;
      } else if (r.error().kind == ObjectStoreErrorKind::AlreadyExists) {
        ++refused;
      } else {
        ADD_FAILURE() << r.error().message;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  auto got = store_->get(P("claim/lock"));
  ASSERT_TRUE(got);
  // The stored bytes must be those of the thread that was told it won, which shows that no refused
  // writer left its data behind.
  EXPECT_EQ(got->bytes.view(), "writer-" + std::to_string(winner.load()));
}

TEST_P(ObjectStoreContract, ranged_get_pinned_to_a_generation_never_serves_another) {
  auto first = store_->put(P("pinned"), B("generation-one"));
  ASSERT_TRUE(first) << first.error().message;
  auto meta = store_->head(P("pinned"));
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->e_tag);
  EXPECT_EQ(meta->e_tag, first->e_tag);

  GetOptions by_tag;
  // In "generation-one" the first 11 bytes are "generation-", so {11, 14} picks "one", and {0, 10}
  // further down picks "generation".
  by_tag.range = ByteRange{11, 14};
  by_tag.if_match = *meta->e_tag;
  auto r = store_->get_opts(P("pinned"), by_tag);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes.view(), "one");
  EXPECT_EQ(r->range, (ByteRange{11, 14}));
  // The metadata describes the whole object, 14 bytes, even though only 3 were asked for.
  EXPECT_EQ(r->meta.size, 14u);
  EXPECT_EQ(r->meta.e_tag, meta->e_tag);

  // Kept outside the block so that the same request can be repeated after the overwrite; it stays
  // empty for stores without versions.
  std::optional<GetOptions> by_version;
  if (meta->version) {
    by_version.emplace();
    by_version->range = ByteRange{0, 10};
    by_version->version = *meta->version;
    auto v = store_->get_opts(P("pinned"), *by_version);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->bytes.view(), "generation");
  }

  // The new content has the same length but other letters, so wrong bytes would show in the text
  // while the size would give no hint.
  ASSERT_TRUE(store_->put(P("pinned"), B("GENERATION-TWO")));
  auto stale = store_->get_opts(P("pinned"), by_tag);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, ObjectStoreErrorKind::Precondition) << stale.error().message;
  if (by_version) {
    // The old generation is either still readable or gone; never the new bytes.
    auto v = store_->get_opts(P("pinned"), *by_version);
    if (v) {
      EXPECT_EQ(v->bytes.view(), "generation");
    } else {
      EXPECT_TRUE(v.error().kind == ObjectStoreErrorKind::NotFound ||
                  v.error().kind == ObjectStoreErrorKind::Precondition)
          << v.error().message;
    }
  }
}

// Collects a streamed GET; `during` runs after the first piece.
struct CollectingSink final : GetBodySink {
  bool begin(const ObjectMeta& m, const ByteRange& r) override {
    meta = m;
    range = r;
    ++begins;
    return true;
  }
  bool append(std::span<const uint8_t> bytes) override {
    pieces.push_back(bytes.size());
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The size has just grown, so it equals 1 on the first piece only and the hook runs once, in
    // the middle of the stream.
    if (pieces.size() == 1 && during) during();
    return true;
  }
  ObjectMeta meta;
  ByteRange range;
  int begins = 0;
  std::vector<size_t> pieces;
  std::string body;
  std::function<void()> during;
};

TEST_P(ObjectStoreContract, streamed_get_delivers_the_range_in_pieces_from_one_generation) {
  ASSERT_TRUE(store_->put(P("ns/streamed"), B("0123456789")));
  CollectingSink whole;
  auto r = store_->get_streamed(P("ns/streamed"), GetOptions{}, whole, 3);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->stopped);
  EXPECT_FALSE(r->local_file.valid());  // the sink takes no local file
  EXPECT_EQ(r->range, (ByteRange{0, 10}));
  EXPECT_EQ(r->meta.size, 10u);
  EXPECT_EQ(whole.begins, 1);
  EXPECT_EQ(whole.range, r->range);
  // Ten bytes in pieces of at most 3 make 3, 3, 3 and 1: only the last piece may be short.
  EXPECT_EQ(whole.pieces, (std::vector<size_t>{3, 3, 3, 1}));
  EXPECT_EQ(whole.body, "0123456789");

  CollectingSink part;
  GetOptions ranged;
  ranged.range = ByteRange{2, 8};
  ASSERT_TRUE(store_->get_streamed(P("ns/streamed"), ranged, part, 4));
  EXPECT_EQ(part.range, (ByteRange{2, 8}));
  EXPECT_EQ(part.body, "234567");

  CollectingSink empty;
  ASSERT_TRUE(store_->put(P("ns/empty"), B("")));
  auto e = store_->get_streamed(P("ns/empty"), GetOptions{}, empty, 3);
  ASSERT_TRUE(e) << e.error().message;
  // An empty object still calls begin once, with the range {0, 0}, and never append, so a sink can
  // rely on begin for each object that was found.
  EXPECT_EQ(empty.begins, 1);
  EXPECT_EQ(e->range, (ByteRange{0, 0}));
  EXPECT_TRUE(empty.pieces.empty());

  // Replaced after the first piece: the stream fails or goes on with the
  // old generation, never a mix of the two.
  CollectingSink raced;
  // ASSERT_TRUE returns from the lambda only; if the put fails, that is recorded and the stream
  // goes on.
  raced.during = [&] { ASSERT_TRUE(store_->put(P("ns/streamed"), B("ABCDEFGHIJ"))); };
  auto mixed = store_->get_streamed(P("ns/streamed"), GetOptions{}, raced, 3);
  if (mixed) {
    EXPECT_EQ(raced.body, "0123456789");
  } else {
    EXPECT_EQ(mixed.error().kind, ObjectStoreErrorKind::Precondition) << mixed.error().message;
  }

  CollectingSink missing;
  auto gone = store_->get_streamed(P("ns/none"), GetOptions{}, missing, 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ObjectStoreErrorKind::NotFound);
  // The sink must not hear of an object that does not exist: the error comes before begin.
  EXPECT_EQ(missing.begins, 0);
}

TEST_P(ObjectStoreContract, streamed_get_stops_when_the_sink_refuses) {
  ASSERT_TRUE(store_->put(P("ns/streamed"), B("0123456789")));
  struct Refusing final : GetBodySink {
    bool begin(const ObjectMeta&, const ByteRange&) override { return at_begin ? false : true; }
    // The first call returns true (1 < 2) and the second false (2 < 2), so a stream of four pieces
    // ends after two.
    bool append(std::span<const uint8_t>) override { return ++appends < 2; }
    bool at_begin = true;
    int appends = 0;
  };
  for (bool at_begin : {true, false}) {
    Refusing sink;
    sink.at_begin = at_begin;
    auto r = store_->get_streamed(P("ns/streamed"), GetOptions{}, sink, 3);
    // A refusal by the sink is not an error: the call succeeds and reports it through stopped.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(sink.appends, at_begin ? 0 : 2);
  }
}

TEST_P(ObjectStoreContract, listing_crosses_pages_in_key_order) {
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) keys.push_back("ns/many/k" + std::to_string(i));
  for (int i = 0; i < 5; ++i) keys.push_back("ns/many/dir" + std::to_string(i) + "/x");
  for (const auto& k : keys) ASSERT_TRUE(store_->put(P(k.c_str()), B(k)));
  // Byte order puts the dir keys before the k keys, so the sorted list differs from the order of
  // the puts.
  std::sort(keys.begin(), keys.end());
  auto all = store_->list(P("ns/many"));
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> listed;
  for (const auto& m : *all) {
    listed.push_back(m.location.str());
    // Each object holds its own key as content, so the listed size can be checked against the
    // key's length without reading the object.
    EXPECT_EQ(m.size, m.location.str().size());
    EXPECT_TRUE(m.e_tag.has_value());
  }
  EXPECT_EQ(listed, keys);
  auto level = store_->list_with_delimiter(P("ns/many"));
  ASSERT_TRUE(level) << level.error().message;
  EXPECT_EQ(level->objects.size(), 7u);
  ASSERT_EQ(level->common_prefixes.size(), 5u);
  EXPECT_EQ(level->common_prefixes[0].str(), "ns/many/dir0");
  EXPECT_EQ(level->common_prefixes[4].str(), "ns/many/dir4");
  auto root = store_->list_with_delimiter(ObjectPath());
  ASSERT_TRUE(root);
  // Twelve objects lie below ns, yet the root level must show that segment once and not once per
  // object.
  ASSERT_EQ(root->common_prefixes.size(), 1u);
  EXPECT_EQ(root->common_prefixes[0].str(), "ns");
}

TEST_P(ObjectStoreContract, delete_removes_the_object_and_is_idempotent) {
  ASSERT_TRUE(store_->put(P("d/one"), B("1")));
  ASSERT_TRUE(store_->put(P("d/two"), B("2")));
  ASSERT_TRUE(store_->remove(P("d/one")));
  auto gone = store_->head(P("d/one"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ObjectStoreErrorKind::NotFound);
  // The second removal of the same key succeeds as well, and d/two must not be touched by either.
  EXPECT_TRUE(store_->remove(P("d/one")));
  auto left = store_->list(P("d"));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].location.str(), "d/two");
  // A deleted key can be created again.
  EXPECT_TRUE(store_->put_opts(P("d/one"), B("again"), PutOptions::create()));
}

TEST_P(ObjectStoreContract, multipart_create_only_race_has_one_winner) {
  if (GetParam().gap == Gap::ComposeRace) {
    GTEST_SKIP() << "the emulator ignores ifGenerationMatch on compose; the request it gets "
                    "is checked in gcs_store_test";
  }
  constexpr int kUploads = 4;
  // The uploads are opened and filled one after the other; only the completions race, so what is
  // tested is the moment of becoming visible.
  std::vector<std::unique_ptr<MultipartUpload>> ups;
  for (int i = 0; i < kUploads; ++i) {
    auto up = store_->put_multipart(P("mp/claim"));
    ASSERT_TRUE(up);
    ASSERT_TRUE((*up)->put_part(0, part("head-" + std::to_string(i))));
    ASSERT_TRUE((*up)->put_part(1, B("tail-" + std::to_string(i))));
    ups.push_back(std::move(*up));
  }
  std::atomic<int> winners{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread touches only its own upload; what they contend for is the key.
      auto r = ups[i]->complete(PutMode::Create);
      if (r) {
        ++winners;
      } else if (r.error().kind == ObjectStoreErrorKind::AlreadyExists) {
        ++refused;
        (void)ups[i]->abort();
      } else {
        ADD_FAILURE() << r.error().message;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kUploads - 1);
}

TEST_P(ObjectStoreContract, errors_and_display_never_carry_credentials) {
  std::string shown = store_->display();
  for (const char* secret :
       {"testing-secret-key", "Ebw0gkF87oZTpnLdvHtFEKbcPykUWGC0KZcDR37pRNR9E"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos);
  }
  // The key does not exist, so both calls must fail: the read finds nothing and the update has a
  // tag that matches nothing. The tag has inner quotes, as HTTP entity tags do.
  std::vector<ObjectStoreError> errors;
  errors.push_back(store_->get(P("missing/object")).error());
  errors.push_back(
      store_->put_opts(P("missing/object"), B("x"), PutOptions::update({"\"nope\"", std::nullopt}))
          .error());
  for (const auto& e : errors) {
    // Besides the key texts, the messages are searched for marks of S3 and Azure authorization
    // headers, so that a request's signature is not copied into an error either.
    for (const char* secret :
         {"testing-secret-key", "Ebw0gkF87oZTpnLdvHtFEKbcPykUWGC0KZcDR37pRNR9E",
          "Signature=", "SharedKey "}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    }
  }
}

// Wraps the opener of an emulator as a factory. The scratch directory is not used, the opener is
// captured by copy because the factory outlives this call, and its error text becomes the reason
// for the skip.
template <class Make>
StoreFactory cloud(const char* name, Make make, size_t min_part = 1, Gap gap = Gap::None) {
  return StoreFactory{name,
                      [make](const ScratchDir&) -> Result<ObjectStoreHandle, std::string> {
                        auto s = make(2u);
                        if (!s) return std::unexpected(s.error());
                        // Turns the back end's own pointer into the common handle, so the tests
                        // see only the shared interface.
                        return ObjectStoreHandle(*s);
                      },
                      min_part, gap};
}

// Runs each test of the suite once per back end. The last argument makes the back end's name part
// of the test name, so names must be unique and made of letters, digits or underscores. For S3 the
// smallest part is 5 << 20, which is 5242880 bytes.
INSTANTIATE_TEST_SUITE_P(
    Backends, ObjectStoreContract,
    ::testing::Values(StoreFactory{"memory",
                                   [](const ScratchDir&) -> Result<ObjectStoreHandle, std::string> {
                                     return std::make_shared<InMemoryObjectStore>();
                                   }},
                      StoreFactory{
                          "local",
                          [](const ScratchDir& d) -> Result<ObjectStoreHandle, std::string> {
                            // The files live in the fixture's own directory, so objects of one
                            // test do not show up in the listings of another.
                            return ObjectStoreHandle(*LocalFileObjectStore::open(d.path()));
                          }},
                      cloud("s3", testing::emulator_s3_store, size_t{5} << 20),
                      cloud("gcs", testing::emulator_gcs_store, 1, Gap::ComposeRace),
                      cloud("azure", testing::emulator_azure_store)),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
