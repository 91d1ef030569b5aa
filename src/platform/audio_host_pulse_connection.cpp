/*
 * Turns PulseAudio's asynchronous API into blocking calls with a time limit. A threaded main loop
 * serves the context on its own thread; connect() and run() hold the loop's lock, test a state and
 * wait, and the wait gives up the lock until a signal comes. Signals come from context state
 * changes, from the operation's callbacks, which must call signal() themselves, and from the timer
 * of a Deadline. run() must not be called on the loop's thread, which would then wait for itself.
 * A timeout is noted per thread, so last_error() belongs on the thread whose run() failed.
 */
#include "platform/audio_host_pulse_connection.h"

#include <atomic>
#include <cstdint>

namespace velmo_app_lib::platform::pulse {

namespace {

void on_context_state(pa_context*, void* userdata) {
  Connection::signal(userdata);
}

void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

std::atomic<std::int64_t> answer_limit_ms{3000};

constexpr const char* kNoAnswer = "the sound server did not answer in time";

// The last call of this thread ran out of time (its error is then no context error).
thread_local bool timed_out = false;

}  // namespace

std::chrono::milliseconds Connection::answer_limit() {
  return std::chrono::milliseconds(answer_limit_ms.load());
}

void Connection::set_answer_limit(std::chrono::milliseconds limit) {
  answer_limit_ms = limit.count();
}

// Needs the loop's lock, as does the destructor, because both touch the loop's timers. The timer
// only wakes the waiter, which then asks passed(); without it a silent server would leave the wait
// without end.
Connection::Deadline::Deadline(const Connection& c)
    : c_(c), end_(std::chrono::steady_clock::now() + answer_limit()) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(c_.loop_);
  struct timeval at {};
  pa_timeval_add(
      pa_gettimeofday(&at),
      static_cast<pa_usec_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(answer_limit()).count()));
  event_ = api->time_new(api, &at, on_deadline, c_.loop_);
}

Connection::Deadline::~Deadline() {
  if (event_ != nullptr) pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
}

bool Connection::Deadline::passed() const {
  return std::chrono::steady_clock::now() >= end_;
}

bool Connection::usable() const {
  Lock lock(*this);
  return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

void Connection::signal(void* connection) {
  pa_threaded_mainloop_signal(static_cast<Connection*>(connection)->loop_, 0);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::connect(
    const char* client_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return std::unexpected(std::string("cannot create the main loop"));
  // Audio comes over the socket, not shared memory: the client maps the server's memory block
  // for each fragment it reads and unmaps it at the drop, a file opened and two page-table
  // changes (each stopping every core that runs one of our threads) a hundred times a second.
  // A recording is a few kilobytes a second, which the socket carries for less.
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_CONTEXT_FORCE_DISABLE_SHM, "yes");
  c->context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), client_name, props);
  pa_proplist_free(props);
  if (c->context_ == nullptr) return std::unexpected(std::string("cannot create a context"));
  pa_context_set_state_callback(c->context_, on_context_state, c.get());
  // Called before the loop's thread runs, so no lock is needed yet. PA_CONTEXT_NOAUTOSPAWN keeps
  // the library from starting a server of its own.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(c->last_error());
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return std::unexpected(std::string("cannot start the main loop"));
  }
  c->started_ = true;
  // Declared after c, so an early return releases the lock before the destructor of c stops the
  // loop, which must not be done with the lock held.
  Lock lock(*c);
  Deadline deadline(*c);
  for (;;) {
    const pa_context_state_t s = pa_context_get_state(c->context_);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) return std::unexpected(c->last_error());
    if (deadline.passed()) return std::unexpected(std::string(kNoAnswer));
    pa_threaded_mainloop_wait(c->loop_);
  }
  return c;
}

Connection::~Connection() {
  if (context_ != nullptr) {
    if (started_) pa_threaded_mainloop_lock(loop_);
    // Detached first, since the disconnect changes the state and would call back into this object.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    if (started_) pa_threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    if (started_) pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
}

std::string Connection::last_error() const {
  if (timed_out) return kNoAnswer;
  return pa_strerror(pa_context_errno(context_));
}

void Connection::note_timeout(bool ran_out) {
  timed_out = ran_out;
}

bool Connection::run(const std::function<pa_operation*(pa_context*)>& start) {
  note_timeout(false);
  Lock lock(*this);
  pa_operation* op = start(context_);
  if (op == nullptr) return false;
  Deadline deadline(*this);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    // Read once per pass, so the noted timeout matches the reason for giving up. An answer that
    // arrives just at the limit still counts, as the loop tests the operation first.
    const bool ran_out = deadline.passed();
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || ran_out) {
      note_timeout(ran_out);
      // After this the operation's callback no longer runs, so the caller may drop what it points
      // to.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

}  // namespace velmo_app_lib::platform::pulse
