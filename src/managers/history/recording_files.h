// The recordings folder: file names from the database are checked before they are joined to it,
// and recordings are opened without following symbolic links.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/app_error.h"

namespace velmo_app_lib::managers::history {

// A plain file name: not empty, no '/', '\\', ':' or NUL, and neither "." nor "..".
bool is_plain_file_name(std::string_view name);

// `dir` joined with `name`, or "Invalid file path" when `name` is not a plain file name.
std::expected<std::filesystem::path, AppError> join_recording_path(const std::filesystem::path& dir,
                                                                   std::string_view name);

// True when an entry of that name exists (a symbolic link counts itself, not its target).
bool recording_exists(const std::filesystem::path& path);

// Removes the name (never writes to the file, so other names of it keep their contents); a
// symbolic link is removed without touching its target. Failures are only logged.
void delete_recording_file(const std::filesystem::path& path);

// A path in quotes with backslashes and quotes escaped, as the log lines write paths.
std::string debug_path(const std::filesystem::path& path);

}  // namespace velmo_app_lib::managers::history
