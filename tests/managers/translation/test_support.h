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
#include <utility>
#include <vector>

#include "desktop/log/log.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace velmo_test {

inline nlohmann::json read_json(const std::filesystem::path& p) {
  return nlohmann::json::parse(read_file(p));
}

inline std::filesystem::path fixture(const std::string& rel) {
  return std::filesystem::path(VELMO_FIXTURES_DIR) / rel;
}

// The four files of the tiny fixture model: the name in a model folder, and the fixture it is.
inline std::vector<std::pair<std::string, std::string>> fixture_model_files(
    const std::string& weights = "model.safetensors") {
  return {{"model.safetensors", "translation_marian/" + weights},
          {"config.json", "translation_marian/config.json"},
          {"tokenizer-src.json", "translation_tokenizer/tokenizer.json"},
          {"tokenizer-tgt.json", "translation_tokenizer/tokenizer.json"}};
}

// Fills folder with the four model files of the tiny fixture model.
inline void install_fixture_model(const std::filesystem::path& folder,
                                  const std::string& weights = "model.safetensors") {
  std::filesystem::create_directories(folder);
  for (const auto& [to, from] : fixture_model_files(weights)) {
    std::filesystem::copy_file(fixture(from), folder / to,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace velmo_test
