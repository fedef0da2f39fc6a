// Commits on a cloud store whose service refuses a put. A refusal (4xx)
// proves the object was not stored, so the commit fails plainly and the
// same session commits once the service takes puts again; a server error
// (5xx) may follow a stored object, so the session stops.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "storage/ingest/writer_session.h"
#include "storage/manifest/manifest_store.h"
#include "storage/object_store/cloud/http_client.h"
#include "storage/object_store/cloud/s3_store.h"
#include "storage/object_store/memory_store.h"
#include "storage/object_store/paths.h"
#include "support/tiny_http_server.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TinyHttpServer;

// The same i gives the same id, so a node can be looked up later without keeping the id from the
// upsert.
NodeId node(uint64_t i) { return NodeId::from_halves(0xc10d, i); }

// HTTP carries an ETag in double quotes while objects_ works with the bare tag, so tags gain
// quotes on the way out and lose them in unquoted() on the way in.
std::string in_quotes(const std::string& tag) { return "\"" + tag + "\""; }

// Strips one pair of quotes, and just when both are there: "a" in quotes becomes a, while a bare
// tag or a lone quote character comes back unchanged. The size check keeps a lone quote from
// counting as both ends.
std::string unquoted(std::string tag) {
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    tag = tag.substr(1, tag.size() - 2);
  return tag;
}

// The S3 requests a writer session makes, served path-style for bucket "bk"
// from an in-memory store: object PUT (If-None-Match "*", If-Match), GET
// (Range, If-Match), HEAD, DELETE and the listing, in one page. While a
// refusal is set, puts of its key are answered with its status instead.
class FakeS3 {
 public:
  // The handler uses the other members through this, so they must exist before the server does;
  // declaring server_ last ensures that.
  FakeS3() : server_([this](const SeenRequest& r) { return handle(r); }) {}

  // An S3 store on this service that does not repeat requests.
  ObjectStoreHandle store() const {
    S3Config c;
    c.bucket = "bk";
    c.endpoint = server_.origin();
    c.http.allow_http = true;
    // Without repeats, one refused put reaches the session as one failure instead of being tried
    // again inside the client.
    c.http.retry.max_retries = 0;
    return *S3ObjectStore::open(c);
  }

  // Holds one refusal at a time: a second call replaces the first. It stays in force for repeated
  // puts of the key until take_puts() clears it. The key must be spelled as ObjectPath::str()
  // gives it, since put() compares the two as text.
  void refuse_puts_of(std::string key, int status) {
    std::lock_guard lock(mutex_);
    refusal_ = {std::move(key), status};
  }
  void take_puts() {
    std::lock_guard lock(mutex_);
    refusal_.reset();
  }

 private:
  Reply handle(const SeenRequest& r) {
    std::map<std::string, std::string> query;
    // Pairs are split before decoding, so an encoded & or = inside a value does not break it
    // apart. A parameter without "=" gets an empty value.
    for (const std::string& pair : split(r.query(), '&')) {
      size_t eq = pair.find('=');
      query[uri_decode(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : uri_decode(pair.substr(eq + 1));
    }
    const std::string path = uri_decode(r.path());
    if (path == "/bk" || path == "/bk/") return list(query);
    if (!path.starts_with("/bk/")) return Reply{404, {}, ""};
    // Dropping the 4 characters of "/bk/" leaves the key without a leading slash: "/bk/root/x"
    // becomes "root/x".
    const ObjectPath key = ObjectPath::from_raw(path.substr(4));
    if (r.method == "PUT") return put(key, r);
    if (r.method == "DELETE") {
      (void)objects_.remove(key);
      // As in S3, deleting a key that does not exist also succeeds, so the result of remove is
      // ignored.
      return Reply{204, {}, ""};
    }
    return get(key, r);
  }

  Reply put(const ObjectPath& key, const SeenRequest& r) {
    {
      std::lock_guard lock(mutex_);
      // Checked before objects_ is touched, so a refused put stores nothing, whatever its status.
      // The inner block releases the lock before the write.
      if (refusal_ && refusal_->first == key.str()) return Reply{refusal_->second, {}, ""};
    }
    PutOptions o = PutOptions::overwrite();
    if (r.header("If-None-Match") == "*") o = PutOptions::create();
    // Runs last, so If-Match wins if a request carries both conditions.
    if (!r.header("If-Match").empty()) o = PutOptions::update({unquoted(r.header("If-Match")), {}});
    auto done = objects_.put_opts(key, SharedBytes::copy_of(r.body), o);
    // Failures other than Generic count as a failed condition, 412, which tells the client that
    // the object was not written.
    if (!done) return Reply{done.error().kind == ObjectStoreErrorKind::Generic ? 500 : 412, {}, ""};
    return Reply{200, {{"ETag", in_quotes(*done->e_tag)}}, ""};
  }

  Reply get(const ObjectPath& key, const SeenRequest& r) {
    GetOptions o;
    o.head = r.method == "HEAD";
    if (!r.header("If-Match").empty()) o.if_match = unquoted(r.header("If-Match"));
    const std::string range = r.header("Range");  // "bytes=first-last"
    if (!range.empty()) {
      size_t dash = range.find('-');
      // HTTP ranges include their last byte while ByteRange ends one past it, hence the + 1:
      // "bytes=0-9" becomes 0 to 10. Both ends must be given as numbers.
      o.range = ByteRange{std::stoull(range.substr(6, dash - 6)),
                          std::stoull(range.substr(dash + 1)) + 1};
    }
    auto got = objects_.get_opts(key, o);
    if (!got) {
      switch (got.error().kind) {
        case ObjectStoreErrorKind::NotFound:
          return Reply{404, {}, ""};
        case ObjectStoreErrorKind::Precondition:
          return Reply{412, {}, ""};
        default:
          return Reply{416, {}, ""};
      }
    }
    Reply out{200, {{"ETag", in_quotes(*got->meta.e_tag)}}, ""};
    // A HEAD reply has no body to measure, so the object's size is sent as an explicit header.
    if (o.head) {
      out.headers.emplace_back("Content-Length", std::to_string(got->meta.size));
      return out;
    }
    out.body = std::string(got->bytes.view());
    // Turns the end back into an inclusive one: bytes 0 to 10 of a 25-byte object are announced as
    // "bytes 0-9/25". A whole read keeps status 200.
    if (o.range) {
      out.status = 206;
      out.headers.emplace_back("Content-Range", "bytes " + std::to_string(got->range.start) + "-" +
                                                    std::to_string(got->range.end - 1) + "/" +
                                                    std::to_string(got->meta.size));
    }
    return out;
  }

  Reply list(const std::map<std::string, std::string>& query) {
    std::string prefix = query.contains("prefix") ? query.at("prefix") : "";
    while (prefix.ends_with('/')) prefix.pop_back();
    const ObjectPath under = ObjectPath::from_raw(prefix);
    ListResult found;
    // With a delimiter, deeper keys are folded into common prefixes; without one, the objects
    // under the prefix are listed themselves.
    if (query.contains("delimiter")) {
      found = objects_.list_with_delimiter(under).value();
    } else {
      found.objects = objects_.list(under).value();
    }
    // IsTruncated false tells the client that no further page follows.
    std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
    for (const ObjectMeta& m : found.objects) {
      xml += "<Contents><Key>" + m.location.str() + "</Key><Size>" + std::to_string(m.size) +
             "</Size><ETag>" + in_quotes(*m.e_tag) + "</ETag></Contents>";
    }
    for (const ObjectPath& p : found.common_prefixes) {
      // S3 ends a common prefix with the delimiter, so the slash is added after the path.
      xml += "<CommonPrefixes><Prefix>" + p.str() + "/</Prefix></CommonPrefixes>";
    }
    return Reply{200, {}, xml + "</ListBucketResult>"};
  }

  static std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
      // When no separator is left, find returns npos; min turns it into the text's length, so the
      // last piece is taken and the loop ends. Empty pieces are dropped: "a=1&&b" gives "a=1" and
      // "b".
      size_t end = std::min(text.find(sep, start), text.size());
      if (end > start) out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  InMemoryObjectStore objects_;
  std::mutex mutex_;
  std::optional<std::pair<std::string, int>> refusal_;  // guarded by mutex_
  TinyHttpServer server_;                               // last: stops before the rest goes
};

TEST(CloudCommit, a_refused_put_fails_the_commit_without_poisoning) {
  struct Case {
    const char* name;
    int object;  // 0 segment, 1 body, 2 pointer
    int status;
    bool poisoned;
  };
  // The fake stores nothing in the 5xx cases either, but the session cannot know that: it has to
  // decide from the status alone, so 503 on the segment poisons where 403 does not.
  const Case cases[] = {
      {"segment 403", 0, 403, false}, {"body 403", 1, 403, false},   {"pointer 403", 2, 403, false},
      {"segment 400", 0, 400, false}, {"segment 503", 0, 503, true}, {"body 500", 1, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeS3 s3;
    const NamespaceLocation loc{"root", "graph"};
    const NamespaceHandle ns{loc, s3.store()};
    auto opened = WriterSession::open(ns);
    ASSERT_TRUE(opened) << opened.error().to_string();
    std::unique_ptr<WriterSession> session = std::move(*opened);
    // A first commit goes through untouched, so the refusal hits a session that already has a
    // manifest to build on.
    ASSERT_TRUE(session->upsert_node("P", node(1), {}, 0).has_value());
    ASSERT_TRUE(session->commit_batch().has_value());
    // The refused keys must be those the next commit will write, so they are worked out after the
    // first commit, from the next manifest version and WAL sequence number. The array order must
    // match the object field of Case.
    const uint64_t version = session->manifest().manifest().version + 1;
    const std::string keys[] = {wal_segment_path(loc, session->next_wal_seq()).str(),
                                manifest_body_path(loc, version).str(),
                                manifest_pointer_path(loc, version).str()};

    s3.refuse_puts_of(keys[c.object], c.status);
    ASSERT_TRUE(session->upsert_node("P", node(2), {}, 0).has_value());
    auto refused = session->commit_batch();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(session->poisoned(), c.poisoned) << refused.error().to_string();
    s3.take_puts();
    if (c.poisoned) continue;
    // The batch stayed staged: the same session commits it now.
    auto again = session->commit_batch();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    // The first session is gone before the store is opened again, so finding node(2) shows that
    // the retried commit reached the store and was not just held in memory.
    session.reset();
    auto reopened = WriterSession::open(ns);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_NE((*reopened)->read_view()->lookup(MemKey::node(node(2))), nullptr);
  }
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
