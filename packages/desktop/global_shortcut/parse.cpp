/*
 * Turns shortcut text into modifier bits plus an X key symbol, and back again. Parsing splits at
 * '+', trims and lowercases each part, then takes it as a modifier or hands it to key_sym, which
 * tries the computed ranges before the name table. Writing reads the same table in the other
 * direction, so text parsed from an alias comes back in one standard spelling.
 */
#include <X11/keysym.h>

#include <vector>

#include "desktop/global_shortcut/global_shortcut.h"

namespace desktop::global_shortcut {
namespace {

// Changes only ASCII letters, so the result does not depend on the locale. Inner blanks stay, so
// "page up" does not match "pageup".
std::string lower_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Named {
  const char* name;
  std::uint32_t sym;
};

// Names must be lowercase, since they are compared with lowercased words. Where a symbol has
// several names, shortcut_text writes the first, so the order matters: "return" is written back as
// "enter".
const Named kKeys[] = {
    {"space", XK_space},
    {"enter", XK_Return},
    {"return", XK_Return},
    {"tab", XK_Tab},
    {"escape", XK_Escape},
    {"esc", XK_Escape},
    {"backspace", XK_BackSpace},
    {"delete", XK_Delete},
    {"del", XK_Delete},
    {"insert", XK_Insert},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Prior},
    {"pagedown", XK_Next},
    {"up", XK_Up},
    {"down", XK_Down},
    {"left", XK_Left},
    {"right", XK_Right},
    {"arrowup", XK_Up},
    {"arrowdown", XK_Down},
    {"arrowleft", XK_Left},
    {"arrowright", XK_Right},
    {"minus", XK_minus},
    {"-", XK_minus},
    {"equal", XK_equal},
    {"=", XK_equal},
    {"comma", XK_comma},
    {",", XK_comma},
    {"period", XK_period},
    {".", XK_period},
    {"slash", XK_slash},
    {"/", XK_slash},
    {"semicolon", XK_semicolon},
    {";", XK_semicolon},
    {"quote", XK_apostrophe},
    {"'", XK_apostrophe},
    {"backquote", XK_grave},
    {"grave", XK_grave},
    {"`", XK_grave},
    {"bracketleft", XK_bracketleft},
    {"[", XK_bracketleft},
    {"bracketright", XK_bracketright},
    {"]", XK_bracketright},
    {"backslash", XK_backslash},
    {"\\", XK_backslash},
    {"capslock", XK_Caps_Lock},
    {"printscreen", XK_Print},
    {"pause", XK_Pause},
    {"numpadadd", XK_KP_Add},
    {"numpadsubtract", XK_KP_Subtract},
    {"numpadmultiply", XK_KP_Multiply},
    {"numpaddivide", XK_KP_Divide},
    {"numpaddecimal", XK_KP_Decimal},
    {"numpadenter", XK_KP_Enter},
};

std::expected<std::uint32_t, std::string> key_sym(const std::string& word) {
  // Letters, digits, keypad digits and function keys have consecutive key symbols, so an offset
  // from the first is enough: "c" and "keyc" both give XK_a + 2.
  if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') return XK_a + (word[0] - 'a');
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return XK_0 + (word[0] - '0');
  if (word.size() == 4 && word.starts_with("key") && word[3] >= 'a' && word[3] <= 'z') {
    return XK_a + (word[3] - 'a');
  }
  if (word.size() == 6 && word.starts_with("digit") && word[5] >= '0' && word[5] <= '9') {
    return XK_0 + (word[5] - '0');
  }
  if (word.size() == 7 && word.starts_with("numpad") && word[6] >= '0' && word[6] <= '9') {
    return XK_KP_0 + (word[6] - '0');
  }
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
      // Pushes the number so far below zero that later digits cannot bring it back: "f1x" ends at
      // -9928 and fails the range test. "f5" gives 5 and so XK_F1 + 4.
      if (word[i] < '0' || word[i] > '9') n = -1000;
      n = n * 10 + (word[i] - '0');
    }
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  for (const auto& k : kKeys) {
    if (word == k.name) return k.sym;
  }
  return std::unexpected("Couldn't identify \"" + word + "\" as a valid key");
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  Shortcut s;
  bool have_key = false;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Yields at least one part, even for empty text. "Alt + F5" becomes "alt" and "f5", while
  // "ctrl++" leaves empty parts, which are refused below; the plus key therefore has to be written
  // by name, as "numpadadd".
  while (true) {
    std::size_t plus = text.find('+', start);
    parts.push_back(lower_trim(text.substr(
        start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (const auto& p : parts) {
    // Modifiers may come in any order, before or after the key, and repeating one changes nothing
    // because the bits are ORed.
    if (p == "shift") {
      s.modifiers |= modifier::kShift;
    } else if (p == "ctrl" || p == "control") {
      s.modifiers |= modifier::kCtrl;
    } else if (p == "alt" || p == "option") {
      s.modifiers |= modifier::kAlt;
    } else if (p == "super" || p == "cmd" || p == "command" || p == "meta" || p == "win" ||
               p == "windows") {
      s.modifiers |= modifier::kSuper;
    } else {
      if (p.empty()) return std::unexpected(std::string("Couldn't parse an empty key"));
      if (have_key) return std::unexpected("Multiple main keys: \"" + p + "\"");
      auto sym = key_sym(p);
      if (!sym) return std::unexpected(sym.error());
      s.key = *sym;
      have_key = true;
    }
  }
  if (!have_key) return std::unexpected(std::string("Shortcut has no main key"));
  // The modifiers take the top byte, above the key symbols key_sym returns, so different
  // combinations get different ids: ctrl+shift+space is 0x3 and 0x20, giving 0x03000020.
  s.id = (s.modifiers << 24) ^ s.key;
  return s;
}

std::string shortcut_text(const Shortcut& s) {
  std::string out;
  auto add = [&](const char* m) {
    out += m;
    out += '+';
  };
  // The order is fixed whatever the input had, so "shift+ctrl+a" is written as "ctrl+shift+a".
  if (s.modifiers & modifier::kCtrl) add("ctrl");
  if (s.modifiers & modifier::kAlt) add("alt");
  if (s.modifiers & modifier::kShift) add("shift");
  if (s.modifiers & modifier::kSuper) add("super");
  std::string key;
  for (const auto& k : kKeys) {
    if (k.sym == s.key) {
      key = k.name;
      break;
    }
  }
  // Covers the ranges key_sym computes, which have no table entries; XK_F1 + 4 becomes "f5" again.
  if (key.empty()) {
    if (s.key >= XK_a && s.key <= XK_z)
      key = std::string(1, static_cast<char>('a' + s.key - XK_a));
    else if (s.key >= XK_0 && s.key <= XK_9)
      key = std::string(1, static_cast<char>('0' + s.key - XK_0));
    else if (s.key >= XK_F1 && s.key <= XK_F24)
      key = "f" + std::to_string(s.key - XK_F1 + 1);
    else if (s.key >= XK_KP_0 && s.key <= XK_KP_9)
      key = "numpad" + std::to_string(s.key - XK_KP_0);
  }
  return out + key;
}

}  // namespace desktop::global_shortcut
