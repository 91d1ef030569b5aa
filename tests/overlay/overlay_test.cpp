// The overlay's placement with the monitors of real set-ups, and its show, hide and success
// sequences with a fake window and a clock of its own.
#include "overlay/overlay.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <regex>

namespace velmo_app_lib::overlay {
namespace {

using nlohmann::json;
using settings::OverlayPosition;
using namespace std::chrono_literals;

// Takes the monitor's bounds first and its work area second, both as x, y, width, height. All
// eight are integers, so a swapped pair still compiles. In kFullHd the two differ only in height,
// 1080 against 1040, which leaves 40 at the bottom for a taskbar.
MonitorDescription monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                           std::int32_t wx, std::int32_t wy, std::uint32_t ww, std::uint32_t wh,
                           double scale = 1.0) {
  return {x, y, w, h, wx, wy, ww, wh, scale};
}

// The desktop as the placement sees it: the monitors, the pointer and the windows' monitors.
PlacementInputs desktop_with(std::vector<MonitorDescription> monitors,
                             std::optional<std::pair<double, double>> cursor = std::nullopt) {
  // The window monitors, the primary monitor and the system lookup stay unset, so the pointer and
  // the monitor list alone decide a case built here.
  PlacementInputs in;
  in.monitors = std::move(monitors);
  in.cursor = cursor;
  return in;
}

const MonitorDescription kFullHd = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040);
// Touches kFullHd at x = 1920, which lets the pointer cases check which side of the shared edge a
// rounded coordinate falls on.
const MonitorDescription kRightOfIt = monitor(1920, 0, 1920, 1080, 1920, 0, 1920, 1040);

// The expected places follow from a pill 210 wide: x is the area's left edge plus half of what
// remains, so (1920 - 210) / 2 = 855. Top adds 4 to the area's upper edge; bottom subtracts 78
// from its lower edge, so 1040 - 78 = 962.
TEST(OverlayPlacement, CentresOnTheWorkAreaNearItsTopOrBottom) {
  struct Case {
    const char* what;
    PlacementInputs in;
    OverlayPosition position;
    // Expected values are in scaled units: at scale 1.5, 2880 x 1560 becomes 1920 x 1040 and gives
    // 855, 962 again. A work area that overruns its monitor by more than 1 is replaced by the
    // monitor's bounds less 25 at the top, hence 25 + 4 = 29 for top, 100 + 25 + 4 = 129 on the
    // monitor starting at y = 100, and 1080 - 78 = 1002 for bottom.
    Position expected;
  } cases[] = {
      {"1920 x 1080 with a taskbar, bottom",
       desktop_with({kFullHd}, {{100, 100}}),
       OverlayPosition::Bottom,
       {855, 962}},
      {"the same, top", desktop_with({kFullHd}, {{100, 100}}), OverlayPosition::Top, {855, 4}},
      {"none places like bottom",
       desktop_with({kFullHd}, {{100, 100}}),
       OverlayPosition::None,
       {855, 962}},
      {"scale 1.5",
       desktop_with({monitor(0, 0, 2880, 1620, 0, 0, 2880, 1560, 1.5)}, {{9, 9}}),
       OverlayPosition::Bottom,
       {855, 962}},
      {"scale 2 on a second monitor",
       desktop_with({kFullHd, monitor(1920, 0, 3840, 2160, 1920, 0, 3840, 2160, 2.0)},
                    {{3000, 100}}),
       OverlayPosition::Top,
       {960 + 855, 4}},
      {"work area 1 below the monitor still counts",
       desktop_with({monitor(0, 0, 1920, 1080, 0, 0, 1920, 1081)}, {{5, 5}}),
       OverlayPosition::Bottom,
       {855, 1081 - 78}},
      {"work area below the monitor: 25 off its top, bottom",
       desktop_with({monitor(0, 0, 1920, 1080, 0, 0, 1920, 1100)}, {{5, 5}}),
       OverlayPosition::Bottom,
       {855, 1080 - 78}},
      {"work area below the monitor: 25 off its top, top",
       desktop_with({monitor(0, 0, 1920, 1080, 0, 0, 1920, 1100)}, {{5, 5}}),
       OverlayPosition::Top,
       {855, 29}},
      {"work area above the monitor's top",
       desktop_with({monitor(0, 100, 1920, 1080, 0, 90, 1920, 1000)}, {{5, 500}}),
       OverlayPosition::Top,
       {855, 129}},
      {"work area wider than the monitor",
       desktop_with({monitor(0, 0, 1920, 1080, 0, 0, 2000, 1040)}, {{5, 5}}),
       OverlayPosition::Bottom,
       {855, 1002}},
      {"work area with its own left edge",
       desktop_with({monitor(0, 0, 1920, 1080, 64, 0, 1856, 1080)}, {{5, 5}}),
       OverlayPosition::Bottom,
       {64 + 823, 1002}},
      {"the pointer's monitor",
       desktop_with({kFullHd, kRightOfIt}, {{2500, 10}}),
       OverlayPosition::Bottom,
       {1920 + 855, 962}},
      {"a pointer at 1919.5 rounds to the right monitor",
       desktop_with({kFullHd, kRightOfIt}, {{1919.5, 10}}),
       OverlayPosition::Bottom,
       {1920 + 855, 962}},
      {"a pointer at 1919.4 stays on the left one",
       desktop_with({kFullHd, kRightOfIt}, {{1919.4, 10}}),
       OverlayPosition::Bottom,
       {855, 962}},
      {"a pointer that is not a number counts as 0, 0",
       desktop_with({kRightOfIt, kFullHd}, {{std::nan(""), std::nan("")}}),
       OverlayPosition::Bottom,
       {855, 962}},
      {"a pointer beyond 32 bits finds nothing: the largest work area",
       desktop_with({kFullHd, monitor(1920, 0, 2560, 1440, 1920, 0, 2560, 1400)}, {{1e12, 0}}),
       OverlayPosition::Bottom,
       {1920 + 1175, 1322}},
      {"equal work areas and nothing else: the later monitor",
       desktop_with({kFullHd, kRightOfIt}),
       OverlayPosition::Bottom,
       {1920 + 855, 962}},
      {"a larger work area wins over the order",
       desktop_with({monitor(0, 0, 2560, 1440, 0, 0, 2560, 1440), kRightOfIt}),
       OverlayPosition::Top,
       {1175, 4}},
      {"a monitor left of the primary one",
       desktop_with({monitor(-1920, 0, 1920, 1080, -1920, 0, 1920, 1040), kFullHd}, {{-5, 5}}),
       OverlayPosition::Bottom,
       {-1920 + 855, 962}},
  };
  for (const auto& c : cases) {
    auto at = calculate_overlay_position(c.in, c.position);
    // Must stop the test here, because the next lines dereference the result.
    ASSERT_TRUE(at) << c.what;
    EXPECT_DOUBLE_EQ(at->x, c.expected.x) << c.what;
    EXPECT_DOUBLE_EQ(at->y, c.expected.y) << c.what;
  }
}

TEST(OverlayPlacement, FallsBackThroughTheWindowsMonitorsToThePrimaryOne) {
  // The left monitor ends at 1920 and the right one starts at 2000, so x = 1960 is on neither.
  // Both work areas are equal, and the list alone would choose the later one, gap_right. The step
  // that expects gap_left therefore shows that the overlay window's monitor ranks above the list.
  const auto gap_left = monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040);
  const auto gap_right = monitor(2000, 0, 1920, 1080, 2000, 0, 1920, 1040);
  // Never put in the monitor list, so a result on it can only come from the lookup or from the
  // primary entry.
  const auto third = monitor(0, 1080, 1280, 720, 0, 1080, 1280, 720);

  // The pointer in a gap between monitors: the main window's monitor.
  auto in = desktop_with({gap_left, gap_right}, {{1960, 500}});
  // The two windows sit on different monitors, so the result tells which of them was used.
  in.main_window_monitor = gap_right;
  in.overlay_window_monitor = gap_left;
  EXPECT_EQ(calculate_overlay_position(in, OverlayPosition::Top), (Position{2000 + 855, 4}));
  // The operating system's own lookup comes first.
  in.monitor_from_point = [&](std::int32_t x, std::int32_t y) -> std::optional<MonitorDescription> {
    // These checks cover the coordinates passed in, but they would not notice a lookup that is
    // never called. The position on the third monitor shows that it was: (1280 - 210) / 2 = 535
    // and 1080 + 4 = 1084.
    EXPECT_EQ(x, 1960);
    EXPECT_EQ(y, 500);
    return third;
  };
  EXPECT_EQ(calculate_overlay_position(in, OverlayPosition::Top), (Position{535, 1084}));
  // A lookup that finds nothing must let the search go on to the windows, not end it.
  in.monitor_from_point = [](std::int32_t, std::int32_t) { return std::nullopt; };
  // No main window monitor: the overlay's own.
  in.main_window_monitor.reset();
  EXPECT_EQ(calculate_overlay_position(in, OverlayPosition::Top), (Position{855, 4}));
  // No pointer, no windows, no monitor list: the primary one; without it, no position.
  PlacementInputs only_primary;
  only_primary.primary = third;
  EXPECT_EQ(calculate_overlay_position(only_primary, OverlayPosition::Bottom),
            (Position{535, 1080 + 720 - 78}));
  EXPECT_FALSE(calculate_overlay_position(PlacementInputs{}, OverlayPosition::Bottom));
}

// Writes its calls into the same log as the harness's page events, so a test can check the order
// of window calls and events together. It decides nothing itself: visible follows the last show or
// hide.
class FakeWindow : public OverlayWindow {
 public:
  bool exists() override { return created; }
  std::expected<void, std::string> create(Position at) override {
    // Leaves before created is set and before anything is logged, so after a failure exists()
    // stays false and the log stays empty.
    if (fail) return std::unexpected(std::string("no display"));
    created = true;
    log.push_back("create " + text(at));
    return {};
  }
  void move(Position to) override { log.push_back("move " + text(to)); }
  void show() override {
    visible = true;
    log.push_back("show");
  }
  void raise() override { log.push_back("raise"); }
  void hide() override {
    visible = false;
    log.push_back("hide");
  }
  // Read afresh at each call, so a test can move the pointer or change the monitors between two
  // shows.
  PlacementInputs placement() override { return inputs; }
  // Whole numbers print without a fraction, 855.0 as "855", and the expected log lines rely on
  // that.
  static std::string text(Position p) { return fmt::format("{},{}", p.x, p.y); }

  PlacementInputs inputs = desktop_with({kFullHd}, {{10, 10}});
  bool created = false, visible = false, fail = false;
  // Refers to the harness's log, which must outlive this window. Harness declares log before
  // overlay, so the overlay and its window are destroyed first.
  std::vector<std::string>& log;
  explicit FakeWindow(std::vector<std::string>& l) : log(l) {}
};

// A main loop of its own: closures run at once, delayed ones when the clock gets there.
struct Harness {
  // Wires the overlay to this object's clock, queue and log. The closures capture this, so a
  // Harness must stay where it was built and not be copied or moved.
  Harness() {
    OverlayContext c;
    // Reads the member at each call, so assigning to position takes effect from the overlay's next
    // query.
    c.position_setting = [this] { return position; };
    c.emit = [this](std::string event, json payload) {
      log.push_back(event + " " + payload.dump());
    };
    // A series is logged as one line: "<event> +<offset ms> <payload>..."
    c.emit_paced = [this](std::string event,
                          std::vector<std::pair<std::chrono::milliseconds, json>> series) {
      std::string line = event;
      for (auto& [after, payload] : series)
        line += " +" + std::to_string(after.count()) + " " + payload.dump();
      log.push_back(line);
    };
    c.now = [this] { return std::chrono::steady_clock::time_point(now); };
    c.run_on_main = [this](std::function<void()> fn) {
      // The exchange empties the hook before calling it. The racing call posts to the main thread
      // too, and would otherwise start itself again without end. Its closures are also queued
      // ahead of fn, which is added only afterwards.
      if (auto racing = std::exchange(before_next_post, nullptr)) racing();
      if (queue_main) {
        posted.push_back(std::move(fn));
      } else {
        fn();
      }
    };
    c.run_after = [this](std::chrono::milliseconds d, std::function<void()> fn) {
      // Keyed by the absolute due time. Timers due at the same moment keep the order in which they
      // were added.
      timers.emplace(now + d, std::move(fn));
    };
    auto w = std::make_unique<FakeWindow>(log);
    // The raw pointer is taken before ownership moves into the overlay, and is valid only as long
    // as the overlay keeps the window.
    window = w.get();
    overlay = std::make_unique<Overlay>(std::move(c), std::move(w));
  }
  // Runs due timers in time order, and rechecks the map after each one so that timers added by a
  // closure can run in the same call. After show_success at 0, advance(2s) runs the timer at 800
  // and then the hide it starts, at 1100.
  void advance(std::chrono::milliseconds d) {
    auto until = now + d;
    while (!timers.empty() && timers.begin()->first <= until) {
      auto it = timers.begin();
      // The clock stands at the timer's own due time while it runs, so a delay started inside
      // counts from there and not from the end of the advance.
      now = it->first;
      auto fn = std::move(it->second);
      // The entry is removed before the call, so the closure finds only pending timers and may add
      // more.
      timers.erase(it);
      fn();
    }
    // Time reaches the full target even when the last timer was due earlier or none was due.
    now = until;
  }
  // Empties the log as it returns it, so each expectation covers only what happened since the
  // previous take.
  std::vector<std::string> take() { return std::exchange(log, {}); }
  // First in, first out, including closures posted by those it runs.
  void run_posted() {
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }

  OverlayPosition position = OverlayPosition::Bottom;
  std::vector<std::string> log;
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
  std::chrono::milliseconds now{0};
  // With `queue_main`, closures for the main thread wait in `posted` for `run_posted`; the
  // racing call runs once, just before the next closure is posted (another thread's call).
  bool queue_main = false;
  std::deque<std::function<void()>> posted;
  std::function<void()> before_next_post;
  FakeWindow* window;
  std::unique_ptr<Overlay> overlay;
};

using Log = std::vector<std::string>;

TEST(OverlayWindow, ShowsAtItsPlaceRaisedThenTellsThePageAndHidesLater) {
  Harness h;
  h.overlay->create();
  EXPECT_EQ(h.take(), Log{"create 855,962"});
  // Creation places the window but must not show it.
  EXPECT_FALSE(h.window->visible);

  // The pointer is now on the second monitor. Each show places the window again, so the x becomes
  // 1920 + 855 = 2775.
  h.window->inputs = desktop_with({kFullHd, kRightOfIt}, {{2000, 10}});
  h.overlay->show(OverlayState::Recording);
  // The window is placed before it appears, and the page is told last.
  EXPECT_EQ(h.take(), (Log{"move 2775,962", "show", "raise", R"(show-overlay "recording")"}));
  h.overlay->show(OverlayState::Transcribing);
  h.overlay->show(OverlayState::Processing);
  EXPECT_EQ(h.take(), (Log{"move 2775,962", "show", "raise", R"(show-overlay "transcribing")",
                           "move 2775,962", "show", "raise", R"(show-overlay "processing")"}));
  h.overlay->hide();
  EXPECT_EQ(h.take(), Log{"hide-overlay null"});
  // One millisecond before the 300 ms delay ends: the page has its event, but the window is still
  // up for the fade.
  h.advance(299ms);
  EXPECT_TRUE(h.window->visible);
  h.advance(1ms);
  EXPECT_EQ(h.take(), Log{"hide"});
}

TEST(OverlayWindow, AHideScheduledBeforeANewerShowLeavesTheWindowShown) {
  Harness h;
  h.overlay->create();
  h.overlay->show(OverlayState::Recording);
  h.overlay->hide();
  h.advance(200ms);
  h.overlay->show(OverlayState::Recording);  // the next dictation, within 300 ms
  // The first hide falls due at 300 ms, 100 ms into this advance, and must notice that a newer
  // show has come since.
  h.advance(1s);
  EXPECT_TRUE(h.window->visible);
  // After a success, a dictation started within the 800 ms keeps its overlay and its page state.
  h.overlay->show_success();
  h.advance(500ms);
  h.take();
  h.overlay->show(OverlayState::Recording);
  // Long enough for the success timer, due 300 ms from here, and for a hide after it. The exact
  // log below shows that neither a window hide nor a hide event got through.
  h.advance(2s);
  EXPECT_TRUE(h.window->visible);
  EXPECT_EQ(h.take(), (Log{"move 855,962", "show", "raise", R"(show-overlay "recording")"}));
}

TEST(OverlayWindow, AShowAndAHideFromTwoThreadsEndWithTheWindowAsThePageIsTold) {
  // The second call comes from another thread while the first is between its start and its post
  // to the main thread.
  for (bool hide_first : {true, false}) {
    Harness h;
    h.overlay->create();
    h.overlay->show(OverlayState::Transcribing);
    h.take();
    // From here closures wait, so both calls finish before any of their main-thread work runs.
    h.queue_main = true;
    // Runs inside the outer call at its next post. The call that began second therefore has its
    // closure queued first, the order in which a stale decision could win.
    h.before_next_post = [&] {
      if (hide_first) {
        h.overlay->show(OverlayState::Recording);
      } else {
        h.overlay->hide();
      }
    };
    if (hide_first) {
      h.overlay->hide();
    } else {
      h.overlay->show(OverlayState::Recording);
    }
    h.run_posted();
    // Lets any hide timer that is still pending fire before the final state is compared.
    h.advance(2s);
    std::string last_event;
    for (const auto& line : h.take()) {
      if (line.starts_with("show-overlay") || line.starts_with("hide-overlay")) last_event = line;
    }
    // Either call may win. What must hold is that the window's visibility matches the last event
    // the page received.
    EXPECT_EQ(h.window->visible, last_event.starts_with("show-overlay"))
        << "hide first: " << hide_first << ", last event: " << last_event;
  }
}

TEST(OverlayWindow, SuccessThenHideEventThenHiddenWhateverThePositionSetting) {
  for (auto position : {OverlayPosition::Bottom, OverlayPosition::None}) {
    Harness h;
    h.overlay->create();
    h.take();
    // Set after creation, so only the success sequence runs under the changed setting.
    h.position = position;
    h.overlay->show_success();
    // Only the event is expected: success does not move, show or raise the window.
    EXPECT_EQ(h.take(), Log{R"(show-overlay "success")"});
    h.advance(799ms);
    EXPECT_TRUE(h.take().empty());
    h.advance(1ms);
    EXPECT_EQ(h.take(), Log{"hide-overlay null"});
    h.advance(299ms);
    EXPECT_TRUE(h.take().empty());
    // The window hide comes 300 ms after the event, 1100 ms after the success, even though this
    // window was never shown.
    h.advance(1ms);
    EXPECT_EQ(h.take(), Log{"hide"});
  }
}

TEST(OverlayWindow, PositionNoneSuppressesShowingButNotHiding) {
  Harness h;
  h.overlay->create();
  h.overlay->show(OverlayState::Recording);
  h.take();
  // The setting changes while the window is up, so the next show is dropped but the window still
  // has to be taken down.
  h.position = OverlayPosition::None;
  h.overlay->show(OverlayState::Transcribing);
  EXPECT_TRUE(h.take().empty()) << "no move, no show, no event";
  h.overlay->hide();  // a window shown before the setting changed still hides
  h.advance(300ms);
  EXPECT_EQ(h.take(), (Log{"hide-overlay null", "hide"}));
}

TEST(OverlayWindow, WithoutAWindowNothingHappens) {
  for (bool no_place : {true, false}) {
    velmo_test::LogCapture log;
    Harness h;
    if (no_place) {
      // With no monitors, pointer or primary monitor there is no position, so the window's create
      // is never reached. The other pass reaches it and fails there.
      h.window->inputs = PlacementInputs{};
    } else {
      h.window->fail = true;
    }
    h.overlay->create();
    EXPECT_NE(
        log.text().find(no_place ? "Failed to determine overlay position, not creating overlay"
                                 : "Failed to create recording overlay window: no display"),
        std::string::npos)
        << log.text();
    h.overlay->show(OverlayState::Recording);
    h.overlay->hide();
    h.overlay->show_success();
    h.overlay->update_position();
    // Runs past both the success and the hide delays, so a late event or window call would show up
    // too.
    h.advance(2s);
    EXPECT_TRUE(h.take().empty());
  }
}

TEST(OverlayEvents, LevelsOncePerUpdateAndTheActionBadge) {
  Harness h;
  h.overlay->create();
  h.overlay->show(OverlayState::Recording);
  h.take();
  std::vector<float> levels(16, 0.25f);
  // JSON has no form for these values, so they become null in their own slots and the other bands
  // keep their places.
  levels[3] = std::numeric_limits<float>::quiet_NaN();
  levels[4] = std::numeric_limits<float>::infinity();
  levels[15] = 1.0f;
  h.overlay->emit_mic_level(levels);
  EXPECT_TRUE(h.take().empty()) << "held for the next update";
  h.advance(32ms);
  // This second update completes the series: the first goes out at offset 0 and this one at 32,
  // the time between them.
  h.overlay->emit_mic_level(std::vector<float>(16, 0.5f));
  EXPECT_EQ(h.take(), Log{"mic-level +0 [0.25,0.25,0.25,null,null,0.25,0.25,0.25,0.25,0.25,0.25,"
                          "0.25,0.25,0.25,0.25,1.0] +32 [0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,"
                          "0.5,0.5,0.5,0.5,0.5,0.5]"});
  h.overlay->action_selected(3, "Summarise");
  h.overlay->action_deselected();
  EXPECT_EQ(h.take(),
            (Log{R"(action-selected {"key":3,"name":"Summarise"})", "action-deselected null"}));
}

// The page gets the updates in series paced as they came, whatever their spacing (it follows the
// device's rate and the size of the chunks captured), and a pause sends the held ones at once.
TEST(OverlayEvents, LevelUpdatesReachThePageInSeriesPacedAsTheyCame) {
  struct Case {
    const char* name;
    std::vector<int> at_ms;  // when each update comes (its level is its index)
    // At 11 ms spacing the update at 32 ms completes the series; the one at 43 ms opens the next
    // and is still held when the case ends, so it is not listed. After the 150 ms pause the held
    // update goes out alone, and the new one starts a series at +0.
    Log sent;
  };
  const Case cases[] = {
      {"updates 32 ms apart", {0, 32, 64, 96}, {"mic-level +0 0 +32 1", "mic-level +0 2 +32 3"}},
      {"updates 11 ms apart", {0, 11, 21, 32, 43}, {"mic-level +0 0 +11 1 +21 2 +32 3"}},
      {"updates coming late", {0, 20, 60}, {"mic-level +0 0 +20 1 +60 2"}},
      {"a pause", {0, 150, 182}, {"mic-level +0 0", "mic-level +0 1 +32 2"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.overlay->create();
    h.overlay->show(OverlayState::Recording);
    h.take();
    Log sent;
    int last = 0;
    for (std::size_t i = 0; i < c.at_ms.size(); ++i) {
      // The case lists absolute times, while advance takes a step, so the previous time is
      // subtracted.
      h.advance(std::chrono::milliseconds(c.at_ms[i] - last));
      last = c.at_ms[i];
      // All 16 bands carry the update's index, so a payload identifies the update it came from.
      h.overlay->emit_mic_level(std::vector<float>(16, static_cast<float>(i)));
      for (auto& line : h.take()) {
        // Each payload's first band stands for it.
        static const std::regex array(R"(\[([0-9.]+)(,[0-9.]+)*\])");
        // Turns "[2.0,2.0,...]" into "2.0"; the next replacement drops the ".0", leaving lines
        // such as "mic-level +0 2 +32 3".
        std::string shown = std::regex_replace(line, array, "$1");
        shown = std::regex_replace(shown, std::regex(R"(\.0\b)"), "");
        sent.push_back(shown);
      }
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(OverlayEvents, LevelsOnlyWhileTheRecordingStateIsShown) {
  Harness h;
  h.overlay->create();
  h.take();
  const std::vector<float> levels(16, 0.5f);
  // Two updates a series apart: whatever is sent goes in the second's series.
  auto levels_sent = [&] {
    // Drops lines left by earlier shows and hides, since any line in the log counts as levels
    // below. For the same reason no hide timer may fall due during the advance inside this helper.
    h.take();
    h.overlay->emit_mic_level(levels);
    h.advance(Overlay::kLevelSeries);
    h.overlay->emit_mic_level(levels);
    return !h.take().empty();
  };
  EXPECT_FALSE(levels_sent()) << "hidden since its creation (an always-on microphone)";
  h.overlay->show(OverlayState::Recording);
  EXPECT_TRUE(levels_sent());
  h.overlay->hide();
  // The helper moves the clock by kLevelSeries as well, so this step, the helper's and the 10 ms
  // below together pass the 300 ms hide delay, while the check after this step still ends before
  // it. Change these times together.
  h.advance(260ms);
  EXPECT_TRUE(levels_sent()) << "the wave fades out with the pill";
  h.advance(10ms);
  EXPECT_FALSE(levels_sent()) << "the window is hidden";
  h.overlay->show(OverlayState::Recording);
  h.overlay->show(OverlayState::Transcribing);
  EXPECT_FALSE(levels_sent()) << "no wave in this state";
  h.overlay->show(OverlayState::Recording);
  // Success replaces the recording state, so the levels stop at once and not only when the window
  // hides.
  h.overlay->show_success();
  EXPECT_FALSE(levels_sent());
  // The suppressed show must not switch the state to recording either, or levels would go to a
  // page that was never told to show them.
  h.position = OverlayPosition::None;
  h.overlay->show(OverlayState::Recording);
  EXPECT_FALSE(levels_sent()) << "never shown";
}

TEST(OverlayEvents, StateNamesAreThePagesAndNothingElseIsAState) {
  for (auto state : {OverlayState::Recording, OverlayState::Transcribing, OverlayState::Processing,
                     OverlayState::Success}) {
    // Goes through the name and back, so each state needs a name of its own that both directions
    // agree on.
    EXPECT_EQ(overlay_state_from(to_string(state)), state) << to_string(state);
  }
  // Matching is exact: empty text, another case, an unknown word and a trailing space all give no
  // state.
  for (const char* name : {"", "Recording", "idle", "recording "}) {
    EXPECT_EQ(overlay_state_from(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace velmo_app_lib::overlay
