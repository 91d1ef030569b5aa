// The token tables that the Moonshine engine reads from "tokenizer.json".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonvek/engine_error.h"

namespace sonvek::engines::moonshine {

class MoonshineTokenizer {
 public:
  // Reads "model"/"vocab" and the special entries of "added_tokens".
  static std::expected<MoonshineTokenizer, EngineError> from_file(
      const std::filesystem::path& path);
  // The same from the file's text.
  static std::expected<MoonshineTokenizer, EngineError> from_json_text(std::string_view text);

  // Token texts in order, special ids skipped, byte pieces "<0xNN>" as bytes, U+2581 as a space;
  // invalid UTF-8 becomes U+FFFD and one leading space is removed.
  std::string decode(std::span<const std::int64_t> ids) const;

  const std::unordered_map<std::uint32_t, std::string>& vocabulary() const { return vocab_; }
  const std::vector<std::uint32_t>& special_ids() const { return special_; }

 private:
  std::unordered_map<std::uint32_t, std::string> vocab_;
  std::vector<std::uint32_t> special_;
};

}  // namespace sonvek::engines::moonshine
