// Fakes of the shortcut back ends, the tray, the overlay and the event bridge for the command
// tests, and a context that ties them to a temporary settings store.
#pragma once

#include "shortcut/settings_commands.h"
#include "test_support.h"

#include <fmt/format.h>

#include <set>

namespace velmo_test {

using velmo_app_lib::settings::KeyboardImplementation;
using velmo_app_lib::settings::ShortcutBinding;
using velmo_app_lib::shortcut::Outcome;

// Keeps the capture state in public fields, which tests read to see what a command did and set to
// force a failure. It enforces no order of calls, so a wrong order shows up in the fields rather
// than as an error.
class FakeCapture : public velmo_app_lib::shortcut::KelvoKeysCapture {
 public:
  bool recording() const override { return recording_flag; }
  Outcome install_listener() override {
    // Returns before the counter and the flag change, so a failed install leaves no trace.
    if (fail_install) return std::unexpected(std::string("Failed to create keyboard listener: no"));
    ++listeners_created;
    listener = true;
    return {};
  }
  Outcome drop_listener() override {
    listener = false;
    return {};
  }
  // nullopt clears the id, which is what a test sees after a stop.
  Outcome set_binding_id(std::optional<std::string> id) override {
    binding_id = std::move(id);
    return {};
  }
  // Both flags change together, so recording() reports true exactly between start_loop and
  // stop_loop unless a test sets the flag itself.
  void start_loop() override { recording_flag = loop_running = true; }
  void stop_loop() override { recording_flag = loop_running = false; }

  bool recording_flag = false, loop_running = false, listener = false, fail_install = false;
  // Counts successful installs and does not go down when a listener is dropped.
  int listeners_created = 0;
  std::optional<std::string> binding_id;
};

// Two back ends that hold shortcuts by text; the framework one refuses a shortcut it already
// holds, the hook one exists only once started.
class FakeShortcuts : public velmo_app_lib::shortcut::ShortcutService {
 public:
  explicit FakeShortcuts(velmo_app_lib::settings::SettingsAccess& access) : access_(access) {}

  // Picks the back end from the stored setting at the moment of the call. Code that must reach the
  // old back end after writing a new implementation has to call that back end's own method.
  Outcome register_shortcut(const ShortcutBinding& b) override {
    return current() == KeyboardImplementation::KelvoKeys ? register_kelvo_keys_shortcut(b)
                                                          : register_framework_shortcut(b);
  }
  Outcome unregister_shortcut(const ShortcutBinding& b) override {
    return current() == KeyboardImplementation::KelvoKeys ? unregister_kelvo_keys_shortcut(b)
                                                          : unregister_framework_shortcut(b);
  }
  // Judges for the implementation passed in, not the stored one, so a shortcut can be tested
  // against a back end before switching to it.
  Outcome validate_shortcut(std::string_view s, KeyboardImplementation impl) override {
    calls.push_back(
        fmt::format("validate {} {}",
                    impl == KeyboardImplementation::KelvoKeys ? "kelvo_keys" : "framework", s));
    // True for an empty text and for one made of spaces alone. "ctrl+space " passes, and its
    // trailing blank stays part of the text.
    if (s.find_first_not_of(' ') == std::string_view::npos) {
      return std::unexpected(std::string("Shortcut cannot be empty"));
    }
    // Looks at the start of the text only: "fn+space" is refused for the framework, while the hook
    // back end accepts it.
    if (impl == KeyboardImplementation::Framework && s.starts_with("fn+")) {
      return std::unexpected(std::string("fn is not supported"));
    }
    if (refused.contains(std::string(s))) return std::unexpected(std::string("refused"));
    return {};
  }
  Outcome register_framework_shortcut(const ShortcutBinding& b) override {
    calls.push_back(fmt::format("register framework {} {}", b.id, b.current_binding));
    // Compares by text whatever the id, so two bindings cannot hold the same shortcut. This check
    // comes before fail_register.
    if (framework.contains(b.current_binding)) {
      return std::unexpected(fmt::format("Shortcut '{}' is already in use", b.current_binding));
    }
    if (fail_register.contains(b.current_binding)) {
      return std::unexpected(std::string("service refused"));
    }
    framework.insert(b.current_binding);
    return {};
  }
  Outcome unregister_framework_shortcut(const ShortcutBinding& b) override {
    calls.push_back(fmt::format("unregister framework {} {}", b.id, b.current_binding));
    // erase returns the number of entries removed; 0 means the text was not held. The entry is
    // found by current_binding, so the caller must pass the binding as it was registered.
    if (framework.erase(b.current_binding) == 0) {
      return std::unexpected(
          fmt::format("Failed to unregister shortcut '{}': not registered", b.current_binding));
    }
    return {};
  }
  Outcome register_kelvo_keys_shortcut(const ShortcutBinding& b) override {
    calls.push_back(fmt::format("register kelvo_keys {} {}", b.id, b.current_binding));
    if (!started) return std::unexpected(std::string("KelvoKeysState not initialized"));
    // Keyed by id, so registering an id again replaces its shortcut without an error, unlike the
    // framework fake.
    kelvo[b.id] = b.current_binding;
    return {};
  }
  Outcome unregister_kelvo_keys_shortcut(const ShortcutBinding& b) override {
    calls.push_back(fmt::format("unregister kelvo_keys {} {}", b.id, b.current_binding));
    if (!started) return std::unexpected(std::string("KelvoKeysState not initialized"));
    // The result of erase is ignored: removing an id that is not held succeeds.
    kelvo.erase(b.id);
    return {};
  }
  bool kelvo_keys_started() override { return started; }
  void init_kelvo_keys_shortcuts() override {
    calls.push_back("init kelvo_keys");
    // Marks the back end as started but registers nothing, so kelvo stays as it was.
    started = true;
  }
  velmo_app_lib::shortcut::KelvoKeysCapture* kelvo_keys_capture() override {
    // Null until started; afterwards it points to the member below, which lives as long as this
    // object.
    return started ? &capture : nullptr;
  }

  // Attempts in order, refused ones included, because the logging methods add their line before
  // any check.
  std::vector<std::string> calls;
  std::set<std::string> framework;           // shortcuts held by the framework service
  std::map<std::string, std::string> kelvo;  // id -> shortcut held by the hook back end
  // Texts a test wants turned down: refused by the validator under either implementation,
  // fail_register by framework registration.
  std::set<std::string> refused, fail_register;
  bool started = false;
  FakeCapture capture;

 private:
  // Reads the settings again on each call, so a write made in the middle of a command takes effect
  // at once.
  KeyboardImplementation current() { return access_.get_settings().keyboard_implementation; }
  velmo_app_lib::settings::SettingsAccess& access_;
};

class FakeTray : public velmo_app_lib::shortcut::TrayControl {
 public:
  void update_tray_menu_idle(const std::string& language) override { menus.push_back(language); }
  void set_tray_visibility(bool visible) override { visibility.push_back(visible); }
  std::vector<std::string> menus;
  std::vector<bool> visibility;
};

class FakeOverlay : public velmo_app_lib::shortcut::OverlayControl {
 public:
  void update_overlay_position() override { ++moves; }
  int moves = 0;
};

class FakeEvents : public velmo_app_lib::shortcut::EventSink {
 public:
  Outcome emit(std::string_view event, const nlohmann::json& payload) override {
    // Recorded before the failure is returned, so a test can still see an event that could not be
    // delivered.
    sent.emplace_back(std::string(event), payload);
    if (fail) return std::unexpected(std::string("no window"));
    return {};
  }
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  bool fail = false;
};

// Members are initialised in order of declaration, so the fakes must stay above ctx, which is
// built from them. The clock lambda captures this, so a copied environment would go on reading the
// original's now.
struct CommandEnv : SettingsEnv {
  FakeShortcuts shortcuts{*access};
  FakeTray tray;
  FakeOverlay overlay;
  FakeEvents events;
  std::int64_t now = 1700000000000;
  velmo_app_lib::shortcut::SettingsCommandContext ctx{*access, shortcuts, tray,
                                                      overlay, events,    [this] { return now; }};

  // Looks the command up in the command table, so a test also covers its entry there. An unknown
  // name fails the test and returns an error instead of throwing.
  velmo_app_lib::shortcut::DispatchResult run(std::string_view name, nlohmann::json args) {
    for (const auto& entry : velmo_app_lib::shortcut::settings_command_table()) {
      if (entry.name == name) return entry.run(ctx, args);
    }
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(std::string("no command"));
  }
  // The compact IPC text of a command's answer.
  velmo_app_lib::shortcut::TextResult run_text(std::string_view name, nlohmann::json args) {
    for (const auto& entry : velmo_app_lib::shortcut::settings_command_table()) {
      if (entry.name == name) return entry.run_ipc_text(ctx, args);
    }
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(std::string("no command"));
  }
  // Returns a copy; changes to it have no effect until they are passed to write_settings.
  velmo_app_lib::settings::AppSettings settings() { return access->get_settings(); }
};

}  // namespace velmo_test
