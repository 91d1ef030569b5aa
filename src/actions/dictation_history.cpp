#include "actions/dictation_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "desktop/log/log.h"
#include "gemini_client/wav_image.h"

namespace velmo_app_lib::actions {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  return desktop::log::get("velmo_app_lib::actions");
}

// Writes `bytes` to a new file `path` (never over an existing one) through a temporary file
// beside it.
std::expected<void, std::string> write_new_file(const fs::path& path,
                                                const std::vector<std::uint8_t>& bytes) {
  fs::path temp = path;
  temp += ".partial";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  std::string error;
  while (done < bytes.size() && error.empty()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) error = std::strerror(errno);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  // link() fails instead of replacing a file that appeared meanwhile.
  if (error.empty() && ::link(temp.c_str(), path.c_str()) != 0) error = std::strerror(errno);
  ::unlink(temp.c_str());
  if (!error.empty()) return std::unexpected(error);
  return {};
}

std::string title_for(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("Recording {}", buf);
}

std::expected<void, std::string> insert_row(const managers::history::HistoryManager& history,
                                            const std::string& file_name, std::int64_t timestamp,
                                            const DictationRecord& r) {
  auto db = history.open_connection();
  if (!db) return std::unexpected(db.error().text());
  auto stmt = db->prepare(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, "
      "transcription_text, post_processed_text, post_process_prompt, post_process_action_key) "
      "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7)");
  if (!stmt) return std::unexpected(stmt.error().message);
  const std::string title = title_for(timestamp);
  auto optional_text = [&](int i, const std::optional<std::string>& v) {
    return v ? stmt->bind(i, std::string_view(*v)) : stmt->bind_null(i);
  };
  for (auto bound :
       {stmt->bind(1, std::string_view(file_name)), stmt->bind(2, timestamp),
        stmt->bind(3, std::string_view(title)),
        stmt->bind(4, std::string_view(r.transcription_text)),
        optional_text(5, r.post_processed_text), optional_text(6, r.post_process_prompt),
        r.post_process_action_key ? stmt->bind(7, std::int64_t{*r.post_process_action_key})
                                  : stmt->bind_null(7)}) {
    if (!bound) return std::unexpected(bound.error().message);
  }
  if (auto done = stmt->run(); !done) return std::unexpected(done.error().message);
  return {};
}

}  // namespace

void HistoryRecorder::save(DictationRecord record) {
  auto history = context_.manager ? context_.manager() : nullptr;
  if (!history || record.samples.empty()) return;
  const std::int64_t timestamp = context_.now_unix_seconds();
  const auto wav = gemini_client::build_wav_image(record.samples);
  std::string file_name;
  std::expected<void, std::string> written = std::unexpected(std::string("no free file name"));
  for (int n = 1; n <= 100 && !written; ++n) {
    file_name = n == 1 ? fmt::format("velmo-{}.wav", timestamp)
                       : fmt::format("velmo-{}-{}.wav", timestamp, n);
    written = write_new_file(history->recordings_dir() / file_name, wav);
    if (!written && written.error() != std::strerror(EEXIST)) break;
  }
  if (!written) {
    logger().error("Failed to save the recording to history: {}", written.error());
    return;
  }
  if (auto row = insert_row(*history, file_name, timestamp, record); !row) {
    std::error_code ec;
    fs::remove(history->recordings_dir() / file_name, ec);
    logger().error("Failed to save transcription to history: {}", row.error());
    return;
  }
  logger().debug("Saved transcription to history ({} samples, {} chars)", record.samples.size(),
                 record.transcription_text.size());
  if (auto cleaned = history->cleanup_old_entries(); !cleaned) {
    logger().error("Failed to clean up history: {}", cleaned.error().text());
  }
  if (context_.history_updated) context_.history_updated();
}

}  // namespace velmo_app_lib::actions
