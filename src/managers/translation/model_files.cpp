#include "managers/translation/model_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "desktop/log/log.h"
#include "managers/translation/duration_format.h"

namespace velmo_app_lib::managers::translation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmo_app_lib::managers::translation";
constexpr std::size_t kChunk = 65536;

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links; unreadable metadata counts as absent
}

std::uint64_t parse_length(const std::optional<std::string>& header) {
  if (!header || header->empty()) return 0;
  std::uint64_t v = 0;
  const auto* b = header->data();
  const auto* e = b + header->size();
  const auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e) return 0;
  return v;
}

// A file descriptor closed on destruction.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool translation_model_files_present(const fs::path& folder) {
  if (entry_exists(folder / kDownloadMarker)) return false;
  for (const auto file : kTranslationModelFiles) {
    if (!entry_exists(folder / file)) return false;
  }
  return true;
}

std::expected<void, AppError> download_translation_model_file(
    std::string_view code, std::string_view file, const fs::path& folder, std::string_view base_url,
    const TranslationHttpClientFactory& make_client) {
  auto& log = desktop::log::get(kTarget);
  const std::string url = fmt::format("{}/translation-models/{}/{}", base_url, code, file);
  log.info("Downloading {}/{}", code, file);

  const fs::path dest = folder / file;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  Fd out;
  std::optional<IoError> io_error;
  const auto on_headers = [&](std::optional<std::string> length) {
    total = parse_length(length);
    out.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out.fd < 0) io_error = IoError::from_errno(errno);
  };
  const auto on_chunk = [&](std::string_view chunk) {
    if (io_error) return false;
    while (!chunk.empty()) {
      const std::string_view part = chunk.substr(0, kChunk);
      chunk.remove_prefix(part.size());
      std::size_t done = 0;
      while (done < part.size()) {
        const ssize_t n = ::write(out.fd, part.data() + done, part.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          io_error = IoError::from_errno(errno);
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      received += part.size();
      if (total > 1000000 && received - reported >= 10000001) {
        reported = received;
        log.info("Downloading {}: {:.1f}/{:.1f} MB", file,
                 static_cast<double>(received) / 1048576.0, static_cast<double>(total) / 1048576.0);
      }
    }
    return true;
  };
  auto client = make_client();
  auto result = client->get(url, on_headers, on_chunk);
  if (io_error) return std::unexpected(error_from_io_error(std::move(*io_error)));
  if (!result) {
    if (result.error().kind == HttpFailure::Kind::Body || out.fd >= 0) {
      return std::unexpected(file_read_error(file, result.error().text));
    }
    return std::unexpected(format_error("Failed to download {}: {}", file, result.error().text));
  }
  if (out.fd < 0) {
    // A client that reported success without headers still gets an (empty) file.
    on_headers(std::nullopt);
    if (io_error) return std::unexpected(error_from_io_error(std::move(*io_error)));
  }
  // A body shorter than its announced length is a broken transfer, not a complete file.
  if (total > 0 && received != total) {
    return std::unexpected(file_read_error(
        file, fmt::format("received {} of the announced {} bytes", received, total)));
  }
  if (::fsync(out.fd) != 0 && errno != EINVAL) {
    return std::unexpected(error_from_io_error(IoError::from_errno(errno)));
  }
  log.info("Downloaded {} ({:.1f} MB)", file, static_cast<double>(received) / 1048576.0);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return std::unexpected(error_from_io_error(IoError::from_errno(errno)));
  return {};
}

std::expected<void, AppError> download_translation_model(
    std::string_view code, const fs::path& folder, std::string_view base_url,
    const TranslationHttpClientFactory& make_client) {
  auto& log = desktop::log::get(kTarget);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(error_from_io_error(IoError::from_code(ec)));
  const fs::path marker = folder / kDownloadMarker;
  if (entry_exists(marker)) {
    log.info("Cleaning up partial download for: {}", code);
    for (const auto file : kTranslationModelFiles) {
      std::error_code ignored;
      fs::remove(folder / file, ignored);
    }
  }
  {
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(error_from_io_error(IoError::from_errno(errno)));
    ::close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  for (const auto file : kTranslationModelFiles) {
    if (auto r = download_translation_model_file(code, file, folder, base_url, make_client); !r) {
      return r;
    }
  }
  if (!fs::remove(marker, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(error_from_io_error(IoError::from_code(ec)));
  }
  log.info("Translation model installed in {}: {}",
           format_duration(std::chrono::steady_clock::now() - start), code);
  return {};
}

}  // namespace velmo_app_lib::managers::translation
