// The one checked download: a file fetched over the shared HTTP client into a partial file,
// resumed where that can be checked, bounded in size, hashed while the bytes arrive, verified,
// cancellable, and renamed into place only once complete. Speech and translation models use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/app_error.h"
#include "utils/http_client.h"

namespace velmo_app_lib::utils {

struct CheckedDownload {
  std::string url;
  // Where the bytes gather; kept after a cancel or a broken transfer so that a later download can
  // resume from it.
  std::filesystem::path partial;
  // Once complete and checked, the file is renamed to this path; empty: it stays at `partial`
  // for the caller (an archive to unpack).
  std::filesystem::path install_to;
  std::optional<std::string> sha256;  // lower-case hexadecimal, when known
  std::optional<std::uint64_t> size;  // the exact size in bytes, when known
  // The most bytes accepted when no size is known (the answer's own length bounds it further).
  std::uint64_t max_size = 64ull << 30;
  // Continue a partial file. Only done when a size or a digest can check the result: otherwise
  // the download starts from zero.
  bool resume = true;
  std::stop_token cancel;
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds deadline{std::chrono::hours(24)};
  // Called when the answer begins (`last` false), at most every progress_interval while bytes
  // arrive, and at
  // the end (`last` true). `total` is the expected size, 0 when unknown; `downloaded` never
  // exceeds a known total.
  std::function<void(std::uint64_t downloaded, std::uint64_t total, bool last)> on_progress;
  // The least time between two progress calls while bytes arrive (0: after every chunk).
  std::chrono::milliseconds progress_interval{100};
  // Names the file in log lines ("model small").
  std::string log_name;
  // Checks every address of the download, redirects included (see HttpRequest).
  std::function<std::expected<void, std::string>(const std::string& url)> check_address;
};

struct DownloadFailure {
  enum class Kind {
    Connect,     // no answer (address, connection, TLS, proxy, redirects); `message`
    Status,      // an answer with an error status; `status`
    Transfer,    // the answer broke off; `message`
    Incomplete,  // fewer (or other) bytes than expected; `expected`, `received`
    TooLarge,    // more bytes than expected or allowed; `expected` is the bound
    Integrity,   // the digest differs; `expected_sha256`, `actual_sha256`
    Io,          // reading or writing the files; `io`
  };
  Kind kind = Kind::Transfer;
  std::string message;
  int status = 0;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  std::string expected_sha256;
  std::string actual_sha256;
  std::optional<IoError> io;
};

enum class DownloadOutcome { Complete, Cancelled };

// Downloads `d.url` as described above. What is kept on failure: the partial file after a
// cancel, a broken transfer, an error status or a file error; nothing after a size or digest
// failure.
std::expected<DownloadOutcome, DownloadFailure> download_checked(HttpClient& http,
                                                                 const CheckedDownload& d);

// The lower-case SHA-256 of a file.
std::expected<std::string, IoError> sha256_of_file(const std::filesystem::path& path);

}  // namespace velmo_app_lib::utils
