/*
 * Wraps each closure in a heap copy and gives it to GLib as a one-shot source, which calls it
 * through run_once and releases it through free_closure.
 */
#include "desktop/core/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace desktop {
namespace {
// Matches no thread until mark_main_thread has run.
std::atomic<std::thread::id> g_main_thread{};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_closure(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}
}  // namespace

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

void post_to_main(std::function<void()> fn) {
  // Default priority, not the lower idle one, so pending redraws do not hold the closure back.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)),
                  free_closure);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // A negative delay would wrap to a huge unsigned one.
  const auto ms = static_cast<guint>(delay.count() < 0 ? 0 : delay.count());
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, new std::function<void()>(std::move(fn)),
                     free_closure);
}

}  // namespace desktop
