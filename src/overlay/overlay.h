// The recording overlay: a small borderless, transparent, always-on-top window near the top or
// bottom edge of the monitor the user works on, holding the overlay page. It never takes the
// focus. The page follows the events "show-overlay" (the state), "hide-overlay", "mic-level" (16
// band levels), "action-selected" and "action-deselected", which are sent to every window.
//
// Threads: the operations may be called from any thread; the window changes on the main thread.
#pragma once

#include "settings/settings.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {
class App;
}

namespace velmo_app_lib::overlay {

inline constexpr const char* kOverlayWindow = "recording_overlay";
inline constexpr const char* kOverlayPage = "src/overlay/index.html";
inline constexpr const char* kOverlayTitle = "Recording";
inline constexpr int kOverlayWidth = 210;  // logical pixels
inline constexpr int kOverlayHeight = 38;

enum class OverlayState { Recording, Transcribing, Processing, Success };
// "recording", "transcribing", "processing", "success".
std::string_view to_string(OverlayState state);
// The state of one of those names; none for any other.
std::optional<OverlayState> overlay_state_from(std::string_view name);

// A monitor as the placement reads it: physical pixels and a scale factor (logical = physical /
// scale).
struct MonitorDescription {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1.0;
};

// What the placement asks of the desktop.
struct PlacementInputs {
  // The pointer in physical pixels; none when it cannot be read.
  std::optional<std::pair<double, double>> cursor;
  // The monitor containing a point, without a default; may be empty.
  std::function<std::optional<MonitorDescription>(std::int32_t, std::int32_t)> monitor_from_point;
  // Every monitor, in the desktop's order.
  std::vector<MonitorDescription> monitors;
  std::optional<MonitorDescription> main_window_monitor;
  std::optional<MonitorDescription> overlay_window_monitor;
  std::optional<MonitorDescription> primary;
};

struct Position {
  double x = 0, y = 0;  // logical pixels
  bool operator==(const Position&) const = default;
};

// The overlay's top left corner: centred on the work area of the monitor under the pointer (else
// the main window's, the overlay's, the one with the largest work area, the primary one), 4
// below its top or 78 above its bottom. A work area outside its monitor is replaced by the
// monitor less a band of 25 at the top. None when no monitor can be found.
std::optional<Position> calculate_overlay_position(const PlacementInputs& inputs,
                                                   settings::OverlayPosition position);

// The overlay's window (the desktop's window; a fake in tests). Main thread.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  virtual bool exists() = 0;
  // Creates the window hidden at `at`.
  virtual std::expected<void, std::string> create(Position at) = 0;
  virtual void move(Position to) = 0;
  // Shows the window without activating it.
  virtual void show() = 0;
  // Puts it at the top of the always-on-top band.
  virtual void raise() = 0;
  virtual void hide() = 0;
  virtual PlacementInputs placement() = 0;
};

struct OverlayContext {
  std::function<settings::OverlayPosition()> position_setting;
  // Sends an event to every window.
  std::function<void(std::string event, nlohmann::json payload)> emit;
  // Sends a series of an event to every window in one message; each page gets every payload as
  // an event of its own, at its offset after the first.
  std::function<void(std::string event,
                     std::vector<std::pair<std::chrono::milliseconds, nlohmann::json>> series)>
      emit_paced;
  // The clock of the level reports; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Runs on the main thread: at once when called there, else at the loop's next turn.
  std::function<void(std::function<void()>)> run_on_main;
  // Runs on the main thread after a delay.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> run_after;
};

class Overlay {
 public:
  static constexpr std::chrono::milliseconds kHideDelay{300};
  static constexpr std::chrono::milliseconds kSuccessDelay{800};

  Overlay(OverlayContext context, std::unique_ptr<OverlayWindow> window);

  // Creates the window hidden at its place; without a place there is no overlay. Main thread.
  void create();
  // Moves the window to the place the settings give now.
  void update_position();
  // Moves, shows and raises the window, then sends "show-overlay"; nothing at all while the
  // overlay position is "none".
  void show(OverlayState state);
  // Sends "hide-overlay" and hides the window 300 ms later, unless a show came meanwhile.
  void hide();
  // After a paste: "show-overlay" "success", 800 ms later "hide-overlay", 300 ms later the
  // window hides; a show meanwhile stops both.
  void show_success();
  // "mic-level": one event per level update while the window is shown in the recording state
  // (from that show to the next show or the hide of the window itself), a value that is not
  // finite as null. The updates reach the page in series spanning kLevelSeries or more, each at
  // the offset at which it came: the page wakes for one message per series, and its wave moves
  // as it would have, a series' span later. After a pause of more than kLevelPause the held ones
  // go at once.
  void emit_mic_level(const std::vector<float>& levels);
  static constexpr std::chrono::milliseconds kLevelSeries{30};
  static constexpr std::chrono::milliseconds kLevelPause{100};
  // "action-selected" {key, name} and "action-deselected": the action badge.
  void action_selected(int key, const std::string& name);
  void action_deselected();

 private:
  void schedule_hide(std::chrono::milliseconds delay, std::uint64_t generation);
  void move_to_place();

  OverlayContext context_;
  std::unique_ptr<OverlayWindow> window_;
  // Counts the shows, on the main thread: a delayed hide acts only when no show came after it
  // was scheduled.
  std::uint64_t generation_ = 0;
  // The window shows the recording state; written on the main thread, read by the level reports.
  std::atomic<bool> levels_wanted_{false};
  // The level updates not sent yet, with the time each came.
  std::mutex levels_mutex_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> held_levels_;
  void send_held_levels();
};

// The overlay registered in the state registry; nothing happens when there is none. Any thread.
void update_overlay_position(desktop::App& app);
void show_recording_overlay(desktop::App& app, OverlayState state);
void hide_recording_overlay(desktop::App& app);
void show_overlay_success(desktop::App& app);
void emit_mic_level(desktop::App& app, const std::vector<float>& levels);
void emit_action_selected(desktop::App& app, int key, const std::string& name);
void emit_action_deselected(desktop::App& app);

// The overlay's window as the desktop layer makes it.
std::unique_ptr<OverlayWindow> make_overlay_window(desktop::App& app);

}  // namespace velmo_app_lib::overlay
