// One connection to the PulseAudio server on its own threaded main loop. Internal to the
// PulseAudio host and the output mute.
//
// `connect` blocks until the context is ready or has failed. `run` must be called without the
// loop's lock; it takes the lock, starts the operation and waits until it has finished (or the
// context has failed). Callbacks of operations run on the loop's thread with the lock held and
// must end with `signal`.
#pragma once

#include <pulse/pulseaudio.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velmo_app_lib::platform::pulse {

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> connect(const char* client_name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The context's last error text.
  std::string last_error() const;

  // Starts an operation under the lock and waits for its end; false when it could not start or
  // the context failed meanwhile.
  bool run(const std::function<pa_operation*(pa_context*)>& start);

  // For callbacks: wakes the waiting caller.
  static void signal(void* connection);

  // Holds the loop's lock for a scope.
  class Lock {
   public:
    explicit Lock(const Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  Connection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

}  // namespace velmo_app_lib::platform::pulse
