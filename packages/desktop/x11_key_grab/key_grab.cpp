#include "desktop/x11_key_grab/key_grab.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace desktop::x11 {
namespace {

// Installed once and kept: the previous handler receives every error no trap claims.
std::mutex g_mutex;
std::vector<ErrorTrap::Record*> g_traps;
XErrorHandler g_previous = nullptr;
std::once_flag g_installed;

int on_error(Display* display, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_mutex);
    for (ErrorTrap::Record* t : g_traps) {
      // Serials grow per display; a trap owns its display's requests from its first serial on.
      if (t->display == display && e->serial >= t->first_serial) {
        t->codes.push_back(e->error_code);
        return 0;
      }
    }
    previous = g_previous;
  }
  return previous != nullptr ? previous(display, e) : 0;
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : record_{display, NextRequest(display), {}} {
  std::call_once(g_installed, [] {
    std::lock_guard lock(g_mutex);
    g_previous = XSetErrorHandler(on_error);
  });
  std::lock_guard lock(g_mutex);
  g_traps.push_back(&record_);
}

ErrorTrap::~ErrorTrap() {
  if (active_) finish();
}

std::size_t ErrorTrap::finish(unsigned char error_code) {
  if (active_) {
    XSync(record_.display, False);
    std::lock_guard lock(g_mutex);
    std::erase(g_traps, &record_);
    active_ = false;
  }
  const auto& codes = record_.codes;
  if (error_code == 0) return codes.size();
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), error_code));
}

std::expected<void, GrabRefusal> grab_key(Display* display, Window window, KeyCode key,
                                          unsigned modifiers, bool owner_events,
                                          int keyboard_mode) {
  ErrorTrap trap(display);
  for (unsigned locks : kLockVariants) {
    XGrabKey(display, key, modifiers | locks, window, owner_events ? True : False, GrabModeAsync,
             keyboard_mode);
  }
  if (trap.finish(BadAccess) == 0) return {};
  // Another client holds some variant: release the ones we got.
  ungrab_key(display, window, key, modifiers);
  XSync(display, False);
  return std::unexpected(GrabRefusal::TakenByAnotherClient);
}

void ungrab_key(Display* display, Window window, KeyCode key, unsigned modifiers) {
  for (unsigned locks : kLockVariants) {
    XUngrabKey(display, key, modifiers | locks, window);
  }
}

}  // namespace desktop::x11
