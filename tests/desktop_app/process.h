// A child process for the desktop tests: its own environment, standard input to write to and
// standard output (and error) read line by line on a thread of its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Runs programs for the tests in throwaway profiles and watches what they print. A Sandbox makes
// the folders and hands out an environment map, and a Child spawns a program with just that map.
// The child's reader thread fills a list of lines, which the test thread searches under the same
// mutex, woken by the condition variable. The exit state has no lock and belongs to the thread
// that owns the Child. eventually() polls for effects that no output line announces.
extern char** environ;

namespace velmo_test {

using Env = std::map<std::string, std::string>;

inline Env current_env() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    // Splits at the first '=' only, so A=b=c gives A the value b=c.
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return env;
}

class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env) {
    int in[2], out[2];
    // Close-on-exec keeps the raw pipe ends out of spawned programs; the dup2 copies lose the flag
    // and stay open. A leaked write end would hold back end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env)
      envs.push_back(k + "=" + v);
    // These arrays point into argv and envs, so cenv is filled only once envs has stopped growing.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv)
      cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs)
      cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) {
      pid_ = -1;
    }
    // The parent must also drop its copy of out[1], or the reader would never see end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[4096];
      while (true) {
        auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read may bring several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for
        // the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      std::lock_guard lock(mutex_);
      // An unfinished last line counts too. It is stored under the same lock as eof_, so a waiter
      // that sees eof_ has already searched it.
      if (!buf.empty()) lines_.push_back(buf);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Child() {
    // The process must end before the join below, since the reader stops only when the output pipe
    // closes. out_ is closed last because the reader uses it until then.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      wait_exit(std::chrono::seconds(5));
      if (!exited_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (in_ >= 0) ::close(in_);
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string s = line + "\n";
    [[maybe_unused]] auto n = ::write(in_, s.data(), s.size());
  }
  void close_input() {
    ::close(in_);
    // Keeps the destructor from closing this number again, when it might belong to another file.
    in_ = -1;
  }

  // The first line from index `from` on that satisfies `pred`; its index goes to `at`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                       std::size_t* at = nullptr, std::size_t from = 0) {
    // pred runs with the mutex held, so it must not call line_count() or all_output() on this
    // child.
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (; i < lines_.size(); ++i) {
        if (pred(lines_[i])) {
          if (at) *at = i;
          return lines_[i];
        }
      }
      if (eof_) return std::nullopt;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        // Lines may have arrived just as the time ran out, so the rest is searched once more.
        for (; i < lines_.size(); ++i) {
          if (pred(lines_[i])) {
            if (at) *at = i;
            return lines_[i];
          }
        }
        return std::nullopt;
      }
    }
  }
  std::optional<std::string> wait_prefix(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20),
      std::size_t from = 0, std::size_t* at = nullptr) {
    // `at` and `from` come in the opposite order in the two functions.
    return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, timeout, at,
                     from);
  }
  std::size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string all_output() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_)
      out += l + "\n";
    return out;
  }

  // The exit code, or none when the process did not end within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    // waitpid gives the status only once, so later calls answer from the stored code.
    if (exited_) return code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by a signal follows the shell's rule: SIGTERM, 15, gives 143.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  bool exited_ = false;
  int code_ = -1;
};

// Polls `cond` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so even a zero timeout tests the condition once.
  return cond();
}

// A private set of user folders for one program run, with a settings store so that it is no
// first run (the main window then stays hidden at start-up).
class Sandbox {
 public:
  explicit Sandbox(const std::string& name) {
    // The process id keeps test processes that run at the same time apart; within one process each
    // live Sandbox needs its own name.
    root_ = std::filesystem::temp_directory_path() /
            ("velmo-it-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* d : {"run", "data/com.tarvikstudios.velmo", "state", "cache", "config"}) {
      std::filesystem::create_directories(root_ / d);
    }
    // The XDG base directory rules ask for a runtime folder that only its owner can enter.
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    std::FILE* f =
        std::fopen((root_ / "data/com.tarvikstudios.velmo/settings_store.json").c_str(), "w");
    std::fputs("{}", f);
    std::fclose(f);
  }
  ~Sandbox() { std::filesystem::remove_all(root_); }
  Env env() const {
    Env e = current_env();
    e["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    e["XDG_DATA_HOME"] = (root_ / "data").string();
    e["XDG_STATE_HOME"] = (root_ / "state").string();
    e["XDG_CACHE_HOME"] = (root_ / "cache").string();
    e["XDG_CONFIG_HOME"] = (root_ / "config").string();
    e.erase("VELMO_LOG");
    return e;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace velmo_test
