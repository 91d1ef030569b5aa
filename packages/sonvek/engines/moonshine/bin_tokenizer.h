// The token table "tokenizer.bin" of streaming Moonshine models.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonvek/engine_error.h"

namespace sonvek::engines::moonshine {

class BinTokenizer {
 public:
  // Entries of a length prefix (0: empty; 1..127: that length; 128..255 with a second byte:
  // (b - 128) + 128 x second) and the token bytes; an entry running past the end is dropped.
  static BinTokenizer parse(std::string_view bytes);

  // Ids in range, without empty tokens and "<...>" markers; U+2581 as a space; trimmed.
  std::string decode(std::span<const std::int64_t> ids) const;

  const std::vector<std::string>& tokens() const { return tokens_; }

 private:
  std::vector<std::string> tokens_;
};

std::expected<BinTokenizer, EngineError> load_bin_tokenizer(const std::filesystem::path& model_dir);

}  // namespace sonvek::engines::moonshine
