/*
 * Keeps the transcription history: rows in a SQLite file, and the recordings they name in a folder
 * beside it. create prepares the folder and the database; after that a method opens a connection
 * for the duration of its call, so the object holds paths and services but no open database.
 * Changes to a single entry end with a "history-updated" event once the row is written, while the
 * clean-up sends none. File names read from rows go through recording_path before a file is
 * deleted, and the row is deleted ahead of its recording.
 */
#include "managers/history/history_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "desktop/log/log.h"
#include "managers/history/database_setup.h"
#include "managers/history/recording_files.h"
#include "platform/known_folders.h"

namespace velmo_app_lib::managers::history {

namespace sqlite = utils::sqlite;

namespace {

constexpr std::string_view kTarget = "velmo_app_lib::managers::history";

constinit desktop::log::Target logger{kTarget};

AppError db_error(const sqlite::Error& error) {
  return AppError(error.message);
}

// Both full-row queries share this list, because read_entry fails on a column that the result
// lacks.
constexpr std::string_view kSelectEntryColumns =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, post_process_action_key";

// Days times 86400: 3 days are 259200, 14 days are 1209600, and three months count as 90 days,
// 7776000. Never and PreserveLimit do not get here, as cleanup_old_entries handles them earlier.
std::int64_t retention_seconds(RecordingRetentionPeriod period) {
  switch (period) {
    case RecordingRetentionPeriod::Days3:
      return 259200;
    case RecordingRetentionPeriod::Weeks2:
      return 1209600;
    case RecordingRetentionPeriod::Months3:
      return 7776000;
    default:
      return 0;
  }
}

// The recordings folder and the database are the user's alone: a folder or file that grants
// group or other bits is tightened (a newly made one starts that way).
void keep_private(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  // Mode 0755 & 077 leaves 055, so it is tightened; 0700 leaves 0 and nothing is done. A path on
  // which stat fails is passed over as well.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (st.st_uid != ::geteuid()) return;
  if (::chmod(path.c_str(), mode) != 0) {
    logger().warn("Could not restrict {} to the user: {}", debug_path(path),
                  std::error_code(errno, std::generic_category()).message());
  }
}

void create_private_file(const std::filesystem::path& path) {
  // Made here with mode 0600 because SQLite would create the file with its wider default. O_EXCL
  // makes the call fail on an existing file, which is left as it is; other failures are left to
  // init_database, which opens the same path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

HistoryManager::HistoryManager(std::filesystem::path recordings_dir, std::filesystem::path db_path,
                               HistoryServices services)
    : recordings_dir_(std::move(recordings_dir)),
      db_path_(std::move(db_path)),
      services_(std::move(services)) {}

std::expected<std::shared_ptr<HistoryManager>, AppError> HistoryManager::create(
    const std::filesystem::path& app_data_dir, HistoryServices services) {
  auto recordings_dir = app_data_dir / "recordings";
  auto db_path = app_data_dir / "history.db";

  struct stat st {};
  if (::stat(recordings_dir.c_str(), &st) != 0) {
    std::error_code ec;
    // Missing parents are made too, so history.db has a folder to go in. The mode below is set on
    // a newly made folder; keep_private deals with one that was there already.
    std::filesystem::create_directories(recordings_dir, ec);
    if (!ec) {
      std::filesystem::permissions(recordings_dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
    if (ec) {
      return std::unexpected(format_error("Failed to create recordings directory {}: {}",
                                          debug_path(recordings_dir), ec.message()));
    }
    logger().debug("Created recordings directory: {}", debug_path(recordings_dir));
  }

  keep_private(recordings_dir, 0700);
  // Has to come before init_database, so that the mode is settled before SQLite writes to the
  // file.
  create_private_file(db_path);
  keep_private(db_path, 0600);

  auto manager = std::make_shared<HistoryManager>(recordings_dir, db_path, std::move(services));
  if (auto r = init_database(db_path); !r) return std::unexpected(std::move(r.error()));
  return manager;
}

std::expected<std::shared_ptr<HistoryManager>, AppError> HistoryManager::create_in_app_data_dir(
    HistoryServices services) {
  auto dir = platform::app_data_dir();
  if (!dir) return std::unexpected(AppError(dir.error()));
  return create(*dir, std::move(services));
}

std::expected<sqlite::Connection, AppError> HistoryManager::open_connection() const {
  // Connections are opened without SQLite's own locking, so two threads must not use one at the
  // same time; a new one per call keeps them apart.
  return open_history_connection(db_path_);
}

void HistoryManager::emit_history_updated() const {
  if (!services_.events) return;
  // The change is already stored by now, so a failed event is logged and the caller still gets
  // success.
  if (auto r = services_.events->emit("history-updated", nullptr); !r) {
    logger().error("Failed to emit history-updated event: {}", r.error());
  }
}

std::expected<std::filesystem::path, AppError> HistoryManager::recording_path(
    std::string_view file_name) const {
  return join_recording_path(recordings_dir_, file_name);
}

std::expected<std::vector<HistoryEntry>, AppError> HistoryManager::get_history_entries() const {
  auto connection = open_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto stmt = connection->prepare(std::string(kSelectEntryColumns) +
                                  " FROM transcription_history ORDER BY timestamp DESC");
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  std::vector<HistoryEntry> entries;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) break;
    auto entry = read_entry(*stmt);
    // One row that cannot be decoded fails the whole list; no partial result is returned.
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<std::optional<HistoryEntry>, AppError> HistoryManager::get_entry_by_id(
    std::int64_t id) const {
  auto connection = open_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto stmt = connection->prepare(std::string(kSelectEntryColumns) +
                                  "\n             FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(db_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<HistoryEntry>();
  auto entry = read_entry(*stmt);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::optional<HistoryEntry>(std::move(*entry));
}

std::expected<void, AppError> HistoryManager::toggle_saved_status(std::int64_t id) const {
  auto connection = open_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // One statement, so two toggles of one entry cannot both read the old value. A value that is
  // not an integer is written back unchanged and then fails the read below.
  auto stmt = connection->prepare(
      "UPDATE transcription_history SET saved = CASE WHEN typeof(saved) <> 'integer' THEN saved "
      "WHEN saved = 0 THEN 1 ELSE 0 END WHERE id = ?1 RETURNING saved");
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(db_error(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(db_error(row.error()));
  // Here an unknown id is an error, unlike in delete_entry and update_transcription_text.
  if (!*row) return std::unexpected(error_from_message("Query returned no rows"));
  // RETURNING gives the new value: a row with 0 yields 1 and so true, one with 7 yields 0 and so
  // false.
  auto saved = read_bool(*stmt, "saved");
  if (!saved) return std::unexpected(std::move(saved.error()));
  // After RETURNING has handed over its row, the statement must still finish for the change to be
  // committed, so the event waits for this.
  if (auto done = stmt->run(); !done) return std::unexpected(db_error(done.error()));
  logger().debug("Toggled saved status for entry {}: {}", id, *saved);
  emit_history_updated();
  return {};
}

std::expected<void, AppError> HistoryManager::delete_entry(std::int64_t id) const {
  auto connection = open_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // This read uses a second connection that is closed on return, so it holds no lock when the
  // DELETE runs. A row that cannot be decoded ends the call before anything is removed.
  auto entry = get_entry_by_id(id);
  if (!entry) return std::unexpected(std::move(entry.error()));

  // A row whose file name is not a plain name (a damaged or crafted row) is still deleted; no
  // file is touched for it.
  std::optional<std::filesystem::path> recording;
  // With an unknown id the DELETE below matches nothing, and the call still succeeds and sends the
  // event.
  if (*entry) {
    if (auto path = recording_path((*entry)->file_name); path) {
      recording = std::move(*path);
    } else {
      logger().warn("History entry {} has an invalid file name; deleting the row only", id);
    }
  }

  // The row goes first: a failed DELETE keeps both the row and its recording.
  auto stmt = connection->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return std::unexpected(db_error(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(db_error(r.error()));

  // The file may already be gone, which is no error. A stop between the two deletes leaves a
  // recording without a row, not a row without its recording.
  if (recording && recording_exists(*recording)) delete_recording_file(*recording);
  logger().debug("Deleted history entry with id: {}", id);
  emit_history_updated();
  return {};
}

std::expected<void, AppError> HistoryManager::update_transcription_text(
    std::int64_t id, std::string_view text) const {
  auto connection = open_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto stmt =
      connection->prepare("UPDATE transcription_history SET transcription_text = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (auto b = stmt->bind(1, text); !b) return std::unexpected(db_error(b.error()));
  if (auto b = stmt->bind(2, id); !b) return std::unexpected(db_error(b.error()));
  // An UPDATE that matches no row is no error in SQLite, so an unknown id also ends in success and
  // an event. post_processed_text keeps its old value.
  if (auto r = stmt->run(); !r) return std::unexpected(db_error(r.error()));
  logger().debug("Updated transcription text for entry {}", id);
  emit_history_updated();
  return {};
}

// `sql` must return columns named id and file_name, and use ?1 exactly when `param` is given: an
// unbound ?1 counts as NULL, and a comparison with it matches no row.
std::expected<std::vector<std::pair<std::int64_t, std::string>>, AppError>
HistoryManager::select_pairs(std::string_view sql, std::optional<std::int64_t> param) const {
  // The statement and its connection end here, before any DELETE runs: an open read would keep
  // its shared lock and make the deletes wait for the busy timeout.
  auto connection = open_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto stmt = connection->prepare(sql);
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  if (param) {
    if (auto b = stmt->bind(1, *param); !b) return std::unexpected(db_error(b.error()));
  }
  std::vector<std::pair<std::int64_t, std::string>> pairs;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) break;
    auto id = read_integer(*stmt, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = read_text(*stmt, "file_name");
    if (!name) return std::unexpected(std::move(name.error()));
    pairs.emplace_back(*id, std::move(*name));
  }
  return pairs;
}

std::expected<void, AppError> HistoryManager::cleanup_old_entries() const {
  if (!services_.settings) return {};
  RecordingRetentionPeriod period = services_.settings->recording_retention_period();
  if (period == RecordingRetentionPeriod::Never) return {};

  if (period == RecordingRetentionPeriod::PreserveLimit) {
    std::uint64_t limit = services_.settings->history_limit();
    auto pairs = select_pairs(
        "SELECT id, file_name FROM transcription_history WHERE saved = 0 ORDER BY timestamp DESC",
        std::nullopt);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    // Rows come newest first, so the tail is the oldest: with a limit of 3 and 5 unsaved rows,
    // indexes 3 and 4 are picked. Saved rows do not count towards the limit. The size check keeps
    // begin() + limit within the vector.
    if (pairs->size() > limit) {
      std::vector<std::pair<std::int64_t, std::string>> old(
          pairs->begin() + static_cast<std::ptrdiff_t>(limit), pairs->end());
      auto removed = delete_entries(old);
      if (!removed) return std::unexpected(std::move(removed.error()));
      if (*removed > 0) logger().debug("Cleaned up {} old history entries by count", *removed);
    }
    return {};
  }

  std::int64_t now = services_.clock ? services_.clock->now_unix_seconds()
                                     : SystemHistoryClock().now_unix_seconds();
  // With `now` at 1000000 and three days kept, the cutoff is 740800: an unsaved row stamped 740799
  // is picked, one stamped 740800 stays. Timestamps must therefore be Unix seconds like `now`.
  std::int64_t cutoff = now - retention_seconds(period);
  auto pairs = select_pairs(
      "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND timestamp < ?1", cutoff);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  auto removed = delete_entries(*pairs);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed > 0) {
    logger().debug("Cleaned up {} old history entries based on retention period", *removed);
  }
  return {};
}

std::expected<std::size_t, AppError> HistoryManager::delete_entries(
    const std::vector<std::pair<std::int64_t, std::string>>& entries) const {
  if (entries.empty()) return 0;
  // A row with an invalid file name is skipped (it stays, and delete_entry can remove it); the
  // others are cleaned.
  std::vector<std::pair<std::int64_t, std::filesystem::path>> valid;
  valid.reserve(entries.size());
  for (const auto& [id, name] : entries) {
    if (auto path = recording_path(name); path) {
      valid.emplace_back(id, std::move(*path));
    } else {
      logger().warn("History entry {} has an invalid file name; left out of the clean-up", id);
    }
  }
  if (valid.empty()) return 0;

  auto connection = open_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto stmt = connection->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!stmt) return std::unexpected(db_error(stmt.error()));
  std::size_t count = 0;
  for (const auto& [id, recording] : valid) {
    // SQLite refuses to bind to a statement that has run and not been reset; on the first round
    // the reset has nothing to undo.
    if (auto r = stmt->reset(); !r) return std::unexpected(db_error(r.error()));
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(db_error(b.error()));
    // No transaction is open, so each DELETE is committed by itself; if a later one fails, the
    // earlier rows stay deleted.
    if (auto r = stmt->run(); !r) return std::unexpected(db_error(r.error()));
    if (recording_exists(recording)) {
      delete_recording_file(recording);
      // Counts the rows whose recording was found, so a row deleted without a file is left out of
      // the result.
      ++count;
    }
  }
  return count;
}

}  // namespace velmo_app_lib::managers::history
