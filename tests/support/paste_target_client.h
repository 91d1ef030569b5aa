// Starts the paste target window (tests/support/paste_target) and talks to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_app/process.h"

namespace velmo_test {

class PasteTarget {
 public:
  PasteTarget() : child_({VELMO_PASTE_TARGET}, current_env()) {
    ready_ = child_
                 .wait_line([](const std::string& l) { return l == "\"ready\""; },
                            std::chrono::seconds(10), &seen_)
                 .has_value();
    ++seen_;
  }

  // Runs while waiting for an answer (a test that owns a selection serves it from there).
  std::function<void()> pump;

  // Whether the window came up and has the keyboard focus.
  bool ready() const { return ready_; }

  // Sends one command and returns its answer; null when none came.
  nlohmann::json ask(const std::string& command,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    child_.send(command);
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto step = pump ? std::chrono::milliseconds(5) : limit;
    while (std::chrono::steady_clock::now() < end) {
      std::size_t at = 0;
      // Answers are JSON; the window's diagnostics on standard error are not.
      auto line = child_.wait_line(
          [](const std::string& l) {
            return !l.empty() && (l[0] == '"' || l[0] == '[' || l[0] == '{');
          },
          step, &at, seen_);
      if (line) {
        seen_ = at + 1;
        return nlohmann::json::parse(*line, nullptr, false);
      }
      if (pump) pump();
    }
    return {};
  }
  std::string text() { return ask("text").get<std::string>(); }

  // Asks for the text until it equals `expected` or `limit` has passed; returns the last text.
  std::string wait_for_text(const std::string& expected,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (true) {
      got = text();
      if (got == expected || std::chrono::steady_clock::now() > end) return got;
      if (pump) pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  Child child_;
  std::size_t seen_ = 0;  // lines answered so far
  bool ready_ = false;
};

}  // namespace velmo_test
