// The GTK main loop runs on the main thread; other threads hand it closures.
#pragma once

#include <chrono>
#include <functional>

namespace desktop {

// Marks the calling thread as the main thread (done by the application when it is built).
void mark_main_thread();
bool on_main_thread();

// Runs `fn` on the main loop at its next iteration. Safe from any thread; never runs `fn` inline.
void post_to_main(std::function<void()> fn);
// Runs `fn` on the main loop once `delay` has passed. Safe from any thread.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace desktop
