/*
 * Turns the model-unload IPC commands into calls on the settings and the transcription manager,
 * answering JSON or an error text. A timeout change is validated in full before the settings are
 * touched. The status query reads what the manager has published, and the manual unload only
 * requests the work, so neither waits for an engine.
 */
#include "commands/transcription.h"

#include <fmt/format.h>

#include "lib/dispatcher.h"
#include "settings/reader.h"

namespace velmo_app_lib::commands::transcription {

std::expected<settings::ModelUnloadTimeout, std::string> read_model_unload_timeout(
    const nlohmann::json& value) {
  // Checked first because `get<std::string>()` throws on a value of another type.
  if (!value.is_string())
    return std::unexpected(settings::invalid_type_error(value, "a ModelUnloadTimeout name"));
  return settings::parse_model_unload_timeout(value.get<std::string>());
}

CommandResult set_model_unload_timeout(settings::SettingsAccess& settings,
                                       const nlohmann::json& args) {
  constexpr std::string_view kCommand = "set_model_unload_timeout";
  // Both checks guard the `at("timeout")` below, which throws on a non-object or a missing key.
  if (!args.is_object() || !args.contains("timeout")) {
    return std::unexpected(invalid_args(kCommand, "timeout", missing_key(kCommand, "timeout")));
  }
  auto timeout = read_model_unload_timeout(args.at("timeout"));
  if (!timeout) return std::unexpected(invalid_args(kCommand, "timeout", timeout.error()));
  settings.update([&](settings::AppSettings& s) { s.model_unload_timeout = *timeout; });
  return nullptr;
}

CommandResult get_model_load_status(TranscriptionManager& manager) {
  // The published status: the engine lock may be held while an engine is freed.
  const auto published = manager.load_status();
  nlohmann::ordered_json status;
  status["is_loaded"] = published.is_loaded;
  // Without a current model the member stays present as JSON null.
  status["current_model"] =
      published.current_model ? nlohmann::ordered_json(*published.current_model) : nullptr;
  return status;
}

CommandResult unload_model_manually(TranscriptionManager& manager) {
  // Releasing an engine of several GB takes long: "unloaded" follows when it is done.
  manager.unload_model_in_background();
  return nullptr;
}

}  // namespace velmo_app_lib::commands::transcription
