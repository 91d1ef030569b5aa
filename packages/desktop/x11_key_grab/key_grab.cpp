#include "desktop/x11_key_grab/key_grab.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

// Xlib's extension interface (the per-display error hook) last: it defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace desktop::x11 {
namespace {

std::mutex g_mutex;  // guards the two below
std::vector<ErrorTrap::Record*> g_traps;
std::set<Display*> g_hooked;  // displays that carry the hook
std::mutex g_hook_mutex;      // one installation at a time; taken before the display's lock

// Runs with the display locked, on the thread that reads its answers; true claims the error.
int on_display_error(Display* display, xError* error, XExtCodes*, int* ret_code) {
  // Xlib has already widened the error's 16-bit sequence number into the display's serial.
  const unsigned long serial = LastKnownRequestProcessed(display);
  std::lock_guard lock(g_mutex);
  for (ErrorTrap::Record* t : g_traps) {
    // Serials grow per display; a trap owns its display's requests from its first serial on.
    if (t->display == display && serial >= t->first_serial) {
      t->codes.push_back(error->errorCode);
      *ret_code = 0;
      return True;
    }
  }
  return False;  // the process's handler gets it
}

int on_display_close(Display* display, XExtCodes*) {
  std::lock_guard lock(g_mutex);
  g_hooked.erase(display);  // a display opened later at the same address needs its own hook
  return 0;
}

void hook(Display* display) {
  std::lock_guard install(g_hook_mutex);
  {
    std::lock_guard lock(g_mutex);
    if (g_hooked.contains(display)) return;
  }
  XExtCodes* codes = XAddExtension(display);
  if (codes == nullptr) return;
  XESetError(display, codes->extension, on_display_error);
  XESetCloseDisplay(display, codes->extension, on_display_close);
  std::lock_guard lock(g_mutex);
  g_hooked.insert(display);
}

}  // namespace

ErrorTrap::ErrorTrap(Display* display) : record_{display, NextRequest(display), {}} {
  hook(display);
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

unsigned char ErrorTrap::first_error() const {
  std::lock_guard lock(g_mutex);
  return record_.codes.empty() ? 0 : record_.codes.front();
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
