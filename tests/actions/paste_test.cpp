// The paste step on the main thread: methods, auto-submit, clipboard handling and what the
// overlay shows, with a recording simulator, selections in memory and a virtual clock.
#include <gtest/gtest.h>

#include <fstream>

#include "actions/dictation_rig.h"
#include "actions/paste.h"
#include "support/fake_paste.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmo_app_lib::actions {
namespace {

using clipboard::Selection;
using settings::PasteMethod;
using velmo_test::FakeSelections;
using velmo_test::FakeSimulator;
using velmo_test::VirtualClock;
using Events = std::vector<std::string>;

// Runs the paste step to its end in one call and leaves key events, clipboard, journal and finish
// count for the test to compare. Each paste builds fresh services around the rig's simulator,
// selections and clock, then lets the virtual clock run through the pending timers. Settings are
// read through a callable, so a test changes them on the rig before calling paste. Key events
// carry their virtual time, which makes delays exact and costs no real waiting.
struct PasteRig {
  VirtualClock clock;
  FakeSimulator sim{&clock};
  std::shared_ptr<FakeSelections> selections = std::make_shared<FakeSelections>();
  velmo_test::Journal journal;
  std::shared_ptr<velmo_test::FakeTrayOverlay> tray =
      std::make_shared<velmo_test::FakeTrayOverlay>(journal);
  settings::AppSettings settings = settings::default_settings();
  bool initialised = true;
  int finished = 0;

  void paste(std::string text = "hello") {
    auto state = std::make_shared<InputSimulatorState>();
    // The simulator is a member of the rig, so the shared pointer gets a deleter that does
    // nothing; the default one would delete an object that was not allocated with new.
    state->simulator = std::shared_ptr<platform::InputSimulator>(&sim, [](auto*) {});
    auto s = std::make_shared<PasteServices>();
    s->settings = [this] { return settings; };
    // A null state is how the step learns that the simulator has not been set up.
    s->input_simulator = [this, state] { return initialised ? state : nullptr; };
    s->selections = selections;
    s->timer = clock.timer();
    s->now = clock.clock();
    // Does the work and its continuation inline, so a script has finished by the time paste
    // returns.
    s->run_blocking = [](std::function<clipboard::Outcome()> work, clipboard::Done then) {
      then(work());
    };
    s->typing_environment = [] { return clipboard::TypingEnvironment{}; };
    s->tray_overlay = [this] { return tray; };
    paste_on_main_thread(s, std::move(text), clock.now(), [this] { ++finished; });
    // Without this the steps that wait on a timer, such as the key hold and the clipboard restore,
    // would stay pending.
    clock.run_all();
  }
  std::string clipboard() { return selections->content(Selection::Clipboard).text(); }
};

// The order matters: the chord is released before the submit key is pressed, and the user's own
// clipboard text "mine" is back at the end.
TEST(PasteStep, AChordPasteThenTheSubmitKeyAndASuccess) {
  PasteRig rig;
  rig.settings.auto_submit = true;
  rig.selections->set_content(Selection::Clipboard, FakeSelections::text_content("mine"));
  rig.paste();
  EXPECT_EQ(rig.sim.events, (Events{"press Control", "press V", "release V", "release Control",
                                    "press Return", "release Return"}));
  // 60 ms delay, 100 ms hold, the restore 1 s later (nobody fetched), then 50 ms.
  EXPECT_EQ(rig.sim.times[4], std::chrono::milliseconds(60 + 100 + 1000 + 50));
  EXPECT_EQ(rig.clipboard(), "mine");
  EXPECT_EQ(rig.journal.take(), (Events{"overlay success", "tray Idle"}));
  EXPECT_EQ(rig.finished, 1);
}

TEST(PasteStep, NoneWithCopyPressesNothingAndLeavesTheTextWithItsSpace) {
  PasteRig rig;
  rig.settings.paste_method = PasteMethod::None;
  // Auto-submit is on, yet no Return is expected: with nothing pasted there is nothing to submit.
  // The step still counts as a success and the trailing space goes into the copied text.
  rig.settings.auto_submit = true;
  rig.settings.append_trailing_space = true;
  rig.settings.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
  velmo_test::LogCapture log;
  rig.paste();
  EXPECT_TRUE(rig.sim.events.empty());
  EXPECT_EQ(rig.clipboard(), "hello ");
  EXPECT_EQ(rig.journal.take(), (Events{"overlay success", "tray Idle"}));
  EXPECT_NE(log.text().find("PasteMethod::None selected - skipping paste action"),
            std::string::npos);
  EXPECT_NE(log.text().find("Text pasted successfully in"), std::string::npos);
}

// The cases break the step at different points: before any key, in the chord, after the paste at
// the submit key, and while typing. The outcome is the same for all of them: one finish call, the
// error in the log, the overlay hidden without a success and the tray idle.
TEST(PasteStep, FailuresAreReportedOnceAndNotShownAsSuccess) {
  struct Case {
    std::string name;
    std::function<void(PasteRig&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"not initialised", [](PasteRig& r) { r.initialised = false; },
       "Input simulator is not initialized"},
      {"no script path",
       [](PasteRig& r) {
         r.settings.paste_method = PasteMethod::ExternalScript;
         r.settings.external_script_path = "";
       },
       "External script path is not configured"},
      {"chord", [](PasteRig& r) { r.sim.fail = {"press V"}; }, "Failed to click V key: boom"},
      {"submit",
       [](PasteRig& r) {
         r.settings.auto_submit = true;
         r.settings.auto_submit_key = settings::AutoSubmitKey::CtrlEnter;
         r.sim.fail = {"press Return"};
       },
       "Failed to press Return key: boom"},
      {"typing tool",
       [](PasteRig& r) {
         r.settings.paste_method = PasteMethod::Direct;
         r.settings.typing_tool = settings::TypingTool::Wtype;
       },
       "Failed to send text directly: Typing tool 'wtype' was not found on PATH"},
      {"typing",
       [](PasteRig& r) {
         r.settings.paste_method = PasteMethod::Direct;
         r.sim.fail = {"type hello"};
       },
       "Failed to send text directly: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteRig rig;
    // Copying is turned on so that the empty clipboard checked below means the copy was skipped,
    // and not that it was never asked for.
    rig.settings.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
    c.arrange(rig);
    velmo_test::LogCapture log;
    rig.paste();
    EXPECT_NE(log.text().find("Failed to paste transcription: " + c.error), std::string::npos)
        << log.text();
    EXPECT_EQ(rig.journal.take(), (Events{"overlay hidden", "tray Idle"}));
    EXPECT_EQ(rig.finished, 1);
    // No copy after a failure (a failed chord leaves the text there itself).
    if (c.name != "chord" && c.name != "submit") {
      EXPECT_EQ(rig.clipboard(), "");
    }
    if (c.name == "submit") {
      // Ctrl+Enter failed at Return with Control already down; the modifier must still be
      // released, or it would stay pressed for the user.
      EXPECT_EQ(rig.sim.events.back(), "release Control");
    }
  }
}

TEST(PasteStep, DirectTypingAndAnExternalScript) {
  PasteRig typed;
  typed.settings.paste_method = PasteMethod::Direct;
  // A key held down by the user is released before the typing and restored after it, so that it
  // cannot combine with the typed text.
  typed.sim.held = {37};
  typed.paste("Grüße");
  EXPECT_EQ(typed.sim.events, (Events{"release held", "type Grüße", "restore held"}));
  EXPECT_EQ(typed.finished, 1);

  velmo_test::TempDir dir;
  const auto script = dir.path() / "paste.sh";
  const auto out = dir.path() / "got";
  // The stream is a temporary, so the script is written out and closed at the end of this
  // statement, before it is run. The script prints its first argument without a newline, which
  // allows an exact comparison.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  PasteRig scripted;
  scripted.settings.paste_method = PasteMethod::ExternalScript;
  scripted.settings.external_script_path = script.string();
  scripted.settings.auto_submit = true;
  scripted.paste("by script");
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "by script");
  // The script does the pasting itself, so the submit key is the sole thing pressed.
  EXPECT_EQ(scripted.sim.events, (Events{"press Return", "release Return"}));
  EXPECT_EQ(scripted.journal.take(), (Events{"overlay success", "tray Idle"}));
}

}  // namespace
}  // namespace velmo_app_lib::actions
