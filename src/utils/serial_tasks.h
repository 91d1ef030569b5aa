// Background tasks that must run in the order they were queued, one at a time, on a pool that
// runs tasks in any order (the shortcut registrations of a recording and of its end).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velmo_app_lib::utils {

class SerialTasks : public std::enable_shared_from_this<SerialTasks> {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  static std::shared_ptr<SerialTasks> create(Spawn spawn) {
    return std::shared_ptr<SerialTasks>(new SerialTasks(std::move(spawn)));
  }

  // Runs `task` after every task queued before it has run.
  void post(std::function<void()> task);

 private:
  explicit SerialTasks(Spawn spawn) : spawn_(std::move(spawn)) {}
  void drain();

  Spawn spawn_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

}  // namespace velmo_app_lib::utils
