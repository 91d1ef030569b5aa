// X11 global shortcuts: passive key grabs on the root window of a private connection, served by
// one thread that sleeps until the server or a request wakes it. Registration requests are handed
// to that thread and answered once the server has accepted or refused the grab; a request whose
// caller stopped waiting is undone. Xlib stays inside this file.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pthread.h>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/global_shortcut/global_shortcut.h"
#include "desktop/x11_key_grab/key_grab.h"

namespace desktop::global_shortcut {
namespace {

constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_mask(std::uint32_t m) {
  unsigned mask = 0;
  if (m & modifier::kShift) mask |= ShiftMask;
  if (m & modifier::kCtrl) mask |= ControlMask;
  if (m & modifier::kAlt) mask |= Mod1Mask;
  if (m & modifier::kSuper) mask |= Mod4Mask;
  return mask;
}

class X11GlobalShortcuts final : public GlobalShortcutService {
 public:
  X11GlobalShortcuts(std::function<void(std::function<void()>)> post,
                     std::chrono::milliseconds reply_timeout)
      : post_(std::move(post)), reply_timeout_(reply_timeout) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "x11-shortcuts");
      run();
    });
  }

  ~X11GlobalShortcuts() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
  }

  bool is_registered(const Shortcut& s) override {
    std::lock_guard lock(mutex_);
    return handlers_.contains(key_of(s));
  }

  std::expected<void, std::string> register_shortcut(const Shortcut& s, Handler handler) override {
    {
      // The handler is in place before the grab, so a press right after it is not lost.
      std::lock_guard lock(mutex_);
      if (handlers_.contains(key_of(s))) {
        return std::unexpected("\"" + shortcut_text(s) + "\" is already registered");
      }
      handlers_[key_of(s)] = Entry{s, std::make_shared<Handler>(std::move(handler))};
    }
    auto result = request(Request{true, s});
    if (!result) {
      std::lock_guard lock(mutex_);
      handlers_.erase(key_of(s));
    }
    return result;
  }

  std::expected<void, std::string> unregister(const Shortcut& s) override {
    {
      std::lock_guard lock(mutex_);
      if (handlers_.erase(key_of(s)) == 0) {
        return std::unexpected("\"" + shortcut_text(s) + "\" is not registered");
      }
    }
    return request(Request{false, s});
  }

 private:
  using Key = std::pair<std::uint32_t, std::uint32_t>;  // modifiers, key symbol
  static Key key_of(const Shortcut& s) { return {s.modifiers, s.key}; }

  struct Entry {
    Shortcut shortcut;
    std::shared_ptr<Handler> handler;
  };
  struct Request {
    bool grab;
    Shortcut shortcut;
    std::shared_ptr<std::promise<std::expected<void, std::string>>> reply =
        std::make_shared<std::promise<std::expected<void, std::string>>>();
    // Set (under mutex_) when the caller stopped waiting: a grab made for it is undone.
    std::shared_ptr<bool> abandoned = std::make_shared<bool>(false);
  };

  void wake() {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

  std::expected<void, std::string> request(Request r) {
    auto answer = r.reply->get_future();
    {
      std::lock_guard lock(mutex_);
      if (dead_) return std::unexpected(start_error_);
      requests_.push_back(r);
    }
    wake();
    if (answer.wait_for(reply_timeout_) != std::future_status::ready) {
      std::lock_guard lock(mutex_);
      // The answer is given under mutex_: either it came just now, or the grab is undone later.
      if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        *r.abandoned = true;
        return std::unexpected(std::string("the display server did not answer"));
      }
    }
    return answer.get();
  }

  // Answers a request, or undoes a grab whose caller has given up on it.
  void answer(Display* dpy, const Request& r, std::expected<void, std::string> result) {
    std::lock_guard lock(mutex_);
    if (*r.abandoned) {
      if (r.grab && result) {
        KeyCode kc = XKeysymToKeycode(dpy, r.shortcut.key);
        unsigned mask = x_mask(r.shortcut.modifiers);
        x11::ungrab_key(dpy, DefaultRootWindow(dpy), kc, mask);
        XSync(dpy, False);
        grabbed_.erase({kc, mask});
      }
      return;
    }
    r.reply->set_value(std::move(result));
  }

  std::expected<void, std::string> apply(Display* dpy, const Request& r) {
    KeyCode kc = XKeysymToKeycode(dpy, r.shortcut.key);
    if (kc == 0) {
      return r.grab ? std::unexpected("no key on this keyboard produces \"" +
                                      shortcut_text(r.shortcut) + "\"")
                    : std::expected<void, std::string>{};
    }
    unsigned mask = x_mask(r.shortcut.modifiers);
    Window root = DefaultRootWindow(dpy);
    if (!r.grab) {
      x11::ungrab_key(dpy, root, kc, mask);
      XSync(dpy, False);
      grabbed_.erase({kc, mask});
      return {};
    }
    if (!x11::grab_key(dpy, root, kc, mask, false, GrabModeAsync)) {
      return std::unexpected("\"" + shortcut_text(r.shortcut) +
                             "\" is already taken by another application");
    }
    grabbed_[{kc, mask}] = r.shortcut;
    return {};
  }

  void deliver(const Shortcut& s, ShortcutState state) {
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(key_of(s));
      if (it == handlers_.end()) return;
      handler = it->second.handler;
    }
    if (post_) {
      post_([handler, s, state] { (*handler)(s, state); });
    } else {
      (*handler)(s, state);
    }
  }

  void run() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
      std::lock_guard lock(mutex_);
      dead_ = true;
      start_error_ = "cannot open the X display";
      for (auto& r : requests_)
        r.reply->set_value(std::unexpected(start_error_));
      requests_.clear();
      return;
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);  // real releases while a key is held
    std::map<KeyCode, Shortcut> active;                 // grabbed keys held now
    while (true) {
      std::deque<Request> pending;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        pending.swap(requests_);
      }
      for (auto& r : pending)
        answer(dpy, r, apply(dpy, r));
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type != KeyPress && ev.type != KeyRelease) continue;
        auto kc = static_cast<KeyCode>(ev.xkey.keycode);
        if (ev.type == KeyPress) {
          if (active.contains(kc)) continue;  // a held key repeats its press
          auto it = grabbed_.find({kc, ev.xkey.state & kRelevant});
          if (it == grabbed_.end()) continue;
          active[kc] = it->second;
          deliver(it->second, ShortcutState::Pressed);
        } else if (auto it = active.find(kc); it != active.end()) {
          // The release ends the use even when the modifiers changed meanwhile.
          deliver(it->second, ShortcutState::Released);
          active.erase(it);
        }
      }
      // Events already read into Xlib's queue raise no POLLIN: handle them before sleeping.
      if (XPending(dpy) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!read(wake_, &n, sizeof n);
      }
    }
    Window root = DefaultRootWindow(dpy);
    for (const auto& [k, s] : grabbed_)
      x11::ungrab_key(dpy, root, k.first, k.second);
    XCloseDisplay(dpy);
    std::lock_guard lock(mutex_);
    dead_ = true;
    start_error_ = "the global shortcut service has stopped";
    for (auto& r : requests_)
      r.reply->set_value(std::unexpected(start_error_));
    requests_.clear();
  }

  std::function<void(std::function<void()>)> post_;
  std::chrono::milliseconds reply_timeout_;
  int wake_ = -1;
  std::thread thread_;

  std::mutex mutex_;  // guards the fields below
  bool stopping_ = false;
  bool dead_ = false;
  std::string start_error_;
  std::deque<Request> requests_;
  std::map<Key, Entry> handlers_;

  std::map<std::pair<KeyCode, unsigned>, Shortcut> grabbed_;  // service thread only
};

}  // namespace

std::unique_ptr<GlobalShortcutService> make_x11_global_shortcuts(
    std::function<void(std::function<void()>)> post_to_main,
    std::chrono::milliseconds reply_timeout) {
  return std::make_unique<X11GlobalShortcuts>(std::move(post_to_main), reply_timeout);
}

}  // namespace desktop::global_shortcut
