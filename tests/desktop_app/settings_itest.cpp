// The real program answers the setting commands of its pages: on a fresh profile the stored
// record is the default one, and a change reaches the settings store.
#include <fstream>

#include "process.h"
#include "webdriver.h"

namespace velmo_test {
namespace {

const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";

constexpr const char* kCall = R"JS(
  const done = arguments[arguments.length - 1];
  const h = window.webkit.messageHandlers.velmo;
  Promise.all([
    h.postMessage({ cmd: "get_app_settings", args: {} }),
    h.postMessage({ cmd: "get_default_settings", args: {} }),
    h.postMessage({ cmd: "change_append_trailing_space_setting", args: { enabled: true } }),
    h.postMessage({ cmd: "change_append_trailing_space_setting", args: {} }),
  ]).then((r) => h.postMessage({ cmd: "get_app_settings", args: {} }).then((after) =>
      done({ settings: r[0], defaults: r[1], change: r[2], bad: r[3], after })),
    (e) => done({ rejected: String(e) }));
)JS";

TEST(RealProgram, SettingCommandsAnswerThePages) {
  Sandbox box("settings");
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  DriverSession session(kVelmo, env);
  ASSERT_TRUE(session.started) << session.driver.all_output();
  auto& wd = session.wd;
  auto& driver = session.driver;
  wd.navigate("velmo://app/index.html");
  auto r = wd.run_async(kCall);
  ASSERT_FALSE(r.contains("rejected")) << r.dump();
  ASSERT_EQ(r["settings"]["ok"], true) << r.dump();
  EXPECT_EQ(r["settings"]["data"], r["defaults"]["data"]) << "a fresh profile holds the defaults";
  EXPECT_EQ(r["settings"]["data"]["append_trailing_space"], false);
  EXPECT_EQ(r["change"], (json{{"ok", true}, {"data", nullptr}})) << r.dump();
  EXPECT_EQ(r["bad"]["ok"], false) << r.dump();
  EXPECT_EQ(r["after"]["data"]["append_trailing_space"], true) << r.dump();
  // The store is saved shortly after the last change.
  const auto store = box.root() / "data/com.tarvikstudios.velmo/settings_store.json";
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(store);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("\"append_trailing_space\": true") != std::string::npos ||
               text.find("\"append_trailing_space\":true") != std::string::npos;
      },
      10s))
      << driver.all_output();
  // Closing the window only hides it: the program ends through the process service.
  wd.run(
      "window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:process|exit', args: "
      "{code: 0}}); return 1;");
  EXPECT_TRUE(driver.wait_line(
      [](const std::string& l) { return l.find("Exiting with code 0") != std::string::npos; }, 10s))
      << driver.all_output();
  wd.end();
}

}  // namespace
}  // namespace velmo_test
