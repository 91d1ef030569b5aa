// A cpp-httplib server on 127.0.0.1 (a free port) for tests, recording what it receives. Register
// the routes, then start(). Handlers that must hold a request open wait on gate(), which opens
// when the test calls open_gate() or the server is destroyed.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace velmo_test {

// One request as plain copied data, so a test can look at it after the handler has returned.
struct ReceivedRequest {
  std::string method;
  std::string path;
  // The comparator ignores case, so "content-type" finds "Content-Type". A header sent twice keeps
  // both entries.
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // Gives an empty string for a missing header as well as for an empty one; has() tells them
  // apart.
  std::string get(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class LocalServer {
 public:
  LocalServer() : LocalServer(std::make_unique<httplib::Server>(), "http") {}
  // For an httplib::SSLServer: LocalServer(std::move(ssl_server), "https").
  LocalServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : owned_(std::move(server)), server_(*owned_), scheme_(std::move(scheme)) {
    // Binding here rather than in start() fixes the port early, so url() and port() are usable
    // while routes are still being registered.
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~LocalServer() {
    // Must come first: a handler still blocked in wait_gate() would hold up the join below until
    // its limit ran out.
    open_gate();
    if (thread_.joinable()) {
      // stop() has no effect on a server that is not yet running, so a stop right after start()
      // could be lost and the join would never return.
      while (!server_.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      server_.stop();
      thread_.join();
    }
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  // Remembers a request (call from handlers).
  void record(const httplib::Request& req) {
    // Handlers run on the server's threads while the test reads from its own.
    std::lock_guard lock(mutex_);
    ReceivedRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers)
      r.headers.emplace(k, v);
    received_.push_back(std::move(r));
  }
  // Returns a copy made under the lock, so the caller can iterate while handlers go on recording.
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Blocks a handler until the gate opens (at most `limit`).
  void wait_gate(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // The predicate lets a handler that arrives after open_gate() pass at once. On timeout the
    // handler simply continues, since the result is not reported.
    cv_.wait_for(lock, limit, [this] { return gate_open_; });
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::unique_ptr<httplib::Server> owned_;
  // Refers to *owned_, so owned_ has to stay declared before it.
  httplib::Server& server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  // Guards gate_open_ and received_.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Never set back to false: once open, the gate stays open for later requests.
  bool gate_open_ = false;
  std::vector<ReceivedRequest> received_;
};

// A bare TCP server on 127.0.0.1 that keeps the exact bytes of each request (head and body) and
// answers each with a fixed response, one connection at a time.
class RawServer {
 public:
  explicit RawServer(std::string response =
                         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                         "Connection: close\r\n\r\nok")
      : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port was left at zero for bind(), so the system picked a free one, which getsockname()
    // has written into addr.
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    // Started last, when the socket is listening and every member serve() uses exists, including
    // mutex_, which is declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // Total bytes expected for head and body; npos means the head is not complete yet.
      std::size_t want = std::string::npos;
      for (;;) {
        const auto head_end = data.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
          std::size_t length = 0;
          std::string lower_head = data.substr(0, head_end);
          for (char& ch : lower_head)
            ch = static_cast<char>(std::tolower(ch));
          const auto cl = lower_head.find("content-length:");
          // 15 is the length of "content-length:", and stoul skips the space after it. Without the
          // header the body counts as empty.
          if (cl != std::string::npos) length = std::stoul(lower_head.substr(cl + 15));
          // With the blank line found at offset 50 and a length of 5, want is 50 + 4 + 5 = 59.
          want = head_end + 4 + length;
        }
        if (want != std::string::npos && data.size() >= want) break;
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Stored before the response goes out, so a client that has its answer will find its
        // request in requests(). A request cut off early is kept as far as it came.
        requests_.push_back(data);
      }
      ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Reads and discards until the client closes, because closing with unread input can reset
      // the connection and lose the response.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace velmo_test
