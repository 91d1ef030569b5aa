// The overlay's window on the desktop layer.
#include "desktop/app/app.h"
#include "overlay/overlay.h"

#include <cmath>

namespace velmo_app_lib::overlay {
namespace {

MonitorDescription physical(const desktop::MonitorInfo& m) {
  const int s = m.scale > 0 ? m.scale : 1;
  return {m.x * s,
          m.y * s,
          static_cast<std::uint32_t>(m.width * s),
          static_cast<std::uint32_t>(m.height * s),
          m.work_x * s,
          m.work_y * s,
          static_cast<std::uint32_t>(m.work_width * s),
          static_cast<std::uint32_t>(m.work_height * s),
          static_cast<double>(s)};
}

class DesktopOverlayWindow final : public OverlayWindow {
 public:
  explicit DesktopOverlayWindow(desktop::App& app) : app_(app) {}

  bool exists() override { return window() != nullptr; }

  std::expected<void, std::string> create(Position at) override {
    desktop::WindowOptions o;
    o.label = kOverlayWindow;
    o.page = kOverlayPage;
    o.title = kOverlayTitle;
    o.width = kOverlayWidth;
    o.height = kOverlayHeight;
    o.position = {{static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y))}};
    o.resizable = false;
    o.maximizable = false;
    o.minimizable = false;
    o.closable = false;
    o.decorations = false;
    o.always_on_top = true;
    o.skip_taskbar = true;
    o.transparent = true;
    o.notification = true;
    o.focus = false;
    o.visible = false;
    o.file_drops = false;
    // The wave redraws at every frame while recording.
    o.unaccelerated = true;
    // The overlay's small page needs no web process of its own.
    o.web_process_of = "main";
    // ... and starts loading once the main window's page is up, which then comes up sooner.
    o.load_after = "main";
    auto w = app_.create_window(std::move(o));
    if (!w) return std::unexpected(w.error());
    return {};
  }

  void move(Position to) override {
    if (auto* w = window()) {
      w->set_position(static_cast<int>(std::lround(to.x)), static_cast<int>(std::lround(to.y)));
    }
  }
  void show() override {
    if (auto* w = window()) w->show_inactive();
  }
  void raise() override {
    if (auto* w = window()) {
      w->set_always_on_top(true);
      w->raise();
    }
  }
  void hide() override {
    if (auto* w = window()) w->hide();
  }

  PlacementInputs placement() override {
    PlacementInputs in;
    in.cursor = app_.cursor_position();
    for (const auto& m : app_.monitors()) {
      in.monitors.push_back(physical(m));
      if (m.primary) in.primary = physical(m);
    }
    // X11 has no monitor lookup without a default: the containment test of the placement
    // serves both of its first steps.
    if (auto* main = app_.get_window("main")) {
      if (auto m = main->current_monitor()) in.main_window_monitor = physical(*m);
    }
    if (auto* w = window()) {
      if (auto m = w->current_monitor()) in.overlay_window_monitor = physical(*m);
    }
    return in;
  }

 private:
  desktop::Window* window() { return app_.get_window(kOverlayWindow); }
  desktop::App& app_;
};

}  // namespace

std::unique_ptr<OverlayWindow> make_overlay_window(desktop::App& app) {
  return std::make_unique<DesktopOverlayWindow>(app);
}

}  // namespace velmo_app_lib::overlay
