// The real program's shortcuts at start-up: initialize_shortcuts grabs the default dictation
// bindings, and a stored binding of any other id leaves its combination to other programs.
#include <fstream>

#include "support/process.h"
#include "support/webdriver.h"
// Xlib last: its macros clash with gtest's names.
#include "desktop/x11_key_grab/key_grab.h"

#include <X11/keysym.h>

namespace velmo_test {
namespace {

using nlohmann::json;

// Checks which key combinations the program holds by trying to take them from a second X client.
// The test stores its own settings, starts the program, calls initialize_shortcuts from the page
// and then probes each combination on its own display connection.
const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";

json binding(const std::string& id, const std::string& keys) {
  // The default and current keys are the same, so the record looks like a binding the user never
  // changed.
  return {{"id", id},
          {"name", id},
          {"description", ""},
          {"default_binding", keys},
          {"current_binding", keys}};
}

TEST(RealProgramShortcuts, StartUpGrabsTheDefaultBindingsOnly) {
  Sandbox box("shortcuts");
  json record = {{"bindings",
                  {{"transcribe", binding("transcribe", "ctrl+alt+t")},
                   {"foo", binding("foo", "ctrl+alt+f")}}},
                 {"push_to_talk", false},
                 {"audio_feedback", false}};
  // Replaces the empty store written by Sandbox, and must do so before the program starts.
  std::ofstream(box.root() / "data/com.tarvikstudios.velmo/settings_store.json")
      << json{{"settings", record}}.dump();
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  WebDriverRun run(env);
  ASSERT_TRUE(run.start(kVelmo));
  run.wd.navigate("velmo://app/index.html");
  auto r = run.wd.run_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.velmo.postMessage({ cmd: "initialize_shortcuts", args: {} })
      .then(done, (e) => done({ rejected: String(e) }));
  )JS");
  // The probes below make sense only after this answer, when the program has set up its grabs.
  ASSERT_EQ(r, (json{{"ok", true}, {"data", nullptr}})) << run.driver.all_output();

  // Whether another program can still take the combination.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr) << "run inside scripts/with-desktop";
  const Window root = DefaultRootWindow(dpy);
  auto free_for_others = [&](KeySym sym, unsigned mask) {
    const KeyCode kc = XKeysymToKeycode(dpy, sym);
    // X lets only one client grab a given key and modifier combination on a window, so a failed
    // grab means that another client holds it.
    if (!desktop::x11::grab_key(dpy, root, kc, mask, false, GrabModeAsync)) return false;
    desktop::x11::ungrab_key(dpy, root, kc, mask);
    // Waits until the server has handled the release, so the probe leaves nothing held.
    XSync(dpy, False);
    return true;
  };
  EXPECT_FALSE(free_for_others(XK_t, ControlMask | Mod1Mask)) << "transcribe, as stored";
  EXPECT_TRUE(free_for_others(XK_f, ControlMask | Mod1Mask)) << "foo is no default binding";
  EXPECT_TRUE(free_for_others(XK_Escape, 0)) << "cancel is grabbed only while recording";
  EXPECT_TRUE(free_for_others(XK_space, ControlMask | ShiftMask)) << "post-processing is off";
  XCloseDisplay(dpy);
  run.quit();
}

}  // namespace
}  // namespace velmo_test
