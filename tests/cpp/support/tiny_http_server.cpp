/*
 * Runs a small HTTP server on one worker thread that takes connections one after another. For
 * each, serve() reads up to the blank line plus the announced body length, records the request,
 * calls the handler and writes the reply. The constructor binds and listens before it starts the
 * thread, so the port is known and clients can connect as soon as it returns. The loops test stop_
 * between short polls, which is how stop() gets the thread to end before joining it. The recorded
 * requests are shared with the test's threads under mutex_.
 */
#include "support/tiny_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace tavrin::testing {

namespace {

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

TinyHttpServer::TinyHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
  // reads back which one it was.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TinyHttpServer::~TinyHttpServer() { stop(); }

void TinyHttpServer::stop() {
  // A test may call stop() and the destructor calls it again; a second join would throw.
  std::call_once(stopped_, [this] {
    stop_ = true;
    // The join comes before the close, since serve() polls and accepts on listen_fd_ until it
    // returns.
    thread_.join();
    ::close(listen_fd_);
  });
}

bool TinyHttpServer::send_all(int fd, const std::string& s) const {
  size_t off = 0;
  while (off < s.size()) {
    if (stop_) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. One call may take just part of the data, so off moves on by n.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string TinyHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> TinyHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

size_t TinyHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

void TinyHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string data;
    char buf[65536];
    size_t header_end = std::string::npos;
    size_t want = 0;
    bool ok = false;
    while (!stop_) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      // The headers are parsed once, on the read that completes them. The search covers all of
      // data, so a blank line split over two reads is still found.
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        want = 0;
        size_t pos = data.find("\r\n") + 2;
        while (pos < header_end) {
          size_t eol = data.find("\r\n", pos);
          std::string line = data.substr(pos, eol - pos);
          size_t colon = line.find(':');
          if (colon != std::string::npos && iequal(line.substr(0, colon), "content-length")) {
            want = std::stoul(line.substr(colon + 1));
          }
          pos = eol + 2;
        }
      }
      // The 4 is the length of the blank line's "\r\n\r\n". With header_end at 40 and a
      // Content-Length of 5 the request is complete at 49 bytes; without that header want stays 0.
      if (data.size() >= header_end + 4 + want) {
        ok = true;
        break;
      }
    }
    if (!ok) {
      ::close(fd);
      continue;
    }
    SeenRequest req;
    size_t sp1 = data.find(' ');
    size_t sp2 = data.find(' ', sp1 + 1);
    req.method = data.substr(0, sp1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    req.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = data.find("\r\n") + 2;
    while (pos < header_end) {
      size_t eol = data.find("\r\n", pos);
      std::string line = data.substr(pos, eol - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(v.begin());
        req.headers.emplace_back(line.substr(0, colon), v);
      }
      pos = eol + 2;
    }
    req.body = data.substr(header_end + 4, want);
    {
      // Recorded before the handler runs, so a test can see a request whose reply is still
      // delayed. The lock is released first, which lets a handler call requests() without
      // deadlock.
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.raw) {
      bool alive = send_all(fd, *reply.raw);
      while (alive && !reply.endless.empty()) alive = send_all(fd, reply.endless);
      while (alive && reply.hold_open && !stop_) {
        pollfd q{fd, POLLIN, 0};
        ::poll(&q, 1, 50);
        // A readable socket that yields 0 bytes means the client hung up. Bytes that do arrive are
        // thrown away and the silence goes on.
        if ((q.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv(fd, buf, sizeof buf, 0) <= 0)
          break;
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      continue;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      if (iequal(k, "content-length")) has_length = true;
      out += k + ": " + v + "\r\n";
    }
    // A length given by the handler wins, so a test can announce a wrong one. A HEAD reply has no
    // body and gets no computed length.
    if (!has_length && req.method != "HEAD")
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (req.method != "HEAD") out += reply.body;
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace tavrin::testing
