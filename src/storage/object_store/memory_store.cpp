/*
 * Keeps objects in one sorted map from key text to bytes, tag and time, guarded by a single mutex.
 * Whole puts and completed multipart uploads both end in State::install, the one place where an
 * entry is written and given its tag, so the mode check and the replacement happen under the same
 * lock. An upload gathers its parts under a mutex of its own and reaches the map only on
 * completion. The listings rely on the map's order, which keeps keys that share a leading text
 * next to each other.
 */
#include "storage/object_store/memory_store.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/text_format.h"

namespace tavrin {

struct InMemoryObjectStore::State {
  struct Entry {
    SharedBytes bytes;
    std::string e_tag;
    int64_t last_modified_ns = 0;
  };
  // Takes no lock: the caller holds mutex_, because `e` refers to an entry inside objects_.
  ObjectMeta meta_of(const std::string& key, const Entry& e) const;
  // Locks mutex_ itself. The mutex is not recursive, so a caller must not already hold it.
  StoreResult<PutResult> install(const ObjectPath& location, SharedBytes payload, PutMode mode,
                                 const UpdateVersion& expected);

  std::mutex mutex_;
  std::map<std::string, Entry> objects_;  // guarded by mutex_
  uint64_t next_tag_ = 0;                 // guarded by mutex_
};

namespace {

// Wall-clock time, which can step backwards. Compare-and-swap therefore relies on the entity tag
// and not on this value.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Object keys strictly below `prefix` (or all keys for the empty prefix).
bool under(const std::string& key, const std::string& prefix) {
  if (prefix.empty()) return true;
  // The size test comes first so that key[prefix.size()] exists. Requiring '/' there keeps the
  // match on a segment boundary: "a/b" is under "a", while "ab" and "a" itself are not.
  return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
         key[prefix.size()] == '/';
}

class MemoryMultipartUpload final : public MultipartUpload {
 public:
  MemoryMultipartUpload(std::shared_ptr<InMemoryObjectStore::State> store, ObjectPath location)
      : store_(store), location_(std::move(location)) {}

  StoreResult<void> put_part(uint32_t part_number, SharedBytes data) override {
    std::lock_guard lock(mutex_);
    if (finished_)
      return std::unexpected(store_generic("InMemory", "multipart upload is finished"));
    // Putting the same part number again replaces the earlier bytes. The ordered map lets parts
    // arrive in any order and still be joined by number.
    parts_[part_number] = std::move(data);
    return {};
  }

  StoreResult<PutResult> complete(PutMode mode) override {
    std::vector<uint8_t> all;
    {
      std::lock_guard lock(mutex_);
      if (finished_)
        return std::unexpected(store_generic("InMemory", "multipart upload is finished"));
      uint32_t expect = 0;
      size_t total = 0;
      for (auto& [n, p] : parts_) {
        // Keys come out ascending, so the first mismatch is the lowest missing part. With parts 0
        // and 2, the second step compares 2 with 1 and raises expect to 2, and the message names
        // expect - 1, which is part 1. An upload without parts passes and yields an empty object.
        if (n != expect++) {
          return std::unexpected(store_generic(
              "InMemory", fill("multipart upload is missing part {}", {dec(expect - 1)})));
        }
        total += p.size();
      }
      all.reserve(total);
      for (auto& [n, p] : parts_) all.insert(all.end(), p.data(), p.data() + p.size());
    }
    if (mode == PutMode::Update) return std::unexpected(store_not_supported("multipart update"));
    // When install fails, for example because Create finds an existing object, this returns before
    // finished_ is set. The parts stay in place, so the caller can call complete() again or
    // abort().
    TRY_ASSIGN(auto r,
               store_->install(location_, SharedBytes::from_vector(std::move(all)), mode, {}));
    std::lock_guard lock(mutex_);
    finished_ = true;
    parts_.clear();
    return r;
  }

  // Also succeeds on an upload that is already finished; the object made by an earlier complete()
  // stays in the store.
  StoreResult<void> abort() override {
    std::lock_guard lock(mutex_);
    finished_ = true;
    parts_.clear();
    return {};
  }

 private:
  std::shared_ptr<InMemoryObjectStore::State> store_;
  ObjectPath location_;
  std::mutex mutex_;
  std::map<uint32_t, SharedBytes> parts_;  // guarded by mutex_
  // Set by abort() and by a complete() whose install succeeded. From then on put_part() and
  // complete() refuse to work.
  bool finished_ = false;                  // guarded by mutex_
};

}  // namespace

InMemoryObjectStore::InMemoryObjectStore() : state_(std::make_shared<State>()) {}

ObjectMeta InMemoryObjectStore::State::meta_of(const std::string& key, const Entry& e) const {
  ObjectMeta m;
  m.location = ObjectPath::from_raw(key);
  m.size = e.bytes.size();
  m.last_modified_ns = e.last_modified_ns;
  m.e_tag = e.e_tag;
  return m;
}

StoreResult<GetResult> InMemoryObjectStore::get_opts(const ObjectPath& location,
                                                     const GetOptions& options) {
  State& s = *state_;
  std::lock_guard lock(s.mutex_);
  auto it = s.objects_.find(location.str());
  if (it == s.objects_.end()) return std::unexpected(store_not_found(location));
  const State::Entry& e = it->second;
  // Checked before the range is resolved, so a reader holding a stale tag gets Precondition and
  // not a range error caused by the new object's size. A missing object has already answered
  // NotFound.
  if (options.if_match && *options.if_match != e.e_tag) {
    return std::unexpected(store_precondition(
        location, fill("If-Match {} does not match {}",
                       {debug_quoted(*options.if_match), debug_quoted(e.e_tag)})));
  }
  if (options.version) {
    return std::unexpected(store_not_supported("InMemory store keeps no object versions"));
  }
  GetResult r;
  r.meta = s.meta_of(it->first, e);
  // Runs for a head request too, so an unsatisfiable range fails even when no bytes are wanted.
  TRY_ASSIGN(r.range, resolve_get_range(location, options.range, e.bytes.size()));
  if (!options.head) r.bytes = e.bytes.slice(r.range.start, r.range.end);
  return r;
}

// Checks the mode and replaces the entry under one lock, which makes Create and Update atomic
// against other writers. Each refusal returns before the tag counter moves, so a failed put
// changes nothing.
StoreResult<PutResult> InMemoryObjectStore::State::install(const ObjectPath& location,
                                                           SharedBytes payload, PutMode mode,
                                                           const UpdateVersion& expected) {
  if (location.empty()) return std::unexpected(store_invalid_path("", "empty location"));
  std::lock_guard lock(mutex_);
  auto it = objects_.find(location.str());
  if (mode == PutMode::Create && it != objects_.end()) {
    return std::unexpected(store_already_exists(location));
  }
  if (mode == PutMode::Update) {
    std::optional<std::string> cur_tag;
    if (it != objects_.end()) cur_tag = it->second.e_tag;
    bool ok = true;
    // A missing object leaves cur_tag empty, so an expected tag fails against it just as a
    // different tag does.
    if (expected.e_tag && (!cur_tag || *cur_tag != *expected.e_tag)) ok = false;
    // The store keeps no versions: an expected version never matches.
    if (expected.version) ok = false;
    if (!ok) {
      return std::unexpected(store_precondition(
          location, fill("CAS failed: expected e_tag={} version={}, found e_tag={} version={}",
                         {debug_optional(expected.e_tag), debug_optional(expected.version),
                          debug_optional(cur_tag), "None"})));
    }
  }
  // The counter is raised before use, so the first object stored gets tag "1". Putting identical
  // bytes again still produces a new tag.
  Entry e{std::move(payload), dec(++next_tag_), now_ns()};
  // Copies the tag out before the next line moves the entry into the map.
  PutResult r{e.e_tag, std::nullopt};
  objects_[location.str()] = std::move(e);
  return r;
}

StoreResult<PutResult> InMemoryObjectStore::put_opts(const ObjectPath& location,
                                                     SharedBytes payload,
                                                     const PutOptions& options) {
  return state_->install(location, std::move(payload), options.mode, options.expected);
}

StoreResult<std::unique_ptr<MultipartUpload>> InMemoryObjectStore::put_multipart(
    const ObjectPath& location) {
  // Refused here so that the caller learns of it before sending any parts; install would refuse it
  // only at completion.
  if (location.empty()) return std::unexpected(store_invalid_path("", "empty location"));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<MemoryMultipartUpload>(state_, location));
}

StoreResult<void> InMemoryObjectStore::remove(const ObjectPath& location) {
  std::lock_guard lock(state_->mutex_);
  // Erasing an absent key does nothing, which gives the success the interface asks for when the
  // object is missing.
  state_->objects_.erase(location.str());
  return {};
}

StoreResult<std::vector<ObjectMeta>> InMemoryObjectStore::list(const ObjectPath& prefix) {
  State& s = *state_;
  std::lock_guard lock(s.mutex_);
  std::vector<ObjectMeta> out;
  const std::string& p = prefix.str();
  // Starts at the first key not less than the prefix and stops at the first key that does not
  // begin with it. For prefix "a" the walk can meet "a", "a-x", "a/b" and "ab"; "a-x" sorts before
  // "a/b", so a key that fails the segment test is skipped and must not end the loop.
  for (auto it = s.objects_.lower_bound(p); it != s.objects_.end(); ++it) {
    if (it->first.compare(0, p.size(), p) != 0) break;
    if (it->first == p || under(it->first, p)) out.push_back(s.meta_of(it->first, it->second));
  }
  return out;
}

StoreResult<ListResult> InMemoryObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  State& s = *state_;
  std::lock_guard lock(s.mutex_);
  ListResult out;
  // Many deep keys can share one common prefix; the set keeps it once and in ascending order.
  std::set<std::string> prefixes;
  const std::string& p = prefix.str();
  for (auto it = s.objects_.lower_bound(p); it != s.objects_.end(); ++it) {
    if (it->first.compare(0, p.size(), p) != 0) break;
    // Unlike list(), this leaves out an object stored exactly at the prefix.
    if (!under(it->first, p)) continue;
    // Index of the first character after the prefix and its '/'. For prefix "a" and key "a/b/c",
    // rest is 2 and the next slash is at 3, so "a/b" becomes a common prefix; key "a/b" has no
    // further slash and is listed as an object.
    size_t rest = p.empty() ? 0 : p.size() + 1;
    size_t slash = it->first.find('/', rest);
    if (slash == std::string::npos) {
      out.objects.push_back(s.meta_of(it->first, it->second));
    } else {
      prefixes.insert(it->first.substr(0, slash));
    }
  }
  for (auto& s : prefixes) out.common_prefixes.push_back(ObjectPath::from_raw(s));
  return out;
}

}  // namespace tavrin
