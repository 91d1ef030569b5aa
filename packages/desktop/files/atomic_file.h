// Whole-file writes that never leave a half-written file: the new contents go to a unique
// temporary file beside the target (created with O_EXCL), are flushed to disk and renamed over the
// target in one step; and whole-file reads bounded in size. No display dependencies; used by the
// key-value store, the file service, the secret key file, the downloads and the model readers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace desktop::files {

struct AtomicWriteOptions {
  // Permission bits of a file that does not exist yet (the umask applies). An existing file keeps
  // its own mode (and, where allowed, its owner).
  mode_t new_file_mode = 0666;
  // Fail instead of replacing a file that exists (the check and the install are one step).
  bool no_replace = false;
};

// Replaces the contents of `path`. A symbolic link is followed to its final target, which gets
// the new contents; the link itself stays. Writes of one file within this process are
// serialised. Errors name the failing step and the system's reason.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view contents,
                                                       const AtomicWriteOptions& options = {});

// As write_file_atomically, with `contents` added after what the file holds (an absent file
// counts as empty). Appends within this process never lose one another.
std::expected<void, std::string> append_file_atomically(const std::filesystem::path& path,
                                                        std::string_view contents,
                                                        const AtomicWriteOptions& options = {});

// The file that a write of `path` changes: symbolic links followed (at most 40), relative link
// targets taken from the link's folder. A path that does not exist is its own target.
std::expected<std::filesystem::path, std::string> resolve_write_target(
    const std::filesystem::path& path);

// Moves a finished file into place: flushes it, renames it over `to` (or, with `replace` false,
// links it there only when `to` does not exist and removes `from`), then flushes the folder.
std::expected<void, std::string> install_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to, bool replace = true);

// True when `name` is the name of a temporary file of a write of the file named `target_name`.
bool is_temporary_of(std::string_view name, std::string_view target_name);

// Why a bounded read failed: the system's error, or a file larger than its bound.
struct ReadFailure {
  std::error_code code;
  std::string message;  // the system's text, or "the file is larger than N bytes"
};

// The whole contents of a regular file of at most `max_bytes` bytes (checked before reading and
// again while reading, so a growing file cannot pass the bound).
std::expected<std::string, ReadFailure> read_file_bounded(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

// Removes the temporary files that interrupted writes of `path` left beside it; returns how many.
// Only regular files are removed. Call it before the first write of a file in a process.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace desktop::files
