// XTest typing for the main-window tests (no tests of its own; Xlib stays in this file).
#include "xtest_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace velmo_test {

bool type_chord(const std::vector<std::string>& keys) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  std::vector<KeyCode> codes;
  for (const auto& k : keys) {
    KeySym sym = XStringToKeysym(k.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) {
      XCloseDisplay(dpy);
      return false;
    }
    codes.push_back(code);
  }
  auto step = [&](KeyCode c, bool down) {
    XTestFakeKeyEvent(dpy, c, down ? True : False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  };
  for (auto c : codes)
    step(c, true);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    step(*it, false);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace velmo_test
