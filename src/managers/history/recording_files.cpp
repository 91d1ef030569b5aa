/*
 * Checks a file name before joining it to a folder, and tests, unlinks and prints the resulting
 * paths. The name check is purely textual, while the existence test and the removal act on the
 * directory entry itself.
 */
#include "managers/history/recording_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "desktop/log/log.h"

namespace velmo_app_lib::managers::history {

namespace {
constexpr std::string_view kTarget = "velmo_app_lib::managers::history";
}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the searched set; without it the literal would end
  // after the colon.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::expected<std::filesystem::path, AppError> join_recording_path(const std::filesystem::path& dir,
                                                                   std::string_view name) {
  if (!is_plain_file_name(name)) return std::unexpected(error_from_message("Invalid file path"));
  // With '/' ruled out above, the name cannot be absolute, which would make the join discard
  // `dir`.
  return dir / std::filesystem::path(std::string(name));
}

bool recording_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void delete_recording_file(const std::filesystem::path& path) {
  // Only the name goes: writing to the file would reach every other name of it (a hard link
  // to a file outside the recordings folder).
  if (::unlink(path.c_str()) != 0) {
    // Saved at once, since the logging calls may overwrite errno.
    int err = errno;
    desktop::log::get(kTarget).error("Failed to delete file {}: {}", debug_path(path),
                                     std::generic_category().message(err));
  }
}

std::string debug_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace velmo_app_lib::managers::history
