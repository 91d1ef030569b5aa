// Process-wide logging: records carry a level and a target (the module path of the code that
// logs). Two targets share one line layout: standard output, filtered by the console filter, and
// the log file, filtered by the live file level.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::log {

// Level numbers as the live file level counts them.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
Level from_spdlog(spdlog::level::level_enum level);

// Filter over (level, target) built from a text such as "info,velmo_app_lib::audio=trace".
class ConsoleFilter {
 public:
  struct Directive {
    std::optional<std::string> target;  // none: the default for every target
    Level level;
  };

  // The filter of an absent or unusable variable: info for every target.
  static ConsoleFilter info_default();
  // Parses a directive list; none when the text is rejected.
  static std::optional<ConsoleFilter> parse(std::string_view text);
  // The filter from an environment variable (absent, blank or unparsable: info).
  static ConsoleFilter from_env(const char* variable);

  bool allows(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The live file level: records whose level number is at most this reach the log file (values
// above 5 count as 5). Initially 3 (info).
std::uint8_t file_level();
void set_file_level(std::uint8_t level);

// One line of either target, without the line feed's absence: "[date][time][target][LEVEL] msg\n".
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message);

// Where and how the targets are set up. The console can be redirected for tests.
struct Options {
  ConsoleFilter console = ConsoleFilter::info_default();
  std::filesystem::path folder;         // the log folder, created when missing
  std::string file_name = "velmo.log";  // inside the folder
  std::uintmax_t size_limit = 500000;   // a larger file is deleted when logging starts
  std::FILE* console_stream = nullptr;  // standard output when null
};

// Starts both targets. Records issued before this are discarded. Calling it again replaces the
// targets. Errors name the failed step and the cause.
std::expected<void, std::string> start(const Options& options);

// Path of the open log file (empty before start).
std::filesystem::path file_path();

// The logger of a target; the same logger for the same target. It lives for the process: `start`
// replaces what it writes to and its level, never the logger itself.
spdlog::logger& get(std::string_view target);

// A target's logger, looked up on first use and kept. Declared once per file:
//   constinit desktop::log::Target logger{"velmo_app_lib::settings"};
//   logger().info("...");
class Target {
 public:
  explicit constexpr Target(std::string_view name) : name_(name) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  spdlog::logger& operator()() {
    spdlog::logger* l = logger_.load(std::memory_order_acquire);
    if (l == nullptr) {
      l = &get(name_);
      logger_.store(l, std::memory_order_release);
    }
    return *l;
  }

 private:
  std::string_view name_;
  std::atomic<spdlog::logger*> logger_{nullptr};
};

// Flushes both targets.
void flush();

}  // namespace desktop::log
