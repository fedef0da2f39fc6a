// The HTTP client against a scripted local server: retries and back-off,
// which requests may be repeated, time-outs, refusal of plain http, size
// limits, services that never stop talking, paths sent as built, and that no
// secret or query ever reaches an error text.
#include "storage/object_store/cloud/http_client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "support/tiny_http_server.h"

namespace tavrin::TAVRIN_TEST_FILE_NS {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TinyHttpServer;
using testing::within;

// Options for a local plain-http server: pauses of a few milliseconds keep retries quick, and
// three retries mean at most four attempts, the number many tests below count on.
HttpClientOptions fast_options() {
  HttpClientOptions o;
  o.store_name = "Test";
  o.allow_http = true;
  o.retry.max_retries = 3;
  o.retry.backoff_initial = std::chrono::milliseconds(1);
  o.retry.backoff_max = std::chrono::milliseconds(5);
  return o;
}

// Sets only origin and path; method and retry mode keep their defaults, under which the client
// repeats transient failures. Tests of writes change both.
HttpRequest get(const TinyHttpServer& s, std::string path = "/obj") {
  HttpRequest r;
  r.origin = s.origin();
  r.path = std::move(path);
  return r;
}

// Answers with `statuses` in turn, then 200 with "done".
TinyHttpServer::Handler sequence(std::vector<int> statuses) {
  // The counter sits behind a shared pointer so that copies of the handler advance the same
  // sequence, and it is atomic because requests are answered while the test's own thread is busy
  // sending.
  auto i = std::make_shared<std::atomic<size_t>>(0);
  return [statuses, i](const SeenRequest&) {
    size_t n = (*i)++;
    if (n < statuses.size()) return Reply{statuses[n], {}, "busy"};
    return Reply{200, {}, "done"};
  };
}

// Three transient answers use up exactly the three retries, so the fourth attempt is the last one
// allowed. The client's own count must agree with the server's.
TEST(HttpClient, retries_transient_statuses_then_succeeds) {
  TinyHttpServer server(sequence({503, 500, 429}));
  HttpClient client(fast_options());
  auto r = client.send(get(server));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->attempts, 4u);
  EXPECT_EQ(server.request_count(), 4u);
}

// Running out of retries after an HTTP answer is not an error of send: the result holds the 503,
// and the caller has to look at the status.
TEST(HttpClient, gives_up_after_max_retries_with_the_last_answer) {
  TinyHttpServer server(sequence({503, 503, 503, 503, 503, 503}));
  HttpClient client(fast_options());
  auto r = client.send(get(server));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(server.request_count(), 4u);  // one try and three retries
}

// Without the time budget 51 requests would go out. With pauses of 40 ms, only about three or four
// fit into 100 ms; the bound of 6 leaves some room.
TEST(HttpClient, retry_time_budget_bounds_the_retries) {
  TinyHttpServer server(sequence(std::vector<int>(50, 503)));
  HttpClientOptions o = fast_options();
  o.retry.max_retries = 50;
  o.retry.backoff_initial = std::chrono::milliseconds(40);
  o.retry.backoff_max = std::chrono::milliseconds(40);
  o.retry.retry_timeout = std::chrono::milliseconds(100);
  HttpClient client(o);
  auto r = client.send(get(server));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_LE(server.request_count(), 6u);
}

// A second 404 is scripted so that a wrong repeat would still see 404; only the request count
// would give it away.
TEST(HttpClient, does_not_retry_client_errors) {
  TinyHttpServer server(sequence({404, 404}));
  HttpClient client(fast_options());
  auto r = client.send(get(server));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(server.request_count(), 1u);
}

// Contrasts two kinds of server trouble for a conditional write. After 503 or 429 it is sent
// again, here twice until the 200; after 500 the first answer is final, because a repeat could
// meet the object its own first attempt had stored.
TEST(HttpClient, conditional_requests_repeat_only_when_the_service_surely_did_not_act) {
  {
    TinyHttpServer server(sequence({500}));
    HttpClient client(fast_options());
    HttpRequest r = get(server);
    r.method = "PUT";
    r.retry = RetryMode::Conditional;
    auto a = client.send(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);  // a 500 may come after the write: no repeat
    EXPECT_EQ(server.request_count(), 1u);
  }
  {
    TinyHttpServer server(sequence({503, 429}));
    HttpClient client(fast_options());
    HttpRequest r = get(server);
    r.method = "PUT";
    r.retry = RetryMode::Conditional;
    auto a = client.send(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(server.request_count(), 3u);
  }
}

// Whether a write learns that it stored nothing, over all its attempts:
// only when each was refused (4xx) or never reached the service.
TEST(HttpClient, a_write_stored_nothing_only_when_every_attempt_was_refused) {
  // Zero is no HTTP status, so it can stand in the same list as the real answers.
  constexpr int kHangUp = 0;  // the connection closes without an answer
  struct Case {
    const char* name;
    std::vector<int> answers;  // in turn; 200 after the last
    RetryMode retry;
    bool places_object;
    bool placed_nothing;
  };
  // One doubtful attempt is enough to lose the mark, whatever follows. In {503, 412} the 412 may
  // be caused by an object which the first attempt stored after all, so the result is false; in
  // {429, 412} both attempts were refused, so it is true.
  const Case cases[] = {
      {"refused at once", {403}, RetryMode::Idempotent, true, true},
      {"refused after a refusal", {429, 400}, RetryMode::Idempotent, true, true},
      {"create refused after a refusal", {429, 412}, RetryMode::Conditional, true, true},
      {"refused after a 500", {500, 403}, RetryMode::Idempotent, true, false},
      {"create refused after a 503", {503, 412}, RetryMode::Conditional, true, false},
      {"refused after an empty answer", {kHangUp, 403}, RetryMode::Idempotent, true, false},
      {"server errors to the last", {503, 503, 503, 503}, RetryMode::Idempotent, true, false},
      {"stored", {}, RetryMode::Idempotent, true, false},
      {"a request that places nothing is not marked", {403}, RetryMode::Idempotent, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto i = std::make_shared<std::atomic<size_t>>(0);
    // Capturing the case by reference holds because the server is destroyed at the end of the
    // iteration, while the table outlives the loop.
    TinyHttpServer server([&c, i](const SeenRequest&) {
      size_t n = (*i)++;
      if (n >= c.answers.size()) return Reply{200, {}, "done"};
      if (c.answers[n] != kHangUp) return Reply{c.answers[n], {}, "no"};
      Reply r;
      r.raw = "";
      return r;
    });
    HttpClient client(fast_options());
    HttpRequest r = get(server);
    r.method = "PUT";
    r.body = SharedBytes::copy_of("x");
    r.retry = c.retry;
    r.places_object = c.places_object;
    auto a = client.send(r);
    // Send succeeds in every case, even after a hang-up, because the last attempt got an HTTP
    // answer; the mark is therefore read from the response and not from an error.
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->placed_nothing, c.placed_nothing) << "status " << a->status;
  }
}

TEST(HttpClient, a_write_that_never_reached_the_service_stored_nothing) {
  TinyHttpServer server(sequence({}));
  const std::string origin = server.origin();
  // The origin is copied before the stop, so the requests go to a port that was real but no longer
  // listens.
  server.stop();  // the port is closed: every connection is refused
  for (bool places_object : {true, false}) {
    HttpClient client(fast_options());
    HttpRequest r;
    r.method = "PUT";
    r.origin = origin;
    r.path = "/bk/key";
    r.places_object = places_object;
    auto a = client.send(r);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message.find("after 4 attempt(s)"), std::string::npos) << a.error().message;
    // Nothing was stored in either round, but the error says so only for a request that declared
    // it places an object.
    EXPECT_EQ(a.error().placed_nothing, places_object);
  }
}

// The answer comes after 400 ms against a limit of 100 ms, so the client gives up while the server
// is still working on the request. Its outcome is then unknown, which forbids both a repeat and
// the claim that nothing was stored.
TEST(HttpClient, a_timed_out_conditional_write_is_not_repeated) {
  TinyHttpServer server([](const SeenRequest&) {
    return Reply{200, {}, "late", std::chrono::milliseconds(400)};
  });
  HttpClientOptions o = fast_options();
  o.request_timeout = std::chrono::milliseconds(100);
  HttpClient client(o);
  HttpRequest r = get(server);
  r.method = "PUT";
  r.body = SharedBytes::copy_of("x");
  r.retry = RetryMode::Conditional;
  r.places_object = true;
  auto a = client.send(r);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, ObjectStoreErrorKind::Timeout);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_NE(a.error().message.find("after 1 attempt(s)"), std::string::npos) << a.error().message;
  // The service may have stored it after all.
  EXPECT_FALSE(a.error().placed_nothing);
  // An idempotent read that times out is repeated.
  auto g = client.send(get(server));
  // The same client and the same slow server now cost four time-outs, which shows that the retry
  // mode, not the time-out, decided above.
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message.find("after 4 attempt(s)"), std::string::npos) << g.error().message;
}

TEST(HttpClient, refuses_plain_http_unless_allowed) {
  TinyHttpServer server(sequence({}));
  HttpClientOptions o = fast_options();
  o.allow_http = false;
  HttpClient client(o);
  auto r = client.send(get(server));
  ASSERT_FALSE(r);
  // A count of zero shows that the refusal comes before anything is sent, not after an answer.
  EXPECT_EQ(server.request_count(), 0u);
}

// Two encoding rules meet here: the path is taken as already encoded, so %2F must not become
// %252F, while query values are encoded by the client, and an empty value keeps its equals sign.
TEST(HttpClient, sends_method_headers_and_body_as_given) {
  TinyHttpServer server(sequence({}));
  HttpClient client(fast_options());
  HttpRequest r = get(server, "/a%2Fb");
  r.method = "PUT";
  r.query = {{"x", "1 2"}, {"y", ""}};
  r.set_header("If-None-Match", "*");
  r.body = SharedBytes::copy_of(std::string(3 << 20, 'z'));  // large enough for Expect
  ASSERT_TRUE(client.send(r));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/a%2Fb?x=1%202&y=");
  EXPECT_EQ(seen[0].header("If-None-Match"), "*");
  // The test sets no content type, so this value is the client's default for a body.
  EXPECT_EQ(seen[0].header("Content-Type"), "application/octet-stream");
  // An Expect header would make the client wait for an interim answer before it sends the body.
  EXPECT_EQ(seen[0].header("Expect"), "");
  EXPECT_EQ(seen[0].body.size(), size_t{3} << 20);
}

// The answer announces 42 bytes that do not follow, as HTTP allows for HEAD. A client that waited
// for them would hang or fail.
TEST(HttpClient, head_and_delete_carry_no_body) {
  TinyHttpServer server([](const SeenRequest&) {
    return Reply{200, {{"Content-Length", "42"}, {"ETag", "\"t\""}}, ""};
  });
  HttpClient client(fast_options());
  HttpRequest h = get(server);
  h.method = "HEAD";
  auto r = client.send(h);
  ASSERT_TRUE(r) << r.error().message;
  // Names are looked up in lower case although the server sent them in mixed case.
  EXPECT_EQ(*r->header("etag"), "\"t\"");
  EXPECT_EQ(*r->header("content-length"), "42");
  EXPECT_TRUE(r->body.empty());
}

// The same request is sent twice: the script answers 404 first and 200 second, so only the kind of
// answer changes between the two sends.
TEST(HttpClient, success_bodies_are_capped_but_error_bodies_are_kept) {
  TinyHttpServer server(sequence({404}));
  HttpClient client(fast_options());
  HttpRequest r = get(server);
  r.max_body = 2;
  auto err = client.send(r);  // "busy" is longer than 2 but is an error answer
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status, 404);
  EXPECT_EQ(err->body, "busy");
  auto ok = client.send(r);  // "done" is a success body over the cap
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().message.find("response body larger than 2 bytes"), std::string::npos);
}

TEST(HttpClient, an_error_body_without_end_is_cut_and_its_answer_kept) {
  const std::string piece(4096, 'x');
  struct Case {
    const char* name;
    std::string head;
    std::string endless;
    long status;
  };
  // Three ways in which a body may have no usable end. The chunk size 1000 is hexadecimal and
  // matches the 4096 bytes of the piece; the absurd length is 2^62, which no client could reserve
  // in advance.
  const Case cases[] = {
      {"chunked", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1000\r\n" + piece + "\r\n", 404},
      {"until close", "HTTP/1.1 403 Forbidden\r\n\r\n", piece, 403},
      {"absurd length", "HTTP/1.1 404 Not Found\r\nContent-Length: 4611686018427387904\r\n\r\n",
       piece, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyHttpServer server([&](const SeenRequest&) {
      Reply r;
      r.raw = c.head;
      r.endless = c.endless;
      return r;
    });
    HttpClient client(fast_options());
    auto r = within(std::chrono::seconds(10), server, [&] { return client.send(get(server)); });
    if (!r) {
      // Recorded without leaving the test, so that the remaining cases still run.
      ADD_FAILURE() << "the request did not end";
      continue;
    }
    ASSERT_TRUE(*r) << r->error().message;
    EXPECT_EQ((*r)->status, c.status);
    // The kept part is exactly 1 MiB, that is 256 pieces of 4096 bytes.
    EXPECT_EQ((*r)->body.size(), size_t{1} << 20);
    // Cutting the body must not count as a failed transfer, or the client would fetch the endless
    // answer again.
    EXPECT_EQ((*r)->attempts, 1u);
  }
}

TEST(HttpClient, a_success_body_without_end_fails_when_memory_runs_out) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not honour an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // The feature test stands in a nested condition because a preprocessor without __has_feature
  // could not parse it in the same expression as the check for it.
  GTEST_SKIP() << "a sanitizer's allocator does not honour an address-space limit";
#endif
#endif
  TinyHttpServer server([](const SeenRequest&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The hexadecimal chunk size 100000 is 1 MiB, the length of the data behind it, so the stream
    // stays well-formed however long it runs.
    r.endless = "100000\r\n" + std::string(1 << 20, 'x') + "\r\n";
    return r;
  });
  // The child runs the GET under an address-space limit a little above what
  // it uses already; the server answers from this process.
  const pid_t pid = fork();
  // The limit would bind the server and the test runner too, hence a separate process. The child
  // leaves through _exit on every path, so it runs neither the destructors of the copied objects
  // nor the rest of the test program; its exit code is its only report.
  if (pid == 0) {
    size_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    if (pages == 0) _exit(3);
    // The first field of statm is the total program size in pages. With 10000 pages of 4096 bytes,
    // for example, the limit is 40960000 + 536870912 = 577830912 bytes, so the body can grow for a
    // while before an allocation fails.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
    rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    try {
      HttpClient client(fast_options());
      HttpRequest r = get(server);
      // With the cap out of the way, only memory can end the download.
      r.max_body = UINT64_MAX;  // as a whole-object GET asks
      auto got = client.send(r);
      _exit(got                                                                       ? 1
            : got.error().message.find("does not fit in memory") != std::string::npos ? 0
                                                                                      : 2);
    } catch (...) {
      _exit(4);
    }
  }
  int status = -1;
  // Polls for up to about 60 seconds, 600 rounds of 100 ms. The value -1 marks a child that has
  // not been collected; it is set again after each empty poll so that the check below can rely on
  // it.
  for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) != pid; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = -1;
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    // Collects the killed child so that no zombie stays. The status remains -1, which does not
    // read as a normal exit, so the assertion below fails as it should.
    waitpid(pid, nullptr, 0);
  }
  server.stop();
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status)
                                 << " (or did not end)";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a body came back; 2: another error; 3: no limit set; 4: an exception escaped";
}

// The server takes the connection, sends nothing and keeps it open, so neither an answer nor a
// close can end the wait; the stall limit of one second has to. Retries are off because four
// attempts would take four such waits, and the 10 seconds only guard against a hang.
TEST(HttpClient, a_service_that_accepts_and_stays_silent_times_out_without_a_total_limit) {
  TinyHttpServer server([](const SeenRequest&) {
    Reply r;
    r.raw = "";
    r.hold_open = true;
    return r;
  });
  HttpClientOptions o = fast_options();
  o.retry.max_retries = 0;
  o.stall_timeout = std::chrono::milliseconds(1000);
  HttpClient client(o);
  auto r = within(std::chrono::seconds(10), server, [&] { return client.send(get(server)); });
  ASSERT_TRUE(r) << "the request did not end";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, ObjectStoreErrorKind::Timeout) << r->error().message;
}

// Resolving the dot segments, as URL libraries commonly do, would turn this path into /x/y and so
// leave /bk altogether. Object keys may contain such segments, so the path has to arrive
// unchanged.
TEST(HttpClient, paths_go_out_as_built_with_dot_segments) {
  TinyHttpServer server(sequence({}));
  HttpClient client(fast_options());
  ASSERT_TRUE(client.send(get(server, "/bk/p/../../x/./y")));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/bk/p/../../x/./y");
}

TEST(HttpClient, errors_name_method_and_path_but_never_query_or_secrets) {
  HttpClientOptions o = fast_options();
  o.retry.max_retries = 1;
  HttpClient client(o);
  HttpRequest r;
  r.method = "GET";
  r.origin = "http://127.0.0.1:1";  // nothing listens there
  r.path = "/container/key";
  r.query = {{"sig", "SECRETSIGNATURE"}, {"sv", "2021"}};
  r.set_header("Authorization", "Bearer TOKENVALUE");
  // Lists the values that must be blanked wherever they occur, whether they travel in the query or
  // in a header.
  r.secrets = {"SECRETSIGNATURE", "TOKENVALUE"};
  auto e = client.send(r);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("GET /container/key failed after 2 attempt(s)"),
            std::string::npos)
      << e.error().message;
  EXPECT_EQ(e.error().message.find("SECRETSIGNATURE"), std::string::npos);
  EXPECT_EQ(e.error().message.find("TOKENVALUE"), std::string::npos);
  // Even the parameter's name must be absent: the query is left out of the message as a whole, not
  // just its secret value.
  EXPECT_EQ(e.error().message.find("sig="), std::string::npos);
}

// One secret is found both in its plain form and percent-encoded, where + is %2B and = is %3D. The
// three-letter "abc" is listed as well, yet the expected text keeps it.
TEST(HttpClient, redaction_covers_encoded_forms) {
  EXPECT_EQ(redact_secrets("a=ab%2Bcd%3D b=ab+cd= c=abc", {"ab+cd=", "abc"}),
            "a=REDACTED b=REDACTED c=abc");
}

TEST(HttpClient, uri_encoding_keeps_only_unreserved) {
  EXPECT_EQ(uri_encode("a b/c~d%e"), "a%20b%2Fc~d%25e");
  EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
  // Decoding accepts lower-case hex digits and copies a malformed or cut-off escape through
  // unchanged instead of failing.
  EXPECT_EQ(uri_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
}

}  // namespace
}  // namespace tavrin::TAVRIN_TEST_FILE_NS
