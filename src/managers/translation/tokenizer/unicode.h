// UTF-8 helpers of the tokenizer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo_app_lib::managers::translation::tokenizer {

// Length in bytes of the valid UTF-8 character at s[i], or 0 when the bytes there are invalid.
std::size_t utf8_char_length(std::string_view s, std::size_t i);
// The code point of the valid character at s[i] (its length from utf8_char_length).
char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t length);
void utf8_append(std::string& out, char32_t cp);
// Replaces every invalid byte by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Unicode White_Space.
bool is_unicode_whitespace(char32_t cp);
// Unicode alphanumeric (letters, marks and numbers) or underscore.
bool is_word_char(char32_t cp);

}  // namespace velmo_app_lib::managers::translation::tokenizer
