/*
 * Turns a row of a SQLite result into a HistoryEntry, and an entry into JSON. read_entry calls one
 * typed reader per field; the reader finds its column by name, checks the stored type and then
 * takes the value, and the first failure ends the read with an error. The type checks are needed
 * because SQLite lets a column hold values of other types than declared and converts them silently
 * on access. Text must also be valid UTF-8, which the JSON library requires when it writes text
 * out.
 */
#include "managers/history/history_entry.h"

#include <fmt/format.h>

namespace velmo_app_lib::managers::history {

namespace sqlite = utils::sqlite;

// Each round decodes one character: the first byte gives the length and the top bits, each
// following byte adds six more. E2 82 AC gives 0x2, then 0x82, then 0x20AC, and `i` moves on by
// three.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) cannot start a character, nor can 0xF8 and above.
      return false;
    }
    // Catches a character cut off at the end before the loop reads past the text.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The byte pattern alone admits bad values: C0 80 decodes to 0, which fits in one byte, and ED
    // A0 80 to the surrogate 0xD800.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace {

std::expected<int, AppError> column_of(const sqlite::Statement& row, std::string_view column) {
  auto index = row.column_index(column);
  if (!index) return std::unexpected(format_error("Invalid column name: {}", column));
  return *index;
}

AppError invalid_type(const sqlite::Statement& row, int index) {
  return format_error("Invalid column type {} at index: {}, name: {}",
                      sqlite::column_type_name(row.column_type(index)), index,
                      row.column_name(index));
}

}  // namespace

// ordered_json keeps keys in the order of assignment, so moving a line here changes the output.
nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["file_name"] = e.file_name;
  j["timestamp"] = e.timestamp;
  j["saved"] = e.saved;
  j["title"] = e.title;
  j["transcription_text"] = e.transcription_text;
  // Wrapping the value gives both branches of the conditional a common type.
  j["post_processed_text"] =
      e.post_processed_text ? nlohmann::ordered_json(*e.post_processed_text) : nullptr;
  j["post_process_prompt"] =
      e.post_process_prompt ? nlohmann::ordered_json(*e.post_process_prompt) : nullptr;
  j["post_process_action_key"] =
      e.post_process_action_key ? nlohmann::ordered_json(*e.post_process_action_key) : nullptr;
  return j;
}

std::expected<std::int64_t, AppError> read_integer(const sqlite::Statement& row,
                                                   std::string_view column) {
  auto index = column_of(row, column);
  if (!index) return std::unexpected(std::move(index.error()));
  // Asked for an integer, SQLite would convert the text "abc" to 0 instead of failing.
  if (row.column_type(*index) != sqlite::ColumnType::Integer) {
    return std::unexpected(invalid_type(row, *index));
  }
  return row.column_int64(*index);
}

std::expected<bool, AppError> read_bool(const sqlite::Statement& row, std::string_view column) {
  auto value = read_integer(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

std::expected<std::string, AppError> read_text(const sqlite::Statement& row,
                                               std::string_view column) {
  auto index = column_of(row, column);
  if (!index) return std::unexpected(std::move(index.error()));
  if (row.column_type(*index) != sqlite::ColumnType::Text) {
    return std::unexpected(invalid_type(row, *index));
  }
  std::string_view text = row.column_text(*index);
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        format_error("Invalid UTF-8 text at index: {}, name: {}", *index, row.column_name(*index)));
  }
  // Copied because SQLite's text buffer does not outlive the next step of the statement.
  return std::string(text);
}

std::expected<std::optional<std::string>, AppError> read_optional_text(const sqlite::Statement& row,
                                                                       std::string_view column) {
  auto index = column_of(row, column);
  if (!index) return std::unexpected(std::move(index.error()));
  // NULL is settled first, since read_text would reject it as a wrong type.
  if (row.column_type(*index) == sqlite::ColumnType::Null) return std::optional<std::string>();
  auto text = read_text(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<std::uint8_t>, AppError> read_optional_key(const sqlite::Statement& row,
                                                                       std::string_view column) {
  auto index = column_of(row, column);
  if (!index) return std::unexpected(std::move(index.error()));
  if (row.column_type(*index) == sqlite::ColumnType::Null) return std::optional<std::uint8_t>();
  auto value = read_integer(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  // 300 reads as absent rather than being cut to 44 by the cast; a text value is still an error.
  if (*value < 0 || *value > 255) return std::optional<std::uint8_t>();
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*value));
}

std::expected<HistoryEntry, AppError> read_entry(const sqlite::Statement& row) {
  HistoryEntry e;
// `#field` makes the member name the column name too, so a member cannot be renamed without the
// column in the query.
#define VELMO_READ(field, reader)                         \
  {                                                       \
    auto v = reader(row, #field);                         \
    if (!v) return std::unexpected(std::move(v.error())); \
    e.field = std::move(*v);                              \
  }
  VELMO_READ(id, read_integer)
  VELMO_READ(file_name, read_text)
  VELMO_READ(timestamp, read_integer)
  VELMO_READ(saved, read_bool)
  VELMO_READ(title, read_text)
  VELMO_READ(transcription_text, read_text)
  VELMO_READ(post_processed_text, read_optional_text)
  VELMO_READ(post_process_prompt, read_optional_text)
  VELMO_READ(post_process_action_key, read_optional_key)
#undef VELMO_READ
  return e;
}

}  // namespace velmo_app_lib::managers::history
