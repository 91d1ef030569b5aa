// JSON parsing for model files: values nested deeper than a limit are refused while parsing, so
// later recursive walks over the value stay shallow.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace velmo_app_lib::managers::translation {

inline constexpr int kMaxJsonDepth = 64;

// Thrown by parse_json_limited for a value nested too deeply.
struct JsonTooDeep : std::runtime_error {
  JsonTooDeep() : std::runtime_error("JSON value nested more than 64 levels deep") {}
};

// Like nlohmann::json::parse; throws nlohmann's parse errors or JsonTooDeep.
inline nlohmann::json parse_json_limited(std::string_view text) {
  return nlohmann::json::parse(
      text.begin(), text.end(),
      [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (depth > kMaxJsonDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                      event == nlohmann::json::parse_event_t::array_start)) {
          throw JsonTooDeep();
        }
        return true;
      });
}

}  // namespace velmo_app_lib::managers::translation
