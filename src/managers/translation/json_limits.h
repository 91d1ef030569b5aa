// JSON parsing for model files: values nested deeper than a limit, and more values than a limit,
// are refused while parsing, so later recursive walks stay shallow and a hostile file cannot make
// the parser hold gigabytes.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace velmo_app_lib::managers::translation {

inline constexpr int kMaxJsonDepth = 64;
// A tokenizer of a 250000-piece vocabulary holds about 750000 values.
inline constexpr std::size_t kMaxJsonValues = 8'000'000;

// Thrown by parse_json_limited for a value nested too deeply.
struct JsonTooDeep : std::runtime_error {
  JsonTooDeep() : std::runtime_error("JSON value nested more than 64 levels deep") {}
};
// Thrown by parse_json_limited for a text of too many values.
struct JsonTooLarge : std::runtime_error {
  JsonTooLarge() : std::runtime_error("JSON text holds more than 8000000 values") {}
};

namespace detail {
// Counts depth and values without building anything; stops at the first limit passed.
struct JsonLimitCheck : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  std::size_t values = 0;
  bool too_deep = false, too_large = false;
  bool value() {
    if (++values > kMaxJsonValues) too_large = true;
    return !too_large;
  }
  bool open() {
    if (++depth > kMaxJsonDepth + 1) too_deep = true;
    return !too_deep && value();
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the real parse below reports it
  }
};
}  // namespace detail

// Like nlohmann::json::parse; throws nlohmann's parse errors, JsonTooDeep or JsonTooLarge. The
// limits are checked in a first pass that builds nothing.
inline nlohmann::json parse_json_limited(std::string_view text) {
  detail::JsonLimitCheck check;
  nlohmann::json::sax_parse(text.begin(), text.end(), &check);
  if (check.too_deep) throw JsonTooDeep();
  if (check.too_large) throw JsonTooLarge();
  return nlohmann::json::parse(text.begin(), text.end());
}
}  // namespace velmo_app_lib::managers::translation
