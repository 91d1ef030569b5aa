/*
 * Holds one shared value per type behind a reader-writer lock and ends the process when start-up
 * or a lookup cannot go on. The header's templates erase the type on the way in and cast back what
 * find returns, so the type index is the only link between a stored pointer and its real type.
 */
#include "desktop/core/state_registry.h"

#include "desktop/log/log.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace desktop {
namespace {

constinit desktop::log::Target logger{"desktop"};

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

}  // namespace

void fatal(std::string_view message) {
  logger().error("{}", message);
  log::flush();
  std::fprintf(stderr, "velmo: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void exit_on_startup_failure(std::string_view message) {
  logger().error("{}", message);
  log::flush();
  std::fprintf(stderr, "velmo: %.*s\n", static_cast<int>(message.size()), message.data());
  // _Exit runs no exit handlers and flushes no streams, so buffered output has to be pushed out
  // here first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

bool StateRegistry::manage_erased(std::type_index type, std::shared_ptr<void> value,
                                  const char* name) {
  std::unique_lock lock(mutex_);
  auto [it, inserted] = values_.try_emplace(type, std::move(value));
  if (inserted) return true;
  if (!running_) {
    // fatal logs and flushes before it aborts; releasing the lock first keeps that work outside
    // the registry's exclusive lock.
    lock.unlock();
    fatal(fmt::format("state for type '{}' is already managed", demangle(name)));
  }
  return false;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

void StateRegistry::missing(const char* name) {
  fatal(fmt::format("state for type '{}' is not managed", demangle(name)));
}

}  // namespace desktop
