// Direct typing against `xdotool type`: the time from the start of typing until the whole text
// is in a focused test window, both into the same window, alternating. Run inside the test
// desktop: scripts/with-desktop build/release/bench/bench_typing [ROUNDS]
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "clipboard/run_program.h"
#include "percentiles.h"
#include "platform/input_simulator.h"
#include "support/paste_target_client.h"
#include "support/real_timers.h"

namespace {

using Clock = std::chrono::steady_clock;

using velmo_bench::report;

// Waits (polling the window) until it holds `text`; the time from `start`, or -1 when the
// window's text stopped changing for a second without being the whole text (keys were lost).
double until_text(velmo_test::PasteTarget& target, const std::string& text,
                  Clock::time_point start) {
  std::string last;
  auto changed = Clock::now();
  while (Clock::now() - changed < std::chrono::seconds(1)) {
    const std::string now = target.text();
    if (now == text) {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    if (now != last) {
      last = now;
      changed = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string text = "The quick brown fox jumps over the lazy dog. Grüße, ça va? 42!";
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "no X display: run inside scripts/with-desktop\n");
    return 2;
  }
  auto sim = velmo_app_lib::platform::make_x11_input_simulator({dpy});
  if (!sim) {
    std::fprintf(stderr, "%s\n", sim.error().c_str());
    return 2;
  }
  velmo_test::PasteTarget target;
  if (!target.ready()) {
    std::fprintf(stderr, "the test window did not get the focus\n");
    return 2;
  }
  std::vector<double> ours, xdotool, xdotool_fast;
  for (int i = 0; i < rounds; ++i) {
    target.ask("clear");
    velmo_test::RealTimers timers;
    auto start = Clock::now();
    (*sim)->type_text(text, timers.timer(), [](auto) {});
    timers.run();
    if (double ms = until_text(target, text, start); ms >= 0) ours.push_back(ms);

    for (auto* runs : {&xdotool, &xdotool_fast}) {
      target.ask("clear");
      std::vector<std::string> args{"/usr/bin/xdotool", "type"};
      if (runs == &xdotool_fast) args.insert(args.end(), {"--delay", "0"});
      args.insert(args.end(), {"--", text});
      start = Clock::now();
      (void)velmo_app_lib::clipboard::run_program(args, std::chrono::seconds(20));
      if (double ms = until_text(target, text, start); ms >= 0) runs->push_back(ms);
    }
  }
  std::printf("%zu characters, %d rounds\n", text.size(), rounds);
  if (!ours.empty()) report("direct typing (XTest)", ours);
  if (!xdotool.empty()) report("xdotool type", xdotool);
  if (!xdotool_fast.empty()) report("xdotool type --delay 0", xdotool_fast);
  std::printf("rounds with the whole text: ours %zu, xdotool %zu, xdotool --delay 0 %zu\n",
              ours.size(), xdotool.size(), xdotool_fast.size());
  XCloseDisplay(dpy);
  return 0;
}
