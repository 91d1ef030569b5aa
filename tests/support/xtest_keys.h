// Key presses on the test display through XTest, as a user's keyboard makes them. Include this
// header last: Xlib's macros clash with ordinary names.
#pragma once

#include <initializer_list>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velmo_test {

class Keyboard {
 public:
  Keyboard() : dpy_(XOpenDisplay(nullptr)) {}
  // Releases every key still down (a program ended in the middle of a chord leaves its keys
  // down in the X server, and the next test's typing would carry them).
  ~Keyboard() {
    if (dpy_ == nullptr) return;
    char keys[32];
    XQueryKeymap(dpy_, keys);
    for (int kc = 8; kc < 256; ++kc) {
      if ((keys[kc / 8] & (1 << (kc % 8))) != 0) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    }
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // `name` is a key symbol's name ("Control_L", "space", "Escape").
  void key(const char* name, bool down) {
    const KeyCode kc = XKeysymToKeycode(dpy_, XStringToKeysym(name));
    XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
    XSync(dpy_, False);
  }
  // Presses the keys in order, then releases them in reverse.
  void chord(std::initializer_list<const char*> names) {
    for (const char* n : names)
      key(n, true);
    for (auto it = std::rbegin(names); it != std::rend(names); ++it)
      key(*it, false);
  }

 private:
  Display* dpy_;
};

}  // namespace velmo_test
