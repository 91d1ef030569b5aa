// What the setting commands use of the shortcut back ends, the tray, the overlay and the event
// bridge. The real implementations live with those subsystems; tests use fakes.
#pragma once

#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velmo_app_lib::shortcut {

using Outcome = std::expected<void, std::string>;

// The capture mode of the hook back end (its state's recording flag, second listener and the
// id of the binding being captured).
class KelvoKeysCapture {
 public:
  virtual ~KelvoKeysCapture() = default;
  // The recording flag.
  virtual bool recording() const = 0;
  // Creates a second listener and puts it in place of any held one (stopping that one).
  // Errors: "Failed to create keyboard listener: {}", "Failed to lock recording_listener".
  virtual Outcome install_listener() = 0;
  // Stops and drops the held listener, if any. Error: "Failed to lock recording_listener".
  virtual Outcome drop_listener() = 0;
  // Error: "Failed to lock recording_binding_id".
  virtual Outcome set_binding_id(std::optional<std::string> id) = 0;
  // Sets both flags and starts the capture thread.
  virtual void start_loop() = 0;
  // Clears both flags.
  virtual void stop_loop() = 0;
};

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  // Through the back end named by the settings' keyboard_implementation at the call.
  virtual Outcome register_shortcut(const settings::ShortcutBinding& binding) = 0;
  virtual Outcome unregister_shortcut(const settings::ShortcutBinding& binding) = 0;
  virtual Outcome validate_shortcut(std::string_view shortcut,
                                    settings::KeyboardImplementation implementation) = 0;
  // One back end directly.
  virtual Outcome register_framework_shortcut(const settings::ShortcutBinding& binding) = 0;
  virtual Outcome unregister_framework_shortcut(const settings::ShortcutBinding& binding) = 0;
  // Fail with "KelvoKeysState not initialized" while the hook back end was never started.
  virtual Outcome register_kelvo_keys_shortcut(const settings::ShortcutBinding& binding) = 0;
  virtual Outcome unregister_kelvo_keys_shortcut(const settings::ShortcutBinding& binding) = 0;
  // Whether the hook back end runs in this process (its state exists).
  virtual bool kelvo_keys_started() = 0;
  // Starts the hook back end and registers the bindings' shortcuts itself.
  virtual void init_kelvo_keys_shortcuts() = 0;
  // The capture mode of the running hook back end; null when it was never started.
  virtual KelvoKeysCapture* kelvo_keys_capture() = 0;
};

class TrayControl {
 public:
  virtual ~TrayControl() = default;
  // Rebuilds the menu in its idle form with the texts of `language`.
  virtual void update_tray_menu_idle(const std::string& language) = 0;
  virtual void set_tray_visibility(bool visible) = 0;
};

class OverlayControl {
 public:
  virtual ~OverlayControl() = default;
  // Moves the overlay window, if it exists, to the place the current settings give.
  virtual void update_overlay_position() = 0;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends an event to all windows.
  virtual Outcome emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace velmo_app_lib::shortcut
