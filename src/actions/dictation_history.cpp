/*
 * Stores a finished dictation as a WAV file plus a database row that names it. The file is written
 * first and the row second, so a row is never inserted for a recording that failed to save; a
 * failed insert removes the file again. Clean-up and the update notice follow only when both
 * exist. Failures are logged and not returned, so the caller does not learn of them.
 */
#include "actions/dictation_history.h"

#include <ctime>

#include <fmt/format.h>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"
#include "gemini_client/wav_image.h"

namespace velmo_app_lib::actions {
namespace {

namespace fs = std::filesystem;

spdlog::logger& logger() {
  return desktop::log::get("velmo_app_lib::actions");
}

// Uses the machine's local time zone, unlike the file name, which carries the raw seconds: 0 gives
// "Recording 1970-01-01 00:00:00" where local time is UTC.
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
  // Held in a local so that the view bound below stays valid until the statement has run.
  const std::string title = title_for(timestamp);
  auto optional_text = [&](int i, const std::optional<std::string>& v) {
    return v ? stmt->bind(i, std::string_view(*v)) : stmt->bind_null(i);
  };
  // The braced list performs all seven binds in order before the loop looks at the results; the
  // loop then returns the first error. Absent optionals are stored as NULL, which keeps them
  // distinct from empty text.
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
  // Both an unset callback and a null manager mean there is no history yet; the dictation is then
  // skipped silently, as is one without samples.
  auto history = context_.manager ? context_.manager() : nullptr;
  if (!history || record.samples.empty()) return;
  const std::int64_t timestamp = context_.now_unix_seconds();
  const auto wav = gemini_client::build_wav_image(record.samples);
  std::string file_name = fmt::format("velmo-{}.wav", timestamp);
  // With "velmo-50.wav" and "velmo-50-2.wav" taken, the loop settles on "velmo-50-3.wav". It gives
  // up at "-100" without checking that name, and another writer could take a name after the check,
  // so no_replace is set for the write itself.
  for (int n = 2; fs::exists(history->recordings_dir() / file_name) && n <= 100; ++n)
    file_name = fmt::format("velmo-{}-{}.wav", timestamp, n);
  desktop::files::AtomicWriteOptions options;
  options.new_file_mode = 0644;
  options.no_replace = true;
  auto written = desktop::files::write_file_atomically(
      history->recordings_dir() / file_name,
      std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), options);
  if (!written) {
    logger().error("Failed to save the recording to history: {}", written.error());
    return;
  }
  if (auto row = insert_row(*history, file_name, timestamp, record); !row) {
    // The error_code overload keeps a failed removal from throwing; the insert error is the one
    // logged.
    std::error_code ec;
    fs::remove(history->recordings_dir() / file_name, ec);
    logger().error("Failed to save transcription to history: {}", row.error());
    return;
  }
  logger().debug("Saved transcription to history ({} samples, {} chars)", record.samples.size(),
                 record.transcription_text.size());
  // The dictation is already stored at this point, so a failed clean-up is only logged and the
  // update notice still goes out.
  if (auto cleaned = history->cleanup_old_entries(); !cleaned) {
    logger().error("Failed to clean up history: {}", cleaned.error().text());
  }
  if (context_.history_updated) context_.history_updated();
}

}  // namespace velmo_app_lib::actions
