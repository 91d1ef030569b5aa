/*
 * Fetches a translation model file by file into one folder and tells whether a folder holds a
 * finished one. A marker file carries that state: it is written before the first download and
 * removed after the last, so any early return leaves the folder counted as unfinished. Each file
 * goes through the checked downloader, which reaches the translation client by way of an adapter,
 * and its failures are turned into AppError messages.
 */
#include "managers/translation/model_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "desktop/log/log.h"
#include "managers/translation/duration_format.h"
#include "utils/checked_download.h"

namespace velmo_app_lib::managers::translation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmo_app_lib::managers::translation";
constexpr std::string_view kPartialSuffix = ".partial";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links; unreadable metadata counts as absent
}

// The translation client as the HTTP client the checked download speaks to: a GET without
// ranges, an error status reported as a failure before the body.
class TranslationClientAsHttp final : public utils::HttpClient {
 public:
  explicit TranslationClientAsHttp(TranslationHttpClient& client) : client_(client) {}
  std::expected<utils::HttpResponse, utils::HttpError> send(
      const utils::HttpRequest& request) override {
    utils::HttpResponse response;
    // The wrapped client passes no status to its callbacks, only a length, so a success is
    // presented as 200.
    response.head.status = 200;
    response.head.url = request.url;
    bool stopped = false;
    bool head_seen = false;
    const auto on_headers = [&](std::optional<std::string> length) {
      head_seen = true;
      if (length) response.head.headers.push_back({"Content-Length", *length});
      // This callback cannot abort the transfer itself; it sets stopped, and the next chunk then
      // returns false to the client.
      if (request.on_head && !request.on_head(response.head)) stopped = true;
    };
    const auto on_chunk = [&](std::string_view chunk) {
      if (stopped || request.cancel.stop_requested()) {
        stopped = true;
        return false;
      }
      if (request.on_body && !request.on_body(chunk)) stopped = true;
      return !stopped;
    };
    auto got = client_.get(request.url, on_headers, on_chunk);
    // Tested before got, because a transfer broken off by on_chunk may also come back as an error,
    // and cancellation has to win. A cancel requested after the last chunk counts as well.
    if (stopped || request.cancel.stop_requested()) {
      return std::unexpected(
          utils::HttpError{utils::HttpErrorKind::Cancelled, "request cancelled", response.head});
    }
    if (!got) {
      // A failure in the body means the head had already arrived, so it is passed along; other
      // failures are reported as Connect without a head.
      const bool in_body = got.error().kind == HttpFailure::Kind::Body;
      return std::unexpected(utils::HttpError{
          in_body ? utils::HttpErrorKind::Transport : utils::HttpErrorKind::Connect,
          got.error().text, in_body ? std::optional(response.head) : std::nullopt});
    }
    // A client that reported success without headers still gives an (empty) file.
    if (!head_seen && request.on_head) {
      if (!request.on_head(response.head)) {
        return std::unexpected(
            utils::HttpError{utils::HttpErrorKind::Cancelled, "request cancelled", response.head});
      }
    }
    return response;
  }

 private:
  TranslationHttpClient& client_;
};

// size_from_answer only picks the wording of an incomplete transfer: the size is called announced
// when none was known beforehand, otherwise expected.
AppError translation_download_error(std::string_view file, utils::DownloadFailure f,
                                    bool size_from_answer) {
  using Kind = utils::DownloadFailure::Kind;
  switch (f.kind) {
    case Kind::Connect:
    case Kind::Status:
      return format_error("Failed to download {}: {}", file,
                          f.kind == Kind::Status
                              ? fmt::format("HTTP status {}", utils::status_text(f.status))
                              : f.message);
    case Kind::Transfer:
      return file_read_error(file, f.message);
    case Kind::Incomplete:
      return file_read_error(file,
                             fmt::format("received {} of the {} {} bytes", f.received,
                                         size_from_answer ? "announced" : "expected", f.expected));
    case Kind::TooLarge:
      return file_read_error(file, fmt::format("more than the expected {} bytes", f.expected));
    case Kind::Integrity:
      return format_error("Failed to verify {}: expected digest {}, got {}", file,
                          f.expected_sha256, f.actual_sha256);
    case Kind::Io:
      // The original I/O error is preferred when there is one; the message is the fallback.
      if (f.io) return error_from_io_error(std::move(*f.io));
      return error_from_message(f.message);
  }
  return error_from_message(f.message);
}

}  // namespace

// The marker is tested first, since all files can be in place while a download is still
// unfinished. Only existence is checked, not size or digest.
bool translation_model_files_present(const fs::path& folder) {
  if (entry_exists(folder / kDownloadMarker)) return false;
  for (const auto file : kTranslationModelFiles) {
    if (!entry_exists(folder / file)) return false;
  }
  return true;
}

std::expected<void, AppError> download_translation_model_file(
    std::string_view code, std::string_view file, const fs::path& folder, std::string_view base_url,
    const TranslationHttpClientFactory& make_client, const TranslationDownloadChecks& checks) {
  auto& log = desktop::log::get(kTarget);
  const std::string url = fmt::format("{}/translation-models/{}/{}", base_url, code, file);
  log.info("Downloading {}/{}", code, file);

  // Without a lookup callback, a default ManifestFile supplies the digest and size fields.
  const auto known = checks.known
                         ? checks.known(fmt::format("translation-models/{}/{}", code, file))
                         : model::ManifestFile{};
  utils::CheckedDownload d;
  d.url = url;
  d.install_to = folder / file;
  d.partial = folder / (std::string(file) + std::string(kPartialSuffix));
  d.sha256 = known.sha256;
  d.size = known.bytes;
  d.resume = false;  // the folder's marker decides: an interrupted model is fetched anew
  d.cancel = checks.cancel;
  d.log_name = fmt::format("translation file {}/{}", code, file);
  d.progress_interval = std::chrono::milliseconds(0);
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  d.on_progress = [&](std::uint64_t downloaded, std::uint64_t total, bool) {
    received = downloaded;
    // Logs only after at least 10000001 further bytes. With callbacks every 6000000 bytes,
    // 12000000 is logged, 18000000 is not and 24000000 is. received is updated on every call
    // because the closing log line prints it.
    if (total > 1000000 && received - reported >= 10000001) {
      reported = received;
      log.info("Downloading {}: {:.1f}/{:.1f} MB", file, static_cast<double>(received) / 1048576.0,
               static_cast<double>(total) / 1048576.0);
    }
  };
  auto client = make_client();
  // The adapter holds only a reference, so client must stay alive until download_checked returns.
  TranslationClientAsHttp http(*client);
  auto result = utils::download_checked(http, d);
  if (!result) {
    return std::unexpected(translation_download_error(file, std::move(result.error()), !d.size));
  }
  // Cancellation arrives as an outcome and not as an error; turning it into one makes the caller
  // stop and keep the marker.
  if (*result == utils::DownloadOutcome::Cancelled) {
    return std::unexpected(format_error("Failed to download {}: cancelled", file));
  }
  log.info("Downloaded {} ({:.1f} MB)", file, static_cast<double>(received) / 1048576.0);
  return {};
}

std::expected<void, AppError> download_translation_model(
    std::string_view code, const fs::path& folder, std::string_view base_url,
    const TranslationHttpClientFactory& make_client, const TranslationDownloadChecks& checks) {
  auto& log = desktop::log::get(kTarget);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(error_from_io_error(IoError::from_code(ec)));
  const fs::path marker = folder / kDownloadMarker;
  // A marker left from an earlier run means that none of the files can be relied on, so finished
  // and partial ones are both removed. Removal errors are ignored, as the marker still keeps the
  // folder from counting as installed.
  if (entry_exists(marker)) {
    log.info("Cleaning up partial download for: {}", code);
    for (const auto file : kTranslationModelFiles) {
      std::error_code ignored;
      fs::remove(folder / file, ignored);
      fs::remove(folder / (std::string(file) + std::string(kPartialSuffix)), ignored);
    }
  }
  {
    // Creates the marker or empties an existing one; if that fails, nothing is downloaded, since
    // an interruption could then not be recognised.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(error_from_io_error(IoError::from_errno(errno)));
    ::close(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  for (const auto file : kTranslationModelFiles) {
    if (auto r = download_translation_model_file(code, file, folder, base_url, make_client, checks);
        !r) {
      // Returns with the marker still in place, so the next call cleans up and starts over.
      return r;
    }
  }
  // remove returns false without an error when the marker is already gone; that too is reported as
  // a failure, with no_such_file_or_directory filled in as the code.
  if (!fs::remove(marker, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(error_from_io_error(IoError::from_code(ec)));
  }
  log.info("Translation model installed in {}: {}",
           format_duration(std::chrono::steady_clock::now() - start), code);
  return {};
}

}  // namespace velmo_app_lib::managers::translation
