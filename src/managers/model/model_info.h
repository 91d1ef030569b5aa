// One speech model of the catalogue and the engine kinds.
#pragma once

#include <nlohmann/json.hpp>

#include "sonvek/sonvek.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::managers::model {

// The engine kinds are the engine package's own.
using EngineType = sonvek::EngineType;
using sonvek::engine_type_name;

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  std::optional<std::string> url;
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::Whisper;
  float accuracy_score = 0;
  float speed_score = 0;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool is_custom = false;
  std::optional<std::string> expected_sha256;
  // The exact size of the download in bytes, when known (not part of the JSON form).
  std::optional<std::uint64_t> expected_bytes;
};

// The JSON form: the fields in declaration order, "url" null when absent, "expected_sha256"
// left out when absent.
nlohmann::ordered_json to_json(const ModelInfo& m);
// The debug form used in logs.
std::string debug_string(const ModelInfo& m);

}  // namespace velmo_app_lib::managers::model
