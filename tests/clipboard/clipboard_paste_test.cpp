// The clipboard paste and the submit keys against a recording simulator, selections in memory
// and a virtual clock.
#include <gtest/gtest.h>

#include "clipboard/clipboard.h"
#include "support/fake_paste.h"

namespace velmo_app_lib::clipboard {
namespace {

using settings::PasteMethod;
using velmo_test::FakeSelections;
using velmo_test::FakeSimulator;
using velmo_test::VirtualClock;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// One paste with its surroundings. The simulator gets the address of the same clock that drives
// the timer, so the times it notes and the delays of the paste are on one virtual scale. Nothing
// moves until a test advances the clock. The counter is there beside the outcome because a second
// completion would otherwise just overwrite the first unseen.
struct Rig {
  VirtualClock clock;
  FakeSimulator sim{&clock};
  FakeSelections selections;
  std::optional<Outcome> outcome;
  int done_calls = 0;

  // Starts the paste and returns with its timed steps still pending. The callback captures the
  // rig, so the rig has to outlive every run of its clock.
  void paste(PasteMethod method, std::uint64_t delay_ms = 60, std::string text = "hello") {
    PasteTools tools{sim, selections, clock.timer(), clock.clock()};
    paste_via_clipboard(tools, std::move(text), method, delay_ms, [this](Outcome r) {
      outcome = std::move(r);
      ++done_calls;
    });
  }
  std::string clipboard() { return selections.content(Selection::Clipboard).text(); }
};

TEST(ClipboardPaste, EachMethodSendsItsChordAfterTheDelayAndPutsTheEarlierTextBack) {
  struct Case {
    PasteMethod method;
    Events chord;
    bool primary;
  };
  // The last value says whether PRIMARY is taken as well: Shift+Insert is the one chord here for
  // which the text must be offered on both selections, as receivers differ in which one they
  // paste.
  const Case cases[] = {
      {PasteMethod::CtrlV, {"press Control", "press V", "release V", "release Control"}, false},
      {PasteMethod::ShiftInsert,
       {"press Shift", "press Insert", "release Insert", "release Shift"},
       true},
      {PasteMethod::CtrlShiftV,
       {"press Control", "press Shift", "press V", "release V", "release Shift", "release Control"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(settings::enum_name(c.method));
    Rig rig;
    rig.selections.set_content(Selection::Clipboard, FakeSelections::text_content("before"));
    rig.selections.set_content(Selection::Primary, FakeSelections::text_content("selected"));
    rig.paste(c.method);
    // The text is on the clipboard at once, while the keys wait out the delay; a chord sent first
    // could paste the old content.
    EXPECT_EQ(rig.clipboard(), "hello");
    EXPECT_TRUE(rig.sim.events.empty());
    // Advances exactly by the default delay of 60 ms, so the first press is due now and the final
    // release is not.
    rig.clock.advance(60ms);
    ASSERT_FALSE(rig.sim.events.empty());
    EXPECT_EQ(rig.sim.times.front(), 60ms);
    // The receiver fetches while the modifiers are held.
    EXPECT_EQ(rig.selections.request(Selection::Clipboard), "hello");
    if (c.primary) {
      EXPECT_EQ(rig.selections.request(Selection::Primary), "hello");
    }
    rig.clock.run_all();
    EXPECT_EQ(rig.sim.events, c.chord);
    EXPECT_EQ(rig.sim.times.back(), 160ms);  // held for 100 ms
    ASSERT_EQ(rig.done_calls, 1);
    EXPECT_TRUE(rig.outcome->has_value());
    EXPECT_EQ(rig.clipboard(), "before");
    // Holds for each method: untouched by the two Ctrl chords, taken and put back by Shift+Insert.
    EXPECT_EQ(rig.selections.content(Selection::Primary).text(), "selected");
    // One restore for each selection taken, so a needless restore of PRIMARY would show up here.
    EXPECT_EQ(rig.selections.restores.size(), c.primary ? 2u : 1u);
  }
}

TEST(ClipboardPaste, TheRestoreWaitsForTheReceiverToFetchTheText) {
  struct Case {
    std::optional<std::chrono::milliseconds> served_after_release;
    std::chrono::milliseconds restored_after_release;
  };
  // The rows agree with three limits, counted from the release: not before 150 ms, not within 50
  // ms of a fetch, and no later than 1000 ms. A fetch at 10 ms would allow 60 ms, so the 150 ms
  // floor decides; a fetch at 140 ms gives 140 + 50 = 190 ms; without a fetch the full second
  // passes.
  const Case cases[] = {{10ms, 150ms}, {140ms, 190ms}, {std::nullopt, 1000ms}};
  for (const auto& c : cases) {
    Rig rig;
    rig.selections.set_content(Selection::Clipboard, FakeSelections::text_content("before"));
    rig.paste(PasteMethod::CtrlV, 0);
    rig.clock.advance(100ms);  // the chord has been released
    const auto released = rig.clock.elapsed();
    if (c.served_after_release) {
      rig.clock.advance(*c.served_after_release);
      rig.selections.request(Selection::Clipboard);
    }
    // Steps of 1 ms make the measured time exact to the millisecond. The idle check ends the loop
    // if no timer is left, so a paste that never completes fails the test instead of hanging it.
    while (rig.done_calls == 0 && !rig.clock.idle())
      rig.clock.advance(1ms);
    EXPECT_EQ(rig.clock.elapsed() - released, c.restored_after_release);
    EXPECT_EQ(rig.clipboard(), "before");
  }
}

TEST(ClipboardPaste, AProgramThatKeepsAskingDoesNotHoldTheRestoreUpBeyondASecond) {
  Rig rig;
  rig.selections.set_content(Selection::Clipboard, FakeSelections::text_content("before"));
  rig.paste(PasteMethod::CtrlV, 0);
  rig.clock.advance(100ms);
  // Asks every 20 ms, inside the 50 ms quiet time, so each request would push the restore back if
  // there were no upper limit. The 5000 ms bound ends the loop should that limit be lost.
  while (rig.done_calls == 0 && rig.clock.elapsed() < 5000ms) {
    rig.selections.request(Selection::Clipboard);
    rig.clock.advance(20ms);
  }
  // 100 ms of held chord plus the full second.
  EXPECT_EQ(rig.clock.elapsed(), 1100ms);
  EXPECT_EQ(rig.clipboard(), "before");
}

TEST(ClipboardPaste, ContentThatIsNotTextIsPutBackWhole) {
  Rig rig;
  FakeSelections::Content image;
  // Neither target is plain text, so a restore that kept just the text would lose both. They are
  // compared by index below, which makes their order part of the check.
  image.targets.push_back({"image/png", "image/png", 8, {0x89, 'P', 'N', 'G'}});
  image.targets.push_back({"text/html", "text/html", 8, {'<', 'b', '>'}});
  rig.selections.set_content(Selection::Clipboard, image);
  rig.paste(PasteMethod::CtrlV, 0);
  rig.clock.run_all();
  const auto& after = rig.selections.content(Selection::Clipboard);
  ASSERT_EQ(after.targets.size(), 2u);
  EXPECT_EQ(after.targets[0].name, "image/png");
  EXPECT_EQ(after.targets[0].data, image.targets[0].data);
  EXPECT_EQ(after.targets[1].name, "text/html");
}

TEST(ClipboardPaste, AnEmptyClipboardIsLeftEmptyAndANewOwnerIsLeftAlone) {
  Rig empty;
  empty.paste(PasteMethod::CtrlV, 0);
  empty.clock.run_all();
  // Having no targets differs from holding an empty text: the dictated text must go, with nothing
  // offered in its place.
  EXPECT_TRUE(empty.selections.content(Selection::Clipboard).targets.empty());

  Rig taken;
  taken.selections.set_content(Selection::Clipboard, FakeSelections::text_content("before"));
  taken.paste(PasteMethod::CtrlV, 0);
  // 20 ms after the release at 100 ms, well before the earliest restore at 250 ms, so the new
  // owner arrives while the paste is still waiting.
  taken.clock.advance(120ms);
  taken.selections.take_by_other(Selection::Clipboard, FakeSelections::text_content("copied"));
  taken.clock.run_all();
  // Putting "before" back now would destroy what was copied in the meantime. The paste still
  // counts as a success, since its chord went out.
  EXPECT_EQ(taken.clipboard(), "copied");
  EXPECT_TRUE(taken.outcome->has_value());
}

TEST(ClipboardPaste, AFailedStepReleasesWhatItPressedAndLeavesTheTextOnTheClipboard) {
  // `failing` names the simulator step that is refused. The refused step is still recorded, so it
  // appears in `events` as well.
  struct Case {
    PasteMethod method;
    std::string failing;
    std::string error;
    Events events;
  };
  // A key whose press failed gets no release, and a failed release is not tried again, but
  // modifiers pressed earlier are still let go. So when "press V" fails under Control, "release
  // Control" follows directly, and when "release Insert" fails, "release Shift" still comes.
  const Case cases[] = {
      {PasteMethod::CtrlV,
       "press Control",
       "Failed to press modifier key: boom",
       {"press Control"}},
      {PasteMethod::CtrlV,
       "press V",
       "Failed to click V key: boom",
       {"press Control", "press V", "release Control"}},
      {PasteMethod::CtrlV,
       "release Control",
       "Failed to release modifier key: boom",
       {"press Control", "press V", "release V", "release Control"}},
      {PasteMethod::ShiftInsert,
       "release Insert",
       "Failed to click Insert key: boom",
       {"press Shift", "press Insert", "release Insert", "release Shift"}},
      {PasteMethod::CtrlShiftV,
       "press Shift",
       "Failed to press Shift key: boom",
       {"press Control", "press Shift", "release Control"}},
      {PasteMethod::CtrlShiftV,
       "release Shift",
       "Failed to release Shift key: boom",
       {"press Control", "press Shift", "press V", "release V", "release Shift",
        "release Control"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Rig rig;
    rig.sim.held = {50};  // the user still holds Shift
    rig.sim.fail = {c.failing};
    rig.selections.set_content(Selection::Clipboard, FakeSelections::text_content("before"));
    rig.paste(c.method, 0);
    rig.clock.run_all();
    // Keys the user holds are let go before the chord, where a held Shift would turn Ctrl+V into
    // another chord, and put back last, even after a failure.
    Events expected{"release held"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.push_back("restore held");
    EXPECT_EQ(rig.sim.events, expected);
    ASSERT_EQ(rig.done_calls, 1);
    ASSERT_FALSE(rig.outcome->has_value());
    EXPECT_EQ(rig.outcome->error(), c.error);
    // A failed paste skips the restore, so the dictated text can still be pasted by hand.
    EXPECT_EQ(rig.clipboard(), "hello");
  }
}

TEST(ClipboardPaste, ContentThatCouldNotBeReadWholeIsLeftAloneAndTheTextIsTyped) {
  FakeSelections::Content partial;  // the text arrived, the image did not
  partial.targets.push_back({"UTF8_STRING", "UTF8_STRING", 8, {'o', 'l', 'd'}});
  partial.whole = false;
  FakeSelections::Content silent;  // the owner did not even list its targets
  silent.whole = false;
  struct Case {
    const char* name;
    PasteMethod method;
    // The selection whose content gets replaced by the unreadable one; the other keeps readable
    // text. In the last row the clipboard is fine and PRIMARY is not, which is enough to give up
    // the chord, because Shift+Insert would take both.
    Selection unreadable;
    FakeSelections::Content content;
  };
  const Case cases[] = {
      {"clipboard arrived in part", PasteMethod::CtrlV, Selection::Clipboard, partial},
      {"clipboard owner silent", PasteMethod::CtrlShiftV, Selection::Clipboard, silent},
      {"primary arrived in part", PasteMethod::ShiftInsert, Selection::Primary, partial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.selections.set_content(Selection::Clipboard, FakeSelections::text_content("before"));
    rig.selections.set_content(Selection::Primary, FakeSelections::text_content("selected"));
    rig.selections.set_content(c.unreadable, c.content);
    rig.sim.held = {50};
    rig.paste(c.method);
    rig.clock.run_all();
    ASSERT_EQ(rig.done_calls, 1);
    EXPECT_TRUE(rig.outcome->has_value());
    // No chord is sent: the text is typed directly, still between letting go of the held keys and
    // putting them back.
    EXPECT_EQ(rig.sim.events, (Events{"release held", "type hello", "restore held"}));
    // Neither selection was taken: the owners keep what they hold.
    EXPECT_EQ(rig.selections.content(c.unreadable).targets.size(), c.content.targets.size());
    EXPECT_FALSE(rig.selections.content(c.unreadable).whole);
    EXPECT_EQ(rig.clipboard(), c.unreadable == Selection::Clipboard ? c.content.text() : "before");
    // Nothing was taken, so there is nothing to put back; a restore from a partial read would lose
    // the targets that did not arrive.
    EXPECT_TRUE(rig.selections.restores.empty());
  }

  Rig failing;
  failing.selections.set_content(Selection::Clipboard, partial);
  failing.sim.fail = {"type hello"};
  failing.paste(PasteMethod::CtrlV);
  failing.clock.run_all();
  ASSERT_EQ(failing.done_calls, 1);
  // When the typing fails too, its error is the outcome. Unlike after a failed chord, the
  // clipboard keeps its earlier text, as the dictated one was not offered.
  EXPECT_EQ(failing.outcome->error(), "Failed to send text directly: boom");
  EXPECT_EQ(failing.clipboard(), "old");
}

TEST(ClipboardPaste, AClipboardThatCannotBeTakenPressesNothing) {
  Rig rig;
  rig.selections.refuse_offers = true;
  rig.paste(PasteMethod::CtrlV);
  rig.clock.run_all();
  ASSERT_EQ(rig.done_calls, 1);
  EXPECT_EQ(rig.outcome->error(), "Failed to write to clipboard: refused");
  // Not even "release held" is recorded: the offer comes before the first use of the keyboard.
  EXPECT_TRUE(rig.sim.events.empty());

  Rig other;
  other.paste(PasteMethod::Direct);
  // The clock is not advanced here, so this error has to arrive before the call returns.
  EXPECT_EQ(other.outcome->error(), "Invalid paste method for clipboard paste");
}

TEST(AutoSubmit, EachKeySendsItsChordAndReleasesWhatAFailureLeftDown) {
  using settings::AutoSubmitKey;
  // An empty `failing` lets all steps succeed, and an empty `error` stands for success. The
  // release rules match those of the paste chords: what went down comes up again, a refused press
  // does not.
  struct Case {
    AutoSubmitKey key;
    std::string failing;
    Events events;
    std::string error;
  };
  const Case cases[] = {
      {AutoSubmitKey::Enter, "", {"press Return", "release Return"}, ""},
      {AutoSubmitKey::CtrlEnter,
       "",
       {"press Control", "press Return", "release Return", "release Control"},
       ""},
      {AutoSubmitKey::CmdEnter,
       "",
       {"press Meta", "press Return", "release Return", "release Meta"},
       ""},
      {AutoSubmitKey::Enter, "press Return", {"press Return"}, "Failed to press Return key: boom"},
      {AutoSubmitKey::CtrlEnter,
       "press Return",
       {"press Control", "press Return", "release Control"},
       "Failed to press Return key: boom"},
      {AutoSubmitKey::CmdEnter,
       "release Meta",
       {"press Meta", "press Return", "release Return", "release Meta"},
       "Failed to release Meta/Cmd key: boom"},
      {AutoSubmitKey::CtrlEnter,
       "press Control",
       {"press Control"},
       "Failed to press Control key: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FakeSimulator sim;
    if (!c.failing.empty()) sim.fail = {c.failing};
    // Runs to its end within the call, with no timer involved, so the simulator needs no clock
    // here.
    auto r = send_auto_submit_key(sim, c.key);
    EXPECT_EQ(sim.events, c.events);
    EXPECT_EQ(r.has_value(), c.error.empty());
    if (!r) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmo_app_lib::clipboard
