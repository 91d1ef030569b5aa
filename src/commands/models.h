// The model commands of the web interface.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "lib/app_error.h"
#include "managers/model/model_manager.h"

namespace velmo_app_lib::commands::models {

// What the commands use of the transcription manager and the settings.
struct ModelCommandContext {
  std::shared_ptr<managers::model::ModelManager> models;
  std::function<std::expected<void, std::string>(const std::string&)> load_model;
  std::function<void()> unload_model;
  // A load of the model under way installs nothing; a loaded one is unloaded.
  std::function<void(const std::string&)> discard_model;
  std::function<std::optional<std::string>()> current_model_id;
  std::function<std::string()> selected_model;
  std::function<void(const std::string&)> set_selected_model;
};

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using Command = std::function<CommandResult(ModelCommandContext&, const nlohmann::json& args)>;

// The eleven commands by name; each takes its camelCase arguments and answers JSON or an error.
const std::map<std::string, Command>& model_commands();

CommandResult get_available_models(ModelCommandContext& c);
CommandResult get_model_info(ModelCommandContext& c, const std::string& model_id);
CommandResult download_model(ModelCommandContext& c, const std::string& model_id);
// download_model without holding the caller's thread: returns at once, and `reply` gets the
// result on the download's own thread (the form for a runtime whose workers must stay free).
void start_download_model(ModelCommandContext& c, const nlohmann::json& args,
                          std::function<void(CommandResult)> reply);
CommandResult delete_model(ModelCommandContext& c, const std::string& model_id);
CommandResult cancel_download(ModelCommandContext& c, const std::string& model_id);
CommandResult set_active_model(ModelCommandContext& c, const std::string& model_id);
CommandResult get_current_model(ModelCommandContext& c);
CommandResult get_transcription_model_status(ModelCommandContext& c);
CommandResult is_model_loading(ModelCommandContext& c);
CommandResult has_any_models_available(ModelCommandContext& c);
CommandResult has_any_models_or_downloads(ModelCommandContext& c);

}  // namespace velmo_app_lib::commands::models
