// A dictation in the real program as the tray and the overlay show it: the icon's picture and
// the cancel item of its menu follow the recording, the overlay window shows while it records
// and hides when the text is in, and the tray's cancel item ends a recording. The program runs
// on a private session bus with a fake tray host; speech goes into the virtual microphone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clipboard/run_program.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "tray_i18n/tray_i18n.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmo_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";
constexpr const char* kModel = "parakeet-tdt-0.6b-v3";
constexpr const char* kOverlayTitle = "Recording";

// Whether a window titled "Recording" is mapped on the test display.
class OverlayProbe {
 public:
  // Windows of other programs come and go while the tree is walked: a window gone meanwhile is
  // an error to pass over, not a reason to end the test process.
  OverlayProbe() : dpy_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~OverlayProbe() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  OverlayProbe(const OverlayProbe&) = delete;
  OverlayProbe& operator=(const OverlayProbe&) = delete;
  bool ok() const { return dpy_ != nullptr; }
  bool shown() { return find(DefaultRootWindow(dpy_)); }

 private:
  bool find(Window w) {
    XWindowAttributes a;
    if (XGetWindowAttributes(dpy_, w, &a) == 0 || a.map_state != IsViewable) return false;
    char* name = nullptr;
    if (XFetchName(dpy_, w, &name) != 0 && name != nullptr) {
      const bool match = std::string(name) == kOverlayTitle;
      XFree(name);
      if (match) return true;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy_, w, &root, &parent, &children, &n) == 0) return false;
    bool found = false;
    for (unsigned int i = 0; i < n && !found; ++i)
      found = find(children[i]);
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* dpy_;
};

class TrayDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok() && host_.ready()) << host_.output();
    ASSERT_TRUE(probe_.ok()) << "run inside scripts/with-desktop";
    namespace fs = std::filesystem;
    const fs::path profile = box_.root() / "data/com.tarvikstudios.velmo";
    const fs::path model = profile / "models" / "parakeet-tdt-0.6b-v3-int8";
    fs::create_directories(model);
    for (const auto& f : fs::directory_iterator(fs::path(VELMO_FIXTURES_DIR) / "dictation_model")) {
      fs::copy_file(f.path(), model / f.path().filename());
    }
    std::ofstream(profile / "parakeet_upgrade") << "done";
    std::ofstream(profile / "settings_store.json") << json{
        {"settings",
         {{"bindings", json::object()},
          {"selected_model", kModel},
          {"audio_feedback", false},
          {"push_to_talk", false},
          {"paste_method", "none"},
          {"app_language", "en"}}}}.dump();
    speech_ = box_.root() / "speech.wav";
    (void)velmo_app_lib::clipboard::run_program(
        {"/usr/bin/espeak-ng", "-w", speech_.string(), "Hello, this is a dictation test."}, 20s);
    env_ = bus_.env(box_.env());
    env_["VELMO_MODEL_BASE_URL"] = "http://127.0.0.1:9";
    program_ = std::make_unique<Child>(std::vector<std::string>{kVelmo, "--start-hidden"}, env_);
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& i : host_.items())
            if (i == name()) return true;
          return false;
        },
        30s))
        << host_.output() << program_->all_output();
  }

  std::string name() const { return tray_item_name(program_->pid()); }
  std::string icon() {
    return string_of(bus_.property(name(), kTrayItem, "org.kde.StatusNotifierItem", "IconName"));
  }
  bool icon_is(const std::string& state) { return icon().starts_with("tray_" + state); }
  std::vector<MenuEntry> menu() { return read_menu(bus_, name(), kTrayMenu); }
  // A second start of the program with `flag`, which hands it over and ends.
  void second_launch(const char* flag) {
    Child c({kVelmo, flag}, env_);
    EXPECT_EQ(c.wait_exit(10s), 0) << c.all_output();
  }
  void speak() {
    const char* sink = std::getenv("VELMO_MIC_SINK");
    (void)velmo_app_lib::clipboard::run_program(
        {"/usr/bin/paplay", "-d", sink ? sink : "micfeed", speech_.string()}, 20s);
  }
  bool logged(const std::string& line) {
    return program_->wait_line([&](const std::string& l) { return l.find(line) != npos; }, 15s)
        .has_value();
  }
  static constexpr auto npos = std::string::npos;

  PrivateBus bus_;
  FakeTrayHost host_{bus_};
  OverlayProbe probe_;
  Sandbox box_{"tray-dictation"};
  Env env_;
  std::filesystem::path speech_;
  std::unique_ptr<Child> program_;
};

TEST_F(TrayDictation, TheIconMenuAndOverlayFollowADictation) {
  const auto labels = velmo_app_lib::tray_i18n::lookup_tray_labels("en");
  auto has_cancel = [&] { return id_of(menu(), labels.cancel) != -1; };
  ASSERT_TRUE(icon_is("idle")) << icon();
  EXPECT_FALSE(has_cancel());
  EXPECT_FALSE(probe_.shown());

  second_launch("--toggle-transcription");
  EXPECT_TRUE(eventually([&] { return icon_is("recording"); })) << icon() << program_->all_output();
  EXPECT_TRUE(has_cancel());
  EXPECT_TRUE(eventually([&] { return probe_.shown(); })) << "the overlay did not show";

  speak();
  second_launch("--toggle-transcription");
  // The text comes in (the paste method is none), then the tray is idle and the overlay gone.
  EXPECT_TRUE(logged("PasteMethod::None selected")) << program_->all_output();
  EXPECT_TRUE(eventually([&] { return icon_is("idle"); })) << icon();
  EXPECT_FALSE(has_cancel());
  EXPECT_TRUE(eventually([&] { return !probe_.shown(); })) << "the overlay did not hide";
}

TEST_F(TrayDictation, TheCancelItemEndsARecording) {
  second_launch("--toggle-transcription");
  ASSERT_TRUE(eventually([&] { return icon_is("recording"); })) << program_->all_output();
  ASSERT_TRUE(eventually([&] { return probe_.shown(); }));
  const auto labels = velmo_app_lib::tray_i18n::lookup_tray_labels("en");
  const int cancel = id_of(menu(), labels.cancel);
  ASSERT_NE(cancel, -1);
  ASSERT_TRUE(click_menu(bus_, name(), kTrayMenu, cancel));
  EXPECT_TRUE(logged("Operation cancellation completed")) << program_->all_output();
  EXPECT_TRUE(eventually([&] { return icon_is("idle"); })) << icon();
  EXPECT_TRUE(eventually([&] { return !probe_.shown(); }));
  // The next dictation starts as usual.
  second_launch("--toggle-transcription");
  EXPECT_TRUE(eventually([&] { return icon_is("recording"); }));
  second_launch("--cancel");
  EXPECT_TRUE(eventually([&] { return icon_is("idle"); }));
}

}  // namespace
}  // namespace velmo_test
