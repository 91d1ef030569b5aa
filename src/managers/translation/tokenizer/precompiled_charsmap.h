// The precompiled character map of a SentencePiece model: a double-array trie over UTF-8 byte
// sequences whose values index a pool of NUL-terminated replacement texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::managers::translation::tokenizer {

class PrecompiledCharsmap {
 public:
  // The decoded (not Base64) blob; an empty blob maps nothing.
  static std::expected<PrecompiledCharsmap, std::string> from_blob(std::string_view blob);
  // Replaces, from left to right, the longest prefix found in the map by its text; other
  // characters are copied (invalid bytes become U+FFFD).
  std::string normalize(std::string_view text) const;

 private:
  // Length and value of the longest key that prefixes the text, or length 0.
  std::pair<std::size_t, std::uint32_t> longest_prefix(std::string_view text) const;

  std::vector<std::uint32_t> units_;
  std::string pool_;
};

}  // namespace velmo_app_lib::managers::translation::tokenizer
