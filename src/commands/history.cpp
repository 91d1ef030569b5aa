/*
 * Answers the history commands: each reads its arguments, calls the history manager and turns the
 * outcome into JSON or an error text. The typed readers all go through require to find the key,
 * then reject a wrong type or range before the manager is touched. No state is kept here; the
 * commands work through the shared pointers of the context, which must be set for the commands
 * that use them. Commands with nothing to report answer null. history_command_table binds a
 * context to every command, so a caller needs only a name and the JSON arguments.
 */
#include "commands/history.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "lib/dispatcher.h"
#include "managers/history/reprocess.h"

namespace velmo_app_lib::commands::history {

namespace mh = managers::history;
using nlohmann::json;

namespace {

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return invalid_args(command, key, reason);
}

// Words a rejected value for the error texts, naming its kind and, for scalars, its content.
// Strings go through dump(), which keeps the quotes and escapes: the JSON string "abc" gives
// string "abc", the number 7 gives integer `7`. Arrays and objects are named by kind alone, so a
// large argument can't flood the message.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
      return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::expected<const json*, std::string> require(std::string_view command, const json& args,
                                                std::string_view key) {
  // Arguments that are no object, such as null or an array, are reported like an object without
  // the key. A key that is present with the value null passes here and fails later in the typed
  // reader, as "invalid type: null".
  if (!args.is_object() || !args.contains(key)) {
    return std::unexpected(arg_error(command, key, missing_key(command, key)));
  }
  // The pointer leads into args, so it is valid only as long as the caller's JSON lives and stays
  // unchanged.
  return &args.at(key);
}

std::expected<std::int64_t, std::string> i64_arg(std::string_view command, const json& args,
                                                 std::string_view key) {
  auto value = require(command, args, key);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // 5 as unsigned and -5 as signed, so of parsed numbers only negative ones return here.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // The comparison is made in unsigned arithmetic, before the cast, so nothing can wrap to a
  // negative id: 9223372036854775807 passes, 9223372036854775808 falls through to the range error.
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  // An integer that is too large is an invalid value; anything else left over, including a float
  // such as 1.0, is an invalid type.
  if (v.is_number_unsigned()) {
    return std::unexpected(
        arg_error(command, key, fmt::format("invalid value: {}, expected i64", describe(v))));
  }
  return std::unexpected(
      arg_error(command, key, fmt::format("invalid type: {}, expected i64", describe(v))));
}

std::expected<std::uint64_t, std::string> u64_arg(std::string_view command, const json& args,
                                                  std::string_view key) {
  auto value = require(command, args, key);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Signed integers still arrive here: parsed negatives, and non-negative numbers that C++ code
  // put into the JSON as signed. The latter are accepted, while -1 gives "invalid value: integer
  // `-1`, expected u64".
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected(
        arg_error(command, key, fmt::format("invalid value: {}, expected u64", describe(v))));
  }
  return std::unexpected(
      arg_error(command, key, fmt::format("invalid type: {}, expected u64", describe(v))));
}

std::expected<std::string, std::string> string_arg(std::string_view command, const json& args,
                                                   std::string_view key) {
  auto value = require(command, args, key);
  if (!value) return std::unexpected(value.error());
  const json& v = **value;
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(
      arg_error(command, key, fmt::format("invalid type: {}, expected a string", describe(v))));
}

}  // namespace

// Takes no arguments and ignores what it is given. Entries are appended in the manager's order,
// and no entries give an empty array, not null.
CommandResult get_history_entries(const HistoryCommandContext& ctx, const json&) {
  auto entries = ctx.history->get_history_entries();
  if (!entries) return std::unexpected(entries.error().text());
  auto list = nlohmann::ordered_json::array();
  for (const auto& entry : *entries)
    list.push_back(mh::to_json(entry));
  return list;
}

CommandResult toggle_history_entry_saved(const HistoryCommandContext& ctx, const json& args) {
  auto id = i64_arg("toggle_history_entry_saved", args, "id");
  if (!id) return std::unexpected(id.error());
  if (auto r = ctx.history->toggle_saved_status(*id); !r) return std::unexpected(r.error().text());
  return nullptr;
}

CommandResult get_audio_file_path(const HistoryCommandContext& ctx, const json& args) {
  auto name = string_arg("get_audio_file_path", args, "fileName");
  if (!name) return std::unexpected(name.error());
  // The name is resolved by the manager, and its refusal is passed on as the error text.
  auto path = ctx.history->recording_path(*name);
  if (!path) return std::unexpected(path.error().text());
  // The answer is JSON text, which cannot carry a folder name that is not UTF-8.
  if (!mh::is_valid_utf8(path->string())) return std::unexpected(std::string("Invalid file path"));
  return path->string();
}

CommandResult delete_history_entry(const HistoryCommandContext& ctx, const json& args) {
  auto id = i64_arg("delete_history_entry", args, "id");
  if (!id) return std::unexpected(id.error());
  if (auto r = ctx.history->delete_entry(*id); !r) return std::unexpected(r.error().text());
  return nullptr;
}

CommandResult update_history_limit(const HistoryCommandContext& ctx, const json& args) {
  auto limit = u64_arg("update_history_limit", args, "limit");
  if (!limit) return std::unexpected(limit.error());
  // The new limit is set before the cleanup runs and isn't taken back when the cleanup fails, so
  // an error answer from here on doesn't mean that the old limit is still in force.
  ctx.settings->set_history_limit(*limit);
  if (auto r = ctx.history->cleanup_old_entries(); !r) return std::unexpected(r.error().text());
  return nullptr;
}

CommandResult update_recording_retention_period(const HistoryCommandContext& ctx,
                                                const json& args) {
  auto text = string_arg("update_recording_retention_period", args, "period");
  if (!text) return std::unexpected(text.error());
  // Parsed before anything is stored, so an unknown period leaves the setting as it was and starts
  // no cleanup.
  auto period = mh::parse_retention_period(*text);
  if (!period) return std::unexpected(fmt::format("Invalid retention period: {}", *text));
  ctx.settings->set_recording_retention_period(*period);
  if (auto r = ctx.history->cleanup_old_entries(); !r) return std::unexpected(r.error().text());
  return nullptr;
}

// The id is read before the model, so when both are missing the error names id. Both are checked
// before the reprocessing starts, and its text is the answer.
CommandResult reprocess_history_entry(const HistoryCommandContext& ctx, const json& args) {
  auto id = i64_arg("reprocess_history_entry", args, "id");
  if (!id) return std::unexpected(id.error());
  auto model = string_arg("reprocess_history_entry", args, "modelId");
  if (!model) return std::unexpected(model.error());
  auto text = mh::reprocess_history_entry(*ctx.history, *ctx.transcription, *id, *model);
  if (!text) return std::unexpected(text.error());
  return *text;
}

std::vector<std::pair<std::string, Command>> history_command_table(HistoryCommandContext ctx) {
  using Fn = CommandResult (*)(const HistoryCommandContext&, const json&);
  const std::pair<const char*, Fn> commands[] = {
      {"get_history_entries", &get_history_entries},
      {"toggle_history_entry_saved", &toggle_history_entry_saved},
      {"get_audio_file_path", &get_audio_file_path},
      {"delete_history_entry", &delete_history_entry},
      {"update_history_limit", &update_history_limit},
      {"update_recording_retention_period", &update_recording_retention_period},
      {"reprocess_history_entry", &reprocess_history_entry},
  };
  std::vector<std::pair<std::string, Command>> table;
  for (const auto& [name, fn] : commands) {
    // Every closure holds its own copy of the context, so the shared pointers keep the manager and
    // services alive as long as the table or a command copied from it exists.
    table.emplace_back(name, [ctx, fn](const json& args) { return fn(ctx, args); });
  }
  return table;
}

}  // namespace velmo_app_lib::commands::history
