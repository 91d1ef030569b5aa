// Screens of the real program as a user sees them: the text is set in the desktop's interface
// font, the pages turn dark and light with the desktop's preference, the General screen names
// the microphone in use after a reload and a restart, and a model download that fails says why
// where it was started.
#include "main_window/program.h"
#include "support/files.h"

namespace velmo_test::main_window {
namespace {

namespace fs = std::filesystem;

const std::string kWhisperFixture = std::string(VELMO_FIXTURES_DIR) + "/whisper_tiny.bin";
const std::string kPortal =
    std::string(VELMO_SOURCE_DIR) + "/tests/desktop_app/fake_settings_portal.py";

// A profile whose model is in place, so that the window opens on its sections.
void install_small(const Sandbox& box) {
  write_file(app_data(box) / "models/ggml-small.bin", read_file(kWhisperFixture));
}

TEST(Screens, TheTextIsSetInTheDesktopsInterfaceFont) {
  Sandbox box("interface-font");
  install_small(box);
  // GTK's font setting names a family that no font has, then one that a font has.
  write_file(box.root() / "config/gtk-3.0/settings.ini",
             "[Settings]\ngtk-font-name=No Such Family, DejaVu Serif 11\n");
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
  // The native side names the font the setting is drawn with; the page's text is set in it.
  EXPECT_EQ(app.eval("window.__VELMO_FONT__"), "DejaVu Serif");
  EXPECT_EQ(app.eval("getComputedStyle(document.body).fontFamily.split(',')[0]"),
            "\"DejaVu Serif\"");
  app.quit();
}

TEST(Screens, PagesFollowTheDesktopsDarkOrLightPreferenceAlsoWhenItChanges) {
  Sandbox box("theme-pages");
  install_small(box);
  // The stand-in portal prefers dark from the start.
  Child portal({"/usr/bin/python3", kPortal, "1"}, box.env());
  ASSERT_TRUE(portal.wait_line([](const std::string& l) { return l == "ready"; }, 10s))
      << portal.all_output();
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  env.erase("GTK_THEME");
  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
  const std::string looks =
      "[matchMedia('(prefers-color-scheme: dark)').matches,"
      " getComputedStyle(document.documentElement).backgroundColor,"
      " getComputedStyle(document.documentElement).color]";
  const json dark = {true, "rgb(44, 43, 41)", "rgb(251, 251, 251)"};
  const json light = {false, "rgb(251, 251, 251)", "rgb(15, 15, 15)"};
  EXPECT_TRUE(eventually([&] { return app.eval(looks) == dark; }, 10s))
      << app.eval(looks).dump() << "\n"
      << app.driver.all_output();
  for (const auto& [scheme, want] : {std::pair{"2", light}, std::pair{"1", dark}}) {
    portal.send(std::string("scheme ") + scheme);
    EXPECT_TRUE(eventually([&] { return app.eval(looks) == want; }, 10s))
        << "scheme " << scheme << ": " << app.eval(looks).dump();
  }
  app.quit();
}

TEST(Screens, TheMicrophoneRowNamesTheDeviceInUseAfterAReloadAndARestart) {
  Sandbox box("microphone-row");
  install_small(box);
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  // The test desktop's microphone: stable id "virtmic", description "VirtualMic".
  const std::string button = row("Microphone") + "?.querySelector('button[aria-haspopup]')";
  const std::string shown = button + "?.title";
  {
    Program app(env);
    ASSERT_TRUE(app.started()) << app.driver.all_output();
    ASSERT_TRUE(app.wait_for(shown + " === 'Default'")) << app.eval("document.body.innerText");
    app.click(button);
    const std::string option =
        "[...document.querySelectorAll('[role=option]')].find((o) => o.textContent === "
        "'VirtualMic')";
    ASSERT_TRUE(app.wait_for(option)) << app.eval("document.body.innerText");
    app.click(option);
    EXPECT_TRUE(eventually([&] { return app.settings()["selected_microphone"] == "virtmic"; }))
        << app.settings().dump();
    EXPECT_TRUE(app.wait_for(shown + " === 'VirtualMic'")) << app.eval(shown);
    // A reload reads the stored id back.
    app.wd.navigate("velmo://app/index.html");
    ASSERT_TRUE(app.wait_for(kSections + ".length === 5"));
    EXPECT_TRUE(app.wait_for(shown + " === 'VirtualMic'")) << app.eval(shown);
    app.quit();
  }
  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
  EXPECT_EQ(app.settings()["selected_microphone"], "virtmic");
  EXPECT_TRUE(app.wait_for(shown + " === 'VirtualMic'")) << app.eval(shown);
  app.quit();
}

TEST(Screens, AFailedModelDownloadShowsItsErrorAtTheModel) {
  Sandbox box("download-error");
  install_small(box);
  StorageServer storage({});  // has no file: every download answers 404
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  env["VELMO_MODEL_BASE_URL"] = storage.url();
  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
  app.click("document.querySelector('[data-testid=model-header]')");
  const std::string turbo = "document.querySelector('[role=option][data-model=turbo]')";
  ASSERT_TRUE(app.wait_for(turbo)) << app.eval("document.body.innerText");
  app.click(turbo);
  const std::string error = "document.querySelector('[data-download-error=turbo]')";
  EXPECT_TRUE(app.wait_for(error, 30s)) << app.eval("document.body.innerText") << "\n"
                                        << app.driver.all_output();
  EXPECT_EQ(app.eval(error + "?.textContent"), "Download failed: HTTP 404 Not Found");
  EXPECT_GE(storage.requests("/ggml-large-v3-turbo.bin"), 1);
  EXPECT_FALSE(fs::exists(app_data(box) / "models/ggml-large-v3-turbo.bin"));
  // The log says so too.
  EXPECT_TRUE(app.driver.wait_line(
      [](const std::string& l) {
        return l.find("Download of model turbo failed: Failed to download model: HTTP 404") !=
               std::string::npos;
      },
      5s))
      << app.driver.all_output();
  app.quit();
}

}  // namespace
}  // namespace velmo_test::main_window
