// One connection to the PulseAudio server on its own threaded main loop. Internal to the
// PulseAudio host and the output mute.
//
// `connect` blocks until the context is ready or has failed. `run` must be called without the
// loop's lock; it takes the lock, starts the operation and waits until it has finished (or the
// context has failed). Callbacks of operations run on the loop's thread with the lock held and
// must end with `signal`. Every wait for the server has a time limit (`answer_limit`): a server
// that accepts the connection and then never answers fails the call instead of holding it.
// Several threads may share one connection.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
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
  // The context's last error text, or that the server did not answer in time when the last wait
  // of this thread ran out.
  std::string last_error() const;
  // Marks whether the current wait of this thread ran out of time (for `last_error`).
  static void note_timeout(bool ran_out);

  // Starts an operation under the lock and waits for its end; false when it could not start or
  // the context failed meanwhile.
  bool run(const std::function<pa_operation*(pa_context*)>& start);

  // For callbacks: wakes the waiting caller.
  static void signal(void* connection);

  // True while the context can be used (it has not failed or been ended).
  bool usable() const;

  // How long one call waits for the server's answers; settable for tests.
  static std::chrono::milliseconds answer_limit();
  static void set_answer_limit(std::chrono::milliseconds limit);

  // A limit for one wait sequence, made and ended with the loop's lock held: `passed` says when
  // it has run out, and the loop wakes its waiters then.
  class Deadline {
   public:
    explicit Deadline(const Connection& c);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const;

   private:
    const Connection& c_;
    std::chrono::steady_clock::time_point end_;
    pa_time_event* event_ = nullptr;
  };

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
