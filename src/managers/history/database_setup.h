// The schema of "history.db": the table, its versioning in the user-version pragma, the steps
// that bring a database to the latest version, and the hand-over from the earlier tracking table.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "lib/app_error.h"
#include "utils/sqlite.h"

namespace velmo_app_lib::managers::history {

// The schema steps in order; the user version counts how many of them are applied.
inline constexpr std::array<std::string_view, 4> HISTORY_SCHEMA_STEPS{
    "CREATE TABLE IF NOT EXISTS transcription_history (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            file_name TEXT NOT NULL,\n"
    "            timestamp INTEGER NOT NULL,\n"
    "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
    "            title TEXT NOT NULL,\n"
    "            transcription_text TEXT NOT NULL\n"
    "        );",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_action_key INTEGER;",
};

inline constexpr std::int32_t kLatestSchemaVersion =
    static_cast<std::int32_t>(HISTORY_SCHEMA_STEPS.size());

// The tracking table that the earlier storage layer kept its applied steps in.
inline constexpr std::string_view kLegacyTrackingTable = "_sqlx_migrations";

// Opens a connection for one operation: read-write, create, URI names, no mutex, extended result
// codes, busy timeout 5000 ms.
std::expected<utils::sqlite::Connection, AppError> open_history_connection(
    const std::filesystem::path& db_path);

// Takes over the earlier tracking table's highest successful step when the user version is 0.
std::expected<void, AppError> convert_migration_tracking(utils::sqlite::Connection& connection);

// Brings the database to the latest version in one transaction; a failure leaves it unchanged.
std::expected<void, AppError> migrate_to_latest(utils::sqlite::Connection& connection);

// Opens (creating) `db_path`, hands over the earlier tracking, migrates, and closes it again.
std::expected<void, AppError> init_database(const std::filesystem::path& db_path);

}  // namespace velmo_app_lib::managers::history
