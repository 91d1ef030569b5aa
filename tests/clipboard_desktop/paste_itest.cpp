// The clipboard paste on the test display, with this process as the clipboard's owner on its
// GTK main loop and another program's window as the receiver.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "actions/paste.h"
#include "clipboard/clipboard.h"
#include "desktop/clipboard/clipboard.h"
#include "desktop/core/main_loop.h"
#include "support/paste_target_client.h"

namespace velmo_app_lib::clipboard {
namespace {

using namespace std::chrono_literals;
using settings::PasteMethod;

void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main loop until `done` holds or `limit` has passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class DesktopPaste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  void SetUp() override {
    auto handle = desktop::clipboard::x11_handle();
    ASSERT_NE(handle.display, nullptr) << "run inside scripts/with-desktop";
    auto sim = platform::make_x11_input_simulator({handle.display});
    ASSERT_TRUE(sim.has_value()) << sim.error();
    sim_ = *sim;
    target_.pump = pump;
    ASSERT_TRUE(target_.ready());
  }
  Outcome paste(PasteMethod method, const std::string& text) {
    PasteTools tools{*sim_, *selections_, desktop::post_to_main_after,
                     [] { return std::chrono::steady_clock::now(); }};
    std::optional<Outcome> outcome;
    paste_via_clipboard(tools, text, method, 60, [&](Outcome r) { outcome = std::move(r); });
    if (!pump_until([&] { return outcome.has_value(); })) return std::unexpected("timed out");
    return *outcome;
  }

  std::shared_ptr<platform::InputSimulator> sim_;
  std::shared_ptr<SelectionAccess> selections_ = desktop_selections();
  velmo_test::PasteTarget target_;
};

TEST_F(DesktopPaste, EveryChordPutsTheTextInAndTheOtherProgramsClipboardBack) {
  const std::string text = "Dictated text, with ümlauts ✓";
  for (PasteMethod method :
       {PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV}) {
    SCOPED_TRACE(settings::enum_name(method));
    ASSERT_EQ(target_.ask("clear"), "ok");
    ASSERT_EQ(target_.ask("copy \"copied before\""), "ok");
    ASSERT_TRUE(paste(method, text).has_value());
    EXPECT_EQ(target_.wait_for_text(text, 5s), text);
    const auto clipboard = target_.ask("clipboard");
    EXPECT_EQ(clipboard["text"], "copied before");
    // shift+Insert pasted PRIMARY, which had no owner before and has none again.
    EXPECT_EQ(target_.ask("primary"), "");
  }
}

TEST_F(DesktopPaste, AnImageOnTheClipboardIsStillThereAfterwards) {
  ASSERT_EQ(target_.ask("copy-image"), "ok");
  ASSERT_TRUE(paste(PasteMethod::CtrlV, "text over an image").has_value());
  EXPECT_EQ(target_.wait_for_text("text over an image", 5s), "text over an image");
  const auto clipboard = target_.ask("clipboard");
  EXPECT_EQ(clipboard["text"], "");
  EXPECT_NE(std::find(clipboard["targets"].begin(), clipboard["targets"].end(), "image/png"),
            clipboard["targets"].end())
      << clipboard.dump();
}

TEST_F(DesktopPaste, ThePasteStepTypesSubmitsAndLeavesTheTextOnTheClipboard) {
  auto state = std::make_shared<actions::InputSimulatorState>();
  state->simulator = sim_;
  settings::AppSettings s = settings::default_settings();
  s.paste_method = PasteMethod::Direct;
  s.auto_submit = true;
  s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
  s.append_trailing_space = true;
  auto services = std::make_shared<actions::PasteServices>();
  services->settings = [s] { return s; };
  services->input_simulator = [state] { return state; };
  services->selections = selections_;
  services->timer = desktop::post_to_main_after;
  services->now = [] { return std::chrono::steady_clock::now(); };
  services->typing_environment = [] { return TypingEnvironment{}; };
  auto overlay = std::make_shared<actions::EventOnlyTrayOverlay>();
  services->tray_overlay = [overlay] { return overlay; };
  bool finished = false;
  actions::paste_on_main_thread(services, "Typed, not pasted", std::chrono::steady_clock::now(),
                                [&] { finished = true; });
  ASSERT_TRUE(pump_until([&] { return finished; }));
  EXPECT_EQ(target_.wait_for_text("Typed, not pasted \n", 5s), "Typed, not pasted \n");
  EXPECT_EQ(target_.ask("clipboard")["text"], "Typed, not pasted ");
}

}  // namespace
}  // namespace velmo_app_lib::clipboard
