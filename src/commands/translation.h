// The translation IPC commands: plain functions over the shared TranslationManager taking the
// command's JSON arguments (camelCase keys) and answering JSON or an error text.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "managers/translation/translation_manager.h"

namespace velmo_app_lib::commands::translation {

using Manager = managers::translation::TranslationManager;
using CommandResult = std::expected<nlohmann::json, std::string>;
using Command = std::function<CommandResult(Manager&, const nlohmann::json& args)>;

// Asynchronous: the caller runs them on a blocking worker.
CommandResult load_translation_model(Manager& manager, const nlohmann::json& args);
// "Failed to load translation model: <reason>".
std::string load_failed(std::string_view reason);
CommandResult delete_translation_model(Manager& manager, const nlohmann::json& args);
// Synchronous.
CommandResult unload_translation_model(Manager& manager, const nlohmann::json& args);
CommandResult is_translation_model_loaded(Manager& manager, const nlohmann::json& args);
CommandResult get_translation_language(Manager& manager, const nlohmann::json& args);
CommandResult get_supported_translation_languages(Manager& manager, const nlohmann::json& args);

struct CommandEntry {
  Command run;
  bool asynchronous;
};

// Name → command.
const std::map<std::string, CommandEntry>& translation_commands();

// Runs a command by name; an asynchronous body that throws answers "Task failed: {}".
CommandResult dispatch_translation_command(Manager& manager, const std::string& name,
                                           const nlohmann::json& args);

}  // namespace velmo_app_lib::commands::translation
