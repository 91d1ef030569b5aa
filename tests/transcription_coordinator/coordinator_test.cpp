// The coordinator's handling of message sequences, with recording actions and a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "support/log_capture.h"
#include "transcription_coordinator/transcription_coordinator.h"

namespace velmo_app_lib::transcription_coordinator {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// Drives a CoordinatorLoop on the test's own thread: each message is fully handled when handle()
// returns, so a test reads stage() and events straight afterwards, without waiting. The callbacks
// and the action point back into the rig, so it must stay where it was built.
struct Rig {
  Events events;
  bool recording = false;
  // What a start leaves in `recording`. False plays a start that returns normally but records
  // nothing, which the loop can tell only by asking its recording callback.
  bool start_records = true;
  bool start_throws = false;
  bool stop_throws = false;
  // Moves only when a test moves it, so the gaps between presses are exact. The first press comes
  // at time zero and must still be accepted.
  std::chrono::steady_clock::time_point now{};
  std::vector<settings::PostProcessAction> actions;
  std::shared_ptr<ActiveActionState> slot = std::make_shared<ActiveActionState>();
  // Stays empty until a stop gets past its throw, so it also tells whether a stop ran to its end.
  std::optional<std::pair<bool, std::uint8_t>> slot_at_stop;

  class Action final : public ShortcutAction {
   public:
    explicit Action(Rig& rig) : rig_(rig) {}
    void start(const std::string& b, const std::string& hotkey) override {
      // Noted before the throw, so a failed start still shows in the events while `recording`
      // keeps its former value.
      rig_.events.push_back("start " + b + " " + hotkey);
      if (rig_.start_throws) throw std::runtime_error("no memory");
      rig_.recording = rig_.start_records;
    }
    void stop(const std::string& b, const std::string&) override {
      rig_.events.push_back("stop " + b);
      if (rig_.stop_throws) throw std::runtime_error("no memory");
      // Read inside stop, because the point is what the slot holds at that moment: the loop must
      // have stored the selection before it calls the action.
      const auto selection = rig_.slot->get();
      rig_.slot_at_stop = {selection.action_selected, selection.action_key};
      rig_.recording = false;
    }

   private:
    Rig& rig_;
  };
  std::shared_ptr<Action> action = std::make_shared<Action>(*this);

  // Declared last, so it is destroyed first, while the action, the slot and the events its
  // callbacks use still exist.
  CoordinatorLoop loop{
      CoordinatorEnvironment{[this](const std::string& id) -> std::shared_ptr<ShortcutAction> {
                               if (id == "transcribe" || id == "transcribe_with_post_process")
                                 return action;
                               return nullptr;
                             },
                             [this] { return std::optional(recording); }, [this] { return slot; },
                             [this] { return actions; },
                             [this](std::string_view e, const nlohmann::json& p) {
                               // The payload is kept as JSON text: an object comes out with its
                               // keys in alphabetical order, and an event without data ends in
                               // "null".
                               events.push_back("emit " + std::string(e) + " " + p.dump());
                             },
                             [this] { return now; }}};

  // A bare press() is a toggle press, whereas a bare release() is a push-to-talk one. Push-to-talk
  // tests therefore pass true to press() themselves.
  void press(const std::string& b, bool ptt = false) {
    loop.handle(Input{b, "ctrl+space", true, ptt});
  }
  void release(const std::string& b, bool ptt = true) {
    loop.handle(Input{b, "ctrl+space", false, ptt});
  }
  void after(std::chrono::milliseconds d) { now += d; }
  // The stage as text, so that one comparison covers its kind, binding and selected key:
  // "recording transcribe key 5", or "recording transcribe" with none selected. A new stage type
  // needs its own branch, as there is none for the rest.
  std::string stage() const {
    return std::visit(
        [](const auto& s) -> std::string {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Idle>) return "idle";
          if constexpr (std::is_same_v<T, Processing>) return "processing";
          if constexpr (std::is_same_v<T, Recording>) {
            return "recording " + s.binding_id +
                   (s.action_selected ? " key " + std::to_string(s.action_key) : "");
          }
        },
        loop.stage());
  }
};

TEST(Coordinator, TogglePressesStartStopAndRefuseWhileBusy) {
  velmo_test::LogCapture log;
  Rig rig;
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "recording transcribe");
  // The steps of 100 ms keep each press clear of the 30 ms filter, so a refusal here comes from
  // the stage and not from the timing.
  rig.after(100ms);
  rig.press("transcribe_with_post_process");
  EXPECT_EQ(rig.stage(), "recording transcribe");
  rig.after(100ms);
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "processing");
  rig.after(100ms);
  rig.press("transcribe");
  rig.loop.handle(Cancel{false});
  EXPECT_EQ(rig.stage(), "processing");  // only the pipeline's notice ends processing
  rig.loop.handle(ProcessingFinished{});
  EXPECT_EQ(rig.stage(), "idle");
  // The two refused presses and the cancel reached no action; the refusals show only in the log.
  EXPECT_EQ(rig.events, (Events{"start transcribe ctrl+space", "stop transcribe"}));
  const auto text = log.text();
  EXPECT_NE(text.find("Ignoring press for 'transcribe_with_post_process': pipeline busy"),
            std::string::npos);
  EXPECT_NE(text.find("Ignoring press for 'transcribe': pipeline busy"), std::string::npos);
}

TEST(Coordinator, PressesWithin30msOfTheLastAcceptedOneAreDropped) {
  Rig rig;
  rig.press("transcribe");  // t = 0, accepted: recording
  rig.after(10ms);
  rig.press("transcribe");  // 10 ms: dropped, the last press stays at 0
  EXPECT_EQ(rig.stage(), "recording transcribe");
  rig.after(25ms);
  rig.press("transcribe");  // 35 ms after the accepted one: stops
  EXPECT_EQ(rig.stage(), "processing");
  rig.after(40ms);
  rig.press("transcribe");  // ignored while processing, but it is the last press now
  rig.loop.handle(ProcessingFinished{});
  // Now at 95 ms, 20 ms after the ignored press at 75 ms, so this one is dropped although the
  // stage is idle. Measured from the accepted press at 35 ms the gap would be 60 ms and a
  // recording would start.
  rig.after(20ms);
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "idle");
  // The clock goes from 95 ms to -905 ms. The press must be dropped as too early, not taken as one
  // after a huge gap.
  rig.now -= 1s;  // a clock before the last press counts as no time elapsed
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "idle");
  EXPECT_EQ(rig.events, (Events{"start transcribe ctrl+space", "stop transcribe"}));
}

TEST(Coordinator, PushToTalkStartsOnPressAndStopsOnTheReleaseOfTheSameBinding) {
  Rig rig;
  rig.release("transcribe");  // never started: nothing
  rig.press("transcribe", true);
  rig.after(50ms);
  // The release carries its binding, and only the one that started the recording may stop it;
  // otherwise letting go of another shortcut would cut the dictation short.
  rig.release("transcribe_with_post_process");  // another binding: nothing
  EXPECT_EQ(rig.stage(), "recording transcribe");
  rig.release("transcribe");
  EXPECT_EQ(rig.stage(), "processing");
  rig.after(50ms);
  rig.press("transcribe", true);  // silently ignored while processing
  rig.release("transcribe");
  EXPECT_EQ(rig.stage(), "processing");
  EXPECT_EQ(rig.events, (Events{"start transcribe ctrl+space", "stop transcribe"}));

  // A second launch's toggle (push-to-talk false) toggles whatever the setting.
  rig.loop.handle(ProcessingFinished{});
  rig.after(50ms);
  // The second toggle press stops the recording with no release in between. The 50 ms steps before
  // each keep both out of the filter's reach.
  rig.loop.handle(Input{"transcribe", "CLI", true, false});
  rig.after(50ms);
  rig.loop.handle(Input{"transcribe", "CLI", true, false});
  EXPECT_EQ(rig.stage(), "processing");
}

TEST(Coordinator, AStartThatDoesNotRecordStaysIdleAndACancelEndsARecording) {
  Rig rig;
  rig.start_records = false;
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "idle");
  rig.start_records = true;
  rig.after(50ms);
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "recording transcribe");
  // The cancel ends the recording without calling the action's stop, which is why the count below
  // stays at two: the start that did not record and the one that did.
  rig.loop.handle(Cancel{true});
  EXPECT_EQ(rig.stage(), "idle");
  rig.after(50ms);
  // The rig has no action for this name and hands the loop a null pointer, which must leave it
  // idle.
  rig.press("unknown");
  EXPECT_EQ(rig.stage(), "idle");
  EXPECT_EQ(rig.events.size(), 2u);
}

TEST(Coordinator, AnActionThatThrowsLeavesTheCoordinatorIdleAndWorking) {
  Rig rig;
  rig.start_throws = true;
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "idle");
  rig.start_throws = false;
  rig.after(50ms);
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "recording transcribe");
  rig.stop_throws = true;
  rig.after(50ms);
  rig.press("transcribe");
  // After a failed stop the loop must not wait in processing, since nothing would ever send the
  // notice that ends it. `recording` is still true here, yet the next press starts afresh.
  EXPECT_EQ(rig.stage(), "idle") << "no pipeline runs to report the end";
  rig.stop_throws = false;
  rig.after(50ms);
  rig.press("transcribe");
  EXPECT_EQ(rig.stage(), "recording transcribe");
}

TEST(Coordinator, ActionSelectionsWhileRecordingAndWhatTheStopSees) {
  Rig rig;
  rig.actions = {{3, "Summary", "p", std::nullopt, std::nullopt},
                 {5, "Email", "p", std::nullopt, std::nullopt}};
  rig.loop.handle(SelectAction{3});  // idle: ignored
  rig.press("transcribe");
  rig.loop.handle(SelectAction{3});
  // The same key again takes the selection back, and a third time selects it anew. Going from 3 to
  // 5 below replaces the selection directly, with no deselected event between.
  rig.loop.handle(SelectAction{3});
  EXPECT_EQ(rig.stage(), "recording transcribe");
  rig.loop.handle(SelectAction{3});
  rig.loop.handle(SelectAction{5});
  EXPECT_EQ(rig.stage(), "recording transcribe key 5");
  rig.loop.handle(SelectAction{7});  // no action has key 7: no event, but it is selected
  EXPECT_EQ(rig.stage(), "recording transcribe key 7");
  rig.after(50ms);
  rig.press("transcribe");
  EXPECT_EQ(
      rig.events,
      (Events{"start transcribe ctrl+space", R"(emit action-selected {"key":3,"name":"Summary"})",
              "emit action-deselected null", R"(emit action-selected {"key":3,"name":"Summary"})",
              R"(emit action-selected {"key":5,"name":"Email"})", "stop transcribe"}));
  // The stop sees the last key chosen, 7, even though no action has it and no event told of it.
  EXPECT_EQ(rig.slot_at_stop, std::make_pair(true, std::uint8_t{7}));
}

TEST(Coordinator, TheThreadHandlesMessagesInTheOrderSent) {
  std::mutex mutex;
  std::condition_variable cv;
  Events events;
  class Action final : public ShortcutAction {
   public:
    Action(std::mutex& m, std::condition_variable& cv, Events& e) : m_(m), cv_(cv), e_(e) {}
    void start(const std::string& b, const std::string&) override { note("start " + b); }
    void stop(const std::string& b, const std::string&) override { note("stop " + b); }

   private:
    void note(std::string s) {
      std::lock_guard lock(m_);
      e_.push_back(std::move(s));
      cv_.notify_all();
    }
    std::mutex& m_;
    std::condition_variable& cv_;
    Events& e_;
  };
  auto action = std::make_shared<Action>(mutex, cv, events);
  CoordinatorEnvironment env;
  env.action = [action](const std::string&) { return action; };
  // Answers true at once, so a start always counts as having recorded and the loop goes on to the
  // recording stage.
  env.is_recording = [] { return std::optional(true); };
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  env.now = [clock] { return *clock += 1s; };  // every press far from the last
  auto coordinator = start_coordinator(std::move(env));
  coordinator.send_input("transcribe", "ctrl+space", true, true);
  coordinator.send_input("transcribe", "ctrl+space", false, true);
  // Has to come between the release and the next press: without it the loop would still be
  // processing, refuse the press, and the third event would never arrive.
  coordinator.notify_processing_finished();
  coordinator.send_input("transcribe", "ctrl+space", true, false);
  // Held from here to the end of the test, because the coordinator's thread appends to `events`
  // under the same mutex.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return events.size() == 3; }));
  EXPECT_EQ(events, (Events{"start transcribe", "stop transcribe", "start transcribe"}));
}

// The coordinator thread with the real clock: what its actions did, for waiting on.
struct ThreadRig {
  std::mutex mutex;
  std::condition_variable cv;
  Events events;
  std::atomic<bool> recording{false};
  // Set it before start(): the coordinator's thread reads it without a lock.
  std::chrono::milliseconds start_takes{0};

  void note(std::string s) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits for at least `n` events and gives up after five seconds, so a coordinator that hangs
  // fails the test instead of blocking it.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
  }
  Events seen() {
    std::lock_guard lock(mutex);
    return events;
  }

  class Action final : public ShortcutAction {
   public:
    explicit Action(ThreadRig& rig) : rig_(rig) {}
    void start(const std::string& b, const std::string&) override {
      std::this_thread::sleep_for(rig_.start_takes);
      // Set before the event is noted, so a test woken by "start ..." already finds `recording`
      // true.
      rig_.recording = true;
      rig_.note("start " + b);
    }
    void stop(const std::string& b, const std::string&) override {
      rig_.recording = false;
      rig_.note("stop " + b);
    }

   private:
    ThreadRig& rig_;
  };

  // The callbacks keep a pointer to this rig, so it has to outlive the coordinator; the tests
  // declare the rig first for that reason.
  TranscriptionCoordinator start() {
    CoordinatorEnvironment env;
    env.action = [action = std::make_shared<Action>(*this)](const std::string&) { return action; };
    env.is_recording = [this] { return std::optional(recording.load()); };
    env.post_process_actions = [] {
      return std::vector<settings::PostProcessAction>{
          {1, "Summary", "p", std::nullopt, std::nullopt}};
    };
    // An action selection is answered only while recording: a marker of the stage.
    env.emit_to_overlay = [this](std::string_view e, const nlohmann::json&) {
      note(std::string(e));
    };
    env.now = [] { return std::chrono::steady_clock::now(); };
    return start_coordinator(std::move(env));
  }
};

TEST(Coordinator, APressIsFilteredByWhenItWasSentNotWhenItWasHandled) {
  // With 0 ms the second press is handled about 5 ms after the first. With 200 ms its turn comes
  // some 200 ms later, and a filter that went by the time of handling would let it through and
  // stop the recording.
  for (auto start_takes : {0ms, 200ms}) {
    SCOPED_TRACE(start_takes.count());
    ThreadRig rig;
    rig.start_takes = start_takes;
    auto coordinator = rig.start();
    coordinator.send_input("transcribe", "ctrl+space", true, false);
    std::this_thread::sleep_for(5ms);
    // Sent 5 ms after the first, handled only once the slow start has returned.
    coordinator.send_input("transcribe", "ctrl+space", true, false);
    // Queued behind the second press, so its event proves that the press has been dealt with and
    // that the recording still runs.
    coordinator.select_action(1);
    ASSERT_TRUE(rig.wait_for(2));
    EXPECT_EQ(rig.seen(), (Events{"start transcribe", "action-selected"}))
        << "the second press must not stop the recording";
  }
}

TEST(Coordinator, APressToAWaitingCoordinatorWhoseSenderIsKeptStartsARecording) {
  ThreadRig rig;
  auto coordinator = rig.start();
  auto kept = coordinator;            // the senders stay alive for the whole test
  std::this_thread::sleep_for(50ms);  // the thread is blocked in its receive by now
  kept.send_input("transcribe", "ctrl+space", true, false);
  ASSERT_TRUE(rig.wait_for(1)) << "the coordinator did not wake for the press";
  EXPECT_EQ(rig.seen(), Events{"start transcribe"});
  EXPECT_TRUE(rig.recording.load());
}

}  // namespace
}  // namespace velmo_app_lib::transcription_coordinator
