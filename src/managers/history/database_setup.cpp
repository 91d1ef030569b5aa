/*
 * Brings the history database file up to the table layout the program expects. init_database opens
 * one connection and passes it through two stages: first the step count of the earlier tracking
 * table is copied into SQLite's user_version, then the schema steps from that number on are run.
 * The order matters, as the second stage relies on user_version to say which steps the file
 * already has. Errors travel back as values, and the connection closes when init_database returns.
 */
#include "managers/history/database_setup.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "desktop/log/log.h"
#include "managers/history/recording_files.h"

namespace velmo_app_lib::managers::history {

namespace sqlite = utils::sqlite;

namespace {

constexpr std::string_view kTarget = "velmo_app_lib::managers::history";

constinit desktop::log::Target logger{kTarget};

AppError db_error(const sqlite::Error& error) {
  return AppError(error.message);
}

std::expected<bool, sqlite::Error> legacy_table_exists(sqlite::Connection& connection) {
  auto stmt =
      connection.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, kLegacyTrackingTable); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  return stmt->column_int64(0) > 0;
}

// The highest successful step of the earlier tracking; none when it cannot be read as a 32-bit
// integer.
std::optional<std::int64_t> legacy_version(sqlite::Connection& connection) {
  // A table name cannot be a bound parameter, so the constant is formatted in. With no successful
  // row MAX gives NULL, which COALESCE turns into 0.
  auto stmt = connection.prepare(fmt::format(
      "SELECT COALESCE(MAX(version), 0) FROM {} WHERE success = 1", kLegacyTrackingTable));
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  if (stmt->column_type(0) != sqlite::ColumnType::Integer) return std::nullopt;
  std::int64_t v = stmt->column_int64(0);
  // Keeps the later cast to a 32-bit user_version from changing the number.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return v;
}

void rollback_if_open(sqlite::Connection& connection) {
  // SQLite ends the transaction itself on some errors, such as a full disk; a ROLLBACK would then
  // fail.
  if (connection.in_transaction()) {
    if (auto r = connection.execute_batch("ROLLBACK"); !r) {
      logger().error("Failed to roll back migration transaction: {}", r.error().message);
    }
  }
}

}  // namespace

std::expected<sqlite::Connection, AppError> open_history_connection(
    const std::filesystem::path& db_path) {
  auto connection = sqlite::Connection::open(db_path);
  if (!connection) return std::unexpected(db_error(connection.error()));
  return std::move(*connection);
}

std::expected<void, AppError> convert_migration_tracking(sqlite::Connection& connection) {
  auto exists = legacy_table_exists(connection);
  // A failed lookup is treated like a missing table.
  if (!exists || !*exists) return {};

  auto version = connection.user_version();
  if (!version) return std::unexpected(db_error(version.error()));
  // A version already set wins, so later runs leave it alone.
  if (*version >= 1) return {};

  std::int64_t legacy = legacy_version(connection).value_or(0);
  if (legacy <= 0) return {};

  logger().info("Found migration tracking of the earlier storage layer at version {}", legacy);
  // With a legacy version of 2, user_version becomes 2 and migrate_to_latest runs just the third
  // and fourth steps.
  auto v = static_cast<std::int32_t>(legacy);
  if (auto set = connection.set_user_version(v); !set) {
    return std::unexpected(db_error(set.error()));
  }
  logger().info("Migration tracking converted: user_version set to {}", v);
  return {};
}

std::expected<void, AppError> migrate_to_latest(sqlite::Connection& connection) {
  logger().debug("some migrations defined (version: {}), try to migrate", kLatestSchemaVersion);
  auto current = connection.user_version();
  if (!current) return std::unexpected(db_error(current.error()));
  // A negative number cast to size_t would be huge: the loop would run no step, yet the version
  // would be set to the latest.
  if (*current < 0) {
    return std::unexpected(format_error("Invalid database version: {}", *current));
  }
  if (*current == kLatestSchemaVersion) {
    logger().debug("no migration to run, db already up to date");
    return {};
  }
  if (*current > kLatestSchemaVersion) {
    return std::unexpected(
        format_error("Database version {} is newer than the latest known version {}", *current,
                     kLatestSchemaVersion));
  }

  logger().debug("some migrations to run, target: {}, current: {}", kLatestSchemaVersion, *current);
  logger().trace("start migration transaction");
  // SQLite covers both table changes and user_version by the transaction, so steps and version
  // number take effect together or not at all.
  if (auto begin = connection.execute_batch("BEGIN DEFERRED"); !begin) {
    return std::unexpected(db_error(begin.error()));
  }
  // The version is also the index of the next step: at version 1 the loop runs indexes 1 to 3,
  // which error messages call migrations 2 to 4.
  for (auto step = static_cast<std::size_t>(*current); step < HISTORY_SCHEMA_STEPS.size(); ++step) {
    std::string_view sql = HISTORY_SCHEMA_STEPS[step];
    logger().debug("\tRunning: {}", sql);
    if (auto r = connection.execute_batch(sql); !r) {
      rollback_if_open(connection);
      return std::unexpected(format_error("Failed to run migration {}: {} (SQL: {})", step + 1,
                                          r.error().message, sql));
    }
  }
  const std::string set_version = fmt::format("PRAGMA user_version = {}", kLatestSchemaVersion);
  if (auto r = connection.execute_batch(set_version); !r) {
    rollback_if_open(connection);
    return std::unexpected(format_error("Failed to set database version: {} (SQL: {})",
                                        r.error().message, set_version));
  }
  // A COMMIT refused because the database is busy leaves the transaction open, hence the rollback.
  if (auto r = connection.execute_batch("COMMIT"); !r) {
    rollback_if_open(connection);
    return std::unexpected(
        format_error("Failed to commit migrations: {} (SQL: COMMIT)", r.error().message));
  }
  logger().trace("committed migration transaction");
  logger().info("Database migrated to version {}", kLatestSchemaVersion);
  return {};
}

std::expected<void, AppError> init_database(const std::filesystem::path& db_path) {
  logger().info("Initializing database at {}", debug_path(db_path));
  auto connection = open_history_connection(db_path);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // Without this, a file that the earlier layer had taken past the first step would start at
  // version 0, and the second step would fail on a column that exists.
  if (auto r = convert_migration_tracking(*connection); !r) return r;

  auto before = connection->user_version();
  if (!before) return std::unexpected(db_error(before.error()));
  logger().debug("Database version before migration: {}", *before);

  if (auto r = migrate_to_latest(*connection); !r) return r;

  auto after = connection->user_version();
  if (!after) return std::unexpected(db_error(after.error()));
  if (*before >= *after) {
    logger().debug("Database already at latest version {}", *after);
  } else {
    logger().info("Database migrated from version {} to {}", *before, *after);
  }
  return {};
}

}  // namespace velmo_app_lib::managers::history
