// Timers that a test or benchmark without an event loop runs itself, in real time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "platform/input_simulator.h"

namespace velmo_test {

struct RealTimers {
  using Clock = std::chrono::steady_clock;
  std::multimap<Clock::time_point, std::function<void()>> queue;

  velmo_app_lib::platform::Timer timer() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      queue.emplace(Clock::now() + d, std::move(fn));
    };
  }
  // Runs the timers (and those they add) at their times until none is left.
  void run() {
    while (!queue.empty()) {
      auto it = queue.begin();
      std::this_thread::sleep_until(it->first);
      auto fn = std::move(it->second);
      queue.erase(it);
      fn();
    }
  }
};

}  // namespace velmo_test
