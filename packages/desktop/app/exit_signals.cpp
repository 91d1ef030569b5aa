// Termination signals (SIGTERM, SIGINT, SIGHUP) end the event loop like a quit, so the exit hooks
// run (stores flushed, output unmuted) before the process ends with 128 + the signal's number.
// A second signal while that exit work runs ends the process at once.
#include "desktop/app/app_impl.h"
#include "desktop/log/log.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace desktop {
namespace {

constinit desktop::log::Target logger{"desktop"};

struct Watch {
  App* app;
  int signal;
};

gboolean on_exit_signal(gpointer data) {
  static bool exiting = false;
  auto* w = static_cast<Watch*>(data);
  if (exiting) {
    std::fflush(stdout);
    std::_Exit(128 + w->signal);
  }
  exiting = true;
  logger().info("Received signal {} ({}), exiting", w->signal, strsignal(w->signal));
  w->app->exit(128 + w->signal);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void watch_exit_signals(App& app) {
  static bool watching = false;
  if (watching) return;
  watching = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // The sources live as long as the process.
    g_unix_signal_add(sig, on_exit_signal, new Watch{&app, sig});
  }
}

}  // namespace desktop
