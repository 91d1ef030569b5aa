// The hotkey manager: registrations under ids, and an event thread, asleep until the listener has
// an event, that reports one press and one release per use of a registered hotkey.
#include <pthread.h>
#include <deque>
#include <map>

#include "kelvo_keys/kelvo_keys.h"

namespace kelvo_keys {

// Lock order: `mutex` (the registry) before `blocking->mutex`.
struct HotkeyManager::Shared {
  std::mutex mutex;
  std::map<HotkeyId, Hotkey> registered;
  // Ids whose press was reported and whose release was not. It stays a subset of `registered`,
  // because `unregister` erases from both under one lock.
  std::set<HotkeyId> active;
  std::uint32_t next_id = 0;

  std::deque<HotkeyEvent> events;  // guarded by `mutex`
  SharedBlockingHotkeys blocking = std::make_shared<BlockingHotkeys>();
  std::function<void()> on_event;
};

namespace {

// Whether a key-up (or a modifier release) ends a held registration.
bool releases(const Hotkey& h, const KeyEvent& e) {
  // A hotkey of modifiers alone ends at the first modifier release, whichever modifier it is.
  if (!h.key) return !e.key.has_value();
  if (e.key) return *e.key == *h.key;
  // Letting go of Shift ends a held Ctrl+Shift+A even while A stays down; letting go of one of two
  // held Ctrl keys does not, as the other still matches.
  return !modifiers_match(h.modifiers, e.modifiers);
}

}  // namespace

std::expected<std::unique_ptr<HotkeyManager>, HotkeyError> HotkeyManager::create(
    InputSourceFactory factory, std::function<void()> on_event) {
  std::unique_ptr<HotkeyManager> m(new HotkeyManager());
  m->shared_ = std::make_shared<Shared>();
  // Set before the event thread starts, which then reads it without taking the mutex.
  m->shared_->on_event = std::move(on_event);
  auto listener = KeyboardListener::create(m->shared_->blocking, std::move(factory));
  if (!listener) return std::unexpected(listener.error());
  m->listener_ = std::move(*listener);
  try {
    // The thread owns its own references to the shared state and the listener, so it never reaches
    // through the manager object.
    m->thread_ = std::thread([shared = m->shared_, l = m->listener_] {
      pthread_setname_np(pthread_self(), "hotkeys");
      KeyEvent e;
      while (l->recv(e) == KeyboardListener::Receive::Event) {
        bool reported = false;
        {
          std::lock_guard lock(shared->mutex);
          if (e.is_key_down) {
            for (const auto& [id, h] : shared->registered) {
              // Two absent keys compare equal, which is how a modifier transition finds a hotkey
              // without a key. The `active` test drops repeated key-downs, so a held key gives one
              // press.
              if (h.key == e.key && modifiers_match(h.modifiers, e.modifiers) &&
                  !shared->active.contains(id)) {
                shared->active.insert(id);
                shared->events.push_back({id, HotkeyState::Pressed});
                reported = true;
              }
            }
          } else if (!shared->active.empty()) {
            for (const auto& [id, h] : shared->registered) {
              if (shared->active.contains(id) && releases(h, e)) {
                shared->active.erase(id);
                shared->events.push_back({id, HotkeyState::Released});
                reported = true;
              }
            }
          }
        }
        // Called after the lock is gone, since the callback may call `try_recv`, which takes the
        // same non-recursive mutex.
        if (reported && shared->on_event) shared->on_event();
      }
    });
  } catch (const std::system_error& err) {
    return std::unexpected(HotkeyError{HotkeyError::Kind::ListenerFailed, err.what()});
  }
  return m;
}

// Also runs when `create` fails halfway, so the listener may be null and the thread not started.
// The join must follow the close, or it would wait on a receive that has no reason to end.
HotkeyManager::~HotkeyManager() {
  if (listener_) listener_->close();  // ends the event thread's receive
  if (thread_.joinable()) thread_.join();
  listener_.reset();  // stops the listener thread
}

std::expected<HotkeyId, HotkeyError> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard lock(shared_->mutex);
  for (const auto& [id, h] : shared_->registered) {
    // Only exact equality is a duplicate: Ctrl+A and CtrlLeft+A can both be registered, and a
    // press with the left Ctrl key reports both.
    if (h == hotkey) {
      return std::unexpected(
          HotkeyError{HotkeyError::Kind::AlreadyRegistered,
                      display_hotkey(hotkey) + " (id: " + debug_hotkey_id(id) + ")"});
    }
  }
  HotkeyId id{shared_->next_id++};
  shared_->registered.emplace(id, hotkey);
  {
    std::lock_guard block(shared_->blocking->mutex);
    shared_->blocking->hotkeys.insert(hotkey);
    shared_->blocking->changed_locked();
  }
  return id;
}

std::expected<void, HotkeyError> HotkeyManager::unregister(HotkeyId id) {
  bool released = false;
  {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->registered.find(id);
    if (it == shared_->registered.end()) {
      return std::unexpected(HotkeyError{HotkeyError::Kind::HotkeyNotFound, debug_hotkey_id(id)});
    }
    // Copied because erasing the entry invalidates `it`, and the blocking set is keyed by the
    // hotkey's value.
    Hotkey removed = it->second;
    shared_->registered.erase(it);
    // A held hotkey would never see its release again (push-to-talk would stay pressed).
    if (shared_->active.erase(id) > 0) {
      shared_->events.push_back({id, HotkeyState::Released});
      released = true;
    }
    std::lock_guard block(shared_->blocking->mutex);
    // Removes no other id's entry, as `register_hotkey` refuses equal hotkeys.
    shared_->blocking->hotkeys.erase(removed);
    shared_->blocking->changed_locked();
  }
  if (released && shared_->on_event) shared_->on_event();
  return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->events.empty()) return std::nullopt;
  HotkeyEvent e = shared_->events.front();
  shared_->events.pop_front();
  return e;
}

}  // namespace kelvo_keys
