#include "commands/transcription.h"

#include <fmt/format.h>

#include "settings/reader.h"

namespace velmo_app_lib::commands::transcription {

CommandResult set_model_unload_timeout(settings::SettingsAccess& settings,
                                       const nlohmann::json& args) {
  auto invalid = [](const std::string& cause) {
    return std::unexpected(
        fmt::format("invalid args `timeout` for command `set_model_unload_timeout`: {}", cause));
  };
  if (!args.is_object() || !args.contains("timeout")) {
    return invalid("command set_model_unload_timeout missing required key timeout");
  }
  const auto& value = args.at("timeout");
  if (!value.is_string()) {
    return invalid(settings::invalid_type_error(value, "a ModelUnloadTimeout name"));
  }
  auto timeout = settings::parse_model_unload_timeout(value.get<std::string>());
  if (!timeout) return invalid(timeout.error());
  settings.update([&](settings::AppSettings& s) { s.model_unload_timeout = *timeout; });
  return nullptr;
}

CommandResult get_model_load_status(TranscriptionManager& manager) {
  // The published status: the engine lock may be held while an engine is freed.
  const auto published = manager.load_status();
  nlohmann::ordered_json status;
  status["is_loaded"] = published.is_loaded;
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
