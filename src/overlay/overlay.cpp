/*
 * Places the recording overlay on a monitor, shows and hides it, and sends its page the events
 * that drive it. Once the window is created, changes to it are posted to the main thread, where a
 * generation counter lets a later show cancel hides still waiting on a timer. Level reports stay
 * on the caller's thread: they gather under a mutex and leave as timed series, gated by a flag
 * that the main-thread closures set.
 */
#include "overlay/overlay.h"

#include "desktop/app/app.h"
#include "desktop/log/log.h"

#include <cmath>
#include <limits>
#include <utility>

namespace velmo_app_lib::overlay {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::overlay"};

// Logical pixels, so they apply only after the monitor's physical values have been divided by its
// scale.
constexpr double kTopMargin = 4;
constexpr double kBottomMargin = 40;
constexpr double kTolerance = 1;
constexpr double kFallbackBand = 25;

// Nearest integer (halves away from zero), clamped to 32 bits; not a number gives 0.
std::int32_t to_i32(double v) {
  // Both range checks below are false for not a number, and casting it to an integer is undefined,
  // so it is settled first.
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

// The right and bottom edges are outside: with x 0 and width 1920, 1919 is inside and 1920 is not.
// The 64-bit sums cannot overflow.
bool contains(const MonitorDescription& m, std::int64_t x, std::int64_t y) {
  return m.x <= x && x < std::int64_t{m.x} + m.width && m.y <= y &&
         y < std::int64_t{m.y} + m.height;
}

std::optional<MonitorDescription> pick_monitor(const PlacementInputs& in) {
  if (in.cursor) {
    const std::int32_t x = to_i32(in.cursor->first), y = to_i32(in.cursor->second);
    if (in.monitor_from_point) {
      if (auto m = in.monitor_from_point(x, y)) return m;
    }
    for (const auto& m : in.monitors) {
      if (contains(m, x, y)) return m;
    }
  }
  if (in.main_window_monitor) return in.main_window_monitor;
  if (in.overlay_window_monitor) return in.overlay_window_monitor;
  std::optional<MonitorDescription> largest;
  std::uint64_t largest_area = 0;
  for (const auto& m : in.monitors) {
    const std::uint64_t area = std::uint64_t{m.work_width} * m.work_height;
    // On equal areas the later monitor wins: of two 1920 by 1040 work areas the second is taken. A
    // non-empty list always yields one, so the primary monitor counts only when the list is empty.
    if (!largest || area >= largest_area) {
      largest = m;
      largest_area = area;
    }
  }
  if (largest) return largest;
  return in.primary;
}

}  // namespace

std::string_view to_string(OverlayState state) {
  switch (state) {
    case OverlayState::Recording:
      return "recording";
    case OverlayState::Transcribing:
      return "transcribing";
    case OverlayState::Processing:
      return "processing";
    case OverlayState::Success:
      return "success";
  }
  return "recording";
}

std::optional<OverlayState> overlay_state_from(std::string_view name) {
  for (auto s : {OverlayState::Recording, OverlayState::Transcribing, OverlayState::Processing,
                 OverlayState::Success}) {
    if (to_string(s) == name) return s;
  }
  return std::nullopt;
}

std::optional<Position> calculate_overlay_position(const PlacementInputs& inputs,
                                                   settings::OverlayPosition position) {
  auto monitor = pick_monitor(inputs);
  if (!monitor) return std::nullopt;
  const MonitorDescription& m = *monitor;
  const double s = m.scale;
  const double monitor_top = m.y / s;
  const double monitor_bottom = m.y / s + m.height / s;
  const double monitor_width = m.width / s;
  const double work_top = m.work_y / s;
  const double work_bottom = m.work_y / s + m.work_height / s;
  const double work_width = m.work_width / s;

  // Bottom and width may exceed the monitor's by one logical pixel; the top gets no such slack.
  const bool valid = work_top >= monitor_top && work_bottom <= monitor_bottom + kTolerance &&
                     work_width <= monitor_width + kTolerance;
  double left, top, width, bottom;
  if (valid) {
    left = m.work_x / s;
    top = work_top;
    width = work_width;
    bottom = work_bottom;
  } else {
    logger().debug(
        "Work area is invalid (bottom {} below the monitor's bottom {}), using the monitor's "
        "bounds with a safe offset",
        work_bottom, monitor_bottom);
    left = m.x / s;
    top = monitor_top + kFallbackBand;
    width = monitor_width;
    // The band cancels out, so only the top edge moves: a monitor 1080 high at 0 gives top 25 and
    // bottom 1080, hence y 29 or 1002.
    bottom = monitor_top + kFallbackBand + (m.height / s - kFallbackBand);
  }
  Position at;
  // At scale 1.5 a work area of 2880 by 1560 at 0, 0 is 1920 by 1040 logical: x is (1920 - 210) *
  // 0.5 = 855, and y is 4 or 1040 - 38 - 40 = 962. Any setting but Top takes the bottom formula,
  // None included.
  at.x = (width - kOverlayWidth) * 0.5 + left;
  at.y = position == settings::OverlayPosition::Top ? top + kTopMargin
                                                    : bottom - kOverlayHeight - kBottomMargin;
  logger().debug(
      "Overlay position ({}, {}) at scale {} in the area (left {}, top {}, width {}, height {}), "
      "work area valid: {}",
      at.x, at.y, s, left, top, width, bottom - top, valid);
  return at;
}

Overlay::Overlay(OverlayContext context, std::unique_ptr<OverlayWindow> window)
    : context_(std::move(context)), window_(std::move(window)) {}

// A failure is only logged; moves, shows and hides test exists() before they touch the window.
void Overlay::create() {
  auto at = calculate_overlay_position(window_->placement(), context_.position_setting());
  if (!at) {
    logger().debug("Failed to determine overlay position, not creating overlay window");
    return;
  }
  if (auto r = window_->create(*at); !r) {
    logger().debug("Failed to create recording overlay window: {}", r.error());
    return;
  }
  logger().debug("Recording overlay window created successfully (hidden)");
}

void Overlay::update_position() {
  // The closure holds a plain `this`, as do the others posted here, so the overlay must outlive
  // those still queued.
  context_.run_on_main([this] { move_to_place(); });
}

void Overlay::move_to_place() {
  if (!window_->exists()) return;
  if (auto at = calculate_overlay_position(window_->placement(), context_.position_setting())) {
    window_->move(*at);
  }
}

// The generation is counted and read on the main thread only, so the order in which shows and
// hides reach the window is the order in which their closures run there.
void Overlay::show(OverlayState state) {
  // Checked on the calling thread; a show refused here counts no generation and so leaves waiting
  // hides in force.
  if (context_.position_setting() == settings::OverlayPosition::None) return;
  context_.run_on_main([this, state] {
    ++generation_;
    move_to_place();
    if (!window_->exists()) return;
    window_->show();
    levels_wanted_ = state == OverlayState::Recording;
    window_->raise();
    context_.emit("show-overlay", std::string(to_string(state)));
  });
}

void Overlay::hide() {
  context_.run_on_main([this] {
    if (!window_->exists()) return;
    context_.emit("hide-overlay", nullptr);
    // A show that runs before the timer fires counts the generation up, and the timer then does
    // nothing.
    schedule_hide(kHideDelay, generation_);
  });
}

void Overlay::show_success() {
  context_.run_on_main([this] {
    // Counting up also voids a hide still waiting from before. With success at 0 ms, the event
    // goes at 800 and the window hides at 1100; a show at 900 keeps the window.
    const auto generation = ++generation_;
    levels_wanted_ = false;
    if (!window_->exists()) return;
    context_.emit("show-overlay", std::string(to_string(OverlayState::Success)));
    context_.run_after(kSuccessDelay, [this, generation] {
      if (generation_ != generation) return;
      context_.emit("hide-overlay", nullptr);
      schedule_hide(kHideDelay, generation);
    });
  });
}

void Overlay::schedule_hide(std::chrono::milliseconds delay, std::uint64_t generation) {
  context_.run_after(delay, [this, generation] {
    // A dictation that started meanwhile keeps its overlay.
    if (generation_ != generation) return;
    if (window_->exists()) window_->hide();
    levels_wanted_ = false;
  });
}

void Overlay::emit_mic_level(const std::vector<float>& levels) {
  // Held through the sending too, which keeps the series in order; emit_paced must therefore not
  // call back into this method.
  std::lock_guard lock(levels_mutex_);
  // Only the shown recording state draws levels: a hidden overlay gets none.
  if (!levels_wanted_) {
    held_levels_.clear();
    return;
  }
  nlohmann::json payload = nlohmann::json::array();
  for (float v : levels) {
    if (std::isfinite(v)) {
      payload.push_back(v);
    } else {
      payload.push_back(nullptr);
    }
  }
  const auto now = context_.now ? context_.now() : std::chrono::steady_clock::now();
  // Updates at 0, 10, 20 and 30 ms leave together at 30. If 150 follows 0 directly, 0 is sent
  // alone and 150 opens a new series.
  if (!held_levels_.empty() && now - held_levels_.back().first > kLevelPause) send_held_levels();
  held_levels_.emplace_back(now, std::move(payload));
  if (now - held_levels_.front().first >= kLevelSeries) send_held_levels();
}

void Overlay::send_held_levels() {
  // Needs levels_mutex_ held by the caller. The loop moves out only the payloads, so the first
  // entry's time stays usable as the base of the offsets.
  auto held = std::exchange(held_levels_, {});
  std::vector<std::pair<std::chrono::milliseconds, nlohmann::json>> series;
  series.reserve(held.size());
  for (auto& [at, payload] : held) {
    series.emplace_back(std::chrono::round<std::chrono::milliseconds>(at - held.front().first),
                        std::move(payload));
  }
  context_.emit_paced("mic-level", std::move(series));
}

void Overlay::action_selected(int key, const std::string& name) {
  context_.emit("action-selected", {{"key", key}, {"name", name}});
}

void Overlay::action_deselected() {
  context_.emit("action-deselected", nullptr);
}

void update_overlay_position(desktop::App& app) {
  if (auto o = app.state().try_get<Overlay>()) o->update_position();
}

void show_recording_overlay(desktop::App& app, OverlayState state) {
  if (auto o = app.state().try_get<Overlay>()) o->show(state);
}

void hide_recording_overlay(desktop::App& app) {
  if (auto o = app.state().try_get<Overlay>()) o->hide();
}

void show_overlay_success(desktop::App& app) {
  if (auto o = app.state().try_get<Overlay>()) o->show_success();
}

void emit_mic_level(desktop::App& app, const std::vector<float>& levels) {
  if (auto o = app.state().try_get<Overlay>()) o->emit_mic_level(levels);
}

void emit_action_selected(desktop::App& app, int key, const std::string& name) {
  if (auto o = app.state().try_get<Overlay>()) o->action_selected(key, name);
}

void emit_action_deselected(desktop::App& app) {
  if (auto o = app.state().try_get<Overlay>()) o->action_deselected();
}

}  // namespace velmo_app_lib::overlay
