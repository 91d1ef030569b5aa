/*
 * Every folder here is built on an absolute base: an XDG variable if usable, otherwise a path
 * below the home folder. The application's folders add the identifier to such a base, and the log
 * folder goes one level deeper. Errors travel up unchanged through each step, and no folder is
 * created or checked for existence.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace velmo_app_lib::platform {
namespace {

// A relative or empty HOME is passed over in favour of the password database entry, which must be
// absolute too.
std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::unexpected(std::string("cannot determine the home folder"));
}

// An XDG variable counts only when it holds an absolute path.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable,
                                                          std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  auto home = home_dir();
  if (!home) return home;
  // The fallback has to be relative, since joining an absolute path would replace the home folder.
  return *home / fallback;
}

std::expected<std::filesystem::path, std::string> joined(
    std::expected<std::filesystem::path, std::string> base) {
  if (!base) return base;
  return *base / kAppIdentifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> roaming_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> local_data_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}

std::expected<std::filesystem::path, std::string> desktop_dir() {
  auto home = home_dir();
  if (!home) return home;
  auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (config) {
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    // If the file cannot be opened, the first read fails and the default below applies.
    while (std::getline(in, line)) {
      constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
      // The prefix test comes first, so back() is never called on an empty line.
      if (!line.starts_with(key) || line.back() != '"') continue;
      std::string value = line.substr(key.size(), line.size() - key.size() - 1);
      // Cutting the six characters of "$HOME/" leaves a relative rest: with home /home/u,
      // "$HOME/Schreibtisch" gives /home/u/Schreibtisch. A value in neither form is skipped and
      // the search goes on.
      if (value.starts_with("$HOME/")) return *home / value.substr(6);
      if (value.starts_with("/")) return std::filesystem::path(value);
    }
  }
  return *home / "Desktop";
}

std::expected<std::filesystem::path, std::string> app_data_dir() {
  return joined(roaming_data_dir());
}

std::expected<std::filesystem::path, std::string> app_local_data_dir() {
  return joined(local_data_dir());
}

std::expected<std::filesystem::path, std::string> app_log_dir() {
  auto dir = app_local_data_dir();
  if (!dir) return dir;
  return *dir / "logs";
}

}  // namespace velmo_app_lib::platform
