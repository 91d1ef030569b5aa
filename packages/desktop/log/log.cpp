/*
 * Builds one spdlog logger per target and sends every logger through a shared distributing sink to
 * a console sink and a file sink. get creates loggers on demand, silent until start has run; start
 * opens the file, swaps the two sinks in and then raises the levels. A record passes two gates:
 * the logger's own level, set to the finest that either sink wants, and then the sink's own
 * filter. The registry's mutex guards the logger map and the console filter, while the file level
 * is an atomic that the file sink reads without that lock.
 */
#include "desktop/log/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <system_error>
#include <unordered_map>

namespace desktop::log {
namespace {

// Kept as given, even above 5; readers that compare levels cap it at 5 first.
std::atomic<std::uint8_t> g_file_level{3};

std::string_view trim(std::string_view s) {
  // std::isspace is undefined for negative values, which a plain char may hold, hence the cast.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// Accepts the six full names in any letter case. Other words give none, which parse reads as a
// target name when the word stands alone.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ConsoleSink(ConsoleFilter filter, std::FILE* stream)
      : filter_(std::move(filter)), stream_(stream) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = from_spdlog(msg.level);
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // The logger's level is the finer of both targets' needs, so a record meant for the file alone
    // also arrives here. With file level 5 and a console at info, a debug record is stopped at
    // this line.
    if (!filter_.allows(level, target)) return;
    std::string line = format_line(msg.time, target, level,
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  ConsoleFilter filter_;
  std::FILE* stream_;
};

// Owns the open file and closes it when the last reference to the sink goes, for instance after
// start has replaced the sinks.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  ~FileSink() override { std::fclose(file_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Level level = from_spdlog(msg.level);
    // Reading the level per record lets a change apply at once, without rebuilding the sink.
    auto limit = std::min<std::uint8_t>(g_file_level.load(std::memory_order_relaxed), 5);
    if (level == Level::Off || static_cast<std::uint8_t>(level) > limit) return;
    std::string line =
        format_line(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                    level, std::string_view(msg.payload.data(), msg.payload.size()));
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

struct Registry {
  std::mutex mutex;
  // Loggers hold this one sink for good; start changes only the sinks inside it, so existing
  // loggers follow along.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::filesystem::path file_path;
  std::optional<ConsoleFilter> console;  // none until the targets are started
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until exit; loggers may run in late threads
  return *r;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

// The most detailed level that either target takes from `target`: the logger drops anything
// finer before its message is formatted. Called with the registry's lock held.
spdlog::level::level_enum logger_level(const Registry& r, std::string_view target) {
  if (!r.console) return spdlog::level::off;  // not started: records are discarded
  auto most = static_cast<std::uint8_t>(std::min<std::uint8_t>(g_file_level.load(), 5));
  // Starts at the file's level and looks for a finer one that the console takes, from trace
  // downwards. With file level 3 and a console directive of trace for this target, the first step
  // (5) is allowed and the result is trace; with a console at info, 5 and 4 are refused and 3
  // stays.
  for (std::uint8_t l = 5; l > most; --l) {
    if (r.console->allows(static_cast<Level>(l), target)) {
      most = l;
      break;
    }
  }
  return to_spdlog(static_cast<Level>(most));
}

// Must run with the registry's lock held, after the file level or console filter has changed,
// since loggers keep a copy of the computed level.
void update_logger_levels(Registry& r) {
  for (auto& [target, logger] : r.loggers)
    logger->set_level(logger_level(r, target));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    // Level has nothing above Error, so critical records are filtered and printed as errors.
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

ConsoleFilter ConsoleFilter::info_default() {
  ConsoleFilter f;
  f.directives_.push_back({std::nullopt, Level::Info});
  return f;
}

std::optional<ConsoleFilter> ConsoleFilter::parse(std::string_view text) {
  std::string_view list = text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view pattern = text.substr(slash + 1);
    if (pattern.find('/') != std::string_view::npos) return std::nullopt;
    try {
      std::regex check{std::string(pattern)};
    } catch (const std::regex_error&) {
      return std::nullopt;
    }
    list = text.substr(0, slash);
  }
  ConsoleFilter f;
  // Takes one comma-separated item per turn and skips blank ones. "warn" sets the default, "audio"
  // alone or "audio=" means trace for that target, and "=warn" is again a default. An unknown
  // level after "=" or a second "=" rejects the whole text.
  while (true) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          f.directives_.push_back({std::nullopt, *level});
        } else {
          f.directives_.push_back({std::string(item), Level::Trace});
        }
      } else {
        std::string_view target = trim(item.substr(0, eq));
        std::string_view value = trim(item.substr(eq + 1));
        if (value.find('=') != std::string_view::npos) return std::nullopt;
        Level level = Level::Trace;
        if (!value.empty()) {
          auto parsed = parse_level(value);
          if (!parsed) return std::nullopt;
          level = *parsed;
        }
        if (target.empty()) {
          f.directives_.push_back({std::nullopt, level});
        } else {
          f.directives_.push_back({std::string(target), level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return f;
}

ConsoleFilter ConsoleFilter::from_env(const char* variable) {
  const char* value = std::getenv(variable);
  // A blank value is caught here because parse would turn it into a filter without directives,
  // which allows nothing.
  if (value == nullptr || trim(value).empty()) return info_default();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : info_default();
}

bool ConsoleFilter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  // The longest matching target prefix wins; among equals, the last one given.
  for (const auto& d : directives_) {
    if (!d.target) {
      // A default replaces only an earlier default, never a target match, wherever it stands in
      // the list.
      if (best == nullptr || (!best->target)) best = &d;
      continue;
    }
    if (target.starts_with(*d.target) &&
        (best == nullptr || !best->target || d.target->size() >= best_len)) {
      best = &d;
      best_len = d.target->size();
    }
  }
  // No directive at all means refusal, and Off is not a level a record can be printed at.
  if (best == nullptr || level == Level::Off) return false;
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->level);
}

std::uint8_t file_level() {
  return g_file_level.load(std::memory_order_relaxed);
}
void set_file_level(std::uint8_t level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The store comes before the update, which reads the new value to compute each logger's level.
  // Both happen under the lock, so concurrent calls cannot leave loggers set for an older value.
  g_file_level.store(level, std::memory_order_relaxed);
  update_logger_levels(r);
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Times are in UTC. tm_year counts from 1900 and tm_mon from 0, so 100 and 0 print as 2000 and
  // 01.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target,
                     level_name(level), message);
}

std::expected<void, std::string> start(const Options& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to create log folder {}: {}", options.folder.string(), ec.message()));
  }
  auto path = options.folder / options.file_name;
  auto size = std::filesystem::file_size(path, ec);
  // A missing file sets ec and skips the deletion; a file of exactly size_limit bytes is kept.
  if (!ec && size > options.size_limit) {
    std::filesystem::remove(path, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Failed to delete log file {}: {}", path.string(), ec.message()));
    }
  }
  // Append mode keeps the earlier lines, and "e" closes the descriptor on exec so that child
  // processes do not inherit it.
  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (file == nullptr) {
    return std::unexpected(fmt::format("Failed to open log file {}: {}", path.string(),
                                       std::generic_category().message(errno)));
  }
  auto& r = registry();
  std::vector<spdlog::sink_ptr> sinks{
      std::make_shared<ConsoleSink>(options.console,
                                    options.console_stream ? options.console_stream : stdout),
      std::make_shared<FileSink>(file)};
  // The sinks go in before the levels are raised: on a first start the loggers are still off, so
  // no record passes a logger while there is nowhere to write it. The failures above return
  // earlier and leave the current targets in use.
  r.sinks->set_sinks(std::move(sinks));
  std::lock_guard lock(r.mutex);
  r.file_path = path;
  r.console = options.console;
  update_logger_levels(r);
  return {};
}

std::filesystem::path file_path() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.file_path;
}

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it == r.loggers.end()) {
    // The reference returned below stays valid because the map shares ownership of the logger and
    // no code here erases an entry. A logger made before start begins at off and is raised by
    // start.
    auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
    logger->set_level(logger_level(r, target));
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

void flush() {
  registry().sinks->flush();
}

}  // namespace desktop::log
