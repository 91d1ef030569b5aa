// Passive key grabs on an X display, shared by the global shortcuts and the hotkey engine: one
// set of lock-key variants, one roll-back; and the program's one way of catching the X errors of
// its own requests, on any display and from any thread.
//
// Include only from Xlib adapter files: it brings <X11/Xlib.h> and its macros.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <expected>
#include <vector>

namespace desktop::x11 {

// A grab holds only for the exact modifier state: every Caps Lock / Num Lock combination.
inline constexpr unsigned kLockVariants[] = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Records the X errors of the requests sent on `display` while it lives, up to finish(); other
// displays' errors, and this display's errors for earlier or later requests, go to the process's
// handler. The trap sits on the display itself (Xlib's per-display error hook, consulted for the
// errors that arrive while a request is answered, as in finish()'s XSync), never in Xlib's one
// process-wide handler: GDK pushing and popping its traps on the main thread cannot remove it,
// and it is never replaced. Use on the display's own thread; traps on different displays may
// run on different threads at once.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server's answers to every request so far (XSync) and stops trapping; returns
  // how many errors of the given code arrived (any code when 0). Later calls only count.
  std::size_t finish(unsigned char error_code = 0);
  // The code of the first error recorded, 0 for none (after finish()).
  unsigned char first_error() const;

  struct Record {
    Display* display;
    unsigned long first_serial;
    std::vector<unsigned char> codes;
  };

 private:
  Record record_;
  bool active_ = true;
};

enum class GrabRefusal { TakenByAnotherClient };

// Grabs the key under every lock variant of `modifiers` on `window`; when the server refuses any
// variant (another client holds the combination), every variant is released again.
std::expected<void, GrabRefusal> grab_key(Display* display, Window window, KeyCode key,
                                          unsigned modifiers, bool owner_events, int keyboard_mode);
// Releases the key under every lock variant of `modifiers` (an X request; flush or sync after).
void ungrab_key(Display* display, Window window, KeyCode key, unsigned modifiers);

}  // namespace desktop::x11
