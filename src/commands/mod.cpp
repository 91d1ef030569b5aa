/*
 * Carries out the general application commands on functions and objects handed in by the caller,
 * so it holds no state besides its logger. The folder commands share two helpers: one answers a
 * looked-up path as text, the other passes it to an opener. A failed step ends its command with an
 * error text, and later steps don't run.
 */
#include "commands/mod.h"

#include <fmt/format.h>

#include "desktop/log/log.h"
#include "hardware/hardware.h"
#include "lib/dispatcher.h"
#include "settings/reader.h"

namespace velmo_app_lib::commands {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::commands"};

// The failure text is a format pattern with one {} for the cause. It arrives as a parameter, so
// fmt::runtime is needed and the pattern is checked only when a lookup fails; a malformed one
// would throw then.
CommandResult folder_text(const FolderLookup& lookup, std::string_view failure) {
  auto dir = lookup();
  if (!dir) return std::unexpected(fmt::format(fmt::runtime(failure), dir.error()));
  return nlohmann::ordered_json(dir->string());
}

CommandResult open_folder(const FolderLookup& lookup, std::string_view lookup_failure,
                          const std::filesystem::path& below, const Opener& open,
                          std::string_view open_failure) {
  auto dir = lookup();
  if (!dir) return std::unexpected(fmt::format(fmt::runtime(lookup_failure), dir.error()));
  // An empty part is not joined, because dir / "" would add a trailing separator to the path
  // handed to the opener.
  const auto path = below.empty() ? *dir : *dir / below;
  if (auto r = open(path.string()); !r) {
    return std::unexpected(fmt::format(fmt::runtime(open_failure), r.error()));
  }
  return nullptr;
}

constexpr const char* kAppDirFailure = "Failed to get app data directory: {}";
constexpr const char* kLogDirFailure = "Failed to get log directory: {}";

}  // namespace

void detect_hardware(hardware::ProbeOnce& probe,
                     std::function<void(nlohmann::ordered_json)> answer) {
  // The callback may run after this function has returned, so it owns answer by move and captures
  // nothing by reference.
  probe.when_done([answer = std::move(answer)](const hardware::HardwareProfile& profile) {
    answer(hardware::to_json(profile));
  });
}

CommandResult get_app_dir_path(const FolderLookup& app_data_dir) {
  return folder_text(app_data_dir, kAppDirFailure);
}

CommandResult get_log_dir_path(const FolderLookup& log_dir) {
  return folder_text(log_dir, kLogDirFailure);
}

CommandResult set_log_level(settings::SettingsAccess& settings,
                            const std::function<void(std::uint8_t)>& set_file_level,
                            const nlohmann::json& args) {
  // Stays null only when the key is absent or args is no object. An explicit JSON null gives a
  // valid pointer and is judged by deserialize_log_level instead.
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("level"); it != args.end()) value = &*it;
  }
  auto invalid = [](std::string_view cause) {
    return std::unexpected(invalid_args("set_log_level", "level", cause));
  };
  if (!value) return invalid(missing_key("set_log_level", "level"));
  auto level = settings::deserialize_log_level(*value);
  // A rejected level returns before the filter or the setting changes. The filter counts the other
  // way round from the enum, hence the subtraction from 5: an enum value of 0 is passed on as 5,
  // and 4 as 1.
  if (!level) return invalid(level.error());
  // The file filter changes first, then the setting is stored.
  set_file_level(static_cast<std::uint8_t>(5 - static_cast<int>(*level)));
  settings.update([&](settings::AppSettings& s) { s.log_level = *level; });
  return nullptr;
}

CommandResult open_recordings_folder(const FolderLookup& app_data_dir, const Opener& open) {
  return open_folder(app_data_dir, kAppDirFailure, "recordings", open,
                     "Failed to open recordings folder: {}");
}

CommandResult open_log_dir(const FolderLookup& log_dir, const Opener& open) {
  return open_folder(log_dir, kLogDirFailure, {}, open, "Failed to open log directory: {}");
}

CommandResult open_app_data_dir(const FolderLookup& app_data_dir, const Opener& open) {
  return open_folder(app_data_dir, kAppDirFailure, {}, open,
                     "Failed to open app data directory: {}");
}

CommandResult initialize_shortcuts(const ShortcutInitialisation& init) {
  // A repeated call answers the same null as a first success, so callers may ask again without
  // harm.
  if (init.initialized()) {
    logger().debug("Shortcuts already initialized");
    return nullptr;
  }
  if (auto r = init.initialize(); !r) {
    logger().error("Failed to initialize shortcuts: {}", r.error());
    return std::unexpected(r.error());
  }
  init.mark_initialized();
  logger().info("Shortcuts initialized successfully");
  return nullptr;
}

}  // namespace velmo_app_lib::commands
