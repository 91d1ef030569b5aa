// The real program as a new user meets it, driven through its pages' bridge: every command of
// the table reaches its body, a fresh profile gets its history database and the model list, the
// hardware probe answers, a custom Whisper model placed in the models folder is listed, selected
// and loaded, and the start-at-login entry follows its setting.
#include <fstream>
#include <set>

#include "lib/command_table.h"
#include "process.h"
#include "webdriver.h"

namespace velmo_test {
namespace {

// Starts the program under a WebDriver server and calls its commands from JavaScript in the main
// page. A test first puts the files it needs into the sandbox, then calls start(), sends a script
// body through run() and checks the JSON that comes back. The fixture holds the sandbox, the
// driver process and the session, and TearDown ends the program through its own exit command, so
// each started test also checks a clean exit code in the log.
const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";

// Runs `body` (an async function of `call`) in the main page and gives back what it returns.
constexpr const char* kHarness = R"JS(
  const done = arguments[arguments.length - 1];
  const h = window.webkit.messageHandlers.velmo;
  const call = (cmd, args) => h.postMessage({ cmd, args: args || {} })
      .then((r) => r, (e) => ({ rejected: String(e) }));
  (async () => { %BODY% })().then(done, (e) => done({ harness_error: String(e) }));
)JS";

// The body may use await, and what it returns becomes the result of run(). A rejected call does
// not stop it: `call` turns the rejection into an object with a "rejected" member. An exception
// thrown by the body itself comes back as "harness_error", which is why the tests look for that
// first.
std::string script(const std::string& body) {
  std::string s = kHarness;
  s.replace(s.find("%BODY%"), 6, body);
  return s;
}

class ProgramTest : public ::testing::Test {
 protected:
  void start(Env extra = {}) {
    env_ = box_.env();
    env_["VELMO_AUTOMATION"] = "1";
    env_.erase("VELMO_MODEL_BASE_URL");
    // Applied last, so a test can override the values above, even the model address that was just
    // removed from the inherited environment.
    for (auto& [k, v] : extra)
      env_[k] = v;
    // The same port goes to the driver's command line and to the session that connects to it.
    port_ = free_port();
    driver_.emplace(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)},
        env_);
    wd_.emplace(port_);
    // The driver process needs a moment before it answers on its port, so a session is asked for
    // only once it reports ready.
    ASSERT_TRUE(eventually([&] { return wd_->ready(); })) << driver_->all_output();
    ASSERT_TRUE(wd_->start(kVelmo)) << driver_->all_output();
    wd_->navigate("velmo://app/index.html");
  }
  json run(const std::string& body) { return wd_->run_async(script(body)); }
  void TearDown() override {
    // Without a session there is no program to end.
    if (!wd_) return;
    // The script returns 1 at once instead of waiting for the command's answer, because the
    // program may be gone before it could send one.
    wd_->run(
        "window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:process|exit', args: "
        "{code: 0}}); return 1;");
    // The program is launched by the driver and writes to the same output, so its log lines are
    // found among the driver's. The session is ended only after this line was waited for.
    EXPECT_TRUE(driver_->wait_line(
        [](const std::string& l) { return l.find("Exiting with code 0") != std::string::npos; },
        10s))
        << driver_->all_output();
    wd_->end();
  }
  std::filesystem::path app_dir() const { return box_.root() / "data/com.tarvikstudios.velmo"; }

  // Members are destroyed in reverse order: the session, then the driver process, and the
  // sandbox's folders last, when the driver that was using them has been stopped.
  Sandbox box_{"program"};
  Env env_;
  int port_ = 0;
  std::optional<Child> driver_;
  std::optional<Session> wd_;
};

TEST_F(ProgramTest, EveryCommandOfTheTableReachesItsBody) {
  start();
  // The names come from the program's own table, so a command added there is tested with no change
  // here. Dumped as JSON, the array is also a valid JavaScript literal for the loop in the page.
  json names = json::array();
  for (const auto& row : velmo_app_lib::command_table())
    names.push_back(std::string(row.name));
  // Every command with no arguments: those that need one answer their argument error, the
  // others run.
  auto answers = run("const out = {}; for (const n of " + names.dump() +
                     ") out[n] = await call(n); out.__unknown = await call('no_such_command');"
                     " return out;");
  ASSERT_FALSE(answers.contains("harness_error")) << answers.dump();
  const std::set<std::string> later = {};
  for (const auto& row : velmo_app_lib::command_table()) {
    const std::string name(row.name);
    SCOPED_TRACE(name);
    const json& a = answers[name];
    ASSERT_TRUE(a.is_object()) << a.dump();
    ASSERT_FALSE(a.contains("rejected")) << a.dump();
    // An answer with neither a true "ok" nor an error text becomes "?", which fails the argument
    // check below for a command that takes arguments.
    const std::string error = a.value("ok", false) ? "" : a.value("error", std::string("?"));
    // "not found" is how an unknown command is answered, as __unknown shows below, so it must not
    // appear for a name from the table.
    EXPECT_EQ(error.find("not found"), std::string::npos) << error;
    EXPECT_EQ(error.find("state not managed"), std::string::npos) << error;
    if (later.contains(name)) {
      EXPECT_TRUE(error.ends_with("is not available yet")) << error;
    } else if (!row.args.empty() && !error.empty()) {
      // A command with arguments may still succeed without them, but if it fails, the error must
      // be about an argument.
      EXPECT_NE(error.find("invalid arg"), std::string::npos) << error;
    }
  }
  EXPECT_EQ(answers["__unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ(answers["cancel_file_transcription"], (json{{"ok", true}, {"data", false}}));
  EXPECT_EQ(answers["get_supported_audio_extensions"]["data"].size(), 11u);
  EXPECT_EQ(answers["get_history_entries"], (json{{"ok", true}, {"data", json::array()}}));
  EXPECT_TRUE(std::filesystem::exists(app_dir() / "history.db"));
  EXPECT_EQ(answers["get_model_load_status"]["data"],
            (json{{"is_loaded", false}, {"current_model", nullptr}}));
}

TEST_F(ProgramTest, AFileIsTranscribedByTheSelectedModelWithProgressAndSavedAsText) {
  // A generated Parakeet model that hears "Hello world." in any speech, as the catalogue's
  // Parakeet entry; a Documents folder in the file scope.
  const auto model = app_dir() / "models/parakeet-tdt-0.6b-v3-int8";
  // The model's files must be in place before start().
  std::filesystem::create_directories(model);
  for (const char* f :
       {"nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"}) {
    std::filesystem::copy_file(std::string(VELMO_FIXTURES_DIR) + "/parakeet_fixed/" + f, model / f);
  }
  const auto docs = box_.root() / "documents";
  std::filesystem::create_directories(docs);
  // Sandbox sets XDG_CONFIG_HOME to this config folder, so the program reads its Documents path
  // from here and not from the real user's. The temporary stream closes at the end of the
  // statement, so the file is complete before start().
  std::ofstream(box_.root() / "config/user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"" << docs.string() << "\"\n";
  // This path is pasted into JavaScript string literals as it is, so it must hold no quotes or
  // backslashes.
  const std::string media = std::string(VELMO_FIXTURES_DIR) + "/media/";
  start();
  auto r = run(R"JS(
    // Every event the page receives is seen here first, also when the page sets its receiver
    // again.
    const events = [];
    let deliver = window.__velmo_event;
    const seen = (name, payload) => {
      if (name === "file-transcription-progress") events.push(payload);
      if (deliver) deliver(name, payload);
    };
    Object.defineProperty(window, "__velmo_event", {
      get: () => seen, set: (f) => { deliver = f; }, configurable: true });
    await call("plugin:event|listen", { event: "file-transcription-progress" });
    const select = await call("set_active_model", { modelId: "parakeet-tdt-0.6b-v3" });
    const speech = await call("transcribe_file", { filePath: ")JS" +
               media + R"JS(speech.mp3" });
    const speechEvents = events.splice(0);
    const long = await call("transcribe_file", { filePath: ")JS" +
               media + R"JS(long65.wav" });
    const missing = await call("transcribe_file", { filePath: ")JS" +
               media + R"JS(none.mp3" });
    const active = await call("is_file_transcription_active");
    const saved = await call("plugin:fs|write_text_file",
                             { path: ")JS" +
               (docs / "talk.txt").string() + R"JS(",
                               contents: speech.data });
    return { select, speech, speechEvents, long, events, missing, active, saved };
  )JS");
  ASSERT_FALSE(r.contains("harness_error")) << r.dump();
  ASSERT_EQ(r["select"]["ok"], true) << r.dump();
  EXPECT_EQ(r["speech"], (json{{"ok", true}, {"data", "Hello world."}})) << r.dump();
  // One segment gives two events, one before it at 0 percent and one after it at 100. splice(0) in
  // the script empties the list, so the events of the next files are counted apart from these.
  EXPECT_EQ(r["speechEvents"], json::parse(R"([
      {"percent": 0, "current_segment": 1, "total_segments": 1, "partial_text": ""},
      {"percent": 100, "current_segment": 1, "total_segments": 1,
       "partial_text": "Hello world."}])"))
      << r.dump();
  EXPECT_EQ(r["long"]["data"], "Hello world. Hello world. Hello world.") << r.dump();
  // Three segments give four events, at 0, 33.33, 66.67 and 100 percent. The third comes after two
  // of three segments, 2 / 3 * 100 = 66.67, and already names segment 3. The missing file must add
  // no event, as its call shares this list.
  ASSERT_EQ(r["events"].size(), 4u) << r.dump();
  EXPECT_EQ(r["events"][2]["current_segment"], 3);
  EXPECT_NEAR(r["events"][2]["percent"].get<double>(), 66.67, 0.01);
  EXPECT_EQ(r["missing"]["error"], "File not found: " + media + "none.mp3");
  // Asked right after the failed call, so a failure must not leave a transcription marked as
  // active.
  EXPECT_EQ(r["active"]["data"], false);
  EXPECT_EQ(r["saved"]["ok"], true) << r.dump();
  std::ifstream in(docs / "talk.txt");
  // The whole file is compared, so an added newline would fail too.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            "Hello world.");
}

TEST_F(ProgramTest, AFreshProfileListsTheModelsAndTheHardwareAndLoadsACustomModel) {
  std::filesystem::create_directories(app_dir() / "models");
  std::filesystem::copy_file(std::string(VELMO_FIXTURES_DIR) + "/whisper_tiny.bin",
                             app_dir() / "models" / "my_custom-model.bin");
  start();
  auto r = run(R"JS(
    const models = await call("get_available_models");
    const hardware = await call("detect_hardware");
    const settings = await call("get_app_settings");
    const select = await call("set_active_model", { modelId: "my_custom-model" });
    const status = await call("get_model_load_status");
    const current = await call("get_current_model");
    return { models, hardware, select, status, current,
             settings_keys: Object.keys(settings.data),
             status_keys: Object.keys(status.data),
             model_keys: Object.keys(models.data[0]) };
  )JS");
  ASSERT_TRUE(r["models"]["ok"].get<bool>()) << r.dump();
  // Indexed by id, so the checks do not depend on the order of the list.
  std::map<std::string, json> by_id;
  for (const auto& m : r["models"]["data"])
    by_id[m["id"]] = m;
  ASSERT_TRUE(by_id.contains("small")) << r["models"].dump();
  EXPECT_EQ(by_id["small"]["url"],
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/"
            "5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small.bin");
  EXPECT_TRUE(by_id["parakeet-tdt-0.6b-v3"]["url"].is_null());
  ASSERT_TRUE(by_id.contains("my_custom-model"));
  // Both come from the file name my_custom-model.bin: the id is the name without its extension,
  // and the display name has spaces for '_' and '-' and a capital on each word.
  EXPECT_EQ(by_id["my_custom-model"]["name"], "My Custom Model");
  EXPECT_EQ(by_id["my_custom-model"]["is_custom"], true);
  EXPECT_EQ(r["model_keys"].front(), "id");
  EXPECT_EQ(r["model_keys"][4], "url");

  // The hardware probe on the test desktop: Mesa's software adapter has no memory of its own.
  const json hw = r["hardware"]["data"];
  EXPECT_GT(hw["total_ram_mb"].get<std::uint64_t>(), 0u) << hw.dump();
  // value() below throws on anything but an object, so that is made sure of first.
  ASSERT_TRUE(hw.contains("gpu") && hw["gpu"].is_object()) << hw.dump();
  // The default of -1 makes a missing member fail instead of passing for zero.
  EXPECT_EQ(hw["gpu"].value("dedicated_vram_mb", -1), 0) << hw.dump();

  // The answers keep the records' member order through the bridge.
  ASSERT_EQ(r["settings_keys"].size(), 50u);
  EXPECT_EQ(r["settings_keys"].front(), "bindings");
  EXPECT_EQ(r["settings_keys"][1], "push_to_talk");
  EXPECT_EQ(r["settings_keys"].back(), "saved_processing_models");
  // Two plain strings in braces make a JSON array; an object would need a list of pairs.
  EXPECT_EQ(r["status_keys"], (json{"is_loaded", "current_model"}));

  EXPECT_EQ(r["select"], (json{{"ok", true}, {"data", nullptr}})) << driver_->all_output();
  // The status was asked as soon as the selection had answered, so set_active_model must answer
  // only when the model is loaded, not when loading begins.
  EXPECT_EQ(r["status"]["data"], (json{{"is_loaded", true}, {"current_model", "my_custom-model"}}));
  EXPECT_EQ(r["current"]["data"], "my_custom-model");
}

TEST_F(ProgramTest, TheStartAtLoginEntryFollowsItsSetting) {
  const auto entry = box_.root() / "config/autostart/com.tarvikstudios.velmo.desktop";
  start();
  // On by default: the entry is written at start with the program's own path.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); })) << driver_->all_output();
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The entry must name the real path, so symbolic links in kVelmo are resolved before comparing.
  EXPECT_NE(text.find("Exec=\"" + std::filesystem::canonical(kVelmo).string() + "\""),
            std::string::npos)
      << text;
  auto off = run("return await call('change_autostart_setting', { enabled: false });");
  EXPECT_EQ(off, (json{{"ok", true}, {"data", nullptr}}));
  // Checked once without polling: the file must be gone by the time the command answers, and
  // likewise be back after the second call.
  EXPECT_FALSE(std::filesystem::exists(entry));
  auto on = run("return await call('change_autostart_setting', { enabled: true });");
  EXPECT_EQ(on, (json{{"ok", true}, {"data", nullptr}}));
  EXPECT_TRUE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace velmo_test
