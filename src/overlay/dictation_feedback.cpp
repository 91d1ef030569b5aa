/*
 * Adapts a dictation's feedback interface to the tray and overlay functions, passing each call
 * straight on with the application object and keeping no state beyond a reference to it.
 */
#include "overlay/dictation_feedback.h"

namespace velmo_app_lib::overlay {
namespace {

class AppFeedback final : public DictationFeedback {
 public:
  explicit AppFeedback(desktop::App& app) : app_(app) {}
  void set_tray_state(tray::TrayIconState state) override { tray::change_tray_icon(app_, state); }
  void show_overlay(OverlayState state) override { show_recording_overlay(app_, state); }
  void hide_overlay() override { hide_recording_overlay(app_); }
  void overlay_success() override { show_overlay_success(app_); }
  void mic_level(const std::vector<float>& levels) override { emit_mic_level(app_, levels); }
  void action_selected(int key, const std::string& name) override {
    emit_action_selected(app_, key, name);
  }
  void action_deselected() override { emit_action_deselected(app_); }

 private:
  // A reference, not ownership: the application object has to outlive every holder of the shared
  // pointer.
  desktop::App& app_;
};

}  // namespace

std::shared_ptr<DictationFeedback> make_dictation_feedback(desktop::App& app) {
  return std::make_shared<AppFeedback>(app);
}

}  // namespace velmo_app_lib::overlay
