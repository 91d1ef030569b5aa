// Readers of a command's arguments that answer the one argument-error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo_app_lib::commands {

// `args[key]` as a text; a missing key or another type answers the command's argument error.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const char* key,
                                                   std::string_view command);
// `args[key]` as a boolean, with the same errors.
std::expected<bool, std::string> bool_arg(const nlohmann::json& args, const char* key,
                                          std::string_view command);

}  // namespace velmo_app_lib::commands
