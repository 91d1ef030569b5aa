// UTF-8 text helpers shared by the text rules: decoding, validation, Unicode case mapping and
// character properties (through ICU), white-space trimming and splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::audio_toolkit::text {

bool is_valid_utf8(std::string_view text);

// The text itself when it is valid UTF-8, else a copy with every ill-formed sequence replaced by
// U+FFFD, so that no byte of the valid parts is lost.
std::string to_valid_utf8(std::string_view text);

// Decodes the code point at byte `i` of valid UTF-8 text and moves `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

void append_utf8(std::string& out, char32_t c);

std::size_t code_point_count(std::string_view text);

// Full Unicode case mappings of the root locale (one character may map to several, the final
// sigma is lower-cased by its context). The text must be valid UTF-8.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// The full upper-case mapping of one character.
std::string to_upper(char32_t c);

bool is_white_space(char32_t c);  // Unicode White_Space
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_numeric(char32_t c);      // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);
bool is_uppercase(char32_t c);  // Unicode Uppercase

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);
// Empty after trimming.
bool is_blank(std::string_view text);
// The pieces between runs of Unicode white space; never an empty piece.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Joins pieces with single spaces.
std::string join_words(const std::vector<std::string_view>& words);

}  // namespace velmo_app_lib::audio_toolkit::text
