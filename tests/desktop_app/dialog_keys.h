// Keys for a dialog of the test desktop, pressed through xdotool (XTest) as a user would.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace velmo_test {

namespace dialog_keys_detail {
inline bool until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}
}  // namespace dialog_keys_detail

// `steps` (xdotool commands, one after the other) go to the shown window whose name matches
// `name` (a pattern) once it exists and has the focus, until `done`. Repeated, since windows of
// other tests come and go.
inline bool keys_to(const std::string& name, const std::vector<std::vector<std::string>>& steps,
                    const std::function<bool()>& done) {
  using namespace std::chrono_literals;
  using dialog_keys_detail::until;
  if (!until(
          [&] {
            Child appear({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name},
                         current_env());
            return appear.wait_exit(10s) == 0;
          },
          20s)) {
    return false;
  }
  return until(
      [&] {
        Child focus({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name,
                     "windowactivate", "--sync"},
                    current_env());
        focus.wait_exit(10s);
        // Real key presses (XTEST) to the focused window; keys sent to a window are ignored.
        for (const auto& step : steps) {
          std::vector<std::string> cmd = {"/usr/bin/xdotool"};
          cmd.insert(cmd.end(), step.begin(), step.end());
          Child press(cmd, current_env());
          press.wait_exit(10s);
        }
        return done();
      },
      20s);
}

}  // namespace velmo_test
