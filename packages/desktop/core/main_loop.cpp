#include "desktop/core/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace desktop {
namespace {
std::atomic<std::thread::id> g_main_thread{};
}

void mark_main_thread() {
  g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() {
  return g_main_thread.load() == std::this_thread::get_id();
}

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_boxed(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, destroy_boxed);
}

void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  auto ms = delay.count() < 0 ? 0u : static_cast<guint>(delay.count());
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, boxed, destroy_boxed);
}

}  // namespace desktop
