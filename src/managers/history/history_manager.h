// HistoryManager: the paths of "history.db" and the recordings folder, and every operation on
// the history rows. It keeps no connection open and holds no lock: each operation opens its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_error.h"
#include "managers/history/history_entry.h"
#include "managers/history/history_services.h"
#include "utils/sqlite.h"

namespace velmo_app_lib::managers::history {

// Every service is shared with the rest of the program and must outlive no one in particular.
struct HistoryServices {
  std::shared_ptr<HistorySettings> settings;
  std::shared_ptr<HistoryEventSink> events;
  std::shared_ptr<HistoryClock> clock = std::make_shared<SystemHistoryClock>();
};

class HistoryManager {
 public:
  // Creates the recordings folder when missing and brings "history.db" in `app_data_dir` to the
  // latest schema version.
  static std::expected<std::shared_ptr<HistoryManager>, AppError> create(
      const std::filesystem::path& app_data_dir, HistoryServices services);
  // The same in the application-data folder of the user.
  static std::expected<std::shared_ptr<HistoryManager>, AppError> create_in_app_data_dir(
      HistoryServices services);

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }

  std::expected<utils::sqlite::Connection, AppError> open_connection() const;

  // All entries, newest first.
  std::expected<std::vector<HistoryEntry>, AppError> get_history_entries() const;
  std::expected<std::optional<HistoryEntry>, AppError> get_entry_by_id(std::int64_t id) const;
  std::expected<void, AppError> toggle_saved_status(std::int64_t id) const;
  // Deletes the row first, then its recording; an unknown id changes nothing but still succeeds.
  std::expected<void, AppError> delete_entry(std::int64_t id) const;
  std::expected<void, AppError> update_transcription_text(std::int64_t id,
                                                          std::string_view text) const;

  // The recording of a stored file name, validated.
  std::expected<std::filesystem::path, AppError> recording_path(std::string_view file_name) const;

  // Removes old unsaved entries according to the retention settings. Sends no event.
  std::expected<void, AppError> cleanup_old_entries() const;
  // Deletes each (id, file name) row and then its recording; returns the recordings removed.
  std::expected<std::size_t, AppError> delete_entries(
      const std::vector<std::pair<std::int64_t, std::string>>& entries) const;

  HistoryManager(std::filesystem::path recordings_dir, std::filesystem::path db_path,
                 HistoryServices services);

 private:
  void emit_history_updated() const;
  std::expected<std::vector<std::pair<std::int64_t, std::string>>, AppError> select_pairs(
      std::string_view sql, std::optional<std::int64_t> param) const;

  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
  HistoryServices services_;
};

}  // namespace velmo_app_lib::managers::history
