// How a text is typed with a keyboard that lacks most of its characters: keys that already
// produce a character without modifiers are pressed as they are; the other characters are bound
// for a while to spare key codes, as many at a time as there are spare codes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmo_app_lib::platform {

// The key symbol that types `c`: Return for a line feed, Tab, the Latin-1 symbols for their
// characters, the Unicode symbol (0x01000000 + code point) for every other one; 0 for control
// characters, which are not typed.
std::uint32_t keysym_for(char32_t c);

struct TypingChunk {
  struct Stroke {
    bool remapped;  // `code` is an index into `bindings`, else a key code
    unsigned code;
  };
  std::vector<std::uint32_t> bindings;  // symbols for the spare codes, in spare-code order
  std::vector<Stroke> strokes;
};

// Splits `text` into chunks. `direct` maps the symbols that a key types without modifiers to
// that key's code. A carriage return before a line feed is dropped; ill-formed UTF-8 types
// U+FFFD. Fails when a character needs a spare code and there is none.
std::expected<std::vector<TypingChunk>, std::string> plan_typing(
    std::string_view text, const std::unordered_map<std::uint32_t, unsigned>& direct,
    std::size_t spare_codes);

}  // namespace velmo_app_lib::platform
