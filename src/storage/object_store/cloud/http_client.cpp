/*
 * Sends HTTP requests through libcurl, retrying them with growing, jittered waits. A call to send
 * runs perform once per attempt; perform borrows a curl handle from the client's pool, sets it up
 * from the request, and lets the header and body callbacks fill the response through a Sink. The
 * small classifiers near the top then judge the curl code or the HTTP status, deciding whether to
 * try again and whether the attempts surely left the service unchanged. An HTTP error status comes
 * back as a normal response, so callers must check it; an error value means the transfer itself
 * failed. The pool and its curl share are the state that concurrent calls have in common, guarded
 * by mutexes.
 */
#include "storage/object_store/cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>
#include <thread>

#include "core/ascii.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

// Plain range tests keep the result independent of the locale. Bytes from 0x80 up fail them all,
// so UTF-8 text is escaped byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Must run before any other curl call; the client's constructor calls it ahead of building the
// pool. The once_flag makes concurrent first clients wait for a single initialization.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The curl codes after which the request surely never reached the service.
bool before_request(CURLcode c) {
  return c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY ||
         c == CURLE_COULDNT_CONNECT || c == CURLE_SSL_CONNECT_ERROR;
}

// Whether one attempt surely left the service as it was: it never reached
// the service, or the service refused the whole request (4xx). A 5xx answer
// may follow a write that took place; a failure after the connection was
// made (a time-out, a send or receive error, an empty answer) may come after
// the service received the request.
bool changed_nothing(CURLcode c, long status) {
  // With a curl failure the status says nothing certain, so only the code counts. With CURLE_OK,
  // 412 gives true, while 200 and 503 give false.
  if (c != CURLE_OK) {
    return c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY ||
           c == CURLE_COULDNT_CONNECT;
  }
  return status >= 400 && status <= 499;
}

// Failures worth another try when repeating the request does no harm; send consults this for
// RetryMode::Idempotent alone. Some of these can strike after the service has received the
// request.
bool transient(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

bool retryable_status(long s) {
  return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

// The statuses retried under RetryMode::Conditional. 408, 500, 502 and 504, which an idempotent
// request retries, go straight back to the caller there.
bool surely_not_acted(long s) { return s == 429 || s == 503; }

}  // namespace

// Works on unsigned bytes so that the shift and mask index kHex within 0 to 15: a space (0x20)
// becomes %20, and the two bytes C3 A9 become %C3%A9. With keep_slash the separators of a path
// survive.
std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Decodes leniently: "%2F" gives 2 * 16 + 15 = 47, a slash, while a cut or malformed escape such
// as "%4" or "%zz" is copied unchanged. A plus sign stays a plus sign.
std::string uri_decode(std::string_view text) {
  auto hv = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hv(text[i + 1]) >= 0 && hv(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hv(text[i + 1]) * 16 + hv(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // Very short secrets would blot out ordinary text, and an empty one would match at every
    // position and never let the loop end.
    if (s.size() < 4) continue;
    // A secret may appear raw or as it was escaped into a URL, so both forms are replaced.
    for (const std::string& form : {s, uri_encode(s)}) {
      size_t pos = 0;
      while ((pos = text.find(form, pos)) != std::string::npos) {
        text.replace(pos, form.size(), "REDACTED");
        // Steps over the eight letters just written; otherwise a secret contained in "REDACTED"
        // would be found again forever.
        pos += 8;
      }
    }
  }
  return text;
}

std::string HttpRequest::host() const {
  size_t sep = origin.find("://");
  return sep == std::string::npos ? origin : origin.substr(sep + 3);
}

// Keeps the order in which query is iterated and writes the equals sign even for an empty value,
// so a key k without a value gives "k=".
std::string HttpRequest::query_string() const {
  std::string q;
  for (const auto& [k, v] : query) {
    if (!q.empty()) q.push_back('&');
    q += uri_encode(k);
    q.push_back('=');
    q += uri_encode(v);
  }
  return q;
}

// The path is joined as it stands, so it must already be escaped; only the query is encoded here.
std::string HttpRequest::url() const {
  std::string u = origin + path;
  if (!query.empty()) u += "?" + query_string();
  return u;
}

// Replaces the first header whose name matches in any letter case, keeping the spelling already
// there, so repeated calls do not pile up duplicates.
void HttpRequest::set_header(std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (ascii_iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// Returns the first match when a header is repeated, or null. The pointer refers into headers and
// is invalid once that list changes.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// ---- the handle pool ----

struct HttpClient::Pool {
  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // Handles go before the share, because curl refuses to free a share that is still in use.
    // Handles out on loan are not in idle, so no request may be running by now.
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The index depends on the kind of data alone, so unlock finds the same mutex that lock took.
    static_cast<Pool*>(user)->locks[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[data % kLocks].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // Takes the handle returned last, whose connections are the likeliest to be still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Made outside the mutex so that a slow creation does not hold up other threads. May be null,
    // which perform checks.
    return curl_easy_init();
  }

  void release(CURL* h) {
    std::lock_guard lock(mutex);
    // Limits the handles kept, not those in use: with 64 already idle, one more is closed along
    // with its connections.
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  static constexpr size_t kLocks = 8;
  static constexpr size_t kMaxIdle = 64;
  CURLSH* share = nullptr;
  std::mutex locks[kLocks];
  std::mutex mutex;
  std::vector<CURL*> idle;  // guarded by mutex
};

struct HttpClient::Attempt {
  CURLcode code = CURLE_OK;
  std::string error;  // curl's text when code != CURLE_OK
  HttpResponse response;
};

namespace {

// Error answers are kept up to this size: their code and message come
// first. The transfer ends there, so a service that sends an error body
// without end cannot hold the request.
constexpr uint64_t kErrorBodyCap = 1 << 20;

// What the curl callbacks need during one transfer. It lives on the stack of perform, and its
// flags tell perform afterwards why a callback stopped the transfer.
struct Sink {
  HttpResponse* response;
  uint64_t max_body;
  long status = 0;  // of the last status line seen
  bool too_long = false;
  bool error_cut = false;  // an error body reached kErrorBodyCap
  bool no_memory = false;  // the body outgrew the memory there is
};

size_t append_body(Sink* sink, char* data, size_t len) {
  std::string& body = sink->response->body;
  // Bodies outside 2xx are cut at the cap, not failed, and max_body does not apply to them. With
  // 1048000 bytes held and 2000 arriving, 576 are added, the cap of 1048576 is reached and the
  // transfer stops.
  if (sink->status < 200 || sink->status > 299) {
    body.append(data, std::min<uint64_t>(len, kErrorBodyCap - body.size()));
    if (body.size() < kErrorBodyCap) return len;
    sink->error_cut = true;
    return 0;  // aborts the transfer; the answer so far is kept
  }
  // A successful body may fill max_body exactly; one byte more fails the request, since a cut
  // object must not pass for a whole one.
  if (body.size() + len > sink->max_body) {
    sink->too_long = true;
    return 0;  // aborts the transfer
  }
  body.append(data, len);
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // No exception may unwind through libcurl: a body without end (a whole
  // GET has no size limit) fails the request instead.
  try {
    return append_body(sink, data, size * n);
  } catch (const std::bad_alloc&) {
    sink->no_memory = true;
    return 0;  // aborts the transfer
  }
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after 100 Continue or a retried connection).
    sink->response->headers.clear();
    size_t sp = line.find(' ');
    // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404. The status is
    // needed here because append_body chooses its limit by it while the transfer still runs.
    sink->status = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      sink->status = sink->status * 10 + (line[i] - '0');
    }
    return len;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over. Splitting at the first
  // colon keeps later ones in the value, as in a URL.
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  sink->response->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  global_init();
  pool_ = std::make_unique<Pool>();
}

// Defined here, where Pool is a complete type, as the unique_ptr needs to delete it.
HttpClient::~HttpClient() = default;

// Makes a single attempt, without retrying. The request must stay unchanged until it returns, as
// curl reads the body straight from it.
HttpClient::Attempt HttpClient::perform(const HttpRequest& request) {
  Attempt a;
  CURL* h = pool_->acquire();
  if (!h) {
    a.code = CURLE_OUT_OF_MEMORY;
    a.error = "cannot create an HTTP handle";
    return a;
  }
  // Clears the options of the handle's previous request but keeps its live connections.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url = request.url();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The path is sent as built: resolving "." or ".." segments would send a
  // request (and its signature) for another object than the one named.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Stops curl from using signals for time-outs, which would be unsound with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  // A redirect is returned as the answer, so the request's headers are not carried on to another
  // address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  if (options_.request_timeout) {
    // Curl takes 0 as no limit, hence the minimum of 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, options_.request_timeout->count())));
  } else {
    // Without an overall limit, a transfer is given up when it stays below 1 byte per second for
    // the stall time. Curl counts whole seconds: 2500 ms becomes 2, and 500 ms is raised to 1,
    // because 0 would turn the check off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(
        h, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<int64_t>(1, options_.stall_timeout.count() / 1000)));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tavrin");

  Sink sink{&a.response, request.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);

  curl_slist* list = nullptr;
  bool has_type = false;
  for (const auto& hd : request.headers) {
    if (ascii_iequals(hd.name, "content-type")) has_type = true;
    std::string line = hd.name + ": " + hd.value;
    if (hd.value.empty()) line = hd.name + ";";  // curl's form for an empty value
    list = curl_slist_append(list, line.c_str());
  }
  // An empty Expect removes the header curl may add for larger bodies, which would make it wait
  // for a 100 Continue before sending.
  list = curl_slist_append(list, "Expect:");
  static const char kEmpty[] = "";
  if (request.method == "HEAD") {
    // Tells curl that no body follows; merely naming the method HEAD would leave it waiting for
    // one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method word. Setting the post fields below is what makes curl send a body,
    // even for PUT.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method != "DELETE" || !request.body.empty()) {
      // Without a type of our own curl would label the body as form data.
      if (!has_type) list = curl_slist_append(list, "Content-Type: application/octet-stream");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // Curl does not copy this data. An empty body still needs a non-null pointer, since with
      // null curl would turn to its read callback for the data.
      curl_easy_setopt(
          h, CURLOPT_POSTFIELDS,
          request.body.empty() ? kEmpty : reinterpret_cast<const char*>(request.body.data()));
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  a.code = curl_easy_perform(h);
  // A cut error body makes curl report a write error, though the answer is usable. Turning it into
  // success lets send judge the HTTP status.
  if (a.code == CURLE_WRITE_ERROR && sink.error_cut) a.code = CURLE_OK;
  if (a.code == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.response.status);
  } else if (sink.too_long) {
    a.error = fill("response body larger than {} bytes", {dec(request.max_body)});
  } else if (sink.no_memory) {
    a.error = fill("response body of more than {} bytes does not fit in memory",
                   {dec(uint64_t{a.response.body.size()})});
    // Swapping gives the memory back, which clear would not. The message above needs the size, so
    // it is built first.
    std::string().swap(a.response.body);
  } else {
    a.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(a.code));
  }
  // Detaches the list before it is freed, so the pooled handle keeps no pointer to it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  pool_->release(h);
  return a;
}

StoreResult<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const RetryConfig& rc = options_.retry;
  auto start = std::chrono::steady_clock::now();
  thread_local std::minstd_rand jitter{std::random_device{}()};
  uint32_t attempts = 0;
  // Every attempt so far surely left the service as it was.
  bool nothing_done = true;
  for (uint64_t retry = 0;; ++retry) {
    Attempt a = perform(request);
    ++attempts;
    // One doubtful attempt settles it for good: after a 503, a 412 on the second try still leaves
    // this false, because the first try may have written the object that the second ran into.
    nothing_done = nothing_done && changed_nothing(a.code, a.response.status);
    bool again = false;
    if (a.code != CURLE_OK) {
      // Idempotent requests repeat after any transient failure, Conditional ones only when the
      // request never got through, and other modes not at all.
      again = request.retry == RetryMode::Idempotent    ? transient(a.code)
              : request.retry == RetryMode::Conditional ? before_request(a.code)
                                                        : false;
    } else {
      again = request.retry == RetryMode::Idempotent    ? retryable_status(a.response.status)
              : request.retry == RetryMode::Conditional ? surely_not_acted(a.response.status)
                                                        : false;
    }
    // Retry counts from 0, so max_retries of 3 allows up to four attempts.
    if (again && retry < rc.max_retries) {
      double base = static_cast<double>(rc.backoff_initial.count());
      // With an initial 100 ms, base 2 and a maximum of 500 ms, the fourth wait grows 100, 200,
      // 400, 800 and is then capped at 500; jitter makes it 250 to 500 ms. Stopping at the maximum
      // keeps the product from growing without bound.
      for (uint64_t i = 0; i < retry && base < rc.backoff_max.count(); ++i) base *= rc.backoff_base;
      base = std::min(base, static_cast<double>(rc.backoff_max.count()));
      // Jitter keeps many clients from retrying in step.
      std::uniform_real_distribution<double> d(0.5, 1.0);
      auto wait = std::chrono::milliseconds(static_cast<int64_t>(base * d(jitter)));
      auto deadline = start + rc.retry_timeout;
      // A wait that would reach the deadline is not begun, and the last result is returned at
      // once. The deadline does not interrupt an attempt already running.
      if (std::chrono::steady_clock::now() + wait < deadline) {
        std::this_thread::sleep_for(wait);
        continue;
      }
    }
    // Also reached with a retryable status once the retries are used up, so a final 503 is handed
    // over as a response.
    if (a.code == CURLE_OK) {
      a.response.attempts = attempts;
      a.response.placed_nothing = request.places_object && nothing_done;
      return std::move(a.response);
    }
    // The kind and text describe the last attempt only, while placed_nothing covers them all.
    ObjectStoreErrorKind kind = a.code == CURLE_OPERATION_TIMEDOUT ? ObjectStoreErrorKind::Timeout
                                                                   : ObjectStoreErrorKind::Generic;
    std::string text =
        fill("Generic {} error: {} {} failed after {} attempt(s): {}",
             {options_.store_name, request.method, request.path, dec(attempts), a.error});
    ObjectStoreError e{kind, redact_secrets(std::move(text), request.secrets)};
    e.placed_nothing = request.places_object && nothing_done;
    return std::unexpected(std::move(e));
  }
}

}  // namespace tavrin
