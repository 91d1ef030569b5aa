// kelvo_keys: the program's own hotkey engine. Keys, modifier sets and hotkeys with their text
// form; a global key and button listener that can consume the keys of blocking hotkeys; and a
// hotkey manager that turns the listener's transitions into one press and one release report per
// use of a registered hotkey.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace kelvo_keys {

// Key identifiers, numbered 0 to 106.
enum class Key : std::uint8_t {
  // clang-format off
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Home, End, PageUp, PageDown,
  LeftArrow, RightArrow, UpArrow, DownArrow,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
  Grave,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter,
  KeypadMinus, KeypadEquals,
  CapsLock, ScrollLock, NumLock,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
  // clang-format on
};
inline constexpr int kKeyCount = 107;

// The key's name ("Space"), its display text ("Space", "-", "Keypad+").
std::string_view key_name(Key key);
std::string_view key_display(Key key);
// The key an accepted lower-case name stands for ("enter" -> Return).
std::optional<Key> key_from_name(std::string_view lower_name);

// Held modifier keys: a left and a right bit for each of four modifiers, and Fn.
using Modifiers = std::uint32_t;
namespace mods {
inline constexpr Modifiers CMD_LEFT = 0x1;
inline constexpr Modifiers SHIFT_LEFT = 0x2;
inline constexpr Modifiers CTRL_LEFT = 0x4;
inline constexpr Modifiers OPT_LEFT = 0x8;
inline constexpr Modifiers FN = 0x10;
inline constexpr Modifiers CMD_RIGHT = 0x20;
inline constexpr Modifiers SHIFT_RIGHT = 0x40;
inline constexpr Modifiers CTRL_RIGHT = 0x80;
inline constexpr Modifiers OPT_RIGHT = 0x100;
inline constexpr Modifiers CMD = CMD_LEFT | CMD_RIGHT;
inline constexpr Modifiers SHIFT = SHIFT_LEFT | SHIFT_RIGHT;
inline constexpr Modifiers CTRL = CTRL_LEFT | CTRL_RIGHT;
inline constexpr Modifiers OPT = OPT_LEFT | OPT_RIGHT;
}  // namespace mods

// "Ctrl+Opt+Shift+Cmd+Fn" order; one side alone adds "Left" or "Right"; empty set: "".
std::string display_modifiers(Modifiers m);
// "Modifiers(CTRL_LEFT | CTRL_RIGHT)" or "Modifiers(0x0)".
std::string debug_modifiers(Modifiers m);

// Whether the modifiers held at an event satisfy a hotkey's modifiers.
bool modifiers_match(Modifiers hotkey, Modifiers held);

struct Hotkey {
  Modifiers modifiers = 0;
  std::optional<Key> key;

  bool operator==(const Hotkey&) const = default;
  auto operator<=>(const Hotkey&) const = default;
};

// "Ctrl+Shift+A", "CtrlRight", "(none)".
std::string display_hotkey(const Hotkey& h);
// "Hotkey { modifiers: Modifiers(CTRL_LEFT | CTRL_RIGHT), key: Some(Space) }".
std::string debug_hotkey(const Hotkey& h);

struct HotkeyId {
  std::uint32_t value = 0;
  bool operator==(const HotkeyId&) const = default;
  auto operator<=>(const HotkeyId&) const = default;
};
// "HotkeyId(3)".
std::string debug_hotkey_id(HotkeyId id);

struct HotkeyError {
  enum class Kind {
    EmptyHotkey,
    InvalidFormat,
    UnrecognizedKey,
    AlreadyRegistered,
    HotkeyNotFound,
    MutexPoisoned,
    ListenerFailed,
  };
  Kind kind;
  std::string detail;  // the carried text (or the id's debug form)

  // The display text, e.g. "Unknown key: Foo".
  std::string message() const;
};

std::expected<Hotkey, HotkeyError> parse_hotkey(std::string_view text);

// One key, button or modifier transition.
struct KeyEvent {
  std::optional<Modifiers> changed_modifier;  // one bit, only for a modifier key
  Modifiers modifiers = 0;                    // held after the transition
  bool is_key_down = false;
  std::optional<Key> key;  // absent for a modifier transition

  bool operator==(const KeyEvent&) const = default;
};

// The hotkeys whose keyboard events the listener consumes; shared by the manager (which writes)
// and the listener thread (which reads).
struct BlockingHotkeys {
  mutable std::mutex mutex;
  std::set<Hotkey> hotkeys;
  std::atomic<std::uint64_t> generation{0};  // bumped on every change, under the mutex
  std::function<void()> wake_listener;       // set by the listener while it runs

  // After a change (under the mutex): bumps the generation and wakes the listener.
  void changed_locked() {
    generation.fetch_add(1);
    if (wake_listener) wake_listener();
  }
};
using SharedBlockingHotkeys = std::shared_ptr<BlockingHotkeys>;

// Whether a keyboard event (a modifier change when key is absent) is to be consumed.
bool should_block(const BlockingHotkeys* blocking, Modifiers modifiers, std::optional<Key> key);

// What the platform reports: a key by its keysym-derived identity, or a mouse button.
struct RawInput {
  enum class Kind { Modifier, Key, Button };
  Kind kind;
  Modifiers modifier = 0;  // Kind::Modifier: the one bit of that key
  Key key = Key::A;        // Kind::Key and Kind::Button
  bool down = false;
};

// What a listener does with the platform's input.
struct InputHandlers {
  // Every key, modifier and button transition, once each.
  std::function<void(const RawInput&)> on_input;
  // A key press the platform holds back (a grabbed key): true consumes it, false passes it on
  // to the focused window. Its transition is reported through on_input as well.
  std::function<bool(Key)> consume_press;
};

// The platform side of a listener. Every call happens on the listener thread.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Connects and starts listening; an error text on failure.
  virtual std::expected<void, std::string> start() = 0;
  // Waits for input, a wake-up or the timeout (none: no time limit) and hands what came to the
  // handlers.
  virtual void pump(std::optional<std::chrono::milliseconds> timeout,
                    const InputHandlers& handlers) = 0;
  // Ends the current or the next pump early. Any thread.
  virtual void wake() = 0;
  // The blocking set changed: hold back the key presses these hotkeys may need.
  virtual void set_blocking(const std::vector<Hotkey>& hotkeys) = 0;
  // The modifier keys held now, when the source can ask.
  virtual std::optional<Modifiers> held_modifiers() = 0;
};
using InputSourceFactory = std::function<std::unique_ptr<InputSource>()>;

// The X11 source of this system (XInput2 raw events, passive grabs for consuming).
std::unique_ptr<InputSource> make_x11_input_source();

// A global key and button listener with its own thread, which sleeps until input arrives. Its
// events are queued for the receive calls, or handed to `on_event` on the listener thread.
class KeyboardListener {
 public:
  enum class Receive { Event, Timeout, Closed };
  using EventCallback = std::function<void(const KeyEvent&)>;

  static std::expected<std::unique_ptr<KeyboardListener>, HotkeyError> create(
      SharedBlockingHotkeys blocking, InputSourceFactory factory = make_x11_input_source,
      EventCallback on_event = {});
  ~KeyboardListener();
  KeyboardListener(const KeyboardListener&) = delete;
  KeyboardListener& operator=(const KeyboardListener&) = delete;

  std::optional<KeyEvent> try_recv();
  Receive recv_until(std::chrono::steady_clock::time_point deadline, KeyEvent& out);
  // Waits for the next event; Closed once `close` was called or the listener stopped.
  Receive recv(KeyEvent& out);
  // Ends every receive, now and later, with Closed.
  void close();

 private:
  struct Queue;
  KeyboardListener(SharedBlockingHotkeys blocking, InputSourceFactory factory,
                   EventCallback on_event);
  void run(InputSourceFactory factory);

  std::mutex start_mutex_;
  std::condition_variable started_cv_;
  std::optional<std::expected<void, std::string>> started_;

  std::shared_ptr<Queue> queue_;
  EventCallback on_event_;
  std::atomic<bool> running_{true};
  SharedBlockingHotkeys blocking_;
  std::mutex source_mutex_;
  InputSource* source_ = nullptr;  // while the listener thread runs it
  std::thread thread_;
};

enum class HotkeyState { Pressed = 0, Released = 1 };
std::string_view debug_hotkey_state(HotkeyState s);  // "Pressed" / "Released"

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state;
  bool operator==(const HotkeyEvent&) const = default;
};

// Registers hotkeys and reports their presses and releases. All calls from one owning thread.
// `on_event`, when given, runs (on the manager's event thread or in `unregister`) after reports
// were queued, so the owner can sleep until then instead of polling `try_recv`.
class HotkeyManager {
 public:
  static std::expected<std::unique_ptr<HotkeyManager>, HotkeyError> create(
      InputSourceFactory factory = make_x11_input_source, std::function<void()> on_event = {});
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  std::expected<HotkeyId, HotkeyError> register_hotkey(const Hotkey& hotkey);
  // A hotkey held at that moment reports its release first.
  std::expected<void, HotkeyError> unregister(HotkeyId id);
  std::optional<HotkeyEvent> try_recv();

 private:
  struct Shared;
  HotkeyManager() = default;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<KeyboardListener> listener_;
  std::thread thread_;
};

}  // namespace kelvo_keys
