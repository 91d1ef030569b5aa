// The tray's menus, pictures and items with a fake icon and a fake program around it.
#include "tray/tray.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace velmo_app_lib::tray {
namespace {

using desktop::tray::MenuItem;
using nlohmann::json;

// Keeps everything the tray hands over, in order. Tests look at the last entry for the present
// state and at the whole list for what was or was not called.
class FakeBackend : public TrayBackend {
 public:
  void set_icon(desktop::tray::Icon icon) override { icons.push_back(std::move(icon)); }
  void set_menu(std::vector<MenuItem> items) override { menus.push_back(std::move(items)); }
  void set_visible(bool v) override { visible.push_back(v); }
  bool host_available() const override { return true; }
  std::vector<desktop::tray::Icon> icons;
  std::vector<std::vector<MenuItem>> menus;
  std::vector<bool> visible;
};

// A translation model that takes its time to load: a load waits until it is let go.
class SlowTranslation : public TranslationControl {
 public:
  bool is_loaded() override {
    std::lock_guard lock(m_);
    return loaded_;
  }
  std::expected<void, std::string> load_model(const std::string& language) override {
    // The wait below gives the mutex up, so is_loaded(), unload_model() and wait_calls() can run
    // while a load is held.
    std::unique_lock lock(m_);
    // Noted before the wait, so a test can tell that a load is under way and click again in the
    // middle of it.
    calls.push_back("load " + language + " begins");
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    loaded_ = true;
    calls.push_back("load " + language + " ends");
    cv_.notify_all();
    return {};
  }
  void unload_model() override {
    std::lock_guard lock(m_);
    loaded_ = false;
    calls.push_back("unload");
    cv_.notify_all();
  }
  // Lets go for good: the flag is never reset, so later loads run through without waiting.
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Shares its condition variable with the held load, which is why each change notifies all
  // waiters and not just one.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
  std::vector<std::string> calls;  // guarded by m_

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool loaded_ = false;
  bool released_ = false;
};

struct Program {
  settings::AppSettings settings;
  int writes = 0;
  int shown = 0;
  int cancels = 0;
  std::optional<int> exit_code;
  bool light = false;
  std::vector<std::pair<std::string, json>> events;
  // By default the transcript state is there but holds no text yet, which is a different case from
  // the state not being there at all.
  LastTranscriptRead last{true, std::nullopt};
  std::vector<std::string> clipboard;
  std::optional<std::string> clipboard_error;
  std::shared_ptr<TranslationControl> translation;
};

// Builds a tray whose callbacks read and write `program` at the time of each call, so a test may
// change settings, theme or transcript after construction and the next action sees it.
struct Fixture {
  explicit Fixture(std::filesystem::path resources = VELMO_RESOURCES_DIR) {
    program.settings.app_language = "en";
    TrayContext c;
    c.get_settings = [this] { return program.settings; };
    c.update_settings = [this](const std::function<void(settings::AppSettings&)>& change) {
      change(program.settings);
      ++program.writes;
    };
    c.show_main_window = [this] { ++program.shown; };
    c.emit = [this](std::string e, json p) { program.events.emplace_back(std::move(e), p); };
    c.last_transcript = [this] { return program.last; };
    c.write_clipboard = [this](const std::string& t) -> std::expected<void, std::string> {
      // A set error is returned before anything is stored, so `clipboard` holds successful copies
      // only.
      if (program.clipboard_error) return std::unexpected(*program.clipboard_error);
      program.clipboard.push_back(t);
      return {};
    };
    c.cancel_current_operation = [this] { ++program.cancels; };
    c.exit = [this](int code) { program.exit_code = code; };
    c.is_light_theme = [this] { return program.light; };
    c.translation = [this] { return program.translation; };
    // Runs the work at once on the calling thread, as there is no main loop here; effects of a
    // click that go through it are visible as soon as they are posted.
    c.run_on_main = [](std::function<void()> fn) { fn(); };
    c.resources_dir = std::move(resources);
    c.program_icon.width = c.program_icon.height = 1;
    // A single pixel with four distinct values, by which a test recognises the fallback icon.
    c.program_icon.rgba = {1, 2, 3, 4};
    c.product_name = "Velmo";
    c.version = "1.3.11";
    auto b = std::make_unique<FakeBackend>();
    // Taken before the pointer moves into the tray, which owns the backend from then on. Once
    // `tray` is reset, `backend`, menu(), ids() and entry() must not be used.
    backend = b.get();
    tray = std::make_unique<Tray>(std::move(c), std::move(b));
  }
  // The menu set last. It needs at least one, so call create() or another method that builds a
  // menu first.
  const std::vector<MenuItem>& menu() const { return backend->menus.back(); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& i : menu())
      out.push_back(i.separator ? "-" : i.id);
    return out;
  }
  const MenuItem& entry(const std::string& id) const {
    for (const auto& i : menu())
      if (i.id == id) return i;
    // Thrown rather than returned, so a missing item fails the test with its name.
    throw std::runtime_error("no item " + id);
  }

  Program program;
  FakeBackend* backend = nullptr;
  // Declared last and so destroyed first, while the program state its callbacks refer to is still
  // alive.
  std::unique_ptr<Tray> tray;
};

const std::vector<std::string> kIdle = {"version",
                                        "-",
                                        "copy_last_transcript",
                                        "file_transcription",
                                        "-",
                                        "translation",
                                        "-",
                                        "settings",
                                        "check_updates",
                                        "-",
                                        "quit"};
// The idle menu with "cancel" and one more separator after the version: 11 entries become 13.
// Recording and transcribing share it.
const std::vector<std::string> kBusy = {
    "version", "-",           "cancel", "-",        "copy_last_transcript", "file_transcription",
    "-",       "translation", "-",      "settings", "check_updates",        "-",
    "quit"};

TEST(TrayMenu, EveryStateHasItsItemsInOrderWithTheirTextsAndRules) {
  auto de = tray_i18n::lookup_tray_labels("de");
  for (auto state : {TrayIconState::Idle, TrayIconState::Recording, TrayIconState::Transcribing}) {
    // Translation off and update checks on; the menu built further down takes the opposite of
    // both, which gives the check mark and a disabled update item.
    auto menu = build_menu(state, de, false, true, "Velmo", "1.3.11");
    std::vector<std::string> ids;
    for (const auto& i : menu)
      ids.push_back(i.separator ? "-" : i.id);
    EXPECT_EQ(ids, state == TrayIconState::Idle ? kIdle : kBusy);
    EXPECT_EQ(menu.size(), state == TrayIconState::Idle ? 11u : 13u);
    for (const auto& i : menu) {
      if (i.separator) continue;
      EXPECT_EQ(i.enabled, i.id != "version") << i.id;
      EXPECT_EQ(i.accelerator, i.id == "settings" ? "Ctrl+," : i.id == "quit" ? "Ctrl+Q" : "");
    }
    EXPECT_EQ(menu[0].label, "Velmo v1.3.11");
  }
  auto menu = build_menu(TrayIconState::Recording, de, true, false, "Velmo", "1.3.11");
  std::map<std::string, MenuItem> by_id;
  for (const auto& i : menu)
    by_id[i.id] = i;
  EXPECT_EQ(by_id["cancel"].label, de.cancel);
  EXPECT_EQ(by_id["copy_last_transcript"].label, de.copy_last_transcript);
  EXPECT_EQ(by_id["file_transcription"].label, de.file_transcription);
  EXPECT_EQ(by_id["translation"].label, "✓ " + de.translation);
  EXPECT_EQ(by_id["settings"].label, de.settings);
  EXPECT_EQ(by_id["check_updates"].label, de.check_updates);
  EXPECT_FALSE(by_id["check_updates"].enabled);
  EXPECT_EQ(by_id["quit"].label, de.quit);
}

TEST(TrayIcon, PicturesFollowTheStateAndTheTheme) {
  struct Case {
    TrayIconState state;
    bool light;
    const char* file;
  } cases[] = {
      {TrayIconState::Idle, false, "tray_idle.png"},
      {TrayIconState::Idle, true, "tray_idle_dark.png"},
      {TrayIconState::Recording, false, "tray_recording.png"},
      {TrayIconState::Recording, true, "tray_recording_dark.png"},
      {TrayIconState::Transcribing, false, "tray_transcribing.png"},
      {TrayIconState::Transcribing, true, "tray_transcribing_dark.png"},
  };
  Fixture f;
  for (const auto& c : cases) {
    // Checks the name on its own first, then through the tray. A light theme takes the "_dark"
    // picture, which stands out on a light panel.
    EXPECT_EQ(icon_file_name(c.state, c.light), c.file);
    f.program.light = c.light;
    f.tray->change_icon(c.state);
    ASSERT_FALSE(f.backend->icons.empty());
    EXPECT_EQ(f.backend->icons.back().file, std::filesystem::path(VELMO_RESOURCES_DIR) / c.file);
    // A width above zero shows that the picture was really read, and not just its path passed on.
    EXPECT_GT(f.backend->icons.back().width, 0);
  }
  // A light theme at start-up: the dark idle picture, and the idle menu.
  Fixture start;
  // Has to be set before create(), which chooses the first picture.
  start.program.light = true;
  start.tray->create();
  EXPECT_EQ(start.backend->icons.back().file.filename(), "tray_idle_dark.png");
  EXPECT_EQ(start.ids(), kIdle);
  // With the icon wanted, create() leaves the visibility alone; only a setting that hides it leads
  // to a call.
  EXPECT_TRUE(start.backend->visible.empty());
}

TEST(TrayIcon, APictureThatCannotBeLoadedGivesTheProgramsIcon) {
  velmo_test::TempDir dir;
  // One picture that exists but cannot be decoded; the recording picture used later does not exist
  // at all. Both must end at the program's own icon.
  std::ofstream(dir.path() / "tray_idle.png") << "not a picture";
  velmo_test::LogCapture log;
  Fixture f(dir.path());
  f.tray->create();  // no fatal error: the program goes on
  ASSERT_EQ(f.backend->icons.size(), 1u);
  EXPECT_EQ(f.backend->icons[0].rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_TRUE(f.backend->icons[0].file.empty());
  f.tray->change_icon(TrayIconState::Recording);  // missing altogether
  EXPECT_EQ(f.backend->icons.back().rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The menu follows the new state even though its picture failed, so a dictation can still be
  // cancelled.
  EXPECT_EQ(f.ids(), kBusy);
  EXPECT_NE(log.text().find("Failed to load the tray icon"), std::string::npos) << log.text();
}

TEST(TrayIcon, TheCancelItemStaysWhileADictationIsUnderWay) {
  Fixture f;
  f.tray->create();
  f.tray->change_icon(TrayIconState::Recording);
  EXPECT_EQ(f.ids(), kBusy);
  // Rebuilds for other reasons (a language change, a model event, the translation item, a theme
  // change) keep the state.
  f.tray->update_menu("de");
  EXPECT_EQ(f.ids(), kBusy);
  EXPECT_EQ(f.entry("cancel").label, tray_i18n::lookup_tray_labels("de").cancel);
  // There is no translation control in this fixture, so the click changes the setting and rebuilds
  // the menu without a load.
  f.tray->handle_menu_event("translation");
  EXPECT_EQ(f.ids(), kBusy);
  f.program.light = true;
  // No state is passed, so the tray has to remember that it is recording to pick the right picture
  // for the new theme.
  f.tray->refresh_theme();
  EXPECT_EQ(f.backend->icons.back().file.filename(), "tray_recording_dark.png");
  f.tray->change_icon(TrayIconState::Transcribing);
  f.tray->update_menu();
  EXPECT_EQ(f.ids(), kBusy);
  f.tray->change_icon(TrayIconState::Idle);
  EXPECT_EQ(f.ids(), kIdle);
  f.tray->update_menu();
  EXPECT_EQ(f.ids(), kIdle);
  f.program.translation = nullptr;
}

TEST(TrayItems, EachClickHasItsEffect) {
  Fixture f;
  f.tray->create();
  f.tray->handle_menu_event("settings");
  EXPECT_EQ(f.program.shown, 1);
  f.tray->handle_menu_event("file_transcription");
  EXPECT_EQ(f.program.shown, 2);
  ASSERT_EQ(f.program.events.size(), 1u);
  EXPECT_EQ(f.program.events[0],
            (std::pair<std::string, json>{"navigate-to-section", "fileTranscription"}));
  f.tray->handle_menu_event("check_updates");
  EXPECT_EQ(f.program.shown, 3);
  EXPECT_EQ(f.program.events.back(), (std::pair<std::string, json>{"check-for-updates", nullptr}));
  // The setting is looked at when the item is clicked, not just when the menu is built: the click
  // neither shows the window nor sends an event.
  f.program.settings.update_checks_enabled = false;
  f.tray->handle_menu_event("check_updates");
  EXPECT_EQ(f.program.shown, 3);
  EXPECT_EQ(f.program.events.size(), 2u);
  f.tray->handle_menu_event("cancel");
  EXPECT_EQ(f.program.cancels, 1);
  // The version line is only a caption, and the other two names belong to no item; none of them
  // may show the window or end the program.
  f.tray->handle_menu_event("version");
  f.tray->handle_menu_event("unload_model");
  f.tray->handle_menu_event("something-else");
  EXPECT_EQ(f.program.shown, 3);
  EXPECT_FALSE(f.program.exit_code);
  f.tray->handle_menu_event("quit");
  EXPECT_EQ(f.program.exit_code, 0);

  // A left click shows the main window; other buttons and pointer moves do nothing.
  using E = desktop::tray::IconEvent;
  f.tray->handle_icon_event({E::Kind::Click, desktop::tray::PointerButton::Left});
  EXPECT_EQ(f.program.shown, 4);
  f.tray->handle_icon_event({E::Kind::Click, desktop::tray::PointerButton::Middle});
  f.tray->handle_icon_event({E::Kind::Click, desktop::tray::PointerButton::Right});
  f.tray->handle_icon_event({E::Kind::DoubleClick, desktop::tray::PointerButton::Left});
  f.tray->handle_icon_event({E::Kind::Move, desktop::tray::PointerButton::Left});
  EXPECT_EQ(f.program.shown, 4);
}

TEST(TrayItems, TheTranslationItemSwitchesStoresAndLoadsInTheOrderOfTheClicks) {
  Fixture f;
  auto model = std::make_shared<SlowTranslation>();
  f.program.translation = model;
  // The region is dropped for both uses: the labels are the German ones and the model is asked to
  // load "de".
  f.program.settings.app_language = "de-AT";
  f.tray->create();

  f.tray->handle_menu_event("translation");  // on: the load takes its time
  EXPECT_TRUE(f.program.settings.translate_to_english);
  EXPECT_EQ(f.program.writes, 1);
  EXPECT_EQ(f.program.events.back(), (std::pair<std::string, json>{"settings-changed", nullptr}));
  EXPECT_EQ(f.entry("translation").label, "✓ " + tray_i18n::lookup_tray_labels("de").translation);
  // Makes sure that the load has begun, so that the next click really falls within it.
  ASSERT_TRUE(model->wait_calls(1));
  f.tray->handle_menu_event("translation");  // off, while the load still runs
  EXPECT_FALSE(f.program.settings.translate_to_english);
  EXPECT_EQ(f.entry("translation").label, tray_i18n::lookup_tray_labels("de").translation);
  // Must come before the tray is reset, which waits for the pending switches and would otherwise
  // wait on a load that is never let go.
  model->release();
  // Three calls: the load's begin, its end and the unload that was queued behind it.
  ASSERT_TRUE(model->wait_calls(3));
  f.tray.reset();  // waits for the switches
  // The unload never finishes before the earlier load: the model ends up unloaded.
  EXPECT_EQ(model->calls, (std::vector<std::string>{"load de begins", "load de ends", "unload"}));
  EXPECT_FALSE(model->is_loaded());
}

TEST(TrayItems, TheTranslationItemWithoutAManagerOnlySwitchesTheSetting) {
  velmo_test::LogCapture log;
  Fixture f;
  f.tray->handle_menu_event("translation");
  // Waits for the switch to finish, so that the warning is in the log before it is searched.
  f.tray.reset();
  EXPECT_TRUE(f.program.settings.translate_to_english);
  EXPECT_NE(log.text().find("no translation manager"), std::string::npos);
}

TEST(TrayItems, CopyLastTranscriptCopiesATextAndWarnsWithoutOne) {
  // Texts as plain pointers (null: none): GCC 12 takes optional strings in an array of
  // aggregates for uninitialised at -O2.
  struct Case {
    // False wins over a text that is present: the first case has "x" and still gets the warning
    // about the missing state.
    bool registered;
    const char* text;
    const char* clipboard_error;
    const char* log;
    bool copied;
  } cases[] = {
      {false, "x", nullptr, "[WARN] LastTranscript state not available.", false},
      {true, nullptr, nullptr, "[WARN] No transcription available to copy.", false},
      {true, "", nullptr, "[WARN] No transcription available to copy.", false},
      {true, "Hello there", nullptr, "[INFO] Copied last transcript to clipboard via tray.", true},
      {true, "Hello", "no display",
       "[ERROR] Failed to copy last transcript to clipboard: no display", false},
  };
  // Null becomes no value, whereas "" stays an empty string, so both ways of having nothing to
  // copy are tried.
  auto text = [](const char* t) { return t ? std::optional<std::string>(t) : std::nullopt; };
  for (const auto& c : cases) {
    // New for each case, so a line logged by an earlier one cannot satisfy the search.
    velmo_test::LogCapture log;
    Fixture f;
    f.program.last = LastTranscriptRead{c.registered, text(c.text)};
    f.program.clipboard_error = text(c.clipboard_error);
    f.tray->handle_menu_event("copy_last_transcript");
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    EXPECT_EQ(f.program.clipboard.size(), c.copied ? 1u : 0u) << c.log;
    if (c.copied) {
      EXPECT_EQ(f.program.clipboard[0], c.text);
    }
  }
}

TEST(TrayIcon, HiddenWhenTheSettingSaysSoAndVisibilityIsLogged) {
  velmo_test::LogCapture log;
  Fixture f;
  f.program.settings.show_tray_icon = false;
  f.tray->create();
  // Exactly one call, made by create() itself.
  EXPECT_EQ(f.backend->visible, std::vector<bool>{false});
  EXPECT_FALSE(f.backend->menus.empty()) << "the hidden icon keeps its menu up to date";
  f.tray->set_visibility(true);
  EXPECT_EQ(f.backend->visible, (std::vector<bool>{false, true}));
  EXPECT_NE(log.text().find("Tray visibility set to: false"), std::string::npos);
  EXPECT_NE(log.text().find("Tray visibility set to: true"), std::string::npos);
}

}  // namespace
}  // namespace velmo_app_lib::tray
