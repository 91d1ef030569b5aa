// A thin RAII layer over the SQLite C API: one Connection per sqlite3 handle, one Statement per
// prepared statement. Nothing here blocks beyond what SQLite itself does (the busy timeout), and
// neither type is safe to share between threads (connections are opened without a mutex).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_app_lib::utils::sqlite {

// An SQLite failure: the (extended) result code and SQLite's message.
struct Error {
  int code = SQLITE_ERROR;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// Storage class of a column value in the current row.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// "Integer", "Real", "Text", "Blob", "Null".
std::string_view column_type_name(ColumnType type);

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based (?1, ?2, ...).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, std::string_view value);
  Result<void> bind_null(int index);

  // Runs to the next row: true when a row is available, false when done.
  Result<bool> step();
  // Steps until done, skipping any rows.
  Result<void> run();
  Result<void> reset();

  int column_count() const;
  std::string_view column_name(int column) const;
  // The index of the column named `name`, compared without regard to ASCII case.
  std::optional<int> column_index(std::string_view name) const;
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string_view column_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Default flags of an operation: read-write, create, URI file names, no connection mutex.
  static constexpr int kDefaultFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  // Opens `path` with `flags`, extended result codes on and the given busy timeout.
  static Result<Connection> open(const std::filesystem::path& path, int flags = kDefaultFlags,
                                 std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in order (sqlite3_exec).
  Result<void> execute_batch(std::string_view sql);
  // Prepares the first statement of `sql`; trailing text other than blanks is an error.
  Result<Statement> prepare(std::string_view sql);

  Result<std::int32_t> user_version();
  Result<void> set_user_version(std::int32_t version);

  // True while an explicit transaction is open on this connection.
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error(int rc) const;

  sqlite3* db_ = nullptr;
};

}  // namespace velmo_app_lib::utils::sqlite
