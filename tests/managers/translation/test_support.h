// Helpers of the translation tests: temporary folders, fixture files (the log capture is the
// shared one).
#pragma once

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/log/log.h"
#include "support/log_capture.h"

namespace velmo_test {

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
