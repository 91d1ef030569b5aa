// The desktop's global-shortcut service: plain (non-consuming) system-wide key combinations
// with press and release delivered on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace desktop::global_shortcut {

namespace modifier {
inline constexpr std::uint32_t kShift = 0x1;
inline constexpr std::uint32_t kCtrl = 0x2;
inline constexpr std::uint32_t kAlt = 0x4;
inline constexpr std::uint32_t kSuper = 0x8;
}  // namespace modifier

// A parsed shortcut: modifier bits, the key's X key symbol, and an id derived from both.
struct Shortcut {
  std::uint32_t modifiers = 0;
  std::uint32_t key = 0;
  std::uint32_t id = 0;
  bool operator==(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };
using Handler = std::function<void(const Shortcut&, ShortcutState)>;

// "ctrl+shift+space", "Alt + F5", "super+keya" is an error; words are case-free.
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);
// The service's text form: "ctrl+shift+space".
std::string shortcut_text(const Shortcut& s);

class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;
  virtual bool is_registered(const Shortcut& s) = 0;
  // Blocks until the display server has answered; an error text when it refused.
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& s,
                                                             Handler handler) = 0;
  virtual std::expected<void, std::string> unregister(const Shortcut& s) = 0;
};

// The X11 service: its own connection and thread; handlers run through `post_to_main`. A
// (un)registration waits up to `reply_timeout` for the server.
std::unique_ptr<GlobalShortcutService> make_x11_global_shortcuts(
    std::function<void(std::function<void()>)> post_to_main,
    std::chrono::milliseconds reply_timeout = std::chrono::seconds(5));

}  // namespace desktop::global_shortcut
