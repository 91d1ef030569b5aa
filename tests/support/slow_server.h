// A model storage and a language-model provider on 127.0.0.1 that keep their answers back:
// model files trickle out (one chunk per interval) until released, then come whole; model lists
// wait until released. For tests and benchmarks of work that runs beside slow transfers.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/checked_download.h"

namespace velmo_test {

class SlowServer {
 public:
  struct File {
    std::string name;     // served at /<name>
    std::size_t size;     // bytes
    bool digest = false;  // put its SHA-256 in the manifest (computed from a copy on disk)
  };

  // `folder`: where the manifest (and the copies for digests) are written.
  SlowServer(const std::filesystem::path& folder, std::vector<File> files,
             std::chrono::milliseconds interval = std::chrono::milliseconds(50))
      : interval_(interval) {
    nlohmann::json listing = {{"files", nlohmann::json::object()}};
    for (const auto& f : files) {
      nlohmann::json entry = {{"bytes", f.size}, {"sha256", nullptr}};
      if (f.digest) {
        const auto copy = folder / (f.name + ".expected");
        {
          std::ofstream out(copy, std::ios::binary);
          const std::string bytes = content(0, f.size);
          out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        entry["sha256"] = *velmo_app_lib::utils::sha256_of_file(copy);
      }
      listing["files"][f.name] = entry;
      server_.Get(
          "/" + f.name, [this, size = f.size](const httplib::Request&, httplib::Response& res) {
            ++downloads_begun_;
            res.set_content_provider(
                size, "application/octet-stream",
                [this, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                  const std::size_t n =
                      std::min<std::size_t>(released() ? size - offset : kChunk, size - offset);
                  const std::string bytes = content(offset, n);
                  if (!sink.write(bytes.data(), bytes.size())) return false;
                  if (!released()) wait_released(interval_);
                  return !stopping_.load();
                });
          });
    }
    manifest_ = folder / "manifest.json";
    std::ofstream(manifest_) << listing.dump();
    server_.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      ++lists_begun_;
      while (!released() && !stopping_)
        wait_released(std::chrono::milliseconds(200));
      res.set_content(R"({"data":[{"id":"held-model"}]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowServer() {
    stopping_ = true;
    release();
    server_.stop();
    serving_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& manifest() const { return manifest_; }
  int downloads_begun() const { return downloads_begun_; }
  int lists_begun() const { return lists_begun_; }

  // Everything held back goes out now.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // The bytes of every file: a pattern that no short repeat hides.
  static std::string content(std::size_t offset, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = offset + i;
      out[i] = static_cast<char>((at * 131 + at / 977) & 0xff);
    }
    return out;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  void wait_released(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return released_; });
  }

  std::chrono::milliseconds interval_;
  httplib::Server server_;
  std::filesystem::path manifest_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> downloads_begun_{0};
  std::atomic<int> lists_begun_{0};
};

}  // namespace velmo_test
