// What a dictation shows of itself: the tray icon's state and the recording overlay. The tray
// and overlay module registers its implementation in the state registry as
// std::shared_ptr<TrayOverlay>; without one, nothing is shown (events to an existing overlay
// window still go out). The operations are called from any thread (the coordinator thread, the
// pipeline's worker, the main thread) and return at once.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmo_app_lib::actions {

enum class TrayIconState { Idle, Recording, Transcribing };

class TrayOverlay {
 public:
  virtual ~TrayOverlay() = default;
  // The icon and the tray menu for the state (the cancel item only when not idle).
  virtual void change_tray_icon(TrayIconState state) = 0;
  // "recording", "transcribing" or "processing": shows the overlay (unless its position is
  // none) without taking the focus and sends it "show-overlay" with the state.
  virtual void show_recording_overlay(std::string_view state) = 0;
  // "hide-overlay" to the overlay, which is hidden 300 ms later.
  virtual void hide_recording_overlay() = 0;
  // "show-overlay" with "success" (the window is not raised or moved), then after 800 ms
  // "hide-overlay" and 300 ms later the window hidden.
  virtual void show_overlay_success() = 0;
  // An event to the overlay window's page, when the window exists.
  virtual void emit_to_overlay(std::string_view event, const nlohmann::json& payload) = 0;
};

// Shows nothing; events go to `emit` (may be empty).
class EventOnlyTrayOverlay final : public TrayOverlay {
 public:
  using Emit = std::function<void(std::string_view, const nlohmann::json&)>;
  explicit EventOnlyTrayOverlay(Emit emit = {}) : emit_(std::move(emit)) {}
  void change_tray_icon(TrayIconState) override {}
  void show_recording_overlay(std::string_view) override {}
  void hide_recording_overlay() override {}
  void show_overlay_success() override {}
  void emit_to_overlay(std::string_view event, const nlohmann::json& payload) override {
    if (emit_) emit_(event, payload);
  }

 private:
  Emit emit_;
};

}  // namespace velmo_app_lib::actions
