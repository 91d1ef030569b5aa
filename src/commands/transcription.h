// The model-unload commands: the unload timeout setting, the load status and the manual unload.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "managers/transcription/transcription_manager.h"
#include "settings/settings_store.h"

namespace velmo_app_lib::commands::transcription {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using managers::transcription::TranscriptionManager;

// A ModelUnloadTimeout name as its value; otherwise the reason it is not one.
std::expected<settings::ModelUnloadTimeout, std::string> read_model_unload_timeout(
    const nlohmann::json& value);
// Stores `timeout` (a ModelUnloadTimeout name); any other text is the argument error and stores
// nothing. Unloads nothing; the watcher and the next transcription use the new value.
CommandResult set_model_unload_timeout(settings::SettingsAccess& settings,
                                       const nlohmann::json& args);
// {"is_loaded": bool, "current_model": text or null}.
CommandResult get_model_load_status(TranscriptionManager& manager);
// Unloads and sends "unloaded", also when nothing is loaded.
CommandResult unload_model_manually(TranscriptionManager& manager);

}  // namespace velmo_app_lib::commands::transcription
