// What a dictation shows of itself: the tray icon's state and the recording overlay with its
// levels and action badge. The coordinator and the actions hold one; tests give them a fake.
// Every operation may be called from any thread and returns at once.
#pragma once

#include "overlay/overlay.h"
#include "tray/tray.h"

#include <memory>
#include <string>
#include <vector>

namespace desktop {
class App;
}

namespace velmo_app_lib::overlay {

class DictationFeedback {
 public:
  virtual ~DictationFeedback() = default;
  // The tray icon's picture and menu (with the cancel item while not idle).
  virtual void set_tray_state(tray::TrayIconState state) = 0;
  // Moves, shows and raises the overlay, then "show-overlay" (nothing while its position is
  // "none").
  virtual void show_overlay(OverlayState state) = 0;
  // "hide-overlay", the window hides 300 ms later.
  virtual void hide_overlay() = 0;
  // After a paste: "show-overlay" "success", "hide-overlay" 800 ms later, hidden 300 ms after.
  virtual void overlay_success() = 0;
  // "mic-level" with the 16 band levels (the recorder's level callback).
  virtual void mic_level(const std::vector<float>& levels) = 0;
  // "action-selected" {key, name} and "action-deselected".
  virtual void action_selected(int key, const std::string& name) = 0;
  virtual void action_deselected() = 0;
};

// The program's: the tray icon and the overlay registered in the application's state registry.
std::shared_ptr<DictationFeedback> make_dictation_feedback(desktop::App& app);

}  // namespace velmo_app_lib::overlay
