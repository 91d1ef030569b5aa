// Keys, modifier sets and hotkeys: names, text forms, parsing and matching.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "kelvo_keys/kelvo_keys.h"

namespace kelvo_keys {
namespace {

// Translates between hotkeys and text, and decides whether held modifiers satisfy a hotkey. Two
// static tables drive the text side: one indexed by the numeric value of `Key`, the other pairing
// modifier bits with their spellings. Parsing trims and lower-cases each part between plus signs,
// then looks it up among the modifiers first and the keys second. Matching works on bits alone,
// and `should_block` applies it to the shared blocking set under that set's mutex. The tables do
// not change once built, so the lookups take no lock of their own.
struct KeyInfo {
  std::string name;
  std::string display;
  // Lower-case spellings for `key_from_name`. None contains '+', because `parse_hotkey` splits
  // there; the keypad's plus key is therefore accepted only as "keypadplus".
  std::vector<std::string> accepted;
};

// Built once, on first use; C++ makes that initialization safe across threads. A key's enumerator
// value is its index, so a new `Key` needs a `set` call here and a matching `kKeyCount`, or its
// texts stay empty or fall outside the array.
const std::array<KeyInfo, kKeyCount>& key_table() {
  static const std::array<KeyInfo, kKeyCount> table = [] {
    std::array<KeyInfo, kKeyCount> t;
    auto set = [&](Key k, std::string name, std::string display,
                   std::initializer_list<std::string> accepted) {
      t[static_cast<int>(k)] = {std::move(name), std::move(display), accepted};
    };
    // The loops rely on A to Z, Num0 to Num9, Keypad0 to Keypad9 and F1 to F20 each being
    // consecutive in the enum. Here i = 2 fills Key::C with "C" and "c".
    for (int i = 0; i < 26; ++i) {
      std::string upper(1, static_cast<char>('A' + i));
      std::string lower(1, static_cast<char>('a' + i));
      set(static_cast<Key>(static_cast<int>(Key::A) + i), upper, upper, {lower});
    }
    // A bare digit means the main row: "7" and "num7" give Num7, while the keypad's key needs
    // "keypad7".
    for (int i = 0; i < 10; ++i) {
      std::string digit = std::to_string(i);
      set(static_cast<Key>(static_cast<int>(Key::Num0) + i), "Num" + digit, digit,
          {digit, "num" + digit});
      set(static_cast<Key>(static_cast<int>(Key::Keypad0) + i), "Keypad" + digit, "Keypad" + digit,
          {"keypad" + digit});
    }
    // Counts from 1 to match the names, hence the minus one: i = 20 lands on F1 + 19, which is
    // F20.
    for (int i = 1; i <= 20; ++i) {
      std::string n = std::to_string(i);
      set(static_cast<Key>(static_cast<int>(Key::F1) + i - 1), "F" + n, "F" + n, {"f" + n});
    }
    set(Key::Space, "Space", "Space", {"space"});
    set(Key::Return, "Return", "Return", {"enter", "return"});
    set(Key::Tab, "Tab", "Tab", {"tab"});
    set(Key::Escape, "Escape", "Escape", {"esc", "escape"});
    set(Key::Delete, "Delete", "Delete", {"backspace", "delete"});
    set(Key::ForwardDelete, "ForwardDelete", "ForwardDelete", {"del", "forwarddelete"});
    set(Key::Home, "Home", "Home", {"home"});
    set(Key::End, "End", "End", {"end"});
    set(Key::PageUp, "PageUp", "PageUp", {"pageup"});
    set(Key::PageDown, "PageDown", "PageDown", {"pagedown"});
    set(Key::LeftArrow, "LeftArrow", "Left", {"left", "leftarrow"});
    set(Key::RightArrow, "RightArrow", "Right", {"right", "rightarrow"});
    set(Key::UpArrow, "UpArrow", "Up", {"up", "uparrow"});
    set(Key::DownArrow, "DownArrow", "Down", {"down", "downarrow"});
    set(Key::Minus, "Minus", "-", {"-", "minus"});
    set(Key::Equal, "Equal", "=", {"=", "equal", "equals"});
    set(Key::LeftBracket, "LeftBracket", "[", {"[", "leftbracket"});
    set(Key::RightBracket, "RightBracket", "]", {"]", "rightbracket"});
    set(Key::Backslash, "Backslash", "\\", {"\\", "backslash"});
    set(Key::Semicolon, "Semicolon", ";", {";", "semicolon"});
    set(Key::Quote, "Quote", "'", {"'", "quote"});
    set(Key::Comma, "Comma", ",", {",", "comma"});
    set(Key::Period, "Period", ".", {".", "period"});
    set(Key::Slash, "Slash", "/", {"/", "slash"});
    set(Key::Grave, "Grave", "`", {"`", "grave", "backtick"});
    set(Key::KeypadDecimal, "KeypadDecimal", "Keypad.", {"keypad.", "keypaddecimal"});
    set(Key::KeypadMultiply, "KeypadMultiply", "Keypad*", {"keypad*", "keypadmultiply"});
    set(Key::KeypadPlus, "KeypadPlus", "Keypad+", {"keypadplus"});
    set(Key::KeypadClear, "KeypadClear", "KeypadClear", {"keypadclear"});
    set(Key::KeypadDivide, "KeypadDivide", "Keypad/", {"keypad/", "keypaddivide"});
    set(Key::KeypadEnter, "KeypadEnter", "KeypadEnter", {"keypadenter"});
    set(Key::KeypadMinus, "KeypadMinus", "Keypad-", {"keypad-", "keypadminus"});
    set(Key::KeypadEquals, "KeypadEquals", "Keypad=", {"keypad=", "keypadequals"});
    set(Key::CapsLock, "CapsLock", "CapsLock", {"caps", "capslock"});
    set(Key::ScrollLock, "ScrollLock", "ScrollLock", {"scroll", "scrolllock"});
    set(Key::NumLock, "NumLock", "NumLock", {"numlock"});
    set(Key::MouseLeft, "MouseLeft", "MouseLeft", {"mouseleft", "leftclick", "lmb", "mouse1"});
    set(Key::MouseRight, "MouseRight", "MouseRight", {"mouseright", "rightclick", "rmb", "mouse2"});
    set(Key::MouseMiddle, "MouseMiddle", "MouseMiddle",
        {"mousemiddle", "middleclick", "mmb", "mouse3"});
    set(Key::MouseX1, "MouseX1", "MouseX1", {"mousex1", "xbutton1", "back", "mouse4"});
    set(Key::MouseX2, "MouseX2", "MouseX2", {"mousex2", "xbutton2", "forward", "mouse5"});
    return t;
  }();
  return table;
}

struct ModifierName {
  Modifiers bits;
  std::initializer_list<const char*> names;
};

// A name without a side carries both side bits, which `modifiers_match` reads as "either side". A
// name with a side carries one bit and demands that very key.
const ModifierName kModifierNames[] = {
    {mods::CTRL, {"ctrl", "control"}},
    {mods::CTRL_LEFT,
     {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"}},
    {mods::CTRL_RIGHT,
     {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"}},
    {mods::SHIFT, {"shift"}},
    {mods::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}},
    {mods::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}},
    {mods::OPT, {"alt", "opt", "option"}},
    {mods::OPT_LEFT,
     {"lalt", "lopt", "loption", "altleft", "alt_left", "optleft", "opt_left", "optionleft",
      "option_left"}},
    {mods::OPT_RIGHT,
     {"ralt", "ropt", "roption", "altgr", "altright", "alt_right", "optright", "opt_right",
      "optionright", "option_right"}},
    {mods::CMD, {"cmd", "command", "meta", "super", "win", "windows"}},
    {mods::CMD_LEFT,
     {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left", "metaleft",
      "meta_left", "superleft", "super_left", "winleft", "win_left", "windowsleft",
      "windows_left"}},
    {mods::CMD_RIGHT,
     {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right", "metaright",
      "meta_right", "superright", "super_right", "winright", "win_right", "windowsright",
      "windows_right"}},
    {mods::FN, {"fn", "function"}},
};

// Compares whole names, so the order of the entries does not matter as long as no spelling appears
// twice. The caller lower-cases first.
std::optional<Modifiers> modifier_from_name(std::string_view lower) {
  for (const auto& m : kModifierNames) {
    for (const char* n : m.names) {
      if (lower == n) return m.bits;
    }
  }
  return std::nullopt;
}

// Unicode white space at either end of UTF-8 text (ASCII and the common multi-byte spaces).
constexpr std::string_view kWideSpaces[] = {"\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                            "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                            "\u2008", "\u2009", "\u200a", "\u2028", "\u2029",
                                            "\u202f", "\u205f", "\u3000", "\u0085"};

// Takes an unsigned char so that bytes of multi-byte characters compare as 0x80 and above, not as
// negative numbers.
bool ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

// Length in bytes of the one space character at the front, 0 if there is none. An ASCII space
// gives 1, U+00A0 gives 2 and U+3000 gives 3 in UTF-8.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(s.front()))) return 1;
  for (auto w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// The counterpart for the end. Comparing the complete byte sequence, lead byte included, keeps it
// from cutting a different character that merely ends in the same byte.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  for (auto w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// Strips one space character per round until a length of 0 ends each loop; text of nothing but
// spaces becomes empty. The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (std::size_t n = leading_space(s))
    s.remove_prefix(n);
  while (std::size_t n = trailing_space(s))
    s.remove_suffix(n);
  return s;
}

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII characters pass through
// intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// The view points into the static table, so callers may keep it. The key must be a real
// enumerator, as its value is used directly as the index.
std::string_view key_name(Key key) {
  return key_table()[static_cast<int>(key)].name;
}
std::string_view key_display(Key key) {
  return key_table()[static_cast<int>(key)].display;
}

// Exact comparison, so "Enter" finds nothing while "enter" gives Return; `parse_hotkey`
// lower-cases beforehand. Were two keys to share a spelling, the one earlier in the enum would
// win.
std::optional<Key> key_from_name(std::string_view lower_name) {
  const auto& t = key_table();
  for (int i = 0; i < kKeyCount; ++i) {
    for (const auto& n : t[i].accepted) {
      if (n == lower_name) return static_cast<Key>(i);
    }
  }
  return std::nullopt;
}

// The order is fixed by the table below, not by bit value: SHIFT_RIGHT with both Ctrl bits gives
// "Ctrl+ShiftRight". Bits outside the named modifiers are left out here, whereas `debug_modifiers`
// prints them.
std::string display_modifiers(Modifiers m) {
  struct Pair {
    Modifiers left, right;
    const char* name;
  };
  const Pair pairs[] = {{mods::CTRL_LEFT, mods::CTRL_RIGHT, "Ctrl"},
                        {mods::OPT_LEFT, mods::OPT_RIGHT, "Opt"},
                        {mods::SHIFT_LEFT, mods::SHIFT_RIGHT, "Shift"},
                        {mods::CMD_LEFT, mods::CMD_RIGHT, "Cmd"}};
  std::string out;
  auto add = [&](std::string part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  for (const auto& p : pairs) {
    bool l = m & p.left, r = m & p.right;
    if (l && r) {
      add(p.name);
    } else if (l) {
      add(std::string(p.name) + "Left");
    } else if (r) {
      add(std::string(p.name) + "Right");
    }
  }
  if (m & mods::FN) add("Fn");
  return out;
}

std::string debug_modifiers(Modifiers m) {
  struct Flag {
    Modifiers bits;
    const char* name;
  };
  // Single bits stand before the pairs, so both Ctrl bits print as "CTRL_LEFT | CTRL_RIGHT".
  const Flag flags[] = {
      {mods::CMD_LEFT, "CMD_LEFT"},
      {mods::SHIFT_LEFT, "SHIFT_LEFT"},
      {mods::CTRL_LEFT, "CTRL_LEFT"},
      {mods::OPT_LEFT, "OPT_LEFT"},
      {mods::FN, "FN"},
      {mods::CMD_RIGHT, "CMD_RIGHT"},
      {mods::SHIFT_RIGHT, "SHIFT_RIGHT"},
      {mods::CTRL_RIGHT, "CTRL_RIGHT"},
      {mods::OPT_RIGHT, "OPT_RIGHT"},
      {mods::CMD, "CMD"},
      {mods::SHIFT, "SHIFT"},
      {mods::CTRL, "CTRL"},
      {mods::OPT, "OPT"},
  };
  if (m == 0) return "Modifiers(0x0)";
  std::string out;
  Modifiers written = 0;
  for (const auto& f : flags) {
    // Takes a flag only if all its bits are set and at least one of them is not yet written, which
    // prevents naming the same bits twice.
    if ((m & f.bits) == f.bits && (written & f.bits) != f.bits) {
      if (!out.empty()) out += " | ";
      out += f.name;
      written |= f.bits;
    }
  }
  // Whatever no flag covered is shown in hex: 0x201 becomes "Modifiers(CMD_LEFT | 0x200)".
  Modifiers unknown = m & ~written;
  if (unknown != 0) {
    if (!out.empty()) out += " | ";
    out += fmt::format("0x{:x}", unknown);
  }
  return "Modifiers(" + out + ")";
}

// Judges each left/right pair by itself, and one failing pair rejects the whole. A hotkey with
// CTRL accepts either Ctrl key or both, but not Ctrl with Shift, because the Shift pair was not
// asked for.
bool modifiers_match(Modifiers hotkey, Modifiers held) {
  const Modifiers pairs[][2] = {{mods::CMD_LEFT, mods::CMD_RIGHT},
                                {mods::SHIFT_LEFT, mods::SHIFT_RIGHT},
                                {mods::CTRL_LEFT, mods::CTRL_RIGHT},
                                {mods::OPT_LEFT, mods::OPT_RIGHT}};
  for (const auto& p : pairs) {
    bool hl = hotkey & p[0], hr = hotkey & p[1];
    bool el = held & p[0], er = held & p[1];
    if (!hl && !hr) {
      // A modifier the hotkey does not name must not be held; otherwise Ctrl+A would also fire on
      // Ctrl+Shift+A.
      if (el || er) return false;
    } else if (hl && !hr) {
      // Only the named side is tested, so a CTRL_LEFT hotkey still matches while both Ctrl keys
      // are down.
      if (!el) return false;
    } else if (!hl && hr) {
      if (!er) return false;
    } else if (!el && !er) {
      // Both bits set means either side will do; it fails only when neither is held.
      return false;
    }
  }
  // Fn has no sides and must agree exactly, held or not. Bits outside the nine named ones play no
  // part in the match.
  return (hotkey & mods::FN) == (held & mods::FN);
}

std::string display_hotkey(const Hotkey& h) {
  // Must come first: without it, an empty hotkey would reach the next line and display as an empty
  // string.
  if (h.modifiers == 0 && !h.key) return "(none)";
  if (!h.key) return display_modifiers(h.modifiers);
  if (h.modifiers == 0) return std::string(key_display(*h.key));
  return display_modifiers(h.modifiers) + "+" + std::string(key_display(*h.key));
}

// Uses the key's name, not its display text, so the minus key shows as Some(Minus).
std::string debug_hotkey(const Hotkey& h) {
  std::string key = h.key ? "Some(" + std::string(key_name(*h.key)) + ")" : "None";
  return "Hotkey { modifiers: " + debug_modifiers(h.modifiers) + ", key: " + key + " }";
}

std::string debug_hotkey_id(HotkeyId id) {
  return fmt::format("HotkeyId({})", id.value);
}

// `detail` is worked into the text of the kinds that carry one; EmptyHotkey and MutexPoisoned
// ignore it.
std::string HotkeyError::message() const {
  switch (kind) {
    case Kind::EmptyHotkey:
      return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case Kind::InvalidFormat:
      return "Invalid hotkey format: " + detail;
    case Kind::UnrecognizedKey:
      return "Unknown key: " + detail;
    case Kind::AlreadyRegistered:
      return "Hotkey already registered: " + detail;
    case Kind::HotkeyNotFound:
      return "Hotkey with id " + detail + " not found";
    case Kind::MutexPoisoned:
      return "Internal error: Mutex poisoned";
    case Kind::ListenerFailed:
      return "Failed to start the key listener: " + detail;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return detail;
}

// Parts may come in any order, case and spacing: " Shift + a+CTRL " sets the SHIFT bits, then
// Key::A, then the CTRL bits. The first bad part ends the parse with an error.
std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text) {
  std::string_view whole = trim(text);
  if (whole.empty()) return std::unexpected(HotkeyError{HotkeyError::Kind::EmptyHotkey, {}});
  Hotkey h;
  while (true) {
    std::size_t plus = whole.find('+');
    // For the last part `plus` is npos, and `substr` then takes all that remains.
    std::string_view part = trim(whole.substr(0, plus));
    // Empty parts are skipped, so "Ctrl++A" reads as Ctrl+A and "Ctrl+" as Ctrl alone.
    if (!part.empty()) {
      std::string lower = ascii_lower(part);
      if (auto bits = modifier_from_name(lower)) {
        // Bits accumulate, so repeating a modifier is harmless, and "lctrl+rctrl" equals "ctrl":
        // either side, not both at once.
        h.modifiers |= *bits;
      } else {
        // Tested before the lookup, so a second key is refused even if it repeats the first or is
        // unknown. The errors quote the part as typed, not its lower-case form.
        if (h.key) {
          return std::unexpected(HotkeyError{
              HotkeyError::Kind::InvalidFormat,
              "Multiple keys specified: already have a key, found '" + std::string(part) + "'"});
        }
        auto key = key_from_name(lower);
        if (!key) {
          return std::unexpected(
              HotkeyError{HotkeyError::Kind::UnrecognizedKey, std::string(part)});
        }
        h.key = key;
      }
    }
    if (plus == std::string_view::npos) break;
    whole.remove_prefix(plus + 1);
  }
  // Text such as "+" is not empty after trimming but yields no parts, so it is caught only here.
  if (h.modifiers == 0 && !h.key) {
    return std::unexpected(HotkeyError{HotkeyError::Kind::EmptyHotkey, {}});
  }
  return h;
}

std::string_view debug_hotkey_state(HotkeyState s) {
  return s == HotkeyState::Pressed ? "Pressed" : "Released";
}

// An absent key matches only hotkeys made of modifiers alone, because the optionals must be equal.
// A null set blocks nothing. The caller must not already hold the set's mutex, which is taken here
// because the manager changes the set from another thread.
bool should_block(const BlockingHotkeys* blocking, Modifiers modifiers, std::optional<Key> key) {
  if (blocking == nullptr) return false;
  std::lock_guard lock(blocking->mutex);
  return std::any_of(blocking->hotkeys.begin(), blocking->hotkeys.end(), [&](const Hotkey& h) {
    return h.key == key && modifiers_match(h.modifiers, modifiers);
  });
}

}  // namespace kelvo_keys
