// The real program's tray icon against a fake tray host on a private session bus: it registers,
// its menu reads right in several languages, and clicks on the icon and the items have their
// effects. Without a tray host the main window shows at start-up.
#include "support/process.h"
#include "support/session_bus.h"
#include "support/webdriver.h"
#include "tray_i18n/tray_i18n.h"
#include "x11_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace velmo_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";

std::filesystem::path store_of(const Sandbox& box) {
  return box.root() / "data/com.tarvikstudios.velmo/settings_store.json";
}

// A stored settings record with these values (and defaults for the rest).
void store_settings(const Sandbox& box, json values) {
  json record = {{"bindings", json::object()}, {"push_to_talk", false}, {"audio_feedback", false}};
  record.update(values);
  std::ofstream(store_of(box)) << json{{"settings", record}}.dump();
}

json stored_settings(const Sandbox& box) {
  std::ifstream in(store_of(box));
  auto doc = json::parse(in, nullptr, false);
  return doc.is_object() && doc.contains("settings") ? doc["settings"] : json();
}

// The environment of the program on `bus` in `box`. Model downloads go nowhere: a closed port
// on this machine.
Env program_env(const PrivateBus& bus, const Sandbox& box) {
  auto env = bus.env(box.env());
  env["VELMO_MODEL_BASE_URL"] = "http://127.0.0.1:9";
  return env;
}

// A private session bus with a fake tray host on it.
struct TrayDesktop {
  PrivateBus bus;
  FakeTrayHost host{bus};
  bool ready() { return bus.ok() && host.ready(); }
};

// The real program under WebDriver with its main page loaded; `item` is then the bus name of its
// tray item.
struct DrivenProgram {
  static Env automated(Env env) {
    env["VELMO_AUTOMATION"] = "1";
    return env;
  }
  explicit DrivenProgram(const Env& env) : session(automated(env)) {}
  ::testing::AssertionResult start(FakeTrayHost& host) {
    if (auto started = session.start(kVelmo); !started) return started;
    session.wd.navigate("velmo://app/index.html");
    std::vector<std::string> items;
    if (!eventually([&] { return !(items = host.items()).empty(); }, 30s)) {
      return ::testing::AssertionFailure() << "no tray item\n" << session.driver.all_output();
    }
    item = items.front();
    return ::testing::AssertionSuccess();
  }
  WebDriverRun session;
  std::string item;
};

// Waits until `pid` has registered its item with the host.
bool registered(FakeTrayHost& host, pid_t pid) {
  return eventually(
      [&] {
        auto items = host.items();
        return std::find(items.begin(), items.end(), tray_item_name(pid)) != items.end();
      },
      30s);
}

TEST(RealProgramTray, RegistersAndShowsItsMenuInTheInterfaceLanguage) {
  TrayDesktop desktop;
  auto& bus = desktop.bus;
  auto& host = desktop.host;
  ASSERT_TRUE(desktop.ready()) << host.output();
  struct Case {
    const char* tag;
    const char* row;  // the texts expected
    bool translate;
    bool updates;
  } cases[] = {
      {"zh-TW", "zh-TW", false, true},
      {"pt_PT", "pt", true, true},
      {"de-AT", "de", false, false},
      {"xx-YY", "en", true, false},
  };
  // The programs start side by side, each in its own profile, on one bus with one host.
  std::vector<std::unique_ptr<Sandbox>> boxes;
  std::vector<std::unique_ptr<Child>> programs;
  for (const auto& c : cases) {
    boxes.push_back(std::make_unique<Sandbox>(std::string("tray-") + c.tag));
    store_settings(*boxes.back(), {{"app_language", c.tag},
                                   {"translate_to_english", c.translate},
                                   {"update_checks_enabled", c.updates}});
    programs.push_back(std::make_unique<Child>(std::vector<std::string>{kVelmo, "--start-hidden"},
                                               program_env(bus, *boxes.back())));
  }
  X11 x;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.tag);
    auto& program = *programs[i];
    ASSERT_TRUE(registered(host, program.pid())) << host.output() << program.all_output();
    const auto name = tray_item_name(program.pid());
    EXPECT_EQ(string_of(bus.property(name, kTrayItem, "org.kde.StatusNotifierItem", "Status")),
              "Active");
    EXPECT_EQ(string_of(bus.property(name, kTrayItem, "org.kde.StatusNotifierItem", "Menu")),
              kTrayMenu);
    // The test desktop's theme is light: the dark idle picture.
    EXPECT_EQ(string_of(bus.property(name, kTrayItem, "org.kde.StatusNotifierItem", "IconName")),
              "tray_idle_dark");

    auto labels = velmo_app_lib::tray_i18n::lookup_tray_labels(c.row);
    std::vector<MenuEntry> menu;
    EXPECT_TRUE(eventually([&] { return (menu = read_menu(bus, name, kTrayMenu)).size() == 11; }));
    ASSERT_EQ(menu.size(), 11u) << program.all_output();
    const std::vector<std::string> types = {"standard",  "separator", "standard",  "standard",
                                            "separator", "standard",  "separator", "standard",
                                            "standard",  "separator", "standard"};
    for (std::size_t k = 0; k < menu.size(); ++k)
      EXPECT_EQ(menu[k].type, types[k]) << k;
    EXPECT_EQ(menu[0].label, "Velmo v1.3.11");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[2].label, labels.copy_last_transcript);
    EXPECT_EQ(menu[3].label, labels.file_transcription);
    EXPECT_EQ(menu[5].label, c.translate ? "✓ " + labels.translation : labels.translation);
    EXPECT_EQ(menu[7].label, labels.settings);
    EXPECT_EQ(menu[7].shortcut, "Control+comma");
    EXPECT_EQ(menu[8].label, labels.check_updates);
    EXPECT_EQ(menu[8].enabled, c.updates);
    EXPECT_EQ(menu[10].label, labels.quit);
    EXPECT_EQ(menu[10].shortcut, "Control+q");
    for (int k : {2, 3, 5, 7, 10})
      EXPECT_TRUE(menu[k].enabled) << k;
    // With a tray host and start-hidden the main window stays hidden.
    EXPECT_EQ(x.viewable_of(program.pid()), 0);
  }
}

TEST(RealProgramTray, IconAndItemClicksShowTheWindowSwitchTranslationAndQuit) {
  TrayDesktop desktop;
  auto& bus = desktop.bus;
  auto& host = desktop.host;
  ASSERT_TRUE(desktop.ready()) << host.output();
  Sandbox box("tray-clicks");
  store_settings(box, {{"app_language", "en"}});
  Child program({kVelmo, "--start-hidden"}, program_env(bus, box));
  ASSERT_TRUE(registered(host, program.pid())) << program.all_output();
  const auto name = tray_item_name(program.pid());
  X11 x;
  // The item can register before its menu is filled.
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] { return (menu = read_menu(bus, name, kTrayMenu)).size() == 11; }))
      << program.all_output();
  EXPECT_EQ(x.viewable_of(program.pid()), 0);

  // A left click on the icon shows the main window; closing it hides it again.
  ASSERT_TRUE(bus.call(name, kTrayItem, "org.kde.StatusNotifierItem", "Activate",
                       g_variant_new("(ii)", 5, 5)));
  ASSERT_TRUE(eventually([&] { return x.viewable_of(program.pid()) == 1; }))
      << program.all_output();
  for (auto w : x.viewable_windows_of(program.pid()))
    x.close_request(w);
  ASSERT_TRUE(eventually([&] { return x.viewable_of(program.pid()) == 0; }));
  // So does the settings item.
  ASSERT_TRUE(click_menu(bus, name, kTrayMenu, id_of(menu, "Settings...")));
  ASSERT_TRUE(eventually([&] { return x.viewable_of(program.pid()) == 1; }))
      << program.all_output();

  // The translation item switches the stored setting and the check mark, both ways.
  ASSERT_TRUE(click_menu(bus, name, kTrayMenu, id_of(menu, "Translation")));
  EXPECT_TRUE(eventually([&] { return stored_settings(box).value("translate_to_english", false); }))
      << program.all_output();
  EXPECT_TRUE(
      eventually([&] { return id_of(read_menu(bus, name, kTrayMenu), "✓ Translation") > 0; }));
  menu = read_menu(bus, name, kTrayMenu);
  ASSERT_TRUE(click_menu(bus, name, kTrayMenu, id_of(menu, "✓ Translation")));
  EXPECT_TRUE(
      eventually([&] { return id_of(read_menu(bus, name, kTrayMenu), "Translation") > 0; }));
  EXPECT_TRUE(
      eventually([&] { return !stored_settings(box).value("translate_to_english", true); }));
  // The translation manager was asked to load the model ("fr" for an English interface; there is
  // no server to fetch it from) and then to unload it, in that order.
  std::size_t load = 0, failed = 0, unload = 0;
  EXPECT_TRUE(program.wait_line(
      [](const std::string& l) {
        return l.find("Tray: loading translation model for fr") != l.npos;
      },
      10s, &load));
  EXPECT_TRUE(program.wait_line(
      [](const std::string& l) {
        return l.find("Tray: failed to load translation model") != l.npos;
      },
      20s, &failed));
  EXPECT_TRUE(program.wait_line(
      [](const std::string& l) { return l.find("Tray: translation model unloaded") != l.npos; },
      20s, &unload));
  EXPECT_LT(load, failed);
  EXPECT_LT(failed, unload) << program.all_output();

  // Quit ends the program with 0; it may end before its answer to the click is sent.
  click_menu(bus, name, kTrayMenu, id_of(read_menu(bus, name, kTrayMenu), "Quit"));
  EXPECT_EQ(program.wait_exit(15s), 0) << program.all_output();
  EXPECT_TRUE(eventually([&] { return !bus.has_owner(name); }));
}

TEST(RealProgramTray, WithoutATrayHostTheMainWindowShowsAtStartUp) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  Sandbox box("tray-none");
  Child program({kVelmo, "--start-hidden"}, program_env(bus, box));
  X11 x;
  EXPECT_TRUE(eventually([&] { return x.viewable_of(program.pid()) == 1; }))
      << program.all_output();
  EXPECT_TRUE(program.wait_line(
      [](const std::string& l) {
        return l.find("[WARN] No tray host (StatusNotifierWatcher) on the session bus") !=
               std::string::npos;
      },
      10s))
      << program.all_output();
  // The item still exists on the bus and registers once a host appears.
  EXPECT_TRUE(eventually([&] { return bus.has_owner(tray_item_name(program.pid())); }));
  FakeTrayHost host(bus);
  ASSERT_TRUE(host.ready());
  EXPECT_TRUE(registered(host, program.pid())) << host.output();
}

TEST(RealProgramTray, TheNoTrayFlagHidesTheIcon) {
  TrayDesktop desktop;
  auto& bus = desktop.bus;
  auto& host = desktop.host;
  ASSERT_TRUE(desktop.ready());
  Sandbox box("tray-hidden");
  Child program({kVelmo, "--start-hidden", "--no-tray"}, program_env(bus, box));
  ASSERT_TRUE(registered(host, program.pid())) << program.all_output();
  const auto name = tray_item_name(program.pid());
  EXPECT_TRUE(eventually([&] {
    return string_of(bus.property(name, kTrayItem, "org.kde.StatusNotifierItem", "Status")) ==
           "Passive";
  })) << program.all_output();
  X11 x;
  EXPECT_TRUE(eventually([&] { return x.viewable_of(program.pid()) == 1; }))
      << "the icon is hidden, so the window shows";
  EXPECT_NE(program.all_output().find("Tray visibility set to: false"), std::string::npos);
}

// On a start in the tray the main page draws none of its views until its window is opened; the
// tray item that opens it on a section still gets it there.
TEST(RealProgramTray, FileTranscriptionOnATrayStartOpensTheWindowOnTheFileSection) {
  TrayDesktop desktop;
  auto& bus = desktop.bus;
  auto& host = desktop.host;
  ASSERT_TRUE(desktop.ready());
  Sandbox box("tray-section");
  store_settings(box, {{"app_language", "en"}, {"start_hidden", true}});
  const auto models = box.root() / "data/com.tarvikstudios.velmo/models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(std::string(VELMO_FIXTURES_DIR) + "/whisper_tiny.bin",
                             models / "tiny.bin");
  DrivenProgram program(program_env(bus, box));
  ASSERT_TRUE(program.start(host));
  auto& session = program.session;
  auto& wd = session.wd;
  const auto& name = program.item;
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] { return (menu = read_menu(bus, name, kTrayMenu)).size() == 11; }))
      << session.driver.all_output();
  EXPECT_EQ(wd.run("return document.visibilityState"), "hidden");
  EXPECT_EQ(wd.run("return document.querySelectorAll('nav button').length"), 0);

  ASSERT_TRUE(click_menu(bus, name, kTrayMenu, id_of(menu, "File Transcription")));
  const std::string active =
      "const b = document.querySelector('nav button[aria-current=page]');"
      "return b ? b.textContent : null";
  EXPECT_TRUE(eventually([&] { return wd.run(active) == "File"; }, 20s))
      << wd.run(active).dump() << "\n"
      << session.driver.all_output();
  session.quit();
}

TEST(RealProgramTray, TheSettingsPageChangesTheMenusLanguageAndTheIconsVisibility) {
  TrayDesktop desktop;
  auto& bus = desktop.bus;
  auto& host = desktop.host;
  ASSERT_TRUE(desktop.ready());
  Sandbox box("tray-page");
  store_settings(box, {{"app_language", "en"}});
  DrivenProgram program(program_env(bus, box));
  ASSERT_TRUE(program.start(host));
  auto& session = program.session;
  auto& wd = session.wd;
  const auto& name = program.item;
  auto call = [&](const std::string& cmd, const json& args) {
    return wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.velmo.postMessage({cmd: " +
        json(cmd).dump() + ", args: " + args.dump() + "}).then(done, done);");
  };

  EXPECT_EQ(call("change_app_language_setting", {{"language", "de-AT"}})["ok"], true);
  const auto de = velmo_app_lib::tray_i18n::lookup_tray_labels("de");
  EXPECT_TRUE(eventually([&] {
    auto menu = read_menu(bus, name, kTrayMenu);
    return menu.size() == 11 && menu[10].label == de.quit && menu[7].label == de.settings;
  })) << session.driver.all_output();

  for (bool shown : {false, true}) {
    EXPECT_EQ(call("change_show_tray_icon_setting", {{"enabled", shown}})["ok"], true);
    EXPECT_TRUE(eventually([&] {
      return string_of(bus.property(name, kTrayItem, "org.kde.StatusNotifierItem", "Status")) ==
             (shown ? "Active" : "Passive");
    }));
  }
  session.quit();
}

}  // namespace
}  // namespace velmo_test
