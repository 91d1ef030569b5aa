// Starts the paste target window (tests/support/paste_target) and talks to it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace velmo_test {

class PasteTarget {
 public:
  PasteTarget() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string path = VELMO_PASTE_TARGET;
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = read_line(std::chrono::seconds(10)) == "\"ready\"";
  }
  ~PasteTarget() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PasteTarget(const PasteTarget&) = delete;
  PasteTarget& operator=(const PasteTarget&) = delete;

  // Runs while waiting for an answer (a test that owns a selection serves it from there).
  std::function<void()> pump;

  // Whether the window came up and has the keyboard focus.
  bool ready() const { return ready_; }

  // Sends one command and returns its answer; null when none came.
  nlohmann::json ask(const std::string& command,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    auto answer = read_line(limit);
    if (!answer) return {};
    return nlohmann::json::parse(*answer, nullptr, false);
  }
  std::string text() { return ask("text").get<std::string>(); }

  // Asks for the text until it equals `expected` or `limit` has passed; returns the last text.
  std::string wait_for_text(const std::string& expected,
                            std::chrono::milliseconds limit = std::chrono::seconds(5),
                            const std::function<void()>& between = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (true) {
      got = text();
      if (got == expected || std::chrono::steady_clock::now() > end) return got;
      if (between) between();
      ::usleep(10000);
    }
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (pump) pump();
      if (::poll(&p, 1, pump ? 5 : static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool ready_ = false;
  std::string buffer_;
};

}  // namespace velmo_test
