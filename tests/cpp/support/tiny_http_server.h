// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: each connection
// carries one request, which the handler answers (optionally after a delay);
// the connection is then closed. Every request is recorded. A reply may also
// misbehave as a hostile service would: raw bytes in place of a well-formed
// answer, a piece repeated without end, or silence with the connection held
// open. stop() (or the destructor) cuts every connection and stops listening.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header (case-insensitive), or "".
  std::string header(const std::string& name) const;
  // The path part of the target.
  std::string path() const { return target.substr(0, target.find('?')); }
  // The raw query part of the target ("" when none).
  std::string query() const {
    size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  // Sent verbatim in place of the answer built from the fields above. Only
  // with `raw`: `endless` is then sent over and over until the client hangs
  // up or the server stops, and `hold_open` keeps the connection open and
  // silent until the client hangs up or the server stops.
  std::optional<std::string> raw;
  std::string endless;
  bool hold_open = false;
};

class TinyHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TinyHttpServer(Handler handler);
  ~TinyHttpServer();
  TinyHttpServer(const TinyHttpServer&) = delete;
  TinyHttpServer& operator=(const TinyHttpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  int port() const { return port_; }
  std::vector<SeenRequest> requests() const;
  size_t request_count() const;
  // Cuts the connection being served, stops listening and joins the thread;
  // later connections are refused. Idempotent.
  void stop();

 private:
  void serve();
  // Sends `s` unless the server stops first; false when the peer is gone.
  bool send_all(int fd, const std::string& s) const;

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::once_flag stopped_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // guarded by mutex_
  std::thread thread_;
};

// Runs `call` on a thread of its own and gives its result, or nothing when
// it has not returned within `limit`: the server is then stopped, which
// makes a client still waiting on it fail, and the call is joined.
template <class F>
auto within(std::chrono::milliseconds limit, TinyHttpServer& server, F call)
    -> std::optional<decltype(call())> {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(limit) == std::future_status::ready) return done.get();
  server.stop();
  done.wait();
  return std::nullopt;
}

}  // namespace tavrin::testing
