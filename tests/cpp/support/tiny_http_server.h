// A scripted HTTP/1.1 server on 127.0.0.1 for client tests: each connection
// carries one request, which the handler answers (optionally after a delay);
// the connection is then closed. Every request is recorded. The server stops
// and joins its thread when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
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

 private:
  void serve();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavrin::testing
