// Reading the camelCase arguments of a command call.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::shortcut::args {

// Holds either the converted value or the finished error text, with command and key already in it.
template <typename T>
using Arg = std::expected<T, std::string>;

// An empty string is accepted. JSON null is refused as a wrong type, not as a missing key.
Arg<std::string> required_string(std::string_view command, const nlohmann::json& args,
                                 std::string_view key);
// Absent or null: none.
Arg<std::optional<std::string>> optional_string(std::string_view command,
                                                const nlohmann::json& args, std::string_view key);
// Takes JSON true or false alone; 0, 1 and "true" are type errors.
Arg<bool> required_bool(std::string_view command, const nlohmann::json& args, std::string_view key);
// Any JSON number as a 64-bit float.
Arg<double> required_f64(std::string_view command, const nlohmann::json& args,
                         std::string_view key);
// An integer 0 to 255.
Arg<std::uint8_t> required_u8(std::string_view command, const nlohmann::json& args,
                              std::string_view key);
// All or nothing: one element that is not a string fails the whole list. An empty array gives an
// empty vector.
Arg<std::vector<std::string>> required_string_list(std::string_view command,
                                                   const nlohmann::json& args,
                                                   std::string_view key);

}  // namespace velmo_app_lib::shortcut::args
