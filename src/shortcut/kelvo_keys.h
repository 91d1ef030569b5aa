// The hook back end of the shortcut module: a manager thread that owns the hotkey engine, sleeps
// until a registration command or a hotkey report arrives, serves commands one at a time and
// hands the engine's presses and releases to the shortcut handler; and the capture mode, whose
// listener reports every key to the settings page from its own thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_keys/kelvo_keys.h"
#include "shortcut/types.h"

namespace velmo_app_lib::shortcut {

// What the back end needs of the rest of the program.
struct KelvoKeysContext {
  std::function<ShortcutSettings()> load_settings;
  // handle_shortcut_event: binding id, shortcut text, pressed.
  std::function<void(const std::string&, const std::string&, bool)> on_shortcut;
  // Emits an event to every window; an error text on failure.
  std::function<std::expected<void, std::string>(const std::string&, const nlohmann::ordered_json&)>
      emit;
  // Creates the engine's input source (X11 by default; tests fake it).
  kelvo_keys::InputSourceFactory input_source = kelvo_keys::make_x11_input_source;
  // How long a caller waits for the manager thread's answer.
  std::chrono::milliseconds reply_timeout{5000};
};

class KelvoKeysState {
 public:
  ~KelvoKeysState();

  // register_kelvo_keys_shortcut / unregister_kelvo_keys_shortcut.
  std::expected<void, std::string> register_shortcut(const std::string& binding_id,
                                                     const std::string& shortcut);
  std::expected<void, std::string> unregister_shortcut(const std::string& binding_id);

  // Capture mode (start_kelvo_keys_recording / stop_kelvo_keys_recording without the settings
  // and state checks, which the back end does).
  std::expected<void, std::string> start_recording(const std::string& binding_id);
  std::expected<void, std::string> stop_recording();
  bool recording_active() const { return recording_active_->load(); }

  // The steps of the capture mode, for callers that run them one by one. "Loop" names the
  // reporting of the installed listener's keys; it runs on the listener's own thread.
  std::expected<void, std::string> install_recording_listener();
  void drop_recording_listener();
  void set_recording_binding_id(std::optional<std::string> id);
  void start_recording_loop();
  void stop_recording_loop();

  void shutdown();

 private:
  friend class KelvoKeysBackend;
  struct Command {
    enum class Kind { Register, Unregister, Shutdown } kind;
    std::string binding_id;
    std::string shortcut;
    std::shared_ptr<std::promise<std::expected<void, std::string>>> reply;
    // Set (under the channel's mutex) when the caller stopped waiting while the command was
    // being served: what it registered is undone.
    std::shared_ptr<bool> abandoned;
  };
  // A binding's registration as the manager thread holds it.
  struct Registration {
    kelvo_keys::HotkeyId id;
    kelvo_keys::Hotkey hotkey;
    std::string shortcut;
  };
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Command> commands;
    bool events_pending = false;  // the engine queued hotkey reports
    bool receiver_gone = false;
  };

  explicit KelvoKeysState(std::shared_ptr<KelvoKeysContext> context);
  // Starts the manager thread; an error when the hotkey engine cannot start.
  std::expected<void, std::string> start();
  void manager_thread(std::shared_ptr<std::promise<std::expected<void, std::string>>> started);
  std::expected<void, std::string> serve(const Command& c);
  std::optional<Registration> registration_of(const std::string& binding_id) const;
  // Puts a binding back as it was before a registration its caller gave up on.
  void restore(const std::string& binding_id, const std::optional<Registration>& before);
  // Hands the engine's queued reports to the shortcut handler (manager thread).
  void deliver_events();
  std::expected<void, std::string> send(Command c, const char* what);

  std::shared_ptr<KelvoKeysContext> context_;
  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
  std::mutex thread_mutex_;
  std::thread manager_thread_;
  std::atomic<std::thread::id> manager_thread_id_;  // written by the manager thread itself

  // Owned by the manager thread.
  std::unique_ptr<kelvo_keys::HotkeyManager> manager_;
  std::map<std::string, kelvo_keys::HotkeyId> by_binding_;
  std::map<kelvo_keys::HotkeyId, std::pair<std::string, std::string>> by_id_;
  std::map<std::string, kelvo_keys::Hotkey> hotkey_of_binding_;

  // Capture mode: one listener at a time, whose thread emits the keys while capture is on.
  std::mutex recording_mutex_;  // guards the two fields below
  std::unique_ptr<kelvo_keys::KeyboardListener> recording_listener_;
  std::optional<std::string> recording_binding_id_;
  std::shared_ptr<std::atomic<bool>> recording_active_ = std::make_shared<std::atomic<bool>>(false);
};

// Holds the one KelvoKeysState of the process once it started.
class KelvoKeysBackend {
 public:
  explicit KelvoKeysBackend(KelvoKeysContext context);
  ~KelvoKeysBackend();

  // init_kelvo_keys_shortcuts: starts the back end and registers the dictation bindings. A
  // failure to start the engine is reported and leaves no state, so a later call can retry.
  std::expected<void, std::string> init();
  // try_kelvo_keys_state.
  std::shared_ptr<KelvoKeysState> try_state() const;

  // The capture commands with their checks.
  std::expected<void, std::string> start_kelvo_keys_recording(const std::string& binding_id);
  std::expected<void, std::string> stop_kelvo_keys_recording();

 private:
  std::shared_ptr<KelvoKeysContext> context_;
  mutable std::mutex mutex_;
  std::shared_ptr<KelvoKeysState> state_;
};

// The payload of "kelvo-keys-event" for one listener event.
nlohmann::ordered_json kelvo_keys_event_payload(const kelvo_keys::KeyEvent& e);

}  // namespace velmo_app_lib::shortcut
