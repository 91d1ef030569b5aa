// Helpers of the translation tests: log capture, temporary folders, fixture files.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/log/log.h"

namespace velmo_test {

// Collects the messages of one log target while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string target = "velmo_app_lib::managers::translation")
      : logger_(desktop::log::get(target)), sink_(std::make_shared<Sink>()) {
    logger_.sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_.sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(sink_->m);
    return sink_->lines;
  }
  std::size_t count(const std::string& message) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
  bool contains_prefix(const std::string& prefix) const {
    for (const auto& m : messages()) {
      if (m.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    mutable std::mutex m;
    std::vector<std::string> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(m);
      lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
  };
  spdlog::logger& logger_;
  std::shared_ptr<Sink> sink_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("velmo-translation-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline nlohmann::json read_json(const std::filesystem::path& p) {
  return nlohmann::json::parse(read_file(p));
}

inline std::filesystem::path fixture(const std::string& rel) {
  return std::filesystem::path(VELMO_FIXTURES_DIR) / rel;
}

// Fills folder with the four model files of the tiny fixture model.
inline void install_fixture_model(const std::filesystem::path& folder,
                                  const std::string& weights = "model.safetensors") {
  std::filesystem::create_directories(folder);
  const auto copy = [&](const std::string& from, const std::string& to) {
    std::filesystem::copy_file(fixture(from), folder / to,
                               std::filesystem::copy_options::overwrite_existing);
  };
  copy("translation_marian/" + weights, "model.safetensors");
  copy("translation_marian/config.json", "config.json");
  copy("translation_tokenizer/tokenizer.json", "tokenizer-src.json");
  copy("translation_tokenizer/tokenizer.json", "tokenizer-tgt.json");
}

}  // namespace velmo_test
