// Reads a whole file of at most `max_bytes`, reporting the operating system's error when it cannot
// (or that the file is larger than its bound).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "lib/app_error.h"

namespace velmo_app_lib::managers::translation {

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

// Bounds of the files we read, each well above what the largest real model has: a tokenizer.json
// of a 250000-piece vocabulary is about 17 MB, a config.json a few kB.
inline constexpr std::uint64_t kMaxTokenizerFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxConfigFileBytes = 4ull << 20;

}  // namespace velmo_app_lib::managers::translation
