// A JSON key-value store kept in one file: read once per process, saved whole 100 ms after the
// last change (a burst of changes is saved once) and at the latest a second after the first
// unsaved change, written atomically (temporary file, flush, rename). No display dependencies.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace desktop::store {

class Store {
 public:
  static constexpr std::chrono::milliseconds kSaveDelay{100};
  // However often changes come, none waits longer than this for its save.
  static constexpr std::chrono::milliseconds kMaxSaveDelay{1000};

  // The store of `file`. The first open of a path in a process reads the file; every later open
  // returns the same store. Temporary files of saves that an earlier run could not finish are
  // removed first. A missing file gives an empty store; a file that is not a JSON object
  // also gives an empty store, after it has been kept beside the store as a dated backup and an
  // error logged. Fails only when the store cannot be created (an empty or relative path).
  static std::expected<std::shared_ptr<Store>, std::string> open(const std::filesystem::path& file);

  // The data of a store file's text: a JSON object, or none for anything else.
  static std::optional<nlohmann::json> parse_contents(std::string_view text);
  // The text a save writes for `data`.
  static std::string file_text(const nlohmann::json& data);

  // Saves every open store that has a pending change (called on quit).
  static void flush_all();

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the value under `key`, or none.
  std::optional<nlohmann::json> get(std::string_view key) const;
  // Replaces the value in memory at once and schedules a save 100 ms later (postponing a
  // pending one, but never past kMaxSaveDelay after the first unsaved change).
  void set(std::string_view key, nlohmann::json value);

  // Writes a pending change now. Returns false when the write failed (the change stays pending).
  bool flush();
  // Waits until no save is pending or `timeout` has passed; true when none is pending.
  bool wait_until_saved(std::chrono::milliseconds timeout) const;

  // Copies the file as it is on disk to "<name>.unreadable-<UTC date and time>[-n]" beside it.
  std::expected<std::filesystem::path, std::string> backup_file() const;

  const std::filesystem::path& path() const { return path_; }
  // Number of completed file writes (for diagnostics and tests).
  std::uint64_t file_writes() const;

 private:
  explicit Store(std::filesystem::path path);
  void load();
  void run_saver();
  // Writes `content` atomically; called without the lock held.
  std::expected<void, std::string> write_file(const std::string& content) const;
  bool save_now(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  nlohmann::json data_ = nlohmann::json::object();
  bool pending_ = false;
  bool stopping_ = false;
  std::uint64_t generation_ = 0;  // bumped by every set
  std::chrono::steady_clock::time_point due_{};
  // When the oldest change not yet in a save was made.
  std::optional<std::chrono::steady_clock::time_point> unsaved_since_;
  std::uint64_t writes_ = 0;
  std::thread saver_;
};

}  // namespace desktop::store
