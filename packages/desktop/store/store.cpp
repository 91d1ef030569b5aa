/*
 * Holds JSON objects in memory, one per file, and writes them back from a saver thread per store.
 * open finds or creates the store in a process-wide registry, loads the file and starts the
 * thread; set changes the data and moves the due time, and run_saver calls save_now once that time
 * has come. flush takes the same path at once, and flush_all does so for the registered stores at
 * exit. mutex_ guards the data and the save state, and is released while the file is written.
 */
#include "desktop/store/store.h"

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"

#include <fmt/format.h>

#include <pthread.h>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace desktop::store {
namespace {

constexpr const char* kTarget = "desktop::store";
constinit desktop::log::Target logger{kTarget};

// Stores live until the process ends; the registry is never destroyed so that a store is still
// there for the exit-time flush.
struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

std::expected<std::shared_ptr<Store>, std::string> Store::open(const std::filesystem::path& file) {
  if (file.empty() || !file.is_absolute()) {
    return std::unexpected(fmt::format("store path is not absolute: '{}'", file.string()));
  }
  // "/a/./b.json" and "/a/b.json" share one store. Symbolic links are not resolved, so two links
  // to one file give two stores.
  const auto key = file.lexically_normal();
  auto& reg = registry();
  // Held until the store is loaded and registered, so a second open of the same path waits and
  // gets the finished store.
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.stores.find(key); it != reg.stores.end()) return it->second;
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit(&Store::flush_all); });
  std::shared_ptr<Store> store(new Store(key));
  // Saves of an earlier run that were interrupted leave their temporary files behind.
  if (auto stale = files::remove_stale_temporaries(key); stale > 0) {
    logger().info("Removed {} temporary file(s) of interrupted saves of '{}'", stale, key.string());
  }
  // Runs before the saver starts and before the store is registered; no other thread can see it
  // yet, so load takes no lock.
  store->load();
  store->saver_ = std::thread([raw = store.get()] {
    pthread_setname_np(pthread_self(), "store-saver");
    raw->run_saver();
  });
  reg.stores.emplace(key, store);
  return store;
}

std::optional<nlohmann::json> Store::parse_contents(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string Store::file_text(const nlohmann::json& data) {
  return data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Store::flush_all() {
  std::vector<std::shared_ptr<Store>> stores;
  {
    // The pointers are copied so that the registry is not locked during the disk writes.
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (auto& [path, store] : reg.stores)
      stores.push_back(store);
  }
  for (auto& store : stores)
    store->flush();
}

Store::Store(std::filesystem::path path) : path_(std::move(path)) {}

Store::~Store() {
  // The saver leaves its loop without saving once stopping_ is set, so pending data is written
  // before that.
  flush();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (saver_.joinable()) saver_.join();
}

void Store::load() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const bool read_ok = in.good() || in.eof();
  if (auto parsed = read_ok ? parse_contents(text.str()) : std::nullopt) {
    data_ = std::move(*parsed);
    return;
  }
  // An empty file or a failed read ends here too. The copy is made now because the next save
  // replaces the file.
  auto& log = logger();
  auto backup = backup_file();
  if (backup) {
    log.error("Store file '{}' is not a JSON object; kept it as '{}' and started empty",
              path_.string(), backup->string());
  } else {
    log.error("Store file '{}' is not a JSON object and could not be kept ({}); started empty",
              path_.string(), backup.error());
  }
}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string_view key, nlohmann::json value) {
  {
    std::lock_guard lock(mutex_);
    data_[std::string(key)] = std::move(value);
    pending_ = true;
    ++generation_;
    const auto now = std::chrono::steady_clock::now();
    if (!unsaved_since_) unsaved_since_ = now;
    // With a set every 50 ms from time 0, the one at 950 ms gives min(1050, 1000), so the save
    // falls due at 1000 ms.
    due_ = std::min(now + kSaveDelay, *unsaved_since_ + kMaxSaveDelay);
  }
  changed_.notify_all();
}

bool Store::flush() {
  std::unique_lock lock(mutex_);
  if (!pending_) return true;
  return save_now(lock);
}

bool Store::wait_until_saved(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return !pending_; });
}

std::uint64_t Store::file_writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void Store::run_saver() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!pending_) {
      changed_.wait(lock, [this] { return stopping_ || pending_; });
      continue;
    }
    // A set during the wait moves due_ on: wait again until the last set is 100 ms old.
    if (std::chrono::steady_clock::now() < due_) {
      // The loop tests everything again after waking, because set or the destructor may have
      // caused it.
      changed_.wait_until(lock, due_);
      continue;
    }
    if (!save_now(lock)) {
      due_ = std::chrono::steady_clock::now() + std::chrono::seconds(5);  // retry later
    }
  }
}

// Called with `lock` held on mutex_; releases it around the file write. Snapshots and writes
// are serialised by write_mutex, so an older snapshot never replaces a newer file.
bool Store::save_now(std::unique_lock<std::mutex>& lock) {
  static std::mutex write_mutex;  // lock order: write_mutex, then mutex_
  // Taking write_mutex with mutex_ held could deadlock with a writer that holds the first and
  // waits for the second. write_mutex is static, so saves of different stores also run one at a
  // time.
  lock.unlock();
  std::lock_guard write_guard(write_mutex);
  lock.lock();
  if (!pending_) return true;  // another writer saved it meanwhile
  const std::uint64_t generation = generation_;
  const std::string content = file_text(data_);
  // Changes made from here on belong to the next save.
  const auto since = unsaved_since_;
  unsaved_since_.reset();
  lock.unlock();
  auto written = write_file(content);
  lock.lock();
  if (!written) {
    // The failed changes are unsaved again, so their earlier time returns and still bounds the
    // delay of later sets.
    if (since && (!unsaved_since_ || *since < *unsaved_since_)) unsaved_since_ = since;
    logger().error("Failed to save store '{}': {}", path_.string(), written.error());
    return false;
  }
  ++writes_;
  // If generation 7 was written and a set during the write made it 8, pending_ stays true and the
  // newer data gets its own save.
  if (generation_ == generation) pending_ = false;
  changed_.notify_all();
  return true;
}

std::expected<void, std::string> Store::write_file(const std::string& content) const {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create '{}': {}", path_.parent_path().string(), ec.message()));
  return files::write_file_atomically(path_, content, {.new_file_mode = 0600});
}

std::expected<std::filesystem::path, std::string> Store::backup_file() const {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &utc);
  const std::string stamp = buffer;
  std::filesystem::path target = path_.string() + ".unreadable-" + stamp;
  // Two backups within one second would share a name, so "-1", "-2" and so on are tried until one
  // is free.
  for (int n = 1; std::filesystem::exists(target); ++n) {
    target = path_.string() + ".unreadable-" + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  std::filesystem::copy_file(path_, target, std::filesystem::copy_options::none, ec);
  if (ec) return std::unexpected(ec.message());
  std::filesystem::permissions(
      target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  return target;
}

}  // namespace desktop::store
