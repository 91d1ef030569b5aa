/*
 * Reads single values out of a command's JSON arguments: both readers pass typed_arg the type test
 * as a member pointer, and copy the value out only once the key is found and its kind is right.
 */
#include "commands/args.h"

#include "lib/dispatcher.h"
#include "settings/reader.h"

namespace velmo_app_lib::commands {

namespace {

// The value under `key`, or the argument error of a missing key or of a value of another kind.
std::expected<const nlohmann::json*, std::string> typed_arg(
    const nlohmann::json& args, const char* key, std::string_view command,
    bool (nlohmann::json::*is_kind)() const noexcept, std::string_view expecting) {
  // Only an object is searched; arguments of another kind, such as null or an array, answer the
  // same error as a missing key.
  const auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) {
    return std::unexpected(invalid_args(command, key, missing_key(command, key)));
  }
  if (!((*it).*is_kind)()) {
    return std::unexpected(
        invalid_args(command, key, settings::invalid_type_error(*it, expecting)));
  }
  // Points into `args`, so it must be used while the caller's object lives.
  return &*it;
}

}  // namespace

std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const char* key,
                                                   std::string_view command) {
  auto v = typed_arg(args, key, command, &nlohmann::json::is_string, "a string");
  if (!v) return std::unexpected(v.error());
  return (*v)->get<std::string>();
}

std::expected<bool, std::string> bool_arg(const nlohmann::json& args, const char* key,
                                          std::string_view command) {
  auto v = typed_arg(args, key, command, &nlohmann::json::is_boolean, "a boolean");
  if (!v) return std::unexpected(v.error());
  return (*v)->get<bool>();
}

}  // namespace velmo_app_lib::commands
