#include "managers/history/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "desktop/log/log.h"

namespace velmo_app_lib::managers::history {

namespace {
constexpr std::string_view kTarget = "velmo_app_lib::managers::history";
constexpr std::size_t kZeroChunk = 65536;

void overwrite_with_zeros(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto remaining = static_cast<std::size_t>(st.st_size);
    std::vector<char> zeros(std::min(remaining, kZeroChunk), 0);
    while (remaining > 0) {
      std::size_t n = std::min(remaining, zeros.size());
      ssize_t written = ::write(fd, zeros.data(), n);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      remaining -= static_cast<std::size_t>(written);
    }
  }
  ::close(fd);
}
}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::expected<std::filesystem::path, AppError> join_recording_path(const std::filesystem::path& dir,
                                                                   std::string_view name) {
  if (!is_plain_file_name(name)) return std::unexpected(error_from_message("Invalid file path"));
  return dir / std::filesystem::path(std::string(name));
}

bool recording_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void delete_recording_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) overwrite_with_zeros(path);
  if (::unlink(path.c_str()) != 0) {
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
