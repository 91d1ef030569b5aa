/*
 * Passes the bounded read to the desktop file helper and carries its error code and message over
 * into an IoError.
 */
#include "managers/translation/file_read.h"

#include "desktop/files/atomic_file.h"

namespace velmo_app_lib::managers::translation {

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
  auto text = desktop::files::read_file_bounded(path, max_bytes);
  if (!text) return std::unexpected(IoError{text.error().code, std::move(text.error().message)});
  // Moving spares a copy of the whole text.
  return std::move(*text);
}

}  // namespace velmo_app_lib::managers::translation
