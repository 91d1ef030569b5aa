// The token table "tokens.txt" of SenseVoice models.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sonvek/engine_error.h"

namespace sonvek::engines::sense_voice {

using TokenTable = std::unordered_map<std::int64_t, std::string>;

// One "<text> <id>" entry per line, split at the line's last white space; bad lines are skipped
// and a later line replaces an earlier one with the same id.
TokenTable parse_tokens(std::string_view text);
std::expected<TokenTable, EngineError> load_tokens(const std::filesystem::path& path);

// Standard Base64 with required padding; none when the text is not such.
std::optional<std::string> decode_base64(std::string_view text);
// Replaces every token text that is Base64 of valid UTF-8 by the decoded text.
void decode_base64_tokens(TokenTable& tokens);

}  // namespace sonvek::engines::sense_voice
