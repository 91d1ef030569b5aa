// The main window of the real program, driven through WebDriver as a user would use it: the
// first run installs a model from a storage server on loopback, a shortcut is typed on the
// keyboard, a setting survives a restart, the page turns right to left for Arabic, and a file
// chosen on the File screen is transcribed and saved as text.
#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include "main_window/program.h"
#include "support/dialog_keys.h"
#include "support/files.h"
#include "support/process.h"
#include "support/webdriver.h"
#include "xtest_keys.h"

namespace velmo_test {
namespace {

namespace fs = std::filesystem;
using main_window::app_data;
using main_window::kSections;
using main_window::kVelmo;
using main_window::Program;
using main_window::row;
using main_window::sha256_hex;

const std::string kWhisperFixture = std::string(VELMO_FIXTURES_DIR) + "/whisper_tiny.bin";

// Serves one model file at the storage root, counting the requests.
class ModelServer {
 public:
  ModelServer(std::string name, std::string body) : body_(std::move(body)) {
    server_.Get("/" + name, [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.set_content(body_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ModelServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

const std::string kShortcutBox = "document.querySelector('[data-testid=shortcut-transcribe]')";

TEST(MainWindow, FirstRunInstallsTheModelAndAShortcutTypedOnTheKeyboardIsStoredAndWorks) {
  Sandbox box("first-run");
  fs::remove(app_data(box) / "settings_store.json");
  const std::string model = read_file(kWhisperFixture);
  ASSERT_FALSE(model.empty()) << kWhisperFixture;
  ModelServer storage("ggml-small.bin", model);
  // The manifest the download is checked against: this file's size and digest.
  const auto manifest = box.root() / "manifest.json";
  write_file(manifest,
             json{{"files",
                   {{"ggml-small.bin", {{"bytes", model.size()}, {"sha256", sha256_hex(model)}}}}}}
                 .dump());
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  env["VELMO_LOG"] =
      "info,velmo_app_lib::shortcut=debug,velmo_app_lib::transcription_coordinator=debug";
  env["VELMO_MODEL_BASE_URL"] = storage.url();
  env["VELMO_MODEL_MANIFEST"] = manifest.string();
  // A language Parakeet does not speak: onboarding chooses Whisper Small on this machine.
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
    env.erase(v);
  env["LANG"] = "ja_JP.UTF-8";

  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for("document.querySelector('[data-status=ready]')", 90s))
      << app.eval("document.body.innerText") << "\n"
      << app.driver.all_output();
  EXPECT_GE(storage.requests.load(), 1);
  EXPECT_EQ(read_file(app_data(box) / "models/ggml-small.bin"), model);
  EXPECT_EQ(app.call("get_current_model")["data"], "small");
  EXPECT_EQ(app.settings()["selected_model"], "small");
  EXPECT_EQ(app.eval(kSections + ".length"), 5);

  // The page speaks the system's language: "Press keys..." in Japanese.
  app.click(kShortcutBox);
  ASSERT_TRUE(app.wait_for(kShortcutBox + ".textContent === 'キーを押してください...'"));
  ASSERT_TRUE(type_chord({"Control_L", "Alt_L", "k"}));
  EXPECT_TRUE(eventually([&] {
    return app.settings()["bindings"]["transcribe"]["current_binding"] == "ctrl+alt+k";
  })) << app.settings()["bindings"].dump();
  EXPECT_TRUE(app.wait_for(kShortcutBox + ".textContent === 'Ctrl + Alt + K'"));

  // The new shortcut reaches the dictation's handler; the old one no longer does.
  auto handled = [&](const std::vector<std::string>& keys) {
    const auto from = app.driver.line_count();
    EXPECT_TRUE(type_chord(keys));
    return app.driver
        .wait_line(
            [](const std::string& l) {
              return l.find("[velmo_app_lib::shortcut::handler]") != std::string::npos ||
                     l.find("[velmo_app_lib::transcription_coordinator") != std::string::npos;
            },
            3s, nullptr, from)
        .has_value();
  };
  EXPECT_FALSE(handled({"Control_L", "space"})) << app.driver.all_output();
  EXPECT_TRUE(handled({"Control_L", "Alt_L", "k"})) << app.driver.all_output();
  app.quit();
}

TEST(MainWindow, AnAdvancedSettingSurvivesARestartAndArabicTurnsThePageRightToLeft) {
  Sandbox box("restart");
  // A model already in place: the window opens on its sections.
  write_file(app_data(box) / "models/ggml-small.bin", read_file(kWhisperFixture));
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  const std::string trailing = row("Append Trailing Space");
  {
    Program app(env);
    ASSERT_TRUE(app.started()) << app.driver.all_output();
    ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
    app.click(kSections + "[3]");
    ASSERT_TRUE(app.wait_for(trailing)) << app.eval("document.body.innerText");
    EXPECT_EQ(app.eval(trailing + ".querySelector('input').checked"), false);
    app.click(trailing + ".querySelector('input')");
    EXPECT_TRUE(eventually([&] { return app.settings()["append_trailing_space"] == true; }));
    app.quit();
  }
  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
  app.click(kSections + "[3]");
  ASSERT_TRUE(app.wait_for(trailing));
  EXPECT_EQ(app.eval(trailing + ".querySelector('input').checked"), true);

  app.click(kSections + "[0]");
  const std::string language = row("Application Language");
  ASSERT_TRUE(app.wait_for(language));
  EXPECT_EQ(app.eval("document.documentElement.dir"), "ltr");
  app.click(language + ".querySelector('button[aria-haspopup]')");
  app.click(
      "[...document.querySelectorAll('[role=option]')].find((o) => "
      "o.textContent.startsWith('العربية'))");
  EXPECT_TRUE(app.wait_for("document.documentElement.dir === 'rtl'"));
  EXPECT_EQ(app.eval("document.documentElement.lang"), "ar");
  // The window may be hidden (no geometry then): the layout's own direction tells.
  EXPECT_TRUE(
      app.wait_for("document.querySelector('#root > div').dir === 'rtl' && "
                   "getComputedStyle(document.querySelector('main')).direction === 'rtl'"));
  EXPECT_TRUE(eventually([&] { return app.settings()["app_language"] == "ar"; }));
  app.quit();
}

TEST(MainWindow, AFileChosenOnTheFileScreenIsTranscribedAndSavedAsText) {
  Sandbox box("file");
  // A generated Parakeet model that hears "Hello world." in any speech, as the catalogue's
  // Parakeet entry; a recording to transcribe and a Documents folder to save in.
  const auto model = app_data(box) / "models/parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(model);
  for (const char* f :
       {"nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"}) {
    fs::copy_file(std::string(VELMO_FIXTURES_DIR) + "/parakeet_fixed/" + f, model / f);
  }
  const auto recording = box.root() / "recordings/team meeting.mp3";
  fs::create_directories(recording.parent_path());
  fs::copy_file(std::string(VELMO_FIXTURES_DIR) + "/media/speech.mp3", recording);
  const auto docs = box.root() / "documents";
  fs::create_directories(docs);
  write_file(box.root() / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + docs.string() + "\"\n");
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";

  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
  ASSERT_EQ(app.call("set_active_model", {{"modelId", "parakeet-tdt-0.6b-v3"}})["ok"], true)
      << app.driver.all_output();

  // The File screen's drop zone opens the open dialog; the path is typed into its location box.
  app.click(kSections + "[1]");
  const std::string zone = "document.querySelector('[data-testid=file-drop-zone]')";
  ASSERT_TRUE(app.wait_for(zone)) << app.eval("document.body.innerText");
  app.click(zone);
  const std::string result = "document.querySelector('[data-testid=file-transcription-result]')";
  // The dialogs have no title of their own: the program's name.
  ASSERT_TRUE(keys_to("^velmo$",
                      {{"key", "ctrl+l"},
                       {"type", "--delay", "20", recording.string()},
                       {"sleep", "0.3", "key", "Return"}},
                      [&] { return app.wait_for("!" + zone, 5s); }))
      << app.eval("document.body.innerText") << "\n"
      << app.driver.all_output();
  EXPECT_TRUE(app.wait_for(result + "?.textContent === 'Hello world.'"))
      << app.eval(result + "?.textContent");

  // Save offers the recording's name with ".txt" in Documents; Return takes it.
  const auto saved = docs / "team meeting.txt";
  app.click("[...document.querySelectorAll('main button')].find((b) => b.title === 'Save')");
  ASSERT_TRUE(keys_to("^velmo$", {{"key", "Return"}},
                      [&] { return eventually([&] { return fs::exists(saved); }, 5s); }))
      << app.eval("document.body.innerText") << "\n"
      << app.driver.all_output();
  EXPECT_TRUE(eventually([&] { return read_file(saved) == "Hello world."; })) << read_file(saved);
  EXPECT_TRUE(app.wait_for("document.body.innerText.includes('File saved')"))
      << app.eval("document.body.innerText");
  app.quit();
}

}  // namespace
}  // namespace velmo_test
