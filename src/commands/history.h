// The history commands of the web interface. Each takes the JSON object of its camelCase
// arguments and answers a JSON result or an error text.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "managers/history/history_manager.h"
#include "managers/history/history_services.h"

namespace velmo_app_lib::commands::history {

// Entries keep their member order.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// What the commands work on; the settings come through the manager's services.
struct HistoryCommandContext {
  std::shared_ptr<managers::history::HistoryManager> history;
  std::shared_ptr<managers::history::HistorySettings> settings;
  std::shared_ptr<managers::history::ReprocessTranscriber> transcription;
};

CommandResult get_history_entries(const HistoryCommandContext& ctx, const nlohmann::json& args);
CommandResult toggle_history_entry_saved(const HistoryCommandContext& ctx,
                                         const nlohmann::json& args);
CommandResult get_audio_file_path(const HistoryCommandContext& ctx, const nlohmann::json& args);
CommandResult delete_history_entry(const HistoryCommandContext& ctx, const nlohmann::json& args);
CommandResult update_history_limit(const HistoryCommandContext& ctx, const nlohmann::json& args);
CommandResult update_recording_retention_period(const HistoryCommandContext& ctx,
                                                const nlohmann::json& args);
CommandResult reprocess_history_entry(const HistoryCommandContext& ctx, const nlohmann::json& args);

using Command = std::function<CommandResult(const nlohmann::json& args)>;

// Name → command, each bound to `ctx`. All of them block (database, files, model loads) and
// belong on a worker thread.
std::vector<std::pair<std::string, Command>> history_command_table(HistoryCommandContext ctx);

}  // namespace velmo_app_lib::commands::history
