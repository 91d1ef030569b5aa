// Reads a whole file, reporting the operating system's error when it cannot.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "lib/app_error.h"

namespace velmo_app_lib::managers::translation {

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace velmo_app_lib::managers::translation
