// The application commands that belong to no single subsystem: the hardware probe, the folders
// of the application, the live level of the log file, the initialisation of the global
// shortcuts, and two platform probes. Each takes what it uses and answers JSON or an error text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "hardware/hardware.h"
#include "settings/settings_store.h"

namespace velmo_app_lib::commands {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using FolderLookup = std::function<std::expected<std::filesystem::path, std::string>()>;
using Opener = std::function<std::expected<void, std::string>(const std::string& path)>;

// HardwareProfile of the start-up probe, to `answer`: at once when the probe has run, else from
// the probe's thread when it has (starting it if needed). Never waits.
void detect_hardware(hardware::ProbeOnce& probe,
                     std::function<void(nlohmann::ordered_json)> answer);

// The folder's path as text, or "Failed to get app data directory: {}".
CommandResult get_app_dir_path(const FolderLookup& app_data_dir);
// Or "Failed to get log directory: {}".
CommandResult get_log_dir_path(const FolderLookup& log_dir);

// Reads `level` (a level name in any case, or 1 to 5 for trace to error), sets the live file
// level at once, then stores log_level.
CommandResult set_log_level(settings::SettingsAccess& settings,
                            const std::function<void(std::uint8_t)>& set_file_level,
                            const nlohmann::json& args);

// The application-data folder's "recordings", the log folder, the application-data folder,
// shown by the system's default handler.
CommandResult open_recordings_folder(const FolderLookup& app_data_dir, const Opener& open);
CommandResult open_log_dir(const FolderLookup& log_dir, const Opener& open);
CommandResult open_app_data_dir(const FolderLookup& app_data_dir, const Opener& open);

// The global shortcuts, once per process: `initialized` tells whether an earlier call
// succeeded, `initialize` sets the back end of keyboard_implementation up. The marker is set
// only after a success, so a failure answers its error and can be retried.
struct ShortcutInitialisation {
  std::function<bool()> initialized;
  std::function<std::expected<void, std::string>()> initialize;
  std::function<void()> mark_initialized;
};
CommandResult initialize_shortcuts(const ShortcutInitialisation& init);

}  // namespace velmo_app_lib::commands
