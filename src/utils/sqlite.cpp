/*
 * Wraps the SQLite C API in two move-only owners, Connection for the database handle and Statement
 * for a prepared statement, and returns failures as Error values. Connection::open sets up the
 * handle, prepare compiles one statement on it, and the caller then binds values, steps, and reads
 * columns of the current row. A Statement borrows the database handle to fetch error texts, which
 * describe the latest call on that connection, so they are read right after a failure.
 */
#include "utils/sqlite.h"

#include <fmt/format.h>

#include <utility>

namespace velmo_app_lib::utils::sqlite {

namespace {

// Semicolons count as blank but SQL comments do not, so prepare accepts "SELECT 1;;" and rejects
// "SELECT 1; -- x".
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// Leaves bytes outside A to Z alone, whatever the locale.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Null";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without the self check, a self-move would finalize the statement and then keep the dangling
  // pointer.
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::last_error(int rc) const {
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the text before returning, so value may be a temporary.
// Parameter indexes start at 1, unlike column indexes, which start at 0.
Result<void> Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Read before the reset, since later calls on the connection can change its message.
  Error error = last_error(rc);
  // Leave the statement reusable and release any lock it holds.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Steps to the end and discards the rows. Call reset before binding new values, because SQLite
// refuses to bind on a statement that has been stepped and not reset.
Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// Bound values survive a reset; parameters that are not bound again keep their old ones.
Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// When several columns share a name, the leftmost one wins.
std::optional<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    if (equal_ignoring_ascii_case(column_name(i), name)) return i;
  }
  return std::nullopt;
}

// Ask for the type before reading the value: a converting read such as column_text on an integer
// leaves the reported type undefined.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string_view Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // Asked after column_text so that the size is that of the UTF-8 text. The returned view points
  // into SQLite's memory and ends with the next step, reset or finalize.
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, int flags,
                                    std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message is copied first, then the handle is
    // closed; closing null does nothing.
    Error error{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // The object owns the handle from here on, so the error return below closes it.
  Connection connection(db);
  // Later errors carry the detailed code, for example 2067 for a unique constraint instead of the
  // general 19.
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(connection.last_error(rc));
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 defers the close until every statement of this connection is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Connection::last_error(int rc) const {
  const char* msg = db_ != nullptr ? sqlite3_errmsg(db_) : nullptr;
  return Error{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. Execution stops
  // at the first failing statement; outside a transaction the earlier ones keep their effect.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{sqlite3_extended_errcode(db_),
                message != nullptr ? std::string(message) : last_error(rc).message};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // SQL with nothing but blanks or comments compiles without an error and yields no statement.
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  // Takes ownership before the tail is checked, so a rejected statement is finalized on return.
  Statement statement(db_, stmt);
  // For "SELECT 1; SELECT 2" used is 9 and the rest, " SELECT 2", is refused; after "SELECT 1; "
  // only a space remains, which passes.
  std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (used < sql.size() && !blank(sql.substr(used))) {
    return std::unexpected(Error{SQLITE_MISUSE, "Multiple statements provided"});
  }
  return statement;
}

Result<std::int32_t> Connection::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error{SQLITE_ERROR, "Query returned no rows"});
  return static_cast<std::int32_t>(stmt->column_int64(0));
}

Result<void> Connection::set_user_version(std::int32_t version) {
  return execute_batch(fmt::format("PRAGMA user_version = {}", version));
}

bool Connection::in_transaction() const {
  // SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK.
  return db_ != nullptr && !sqlite3_get_autocommit(db_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

}  // namespace velmo_app_lib::utils::sqlite
