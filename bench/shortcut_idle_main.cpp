// Starts the X11 global-shortcut service and the hotkey engine with one shortcut each, lets them
// settle, then counts the process's voluntary context switches (every thread's wake-ups) over a
// period with no input and prints them per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/global_shortcut/global_shortcut.h"
#include "shortcut/kelvo_keys.h"
#include "support/wakeups.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  namespace gs = desktop::global_shortcut;
  auto service = gs::make_x11_global_shortcuts(nullptr);
  if (auto r = service->register_shortcut(*gs::parse_shortcut("ctrl+alt+f9"), [](auto&&...) {});
      !r) {
    std::fprintf(stderr, "global shortcut: %s\n", r.error().c_str());
    return 1;
  }
  velmo_app_lib::shortcut::KelvoKeysContext context;
  context.load_settings = [] {
    velmo_app_lib::shortcut::ShortcutSettings s;
    s.kelvo_keys = true;
    s.bindings = {{"transcribe", "ctrl+f10"}};
    return s;
  };
  velmo_app_lib::shortcut::KelvoKeysBackend engine(context);
  if (auto r = engine.init(); !r) {
    std::fprintf(stderr, "hotkey engine: %s\n", r.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto before = velmo_test::process_wakeups();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = velmo_test::process_wakeups();
  // The measuring thread's own two sleeps are in the count.
  std::printf("threads: %d, wake-ups in %d s: %ld (%.1f per second)\n", after.threads, seconds,
              after.switches - before.switches,
              static_cast<double>(after.switches - before.switches) / seconds);
  return 0;
}
