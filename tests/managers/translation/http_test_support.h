// HTTP helpers of the translation tests: a client over cpp-httplib, a fake client, and a file
// server on 127.0.0.1.
#pragma once

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/translation/translation_http.h"

namespace velmo_test {

using velmo_app_lib::managers::translation::HttpFailure;
using velmo_app_lib::managers::translation::TranslationHttpClient;

// A plain HTTP client for loopback tests.
class HttplibClient final : public TranslationHttpClient {
 public:
  // Streams the response: on_headers runs once the status is known to be below 400, then on_chunk
  // gets the body piece by piece. A false from on_chunk ends the transfer and still counts as
  // success.
  std::expected<void, HttpFailure> get(
      const std::string& url, const std::function<void(std::optional<std::string>)>& on_headers,
      const std::function<bool(std::string_view)>& on_chunk) override {
    const auto scheme_end = url.find("://");
    const auto path_start = url.find('/', scheme_end + 3);
    httplib::Client client(url.substr(0, path_start));
    int status = 0;
    std::string reason;
    bool body_started = false;
    bool stopped = false;
    auto res = client.Get(
        url.substr(path_start),
        [&](const httplib::Response& r) {
          status = r.status;
          reason = r.reason;
          // Cancels before the body, so an error page never reaches the callbacks.
          if (status >= 400) return false;
          on_headers(r.has_header("Content-Length")
                         ? std::optional<std::string>(r.get_header_value("Content-Length"))
                         : std::nullopt);
          // From here on a failure is one of the body; before this it is one of the request.
          body_started = true;
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (!on_chunk(std::string_view(data, n))) {
            stopped = true;
            return false;
          }
          return true;
        });
    // Must come before the check of res: the cancelled request also leaves an error there, which
    // would hide the status.
    if (status >= 400) {
      return std::unexpected(
          HttpFailure{HttpFailure::Kind::Request,
                      fmt::format("HTTP status {} {} for url ({})", status, reason, url)});
    }
    if (!res) {
      // Stopping from on_chunk makes httplib report an error too; this flag tells the caller's own
      // stop from a broken connection.
      if (stopped) return {};
      return std::unexpected(
          HttpFailure{body_started ? HttpFailure::Kind::Body : HttpFailure::Kind::Request,
                      httplib::to_string(res.error())});
    }
    return {};
  }
};

// Serves files by path; a path may be set to answer a status or to cut its body short.
class FileServer {
 public:
  struct File {
    std::string body;
    int status = 200;
    // The default is larger than a body can be, so nothing is cut.
    std::size_t cut_after = std::string::npos;  // bytes sent before the connection drops
  };

  FileServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      File f;
      {
        std::lock_guard lock(mutex_);
        // Noted before the lookup, so paths answered with 404 are listed as well.
        requests_.push_back(req.path);
        const auto it = files_.find(req.path);
        if (it == files_.end()) {
          res.status = 404;
          res.set_content("not here", "text/plain");
          return;
        }
        // Copied so that the lock is not held during the transfer; a later set() affects later
        // requests, not this one.
        f = it->second;
      }
      res.status = f.status;
      // A status other than 200 replaces the stored body with a short fixed text.
      if (f.status != 200) {
        res.set_content("refused", "text/plain");
        return;
      }
      // The provider runs after this handler has returned, when f is gone, so it shares ownership
      // of the body.
      auto body = std::make_shared<std::string>(f.body);
      const std::size_t cut = f.cut_after;
      // The full size is announced even when the body will be cut, so the client can notice the
      // missing bytes.
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= cut) return false;  // drop the connection
            // With a body of 100000 and a cut at 70000, the calls send 65536 and then 4464 bytes;
            // the next one, at offset 70000, drops the connection.
            const std::size_t n = std::min({length, std::size_t{65536}, cut - offset});
            sink.write(body->data() + offset, n);
            return true;
          });
    });
    // Bound in the constructor, not on the thread, so base_url() has its port as soon as the
    // object exists.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Connections made before listen starts wait in the bound socket's backlog.
  }
  ~FileServer() {
    // Stopping makes the listen call return so the join can finish. The thread uses the members,
    // so it has to end before they are destroyed.
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, File f) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(f);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
};

// A client that never touches the network: scripted answers by address.
class FakeHttp {
 public:
  struct Answer {
    std::optional<std::string> content_length;
    std::string body;
    // Takes precedence over the other fields: neither callback runs.
    std::optional<HttpFailure> request_failure;
    std::optional<std::size_t> fail_body_after;  // a read failure after this many bytes
  };

  void set(const std::string& url, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[url] = std::move(a);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  // Counts calls of the factory, not requests; one client may make several.
  int clients_made() const { return clients_.load(); }

  velmo_app_lib::managers::translation::TranslationHttpClientFactory factory() {
    // The factory and its clients refer back to this object, which must outlive them.
    return [this] {
      ++clients_;
      return std::make_unique<Client>(*this);
    };
  }

 private:
  class Client final : public TranslationHttpClient {
   public:
    explicit Client(FakeHttp& owner) : owner_(owner) {}
    std::expected<void, HttpFailure> get(
        const std::string& url, const std::function<void(std::optional<std::string>)>& on_headers,
        const std::function<bool(std::string_view)>& on_chunk) override {
      // Works on a copy, so the callbacks run without the lock and may call urls() or set().
      Answer a;
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.urls_.push_back(url);
        const auto it = owner_.answers_.find(url);
        if (it == owner_.answers_.end()) {
          // The address is already in urls_ here, so unscripted requests can be checked too.
          return std::unexpected(
              HttpFailure{HttpFailure::Kind::Request, "HTTP status 404 Not Found"});
        }
        a = it->second;
      }
      if (a.request_failure) return std::unexpected(*a.request_failure);
      on_headers(a.content_length);
      // Clamped to the body: failing after 4 of 10 bytes delivers 4, while failing after 20
      // delivers all 10 and then still fails.
      const std::size_t end = std::min(a.body.size(), a.fail_body_after.value_or(a.body.size()));
      // Splits the body as a network would: 70000 bytes arrive as 65536 and 4464. If on_chunk
      // declines a piece, the call ends as a success, even when a body failure was scripted.
      for (std::size_t off = 0; off < end; off += 65536) {
        if (!on_chunk(
                std::string_view(a.body).substr(off, std::min<std::size_t>(65536, end - off))))
          return {};
      }
      if (a.fail_body_after)
        return std::unexpected(HttpFailure{HttpFailure::Kind::Body, "connection reset"});
      return {};
    }

   private:
    FakeHttp& owner_;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> urls_;
  std::atomic<int> clients_{0};
};

}  // namespace velmo_test
