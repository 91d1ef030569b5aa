// A small WebDriver client for the real-application tests (WebKitGTK's WebKitWebDriver).
#pragma once

#include "process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace velmo_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Binds to port 0, which makes the kernel choose an unused loopback port, and reads the choice
// back with getsockname. The socket is closed before returning so that the process given the
// number can bind it itself.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The kernel fills in the port in network byte order.
  return ntohs(a.sin_port);
}

class Session {
 public:
  explicit Session(int port) : client_("127.0.0.1", port) {
    // Script and session calls are answered only once their work is done, so reading may take far
    // longer than connecting.
    client_.set_read_timeout(60, 0);
    client_.set_connection_timeout(5, 0);
  }
  bool ready() {
    auto r = client_.Get("/status");
    return r && r->status == 200;
  }
  // Does not throw on a bad answer: a failed transfer becomes an object with "transport-error",
  // and a body that is not JSON becomes a discarded value. The HTTP status is not looked at, so
  // callers judge the result by its content.
  json post(const std::string& path, const json& body) {
    auto r = client_.Post(path.c_str(), body.dump(), "application/json");
    if (!r) return json{{"transport-error", httplib::to_string(r.error())}};
    return json::parse(r->body, nullptr, false);
  }
  bool start(const std::string& binary) {
    json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
    auto r = post("/session", caps);
    // contains() is false for anything but an object, so both failure forms of post() end here and
    // are printed.
    if (!r.contains("value") || !r["value"].contains("sessionId")) {
      ADD_FAILURE() << r.dump();
      return false;
    }
    id_ = r["value"]["sessionId"].get<std::string>();
    return true;
  }
  json navigate(const std::string& url) { return post(path("/url"), {{"url", url}}); }
  // The script receives a callback as its last argument, and the answer comes when it calls that.
  // An answer object without "value" gives null.
  json run_async(const std::string& script) {
    return post(path("/execute/async"), {{"script", script}, {"args", json::array()}})["value"];
  }
  // The script must use return to hand back a result.
  json run(const std::string& script) {
    return post(path("/execute/sync"), {{"script", script}, {"args", json::array()}})["value"];
  }
  // Clearing the id makes a second call do nothing.
  void end() {
    if (!id_.empty()) client_.Delete(path("").c_str());
    id_.clear();
  }

 private:
  std::string path(const std::string& tail) { return "/session/" + id_ + tail; }
  httplib::Client client_;
  std::string id_;
};

// WebKitWebDriver on a free port, with a session that starts `binary` in `env` (which must allow
// automation: VELMO_AUTOMATION=1).
struct DriverSession {
  DriverSession(const std::string& binary, const Env& env)
      : port(free_port()),
        driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env),
        wd(port) {
    // The session is requested only after the driver has answered /status; if it does not, started
    // stays false.
    started = eventually([&] { return wd.ready(); }) && wd.start(binary);
  }
  // Must stay declared before driver and wd: members are initialised in declaration order, and
  // both use the port.
  int port;
  Child driver;
  Session wd;
  bool started = false;
};

}  // namespace velmo_test
