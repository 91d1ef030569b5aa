// A small WebDriver client for the real-application tests (WebKitGTK's WebKitWebDriver), and a
// run of the driver with one session of the program.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/free_port.h"
#include "support/process.h"

namespace velmo_test {

using nlohmann::json;
using namespace std::chrono_literals;

class Session {
 public:
  explicit Session(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    client_.set_connection_timeout(5, 0);
  }
  bool ready() {
    auto r = client_.Get("/status");
    return r && r->status == 200;
  }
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
    if (!r.contains("value") || !r["value"].contains("sessionId")) {
      ADD_FAILURE() << r.dump();
      return false;
    }
    id_ = r["value"]["sessionId"].get<std::string>();
    return true;
  }
  json navigate(const std::string& url) { return post(path("/url"), {{"url", url}}); }
  json run_async(const std::string& script) {
    return post(path("/execute/async"), {{"script", script}, {"args", json::array()}})["value"];
  }
  json run(const std::string& script) {
    return post(path("/execute/sync"), {{"script", script}, {"args", json::array()}})["value"];
  }
  void end() {
    if (!id_.empty()) client_.Delete(path("").c_str());
    id_.clear();
  }

 private:
  std::string path(const std::string& tail) { return "/session/" + id_ + tail; }
  httplib::Client client_;
  std::string id_;
};

// WebKitWebDriver on a free port with the environment `env`; `start` opens a session of a program.
class WebDriverRun {
 public:
  explicit WebDriverRun(const Env& env)
      : port_(free_port()),
        driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, env),
        wd(port_) {}

  // Waits for the driver, then starts a session of `binary`; the failure holds the driver's output.
  ::testing::AssertionResult start(const std::string& binary) {
    if (!eventually([&] { return wd.ready(); })) {
      return ::testing::AssertionFailure() << "the driver did not answer\n" << driver.all_output();
    }
    if (!wd.start(binary)) return ::testing::AssertionFailure() << driver.all_output();
    return ::testing::AssertionSuccess();
  }

  // Ends the program through its process service, expects its exit line, then ends the session.
  void quit() {
    wd.run(
        "window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:process|exit', args: "
        "{code: 0}}); return 1;");
    EXPECT_TRUE(driver.wait_line(
        [](const std::string& l) { return l.find("Exiting with code 0") != std::string::npos; },
        10s))
        << driver.all_output();
    wd.end();
  }

 private:
  int port_;

 public:
  Child driver;
  Session wd;
};

}  // namespace velmo_test
