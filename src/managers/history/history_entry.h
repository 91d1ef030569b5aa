// One row of transcription_history as the program sees it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lib/app_error.h"
#include "utils/sqlite.h"

namespace velmo_app_lib::managers::history {

struct HistoryEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::optional<std::uint8_t> post_process_action_key;

  bool operator==(const HistoryEntry&) const = default;
};

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// The JSON form: the fields as keys in declaration order, an absent optional as null.
nlohmann::ordered_json to_json(const HistoryEntry& entry);

// Column readers of the row rules; each looks the column up by name (ASCII case ignored) and
// fails with an invalid-column-type error for a value of the wrong storage class.
std::expected<std::int64_t, AppError> read_integer(const utils::sqlite::Statement& row,
                                                   std::string_view column);
std::expected<bool, AppError> read_bool(const utils::sqlite::Statement& row,
                                        std::string_view column);
std::expected<std::string, AppError> read_text(const utils::sqlite::Statement& row,
                                               std::string_view column);
std::expected<std::optional<std::string>, AppError> read_optional_text(
    const utils::sqlite::Statement& row, std::string_view column);
// An integer outside 0..255 reads as absent.
std::expected<std::optional<std::uint8_t>, AppError> read_optional_key(
    const utils::sqlite::Statement& row, std::string_view column);

// The current row as an entry.
std::expected<HistoryEntry, AppError> read_entry(const utils::sqlite::Statement& row);

}  // namespace velmo_app_lib::managers::history
