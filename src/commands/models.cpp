/*
 * Runs the model commands on the model manager and on the callbacks of the context, which stand
 * for the transcription engine and the stored selection. The table wraps each body in an adapter
 * that reads modelId or ignores the arguments, so the bodies see only checked input. The selected
 * model is the stored choice and the current model is what the engine reports, and the two can
 * differ. Commands that change both must keep their order of steps, since a failure midway leaves
 * the earlier steps done.
 */
#include "commands/models.h"

#include <fmt/format.h>

#include "commands/args.h"
#include "lib/dispatcher.h"

namespace velmo_app_lib::commands::models {
namespace {

using managers::model::EngineType;
using managers::model::to_json;

// Reads modelId before the body runs; a bad argument is answered with an error that carries the
// command's name. The name is kept as a bare pointer, so it must outlive the command, as the
// string literals of the table do.
Command with_model_id(const char* name,
                      CommandResult (*body)(ModelCommandContext&, const std::string&)) {
  return [name, body](ModelCommandContext& c, const nlohmann::json& args) -> CommandResult {
    auto id = string_arg(args, "modelId", name);
    if (!id) return std::unexpected(id.error());
    return body(c, *id);
  };
}

Command no_args(CommandResult (*body)(ModelCommandContext&)) {
  return [body](ModelCommandContext& c, const nlohmann::json&) { return body(c); };
}

}  // namespace

CommandResult get_available_models(ModelCommandContext& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : c.models->get_available_models())
    out.push_back(to_json(m));
  return out;
}

CommandResult get_model_info(ModelCommandContext& c, const std::string& model_id) {
  // An unknown id answers null rather than an error, unlike set_active_model.
  auto m = c.models->get_model_info(model_id);
  return m ? to_json(*m) : nlohmann::ordered_json(nullptr);
}

CommandResult download_model(ModelCommandContext& c, const std::string& model_id) {
  if (auto r = c.models->download_model(model_id); !r) return std::unexpected(r.error().text());
  return nullptr;
}

void start_download_model(ModelCommandContext& c, const nlohmann::json& args,
                          std::function<void(CommandResult)> reply) {
  auto id = string_arg(args, "modelId", "download_model");
  // A bad argument is answered on the caller's thread, before this function returns, so the caller
  // must not hold a lock that reply needs.
  if (!id) return reply(std::unexpected(id.error()));
  c.models->start_download(*id, [reply = std::move(reply)](std::expected<void, AppError> r) {
    if (!r) return reply(std::unexpected(r.error().text()));
    reply(nullptr);
  });
}

CommandResult delete_model(ModelCommandContext& c, const std::string& model_id) {
  // Before and after the files go: a load that began in between is caught by the second.
  if (c.discard_model) c.discard_model(model_id);
  // Only the selected model is unloaded and deselected here, before its files are deleted. The
  // selection stays empty even if the deletion then fails.
  if (c.selected_model() == model_id) {
    c.unload_model();
    c.set_selected_model("");
  }
  // The result is kept rather than returned at once, so that the second discard also runs after a
  // failed deletion.
  auto deleted = c.models->delete_model(model_id);
  if (c.discard_model) c.discard_model(model_id);
  if (!deleted) return std::unexpected(deleted.error().text());
  return nullptr;
}

CommandResult cancel_download(ModelCommandContext& c, const std::string& model_id) {
  // Null is the answer whether or not a download was running for this id.
  c.models->cancel_download(model_id);
  return nullptr;
}

CommandResult set_active_model(ModelCommandContext& c, const std::string& model_id) {
  auto m = c.models->get_model_info(model_id);
  if (!m) return std::unexpected(fmt::format("Model not found: {}", model_id));
  if (!m->is_downloaded) return std::unexpected(fmt::format("Model not downloaded: {}", model_id));
  // Loading comes before storing: a model that fails to load never becomes the selection, and the
  // former choice stays in the settings.
  if (auto loaded = c.load_model(model_id); !loaded) return std::unexpected(loaded.error());
  c.set_selected_model(model_id);
  return nullptr;
}

// Reports the stored choice, which is an empty string once delete_model has removed the selected
// model.
CommandResult get_current_model(ModelCommandContext& c) {
  return c.selected_model();
}

// Reports the engine's model instead of the stored choice, as null when there is none.
CommandResult get_transcription_model_status(ModelCommandContext& c) {
  auto id = c.current_model_id();
  return id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
}

CommandResult is_model_loading(ModelCommandContext& c) {
  return !c.current_model_id().has_value();
}

CommandResult has_any_models_available(ModelCommandContext& c) {
  for (const auto& m : c.models->get_available_models()) {
    // Entries of the GeminiApi engine don't count, even when marked as downloaded. An empty list
    // gives false.
    if (m.is_downloaded && m.engine_type != EngineType::GeminiApi) return true;
  }
  return false;
}

CommandResult has_any_models_or_downloads(ModelCommandContext& c) {
  for (const auto& m : c.models->get_available_models()) {
    // A download under way counts as well: with a single local model still downloading this
    // answers true, while has_any_models_available answers false.
    if (m.engine_type != EngineType::GeminiApi && (m.is_downloaded || m.is_downloading)) {
      return true;
    }
  }
  return false;
}

// The table is built on the first call, which C++ makes thread-safe for a local static, and is
// shared from then on. It holds no context; each call passes its own.
const std::map<std::string, Command>& model_commands() {
  static const std::map<std::string, Command> table = {
      {"get_available_models", no_args(get_available_models)},
      {"get_model_info", with_model_id("get_model_info", get_model_info)},
      {"download_model", with_model_id("download_model", download_model)},
      {"delete_model", with_model_id("delete_model", delete_model)},
      {"cancel_download", with_model_id("cancel_download", cancel_download)},
      {"set_active_model", with_model_id("set_active_model", set_active_model)},
      {"get_current_model", no_args(get_current_model)},
      {"get_transcription_model_status", no_args(get_transcription_model_status)},
      {"is_model_loading", no_args(is_model_loading)},
      {"has_any_models_available", no_args(has_any_models_available)},
      {"has_any_models_or_downloads", no_args(has_any_models_or_downloads)},
  };
  return table;
}

}  // namespace velmo_app_lib::commands::models
