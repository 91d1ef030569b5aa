/*
 * Checks the text side of hotkeys: parsing, error messages, display and debug forms, and the rule
 * that decides whether held modifiers satisfy a hotkey. Tables of inputs and expected results
 * cover parsing and matching. A further test displays each key with several modifier sets and
 * parses the text back, which ties the two directions together.
 */
#include <gtest/gtest.h>

#include "kelvo_keys/kelvo_keys.h"

namespace kelvo_keys {
namespace {

// On a failed parse this records the failure and returns an empty hotkey, so the caller goes on
// and its own comparisons fail as well.
Hotkey hk(std::string_view text) {
  auto h = parse_hotkey(text);
  EXPECT_TRUE(h.has_value()) << text << ": " << (h ? "" : h.error().message());
  return h.value_or(Hotkey{});
}

TEST(ParseHotkey, AcceptedTexts) {
  struct Case {
    const char* text;
    Modifiers modifiers;
    std::optional<Key> key;
  };
  // Parts may come in any order, empty parts between plus signs are skipped, and repeats are
  // merged. A modifier named without a side stands for both of its bits, so "lctrl+rctrl" equals
  // "ctrl". Blanks around a part are dropped, including the no-break space U+00A0 and the
  // ideographic space U+3000.
  const Case cases[] = {
      {"Ctrl + Space", mods::CTRL, Key::Space},
      {"CTRL+space", mods::CTRL, Key::Space},
      {"space+ctrl", mods::CTRL, Key::Space},
      {"ctrl++a", mods::CTRL, Key::A},
      {"+ctrl+a+", mods::CTRL, Key::A},
      {"ctrl", mods::CTRL, std::nullopt},
      {"lctrl+rctrl", mods::CTRL, std::nullopt},
      {"ctrl+ctrl+a", mods::CTRL, Key::A},
      {"rctrl", mods::CTRL_RIGHT, std::nullopt},
      {"f20", 0, Key::F20},
      {"fn+f", mods::FN, Key::F},
      {"alt+space", mods::OPT, Key::Space},
      {"altgr+e", mods::OPT_RIGHT, Key::E},
      {"win+shift+5", mods::CMD | mods::SHIFT, Key::Num5},
      {"enter", 0, Key::Return},
      {"keypadenter", 0, Key::KeypadEnter},
      {"ctrl+keypadplus", mods::CTRL, Key::KeypadPlus},
      {"\u00a0 ctrl+`\u3000", mods::CTRL, Key::Grave},
      {"mouse4", 0, Key::MouseX1},
      {"ctrl+\\", mods::CTRL, Key::Backslash},
      {"\tctrl+a\r", mods::CTRL, Key::A},
      {"\vctrl + a\f", mods::CTRL, Key::A},
  };
  for (const auto& c : cases) {
    Hotkey h = hk(c.text);
    EXPECT_EQ(h.modifiers, c.modifiers) << c.text;
    EXPECT_EQ(h.key, c.key) << c.text;
  }
}

TEST(ParseHotkey, RejectedTextsAndTheirMessages) {
  // Unknown parts are quoted with their original case, as "Foo" shows. Function keys stop at f20.
  // "ctrl+keypad+" is split at its last plus and leaves "keypad", so that key has to be written
  // "keypadplus".
  const std::pair<const char*, const char*> cases[] = {
      {"", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"   ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"+", "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {"a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"ctrl+Foo", "Unknown key: Foo"},
      {"f21", "Unknown key: f21"},
      {"f0", "Unknown key: f0"},
      {"ctrl+keypad+", "Unknown key: keypad"},
      {"lwin+a", "Unknown key: lwin"},
      {"leftctrl", "Unknown key: leftctrl"},
      {"ctrl+ü", "Unknown key: ü"},
  };
  for (const auto& [text, message] : cases) {
    auto h = parse_hotkey(text);
    ASSERT_FALSE(h.has_value()) << text;
    EXPECT_EQ(h.error().message(), message) << text;
  }
}

TEST(HotkeyText, DisplayAndDebugForms) {
  EXPECT_EQ(display_hotkey(hk("ctrl+shift+a")), "Ctrl+Shift+A");
  EXPECT_EQ(display_hotkey(hk("alt+space")), "Opt+Space");
  EXPECT_EQ(display_hotkey(hk("rctrl")), "CtrlRight");
  EXPECT_EQ(display_hotkey(hk("lctrl+win+f5")), "CtrlLeft+Cmd+F5");
  // The order of display is fixed and does not follow the input: Fn is typed first and shown last.
  // A single side is spelled out, as in OptRight, while a full pair shows the bare name.
  EXPECT_EQ(display_hotkey(hk("fn+shift+ralt+lcmd")), "OptRight+Shift+CmdLeft+Fn");
  EXPECT_EQ(display_hotkey(Hotkey{}), "(none)");
  EXPECT_EQ(display_hotkey(hk("keypad.")), "Keypad.");
  EXPECT_EQ(debug_hotkey(hk("ctrl+space")),
            "Hotkey { modifiers: Modifiers(CTRL_LEFT | CTRL_RIGHT), key: Some(Space) }");
  EXPECT_EQ(debug_hotkey(hk("lshift+fn")),
            "Hotkey { modifiers: Modifiers(SHIFT_LEFT | FN), key: None }");
  // The debug form lists single bits, so a pair appears as two names, and an empty set is printed
  // as 0x0.
  EXPECT_EQ(debug_hotkey(Hotkey{0, Key::A}), "Hotkey { modifiers: Modifiers(0x0), key: Some(A) }");
  EXPECT_EQ(debug_hotkey_id(HotkeyId{3}), "HotkeyId(3)");
}

TEST(HotkeyText, DisplayParsesBackForEveryKeyButKeypadPlus) {
  const Modifiers sets[] = {0, mods::CTRL, mods::CTRL_LEFT | mods::OPT, mods::SHIFT_RIGHT,
                            mods::CMD | mods::FN};
  // Walks the keys by number, which relies on the enum values running from 0 to kKeyCount - 1
  // without gaps.
  for (int i = 0; i < kKeyCount; ++i) {
    Key key = static_cast<Key>(i);
    // The plus sign separates parts, so a key name that contains one cannot be read back.
    if (key == Key::KeypadPlus) continue;
    std::string lower(key_display(key));
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(key_from_name(lower), key) << key_name(key);
    // The sets take in no modifier, a full pair, a single side, and mixtures with another pair or
    // Fn.
    for (Modifiers m : sets) {
      Hotkey h{m, key};
      std::string text = display_hotkey(h);
      for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto back = parse_hotkey(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, h) << text;
    }
  }
}

TEST(ModifiersMatch, PairsAndFn) {
  using namespace mods;
  struct Case {
    Modifiers hotkey, held;
    bool match;
  };
  // Each pair is judged by itself. A hotkey with both bits accepts either side, and one with a
  // single bit needs that side but tolerates its partner: CTRL_LEFT matches when both Ctrl keys
  // are held, but not with the right one alone. A held modifier from a pair the hotkey does not
  // name spoils the match, so CTRL fails against CTRL_LEFT | SHIFT_LEFT. Fn has no partner and
  // must be held when asked for.
  const Case cases[] = {
      {CTRL_LEFT, CTRL_LEFT | CTRL_RIGHT, true},
      {CTRL_LEFT, CTRL_RIGHT, false},
      {CTRL, CTRL_RIGHT, true},
      {CTRL, 0, false},
      {CTRL, CTRL_LEFT | SHIFT_LEFT, false},
      {0, SHIFT_LEFT, false},
      {0, 0, true},
      {FN | CTRL, CTRL_LEFT, false},
      {CTRL | SHIFT, CTRL_RIGHT | SHIFT_LEFT, true},
      {OPT_RIGHT, OPT_LEFT, false},
      {CMD, CMD_LEFT, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modifiers_match(c.hotkey, c.held), c.match)
        << debug_modifiers(c.hotkey) << " vs " << debug_modifiers(c.held);
  }
}

}  // namespace
}  // namespace kelvo_keys
