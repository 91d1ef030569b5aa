// The real program under WebDriver with its main page loaded, a storage server for its model
// downloads on 127.0.0.1, and the page's elements found as a user sees them.
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/webdriver.h"

namespace velmo_test::main_window {

inline const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";
inline const std::string kSections = "document.querySelectorAll('nav button')";

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

inline std::filesystem::path app_data(const Sandbox& box) {
  return box.root() / "data/com.tarvikstudios.velmo";
}

// Serves files by their path below the storage root (any other path answers 404), counting the
// requests of each path.
class StorageServer {
 public:
  explicit StorageServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        ++requests_[req.path];
      }
      auto it = files_.find(req.path.substr(1));
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StorageServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  // The manifest that names each served file's size and digest.
  json manifest() const {
    json files = json::object();
    for (const auto& [name, body] : files_)
      files[name] = {{"bytes", body.size()}, {"sha256", sha256_hex(body)}};
    return {{"files", files}};
  }

 private:
  std::map<std::string, std::string> files_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One run of the program under WebDriver, its main page loaded.
class Program : public WebDriverRun {
 public:
  explicit Program(const Env& env) : WebDriverRun(env) {
    started_ = static_cast<bool>(start(kVelmo));
    if (started_) wd.navigate("velmo://app/index.html");
  }
  ~Program() { wd.end(); }
  bool started() const { return started_; }

  json eval(const std::string& expression) { return wd.run("return " + expression + ";"); }
  bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return eval("!!(" + condition + ")") == true; }, timeout);
  }
  void click(const std::string& selector_expression) {
    wd.run(selector_expression + ".click(); return 1;");
  }
  // A command through the page's bridge: {"ok": ..., "data" or "error": ...}.
  json call(const std::string& cmd, const json& args = json::object()) {
    return wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.velmo.postMessage({cmd: " +
        json(cmd).dump() + ", args: " + args.dump() + "}).then(done, done);");
  }
  json settings() { return call("get_app_settings")["data"]; }

 private:
  bool started_ = false;
};

// The element of a setting row, found by its title.
inline std::string row(const std::string& title) {
  return "[...document.querySelectorAll('[data-setting-row]')].find((r) => r.querySelector('h3')"
         "?.textContent === " +
         json(title).dump() + ")";
}

}  // namespace velmo_test::main_window
