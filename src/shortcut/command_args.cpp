/*
 * Turns the JSON arguments of a command call into typed values, or into an error text that names
 * the command and the key. Each reader follows the same path: look the key up, report an absent
 * key, report a value of the wrong type, then convert. The failures go through argument_error, so
 * they share one shape whichever reader found them. No state is kept between calls, and the values
 * are returned as copies that do not depend on the JSON afterwards.
 */
#include "shortcut/command_args.h"

#include "lib/dispatcher.h"
#include "settings/reader.h"
#include "shortcut/settings_commands.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velmo_app_lib::shortcut {

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause) {
  return invalid_args(command, key, cause);
}

namespace args {
namespace {

// The pointer leads into `args` and holds only while that object lives unchanged. Null covers both
// an absent key and arguments that are not an object, so a call made with an array is reported as
// a missing key. A key whose value is JSON null is found and gives a non-null pointer.
const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string missing(std::string_view command, std::string_view key) {
  return argument_error(command, key, missing_key(command, key));
}

std::string wrong(std::string_view command, std::string_view key, const nlohmann::json& value,
                  std::string_view expecting) {
  return argument_error(command, key, settings::invalid_type_error(value, expecting));
}

}  // namespace

Arg<std::string> required_string(std::string_view command, const nlohmann::json& args,
                                 std::string_view key) {
  const auto* value = find(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_string()) return std::unexpected(wrong(command, key, *value, "a string"));
  return value->get<std::string>();
}

Arg<std::optional<std::string>> optional_string(std::string_view command,
                                                const nlohmann::json& args, std::string_view key) {
  const auto* value = find(args, key);
  // Absent and null both succeed with an empty optional. A number or another type is still an
  // error, not treated as none.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(wrong(command, key, *value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Arg<bool> required_bool(std::string_view command, const nlohmann::json& args,
                        std::string_view key) {
  const auto* value = find(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_boolean()) return std::unexpected(wrong(command, key, *value, "a boolean"));
  return value->get<bool>();
}

Arg<double> required_f64(std::string_view command, const nlohmann::json& args,
                         std::string_view key) {
  const auto* value = find(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  // Integers pass as well as fractions, so 3 is read as 3.0. Integers beyond 2^53 may be rounded
  // to the nearest double.
  if (!value->is_number()) return std::unexpected(wrong(command, key, *value, "f64"));
  return value->get<double>();
}

Arg<std::uint8_t> required_u8(std::string_view command, const nlohmann::json& args,
                              std::string_view key) {
  const auto* value = find(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  // Negative numbers must be ruled out through the signed read first, since -1 read as unsigned
  // becomes a huge value. 300 passes the first test and fails the second. An unsigned value above
  // the int64 range turns negative in the signed read and is refused there.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0 &&
      value->get<std::uint64_t>() <= 255) {
    return static_cast<std::uint8_t>(value->get<std::uint64_t>());
  }
  // An integer out of range has the right type but a bad value, so it gets its own wording. 5.0 is
  // a float in JSON terms and falls through to the type error below.
  if (value->is_number_integer()) {
    return std::unexpected(argument_error(
        command, key,
        fmt::format("invalid value: {}, expected u8", settings::describe_json_value(*value))));
  }
  return std::unexpected(wrong(command, key, *value, "u8"));
}

Arg<std::vector<std::string>> required_string_list(std::string_view command,
                                                   const nlohmann::json& args,
                                                   std::string_view key) {
  const auto* value = find(args, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_array()) return std::unexpected(wrong(command, key, *value, "a sequence"));
  std::vector<std::string> items;
  for (const auto& element : *value) {
    // The first element that is not a string ends the read and the items gathered so far are
    // dropped. The message describes that element but names the key of the list.
    if (!element.is_string()) return std::unexpected(wrong(command, key, element, "a string"));
    items.push_back(element.get<std::string>());
  }
  return items;
}

}  // namespace args

std::expected<float, std::string> read_f32_argument(std::string_view command, std::string_view key,
                                                    const nlohmann::json& call_args) {
  const nlohmann::json* value = nullptr;
  if (call_args.is_object()) {
    auto it = call_args.find(key);
    if (it != call_args.end()) value = &*it;
  }
  if (value == nullptr) {
    return std::unexpected(argument_error(command, key, missing_key(command, key)));
  }
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
  // above the int64 range would come out negative through the signed read.
  if (value->is_number_unsigned()) return static_cast<float>(value->get<std::uint64_t>());
  if (value->is_number_integer()) return static_cast<float>(value->get<std::int64_t>());
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // Beyond the float range: an infinity of the same sign (values from FLT_MAX plus half an
    // ulp on round to infinity).
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;
    // Both limits are tested before the cast, which must not be given a double outside the float
    // range: 1e39 becomes infinity here and -1e39 its negative. A value between FLT_MAX and the
    // limit is left to the cast.
    if (d >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
    if (d <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  }
  return std::unexpected(argument_error(command, key, settings::invalid_type_error(*value, "f32")));
}

}  // namespace velmo_app_lib::shortcut
