#include "platform/audio_host_pulse_connection.h"

namespace velmo_app_lib::platform::pulse {

namespace {
void on_context_state(pa_context*, void* userdata) {
  Connection::signal(userdata);
}
}  // namespace

void Connection::signal(void* connection) {
  pa_threaded_mainloop_signal(static_cast<Connection*>(connection)->loop_, 0);
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::connect(
    const char* client_name) {
  std::unique_ptr<Connection> c(new Connection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return std::unexpected(std::string("cannot create the main loop"));
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
  if (c->context_ == nullptr) return std::unexpected(std::string("cannot create a context"));
  pa_context_set_state_callback(c->context_, on_context_state, c.get());
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(c->last_error());
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return std::unexpected(std::string("cannot start the main loop"));
  }
  c->started_ = true;
  Lock lock(*c);
  for (;;) {
    const pa_context_state_t s = pa_context_get_state(c->context_);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) return std::unexpected(c->last_error());
    pa_threaded_mainloop_wait(c->loop_);
  }
  return c;
}

Connection::~Connection() {
  if (context_ != nullptr) {
    if (started_) pa_threaded_mainloop_lock(loop_);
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
  return pa_strerror(pa_context_errno(context_));
}

bool Connection::run(const std::function<pa_operation*(pa_context*)>& start) {
  Lock lock(*this);
  pa_operation* op = start(context_);
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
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
