// A small X11 client for the desktop tests (Xlib stays in its own source file: its macros clash
// with ordinary names).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo_test {

class X11 {
 public:
  X11();
  explicit X11(const std::string& display);
  ~X11();
  bool ok() const { return dpy_ != nullptr; }
  // Viewable windows of a process (by _NET_WM_PID), anywhere in the window tree.
  int viewable_of(pid_t pid);
  std::vector<unsigned long> viewable_windows_of(pid_t pid);
  std::vector<std::string> atom_names(unsigned long window, const char* property);
  // A 32-bit property of any type as numbers.
  std::vector<long> numbers(unsigned long window, const char* property);
  std::optional<std::pair<int, int>> min_size(unsigned long window);
  std::pair<int, int> size(unsigned long window);
  // The window's top left corner on the screen.
  std::pair<int, int> origin(unsigned long window);
  void resize(unsigned long window, int width, int height);
  // WM_DELETE_WINDOW, as a window manager's close button sends it.
  void close_request(unsigned long window);

  // A plain window of the test itself, mapped at (x, y); 0 on failure.
  unsigned long make_window(int x, int y, int width, int height, const char* title);
  // Asks the window manager to activate the window (and gives it the input focus).
  void activate(unsigned long window);
  // The top-level window (a child of the root: the frame of a managed window) holding the
  // input focus, or 0.
  unsigned long focused_toplevel();
  // The top-level window holding `window`.
  unsigned long toplevel_of(unsigned long window);
  // The place of a top-level window in the stacking order, 0 at the bottom; -1 when absent.
  int stacking_position(unsigned long toplevel);
  int depth(unsigned long window);
  bool viewable(unsigned long window);
  // The colour of one pixel of the screen as 0xRRGGBB.
  unsigned long pixel(int x, int y);
  // Whether a compositing manager runs on the screen.
  bool composited();
  // Whether a window manager runs on the screen.
  bool managed();

 private:
  void collect(unsigned long window, pid_t pid, std::vector<unsigned long>& out);
  void* dpy_;
};

}  // namespace velmo_test
