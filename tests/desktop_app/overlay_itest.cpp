// The recording overlay window of the program with its real page on the test desktop: above a
// focused window without taking its focus, at its place, with an ARGB visual; it shows and hides
// with the recording states, and its page follows the state, level and action events.
#include "host_client.h"
#include "process.h"
#include "x11_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmo_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kHost = std::string(VELMO_BINARY_DIR) + "/src/velmo_test_host";
constexpr const char* kOverlay = "recording_overlay";

// The page's own state: the pill's classes, the badge, the dots and the colours on the wave.
constexpr const char* kPageState = R"JS((() => {
  const pill = document.querySelector(".recording-overlay");
  const canvas = document.querySelector("canvas.audio-wave");
  let green = 0, white = 0;
  if (canvas) {
    const d = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] < 60) continue;
      if (d[i] < 130 && d[i + 1] > 180 && d[i + 2] < 180) green++;
      else if (d[i] > 230 && d[i + 1] > 230 && d[i + 2] > 230) white++;
    }
  }
  const badge = document.querySelector(".action-badge");
  window.webkit.messageHandlers.velmo.postMessage({ cmd: "test_report", args: { name: "page",
    value: { pill: pill ? pill.className : null, badge: badge ? badge.textContent : null,
      processing: document.querySelectorAll(".processing-dot").length,
      success: document.querySelectorAll(".success-dot").length, wave: !!canvas, green, white } } });
})())JS";

class OverlayHost {
 public:
  explicit OverlayHost(const Env& env)
      : host_({kHost, "--settings", "--shell", "--program-pages"}, env) {}
  Child& child() { return host_; }
  bool started() { return host_.wait_prefix("HOST started", 30s).has_value(); }
  void send(const std::string& line, const std::string& answer) {
    auto from = host_.line_count();
    host_.send(line);
    EXPECT_TRUE(host_.wait_prefix("HOST " + answer, 10s, from)) << line;
  }
  json page() {
    auto from = host_.line_count();
    host_.send(std::string("eval ") + kOverlay + " " + one_line(kPageState));
    return report(host_, kOverlay, "page", from);
  }
  // Polls the page until `cond` holds for its state.
  bool page_until(const std::function<bool(const json&)>& cond, std::chrono::milliseconds t = 10s) {
    return eventually([&] { return cond(last_ = page()); }, t);
  }
  const json& last() const { return last_; }
  WindowState window() { return query(host_, kOverlay); }

  // The program's own overlay page (from the front end's build) is loaded and listening.
  bool ready() {
    if (!page_until([](const json& p) { return p.is_object() && p["pill"].is_string(); }, 20s)) {
      return false;
    }
    std::this_thread::sleep_for(300ms);  // its listeners register right after it mounts
    return true;
  }
  void levels(double v, int times) {
    json payload = json::array();
    for (int i = 0; i < 16; ++i)
      payload.push_back(v);
    for (int i = 0; i < times; ++i) {
      send("overlay-level " + payload.dump(), "overlay level");
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static std::string one_line(std::string s) {
    for (auto& c : s)
      if (c == '\n') c = ' ';
    return s;
  }
  Child host_;
  json last_;
};

// A display of the test's own (other tests on the shared one show and focus their windows), with
// a window manager or a compositing manager.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(const char* manager)
      : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
               "tcp", "-noreset"},
              current_env()) {
    auto number = xvfb_.wait_line(
        [](const std::string& l) {
          return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
        },
        10s);
    if (!number) return;
    name_ = ":" + *number;
    Env env = current_env();
    env["DISPLAY"] = name_;
    manager_ = std::make_unique<Child>(std::vector<std::string>{manager}, env);
  }
  const std::string& name() const { return name_; }
  Env env(Env base) const {
    base["DISPLAY"] = name_;
    return base;
  }
  std::string output() { return xvfb_.all_output() + (manager_ ? manager_->all_output() : ""); }

 private:
  Child xvfb_;
  std::string name_;
  std::unique_ptr<Child> manager_;
};

bool has(const json& page, const std::string& cls) {
  return page.is_object() && page["pill"].is_string() &&
         (" " + page["pill"].get<std::string>() + " ").find(" " + cls + " ") != std::string::npos;
}

TEST(Overlay, ShowsAboveAFocusedWindowWithoutTakingItsFocusAndFollowsTheRecordingStates) {
  PrivateDisplay display("/usr/bin/openbox");
  ASSERT_FALSE(display.name().empty()) << display.output();
  X11 x(display.name());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(eventually([&] { return x.managed(); }, 10s)) << display.output();
  Sandbox box("overlay");
  OverlayHost host(display.env(box.env()));
  ASSERT_TRUE(host.started()) << host.child().all_output();
  if (!host.ready()) {
    GTEST_FAIL() << "the overlay page did not load (is the front end built?)\n"
                 << host.child().all_output();
  }
  auto w = host.window();
  ASSERT_TRUE(w.exists);
  EXPECT_FALSE(w.visible) << "created hidden";
  EXPECT_EQ(w.width, 210);
  EXPECT_EQ(w.height, 38);
  EXPECT_TRUE(has(host.last(), "is-hidden"));
  EXPECT_TRUE(host.last()["wave"]) << "a hidden wave from the start";

  // A window of another program has the focus and lies under the overlay's place.
  auto target = x.make_window(300, 600, 700, 200, "focused test window");
  ASSERT_NE(target, 0u);
  ASSERT_TRUE(eventually([&] {
    x.activate(target);
    return x.focused_toplevel() != 0 && x.focused_toplevel() == x.toplevel_of(target);
  }));
  const auto target_top = x.toplevel_of(target);

  host.send("overlay-show recording", "overlay shown");
  ASSERT_TRUE(eventually([&] { return (w = host.window()).xid && x.viewable(w.xid); }))
      << host.child().all_output();
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(x.depth(w.xid), 32) << "an ARGB visual";
  EXPECT_EQ(x.size(w.xid), (std::pair{210, 38}));
  EXPECT_EQ(w.height, 38);
  // Centred at the bottom of the 1280 x 800 screen, 78 above its bottom edge.
  EXPECT_TRUE(eventually([&] {
    return x.origin(w.xid) == std::pair{535, 722};
  })) << x.origin(w.xid).first
      << "," << x.origin(w.xid).second;
  EXPECT_EQ(x.focused_toplevel(), target_top) << "the overlay took the focus";
  EXPECT_GT(x.stacking_position(x.toplevel_of(w.xid)), x.stacking_position(target_top));
  EXPECT_TRUE(host.page_until([](const json& p) { return has(p, "is-visible"); }))
      << host.last().dump();
  EXPECT_TRUE(has(host.last(), "state-recording"));

  // Levels reach the page: its wave turns from white to green.
  EXPECT_EQ(host.last()["green"], 0) << host.last().dump();
  host.levels(1.0, 10);
  EXPECT_TRUE(host.page_until([](const json& p) { return p["green"].get<int>() > 20; }))
      << host.last().dump();

  // Without a compositing manager the see-through parts are an opaque dark bar with rounded
  // ends; the corner outside it shows the window below.
  if (!x.composited()) {
    auto [ox, oy] = x.origin(w.xid);
    auto inside = x.pixel(ox + 4, oy + 19);
    EXPECT_LT((inside >> 16) & 0xff, 0x40) << std::hex << inside;
    EXPECT_LT(inside & 0xff, 0x40) << std::hex << inside;
    EXPECT_EQ(x.pixel(ox, oy), 0x336699u) << std::hex << x.pixel(ox, oy);
  }

  // The action badge, then the states of the rest of a dictation.
  host.send("overlay-action 3 Summarise", "overlay action");
  EXPECT_TRUE(host.page_until([](const json& p) { return p["badge"] == "3"; })) << host.last();
  host.send("overlay-show transcribing", "overlay shown");
  EXPECT_TRUE(host.page_until([](const json& p) {
    return has(p, "state-transcribing") && p["processing"] == 3 && p["badge"].is_null();
  })) << host.last();
  host.send("overlay-show processing", "overlay shown");
  EXPECT_TRUE(host.page_until([](const json& p) { return has(p, "state-processing"); }));

  host.send("overlay-hide", "overlay hidden");
  EXPECT_TRUE(host.page_until([](const json& p) { return has(p, "is-hidden"); }));
  EXPECT_TRUE(eventually([&] { return !x.viewable(w.xid); }, 5s));
  EXPECT_EQ(x.focused_toplevel(), target_top);

  // A new dictation within the 300 ms of a hide keeps its overlay.
  host.send("overlay-show recording", "overlay shown");
  ASSERT_TRUE(eventually([&] { return x.viewable(w.xid); }));
  host.send("overlay-hide", "overlay hidden");
  host.send("overlay-show recording", "overlay shown");
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(x.viewable(w.xid)) << "the earlier hide closed the new dictation's overlay";
  EXPECT_TRUE(host.page_until([](const json& p) { return has(p, "is-visible"); }));

  // Success: green dots, then the page hides after 800 ms and the window 300 ms later.
  host.send("overlay-success", "overlay success");
  EXPECT_TRUE(host.page_until([](const json& p) { return has(p, "state-success"); }));
  EXPECT_EQ(host.last()["success"], 3);
  EXPECT_TRUE(host.page_until([](const json& p) { return has(p, "is-hidden"); }, 5s));
  EXPECT_TRUE(eventually([&] { return !x.viewable(w.xid); }, 5s));
  EXPECT_TRUE(has(host.last(), "state-success")) << "the state stays when hidden";
  host.child().send("exit 0");
  EXPECT_EQ(host.child().wait_exit(10s), 0);
}

TEST(Overlay, IsSeeThroughWhereItsPageDrawsNothingWithACompositingManager) {
  // A compositing manager, on a display of its own so that no other test sees compositing.
  PrivateDisplay display("/usr/bin/xcompmgr");
  ASSERT_FALSE(display.name().empty()) << display.output();
  X11 x(display.name());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(eventually([&] { return x.composited(); }, 10s)) << display.output();
  auto below = x.make_window(300, 600, 700, 200, "window below");

  Sandbox box("overlay-composited");
  OverlayHost host(display.env(box.env()));
  ASSERT_TRUE(host.started()) << host.child().all_output();
  ASSERT_TRUE(host.ready()) << host.child().all_output();
  host.send("overlay-show recording", "overlay shown");
  WindowState w;
  ASSERT_TRUE(eventually([&] { return (w = host.window()).xid && x.viewable(w.xid); }));
  EXPECT_EQ(x.depth(w.xid), 32);
  ASSERT_TRUE(host.page_until([](const json& p) { return has(p, "is-visible"); }));
  std::this_thread::sleep_for(500ms);  // the fade-in
  auto [ox, oy] = x.origin(w.xid);
  // Left of the wave the page paints nothing: the window below shows through.
  EXPECT_TRUE(eventually([&] { return x.pixel(ox + 4, oy + 19) == 0x336699u; }, 5s))
      << std::hex << x.pixel(ox + 4, oy + 19);
  (void)below;
}

TEST(Overlay, AWaylandSessionIsServedThroughXWayland) {
  Sandbox box("overlay-wayland");
  Env env = box.env();
  env["GDK_BACKEND"] = "wayland";
  env["XDG_SESSION_TYPE"] = "wayland";
  env["WAYLAND_DISPLAY"] = "velmo-no-such-compositor";
  OverlayHost host(env);
  ASSERT_TRUE(host.started()) << host.child().all_output();
  host.send("overlay-show recording", "overlay shown");
  X11 x;
  WindowState w;
  EXPECT_TRUE(eventually([&] { return (w = host.window()).xid && x.viewable(w.xid); }))
      << host.child().all_output();
}

}  // namespace
}  // namespace velmo_test
