// X11 input source: XInput2 raw key and button events on the root window report every
// transition, also during other clients' grabs; passive key grabs in synchronous mode hold back
// the presses of blocking hotkeys so each can be swallowed or replayed to the focused window.
// Xlib stays inside this file: its macros clash with ordinary names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <map>
#include <set>
#include <string>

#include "desktop/x11_key_grab/key_grab.h"
#include "kelvo_keys/kelvo_keys.h"

namespace kelvo_keys {
namespace {

// Letters, digits and function keys map by their distance from the first of their run, which needs
// both the key symbols and the Key values to be consecutive: XK_c is 2 past XK_a, so it gives
// Key::A + 2. Upper and lower case give the same key, and a symbol without a Key gives nullopt.
std::optional<Key> key_from_keysym(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<Key>(static_cast<int>(Key::A) + (sym - XK_a));
  if (sym >= XK_A && sym <= XK_Z) return static_cast<Key>(static_cast<int>(Key::A) + (sym - XK_A));
  if (sym >= XK_0 && sym <= XK_9) {
    return static_cast<Key>(static_cast<int>(Key::Num0) + (sym - XK_0));
  }
  if (sym >= XK_F1 && sym <= XK_F20) {
    return static_cast<Key>(static_cast<int>(Key::F1) + (sym - XK_F1));
  }
  if (sym >= XK_KP_0 && sym <= XK_KP_9) {
    return static_cast<Key>(static_cast<int>(Key::Keypad0) + (sym - XK_KP_0));
  }
  switch (sym) {
    case XK_space:
      return Key::Space;
    case XK_Return:
      return Key::Return;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return Key::Tab;
    case XK_Escape:
      return Key::Escape;
    case XK_BackSpace:
      // Key::Delete is the key that erases backwards, and the forward one is Key::ForwardDelete.
      // keysym_for() has to keep the same pairing.
      return Key::Delete;
    case XK_Delete:
      return Key::ForwardDelete;
    case XK_Home:
      return Key::Home;
    case XK_End:
      return Key::End;
    case XK_Prior:
      return Key::PageUp;
    case XK_Next:
      return Key::PageDown;
    case XK_Left:
      return Key::LeftArrow;
    case XK_Right:
      return Key::RightArrow;
    case XK_Up:
      return Key::UpArrow;
    case XK_Down:
      return Key::DownArrow;
    case XK_minus:
      return Key::Minus;
    case XK_equal:
      return Key::Equal;
    case XK_bracketleft:
      return Key::LeftBracket;
    case XK_bracketright:
      return Key::RightBracket;
    case XK_backslash:
      return Key::Backslash;
    case XK_semicolon:
      return Key::Semicolon;
    case XK_apostrophe:
      return Key::Quote;
    case XK_comma:
      return Key::Comma;
    case XK_period:
      return Key::Period;
    case XK_slash:
      return Key::Slash;
    case XK_grave:
      return Key::Grave;
    // Keypad keys by their own key symbols, whatever Num Lock says.
    case XK_KP_Insert:
      return Key::Keypad0;
    case XK_KP_End:
      return Key::Keypad1;
    case XK_KP_Down:
      return Key::Keypad2;
    case XK_KP_Next:
      return Key::Keypad3;
    case XK_KP_Left:
      return Key::Keypad4;
    case XK_KP_Begin:
      return Key::Keypad5;
    case XK_KP_Right:
      return Key::Keypad6;
    case XK_KP_Home:
      return Key::Keypad7;
    case XK_KP_Up:
      return Key::Keypad8;
    case XK_KP_Prior:
      return Key::Keypad9;
    case XK_KP_Delete:
    case XK_KP_Decimal:
    case XK_KP_Separator:
      return Key::KeypadDecimal;
    case XK_KP_Multiply:
      return Key::KeypadMultiply;
    case XK_KP_Add:
      return Key::KeypadPlus;
    case XK_KP_Divide:
      return Key::KeypadDivide;
    case XK_KP_Enter:
      return Key::KeypadEnter;
    case XK_KP_Subtract:
      return Key::KeypadMinus;
    case XK_KP_Equal:
      return Key::KeypadEquals;
    case XK_Caps_Lock:
      return Key::CapsLock;
    case XK_Scroll_Lock:
      return Key::ScrollLock;
    case XK_Num_Lock:
      return Key::NumLock;
    default:
      return std::nullopt;
  }
}

// Returns 0 for a symbol that is not a modifier, which key_transition() uses as its test and
// held_modifiers() can OR in without effect.
Modifiers modifier_from_keysym(KeySym sym) {
  switch (sym) {
    case XK_Shift_L:
      return mods::SHIFT_LEFT;
    case XK_Shift_R:
      return mods::SHIFT_RIGHT;
    case XK_Control_L:
      return mods::CTRL_LEFT;
    case XK_Control_R:
      return mods::CTRL_RIGHT;
    case XK_Alt_L:
    case XK_Meta_L:
      return mods::OPT_LEFT;
    case XK_Alt_R:
    case XK_Meta_R:
    // AltGr counts as the right Alt, which is why x_masks() also uses Mod5Mask for it.
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch:
      return mods::OPT_RIGHT;
    case XK_Super_L:
    case XK_Hyper_L:
      return mods::CMD_LEFT;
    case XK_Super_R:
    case XK_Hyper_R:
      return mods::CMD_RIGHT;
    default:
      return 0;
  }
}

std::optional<Key> button_key(int button) {
  switch (button) {
    case 1:
      return Key::MouseLeft;
    case 2:
      return Key::MouseMiddle;
    case 3:
      return Key::MouseRight;
    case 8:
      return Key::MouseX1;
    case 9:
      return Key::MouseX2;
    default:
      return std::nullopt;  // 4 to 7 are the wheel
  }
}

// The reverse of key_from_keysym(), used to find the key code to grab. Where several symbols give
// one Key, a single one is chosen here, so a change to either table needs the matching change in
// the other.
KeySym keysym_for(Key key) {
  int k = static_cast<int>(key);
  if (key >= Key::A && key <= Key::Z) return XK_a + (k - static_cast<int>(Key::A));
  if (key >= Key::Num0 && key <= Key::Num9) return XK_0 + (k - static_cast<int>(Key::Num0));
  if (key >= Key::F1 && key <= Key::F20) return XK_F1 + (k - static_cast<int>(Key::F1));
  if (key >= Key::Keypad0 && key <= Key::Keypad9) {
    // Indexed by digit, so the order counts: Key::Keypad5 is at offset 5 and gives XK_KP_Begin.
    static const KeySym kp[] = {XK_KP_Insert, XK_KP_End,   XK_KP_Down, XK_KP_Next, XK_KP_Left,
                                XK_KP_Begin,  XK_KP_Right, XK_KP_Home, XK_KP_Up,   XK_KP_Prior};
    return kp[k - static_cast<int>(Key::Keypad0)];
  }
  switch (key) {
    case Key::Space:
      return XK_space;
    case Key::Return:
      return XK_Return;
    case Key::Tab:
      return XK_Tab;
    case Key::Escape:
      return XK_Escape;
    case Key::Delete:
      return XK_BackSpace;
    case Key::ForwardDelete:
      return XK_Delete;
    case Key::Home:
      return XK_Home;
    case Key::End:
      return XK_End;
    case Key::PageUp:
      return XK_Prior;
    case Key::PageDown:
      return XK_Next;
    case Key::LeftArrow:
      return XK_Left;
    case Key::RightArrow:
      return XK_Right;
    case Key::UpArrow:
      return XK_Up;
    case Key::DownArrow:
      return XK_Down;
    case Key::Minus:
      return XK_minus;
    case Key::Equal:
      return XK_equal;
    case Key::LeftBracket:
      return XK_bracketleft;
    case Key::RightBracket:
      return XK_bracketright;
    case Key::Backslash:
      return XK_backslash;
    case Key::Semicolon:
      return XK_semicolon;
    case Key::Quote:
      return XK_apostrophe;
    case Key::Comma:
      return XK_comma;
    case Key::Period:
      return XK_period;
    case Key::Slash:
      return XK_slash;
    case Key::Grave:
      return XK_grave;
    case Key::KeypadDecimal:
      return XK_KP_Delete;
    case Key::KeypadMultiply:
      return XK_KP_Multiply;
    case Key::KeypadPlus:
      return XK_KP_Add;
    case Key::KeypadDivide:
      return XK_KP_Divide;
    case Key::KeypadEnter:
      return XK_KP_Enter;
    case Key::KeypadMinus:
      return XK_KP_Subtract;
    case Key::KeypadEquals:
      return XK_KP_Equal;
    case Key::CapsLock:
      return XK_Caps_Lock;
    case Key::ScrollLock:
      return XK_Scroll_Lock;
    case Key::NumLock:
      return XK_Num_Lock;
    default:
      return NoSymbol;  // KeypadClear and the mouse buttons cannot be grabbed
  }
}

class X11InputSource final : public InputSource {
 public:
  X11InputSource() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11InputSource() override {
    // The grabs go first because removing them needs the open connection. If the display never
    // opened, only the descriptor is left to close.
    if (dpy_ != nullptr) {
      ungrab_all();
      XCloseDisplay(dpy_);
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Can be called from other threads, as it touches only the descriptor and no Xlib state. The
  // count stays in the eventfd until pump() reads it, so a wake-up sent before poll() starts is
  // not lost, and several in a row merge into one.
  void wake() override {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  std::expected<void, std::string> start() override {
    if (wake_fd_ < 0) return std::unexpected(std::string("cannot create the wake-up descriptor"));
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return std::unexpected(std::string("cannot open the X display"));
    int event, error;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error)) {
      return std::unexpected(std::string("the X server has no XInput extension"));
    }
    int major = 2, minor = 1;  // 2.1 or later also delivers raw events during grabs
    // The call takes the version wanted and overwrites it with the one the server offers, so the
    // comparison looks at the server's answer.
    if (XIQueryVersion(dpy_, &major, &minor) != Success || (major == 2 && minor < 1)) {
      return std::unexpected(std::string("the X server's XInput is older than 2.1"));
    }
    root_ = DefaultRootWindow(dpy_);
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> mask{};
    XISetMask(mask.data(), XI_RawKeyPress);
    XISetMask(mask.data(), XI_RawKeyRelease);
    XISetMask(mask.data(), XI_RawButtonPress);
    XISetMask(mask.data(), XI_RawButtonRelease);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(mask.size()), mask.data()};
    XISelectEvents(dpy_, root_, &em, 1);
    // Makes sure the server has handled the selection before start() reports success, so that
    // input from then on is delivered.
    XSync(dpy_, False);
    return {};
  }

  void pump(std::optional<std::chrono::milliseconds> timeout, const InputHandlers& h) override {
    // Xlib may already have read events into its own queue, and poll() on the socket would not see
    // those, so the queue is checked first. XPending also sends any requests still waiting in the
    // output buffer.
    if (XPending(dpy_) == 0) {
      pollfd p[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      poll(p, 2, timeout ? static_cast<int>(timeout->count()) : -1);
      if (p[1].revents & POLLIN) {
        // Reading resets the counter to 0. Left unread, it would make each later poll() return at
        // once.
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) {
        // A press held back by one of our grabs: the keyboard is frozen until we answer.
        KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
        auto key = key_from_keysym(sym);
        bool consume = key && h.consume_press(*key);
        // AsyncKeyboard swallows the press and unfreezes the keyboard; ReplayKeyboard unfreezes it
        // and passes the press on as if our grab were not there. One of the two has to be sent
        // even when the symbol has no Key: `consume` is then false and the press is replayed.
        XAllowEvents(dpy_, consume ? AsyncKeyboard : ReplayKeyboard, ev.xkey.time);
        // Sent now, before key_transition() runs the handlers, so that a slow callback does not
        // prolong the freeze.
        XFlush(dpy_);
        // Raw events may come after or not at all for our own grab: the down set keeps one
        // transition per press and release.
        key_transition(static_cast<int>(ev.xkey.keycode), true, h);
        continue;
      }
      if (ev.type == KeyRelease) {
        // While our grab is active the release comes to us as a core event, not a raw one.
        key_transition(static_cast<int>(ev.xkey.keycode), false, h);
        continue;
      }
      if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
      // A successful call allocates data that XFreeEventData must release, so the cases below
      // leave by break and not by return.
      if (!XGetEventData(dpy_, &ev.xcookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
      switch (ev.xcookie.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease:
          key_transition(raw->detail, ev.xcookie.evtype == XI_RawKeyPress, h);
          break;
        case XI_RawButtonPress:
        case XI_RawButtonRelease:
          if (auto key = button_key(raw->detail)) {
            h.on_input(
                RawInput{RawInput::Kind::Button, 0, *key, ev.xcookie.evtype == XI_RawButtonPress});
          }
          break;
      }
      XFreeEventData(dpy_, &ev.xcookie);
    }
  }

  void set_blocking(const std::vector<Hotkey>& hotkeys) override {
    ungrab_all();
    // A hotkey gets no grab when it uses FN, for which x_masks() has no mask, when its key has no
    // symbol, or when the current layout has no key code for that symbol. Its input is still
    // reported if it arrives as raw events, but it cannot be held back.
    for (const auto& hk : hotkeys) {
      // Modifier-only hotkeys are observed, never consumed: grabbing a bare modifier would
      // break every combination that uses it.
      if (!hk.key || (hk.modifiers & mods::FN)) continue;
      KeySym sym = keysym_for(*hk.key);
      if (sym == NoSymbol) continue;
      KeyCode kc = XKeysymToKeycode(dpy_, sym);
      if (kc == 0) continue;
      // The Ctrl, Shift and Super masks do not tell left from right, so a hotkey on right Ctrl
      // also holds back the key pressed with left Ctrl. consume_press() then decides from the
      // modifiers held.
      for (unsigned mask : x_masks(hk.modifiers))
        grab(kc, mask);
    }
  }

  // Asks the server which keys are down now instead of relying on the events seen, so that run()
  // can find the releases it missed.
  std::optional<Modifiers> held_modifiers() override {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    Modifiers held = 0;
    // The map has one bit per key code, 256 in 32 bytes: key code 50 is byte 6, bit 2. X key codes
    // start at 8.
    for (int kc = 8; kc < 256; ++kc) {
      if (keys[kc / 8] & (1 << (kc % 8))) {
        held |= modifier_from_keysym(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(kc), 0, 0));
      }
    }
    return held;
  }

 private:
  // A held-back press can be reported both by the grab and by a raw event. The first report
  // changes down_ and goes on to the handlers; the second finds nothing to change and is dropped.
  void key_transition(int keycode, bool down, const InputHandlers& h) {
    // Releases can arrive twice for one press: keep the keys that are down.
    if (down) {
      if (!down_.insert(keycode).second) return;
    } else if (down_.erase(keycode) == 0) {
      return;
    }
    // Group 0, level 0 is the symbol without Shift, so holding Shift does not change which Key is
    // reported.
    KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(keycode), 0, 0);
    if (Modifiers bit = modifier_from_keysym(sym)) {
      h.on_input(RawInput{RawInput::Kind::Modifier, bit, Key::A, down});
      return;
    }
    auto key = key_from_keysym(sym);
    // Falls back to the shifted symbol: on a French layout the key for 1 gives an ampersand
    // unshifted, which has no Key, and 1 with Shift, which gives Key::Num1.
    if (!key) key = key_from_keysym(XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(keycode), 0, 1));
    if (key) h.on_input(RawInput{RawInput::Kind::Key, 0, *key, down});
  }

  // The X modifier masks under which a hotkey's press can arrive.
  static std::vector<unsigned> x_masks(Modifiers m) {
    // Starts with a single empty mask, since need() combines each mask so far with each
    // alternative and an empty list would stay empty. Ctrl with right Alt goes from {0} to {0x4}
    // and then to {0xc, 0x84}, so that hotkey gets two grabs.
    std::vector<unsigned> masks{0};
    auto need = [&](std::initializer_list<unsigned> alternatives) {
      std::vector<unsigned> next;
      for (unsigned base : masks) {
        for (unsigned alt : alternatives)
          next.push_back(base | alt);
      }
      masks = std::move(next);
    };
    if (m & mods::CTRL) need({ControlMask});
    if (m & mods::SHIFT) need({ShiftMask});
    if ((m & mods::OPT) == mods::OPT_RIGHT) {
      need({Mod1Mask, Mod5Mask});  // right Alt is AltGr (Level 3) on many layouts
    } else if (m & mods::OPT) {
      need({Mod1Mask});
    }
    if (m & mods::CMD) need({Mod4Mask});
    return masks;
  }

  void grab(KeyCode kc, unsigned mask) {
    if (!desktop::x11::grab_key(dpy_, root_, kc, mask, false, GrabModeSync)) {
      // Another client holds the combination: it is only observed.
      std::fprintf(stderr, "kelvo_keys: key %d with modifiers 0x%x is grabbed by another client\n",
                   kc, mask);
      return;
    }
    // Only grabs that succeeded are recorded, so ungrab_all() releases just those.
    grabs_.emplace_back(kc, mask);
  }

  void ungrab_all() {
    for (auto [kc, mask] : grabs_)
      desktop::x11::ungrab_key(dpy_, root_, kc, mask);
    grabs_.clear();
    XSync(dpy_, False);
  }

  int wake_fd_ = -1;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  // Holds key codes and not Keys, so two physical keys that give the same Key are tracked apart.
  std::set<int> down_;
  std::vector<std::pair<KeyCode, unsigned>> grabs_;
};

}  // namespace

// Does not connect to the server yet; start() does that and can say why it failed.
std::unique_ptr<InputSource> make_x11_input_source() {
  return std::make_unique<X11InputSource>();
}

}  // namespace kelvo_keys
