// The user's folders the program keeps its files in, resolved from the XDG variables.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velmo_app_lib::platform {

inline constexpr const char* kAppIdentifier = "com.tarvikstudios.velmo";

// $XDG_DATA_HOME (else ~/.local/share): the settings, models and history live below it.
std::expected<std::filesystem::path, std::string> roaming_data_dir();
// $XDG_STATE_HOME (else ~/.local/state): logs and machine-local state.
std::expected<std::filesystem::path, std::string> local_data_dir();
// The user's desktop folder ($XDG_DESKTOP_DIR from user-dirs.dirs, else ~/Desktop).
std::expected<std::filesystem::path, std::string> desktop_dir();

// The application's folders: the known folder joined with the application identifier.
std::expected<std::filesystem::path, std::string> app_data_dir();
std::expected<std::filesystem::path, std::string> app_local_data_dir();
// app_local_data_dir() / "logs".
std::expected<std::filesystem::path, std::string> app_log_dir();

}  // namespace velmo_app_lib::platform
