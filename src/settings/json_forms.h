// The two JSON forms of the settings record: the stored form (members sorted by name, 32-bit
// floats widened exactly) and the IPC form (declaration order, shortest 32-bit float text).
#pragma once

#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace velmo_app_lib::settings {

// The stored form as a value tree.
nlohmann::json settings_to_json_value(const AppSettings& settings);

// The IPC form as an ordered tree (its compact text is serialize_app_settings).
nlohmann::ordered_json settings_to_ipc_json(const AppSettings& settings);
nlohmann::ordered_json to_ipc_json(const ShortcutBinding& binding);
nlohmann::ordered_json to_ipc_json(const LLMPrompt& prompt);
nlohmann::ordered_json to_ipc_json(const PostProcessAction& action);
nlohmann::ordered_json to_ipc_json(const SavedProcessingModel& model);

// Compact text of an IPC value: no blank or line break; invalid UTF-8 replaced.
std::string ipc_text(const nlohmann::ordered_json& value);

// The IPC form text of a record.
std::string serialize_app_settings(const AppSettings& settings);
// The outcome of a settings command: a record as its IPC text, an error passed on unchanged.
std::expected<std::string, std::string> serialize_app_settings(
    const std::expected<AppSettings, std::string>& outcome);

}  // namespace velmo_app_lib::settings
