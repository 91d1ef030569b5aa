// Shared values of the program, one per type, looked up by type from any thread. While the
// application is being assembled a second registration of a type is a fatal error; once it runs
// the first registration stays and later ones are discarded.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace desktop {

// Logs the message, writes it to standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message);
// A start-up that cannot go on (a service refused to start, no display): logs the message,
// writes it to standard error and ends the process with exit status 1.
[[noreturn]] void exit_on_startup_failure(std::string_view message);

class StateRegistry {
 public:
  // Registers `value` under T. Returns false when T was registered already (running phase only;
  // while assembling that is fatal).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)),
                         typeid(T).name());
  }
  template <class T, class... A>
  bool emplace(A&&... a) {
    return manage<T>(std::make_shared<T>(std::forward<A>(a)...));
  }
  // The value registered under T, or null.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }
  // The value registered under T; a type never registered is a programming error (fatal).
  template <class T>
  std::shared_ptr<T> get() const {
    auto v = try_get<T>();
    if (!v) missing(typeid(T).name());
    return v;
  }
  template <class T>
  bool contains() const {
    return find(typeid(T)) != nullptr;
  }

  // Ends the assembling phase.
  void set_running() { running_ = true; }
  bool running() const { return running_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value, const char* name);
  std::shared_ptr<void> find(std::type_index type) const;
  [[noreturn]] static void missing(const char* name);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
  std::atomic<bool> running_{false};
};

}  // namespace desktop
