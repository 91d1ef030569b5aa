/*
 * Queues tasks and lets one spawned drain loop run them in order; the loop's shared_ptr keeps the
 * queue alive meanwhile.
 */
#include "utils/serial_tasks.h"

#include <exception>

#include "desktop/log/log.h"

namespace velmo_app_lib::utils {

void SerialTasks::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (running_) return;
    running_ = true;
  }
  spawn_([self = shared_from_this()] { self->drain(); });
}

void SerialTasks::drain() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Cleared under the lock that saw the empty queue, so a concurrent post cannot leave its
        // task behind.
        running_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (const std::exception& e) {
      desktop::log::get("velmo_app_lib::utils").error("A queued task failed: {}", e.what());
    }
  }
}

}  // namespace velmo_app_lib::utils
