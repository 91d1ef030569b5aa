// Local translation in the real program: the Live translation screen's switch downloads the
// model of the chosen language from a storage server on 127.0.0.1 (the generated fixture model)
// and loads it, a dictation and a transcribed file then come out translated, the switch unloads
// it again, and the screen's delete removes it.
// Before the HTTP library, whose resolver header defines `_res`, a name inside Eigen.
#include "managers/translation/translation_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "clipboard/run_program.h"
#include "main_window/program.h"
#include "support/files.h"
#include "support/paste_target_client.h"
#include "support/temp_dir.h"
#include "support/xtest_keys.h"

namespace velmo_test::main_window {
namespace {

namespace fs = std::filesystem;
using velmo_app_lib::managers::translation::TranslationManager;

const fs::path kFixtures = VELMO_FIXTURES_DIR;
constexpr const char* kModel = "parakeet-tdt-0.6b-v3";

// The four files of a language's model as the storage server serves them.
std::map<std::string, std::string> model_files(const std::string& code) {
  const std::string dir = "translation-models/" + code + "/";
  const auto tokenizer = read_file(kFixtures / "translation_tokenizer/tokenizer.json");
  return {
      {dir + "model.safetensors", read_file(kFixtures / "translation_marian/model.safetensors")},
      {dir + "config.json", read_file(kFixtures / "translation_marian/config.json")},
      {dir + "tokenizer-src.json", tokenizer},
      {dir + "tokenizer-tgt.json", tokenizer}};
}

// What the fixture model makes of `text`, from a translation manager of this test's own.
std::string translated(const std::string& text) {
  TempDir dir;
  for (const auto& [path, body] : model_files("fr"))
    write_file(dir.path() / "models/fr" / fs::path(path).filename(), body);
  TranslationManager own(dir.path() / "models", {}, "");
  if (auto r = own.load_model("fr"); !r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  auto out = own.translate(text);
  if (!out) ADD_FAILURE() << out.error().text();
  return out.value_or("");
}

TEST(LiveTranslation, TheScreensSwitchDownloadsAndLoadsTheModelDictationAndFilesComeOutTranslated) {
  Keyboard keyboard;
  ASSERT_TRUE(keyboard.ok()) << "run inside scripts/with-desktop";
  StorageServer storage(model_files("fr"));
  TempDir work;
  const auto manifest = work.path() / "manifest.json";
  write_file(manifest, storage.manifest().dump());
  const auto speech = work.path() / "speech.wav";
  ASSERT_TRUE(velmo_app_lib::clipboard::run_program(
      {"/usr/bin/espeak-ng", "-w", speech.string(), "Hello, this is a dictation test."},
      std::chrono::seconds(20)));

  Sandbox box("translate");
  // A speech model that hears one known sentence in any speech.
  const auto model = app_data(box) / "models/parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(model);
  for (const auto& f : fs::directory_iterator(kFixtures / "dictation_model"))
    fs::copy_file(f.path(), model / f.path().filename());
  write_file(app_data(box) / "parakeet_upgrade", "done");
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  env["VELMO_LOG"] =
      "info,velmo_app_lib::actions=debug,velmo_app_lib::transcription_coordinator=debug";
  env["VELMO_MODEL_BASE_URL"] = storage.url();
  env["VELMO_MODEL_MANIFEST"] = manifest.string();

  Program app(env);
  ASSERT_TRUE(app.started()) << app.driver.all_output();
  ASSERT_TRUE(app.wait_for(kSections + ".length === 5")) << app.driver.all_output();
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"initialize_shortcuts", {}},
           {"initialize_input_simulator", {}},
           {"change_audio_feedback_setting", {{"enabled", false}}},
           {"change_ptt_setting", {{"enabled", false}}},
           {"set_active_model", {{"modelId", kModel}}}}) {
    ASSERT_EQ(app.call(cmd, args)["ok"], true) << cmd << "\n" << app.driver.all_output();
  }
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  // One dictation in toggle mode; its pasted text.
  auto dictate = [&] {
    EXPECT_EQ(target.ask("clear"), "ok");
    const auto from = app.driver.line_count();
    // A press within 30 ms of the previous one is taken for a bounce.
    std::this_thread::sleep_for(100ms);
    keyboard.chord({"Control_L", "space"});
    (void)velmo_app_lib::clipboard::run_program(
        {"/usr/bin/paplay", "-d", "micfeed", speech.string()}, std::chrono::seconds(20));
    keyboard.chord({"Control_L", "space"});
    EXPECT_TRUE(app.driver.wait_line(
        [](const std::string& l) { return l.find("Processing finished") != std::string::npos; },
        20s, nullptr, from))
        << app.driver.all_output();
    std::string got;
    eventually([&] { return !(got = target.text()).empty(); }, 10s);
    return got;
  };
  auto transcribe_file = [&] {
    auto r = app.call("transcribe_file", {{"filePath", speech.string()}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("data", std::string());
  };
  // Untranslated first: what the translation starts from.
  const std::string spoken = dictate();
  ASSERT_FALSE(spoken.empty()) << app.driver.all_output();
  const std::string file_text = transcribe_file();
  ASSERT_FALSE(file_text.empty());
  const std::string spoken_translated = translated(spoken);
  ASSERT_FALSE(spoken_translated.empty());
  ASSERT_NE(spoken_translated, spoken) << "the fixture model must change the text";

  // The Translate screen: its switch downloads French's model from the server and loads it.
  app.click(kSections + "[2]");
  const std::string toggle = "document.querySelector('main input[type=checkbox]')";
  ASSERT_TRUE(app.wait_for(toggle)) << app.eval("document.body.innerText");
  EXPECT_EQ(app.eval(toggle + ".checked"), false);
  app.click(toggle);
  const std::string ready =
      "document.querySelector('main').innerText.includes("
      "'Translation model ready · Français → English')";
  ASSERT_TRUE(app.wait_for(ready, 60s)) << app.eval("document.body.innerText") << "\n"
                                        << app.driver.all_output();
  for (const auto& [path, body] : model_files("fr")) {
    EXPECT_EQ(storage.requests("/" + path), 1) << path;
    EXPECT_EQ(read_file(app_data(box) / "translation_models/fr" / fs::path(path).filename()), body)
        << path;
  }
  EXPECT_EQ(app.call("is_translation_model_loaded")["data"], true);
  EXPECT_EQ(app.call("get_translation_language")["data"], "fr");
  EXPECT_EQ(app.settings()["translate_to_english"], true);

  EXPECT_EQ(dictate(), spoken_translated) << app.driver.all_output();
  EXPECT_EQ(transcribe_file(), translated(file_text));

  // Off: the model leaves memory and a dictation is pasted as spoken.
  app.click(toggle);
  EXPECT_TRUE(eventually([&] { return app.call("is_translation_model_loaded")["data"] == false; }))
      << app.driver.all_output();
  EXPECT_EQ(app.settings()["translate_to_english"], false);
  EXPECT_EQ(dictate(), spoken);

  // On again: loaded from its folder, nothing downloaded again.
  app.click(toggle);
  ASSERT_TRUE(app.wait_for(ready, 30s)) << app.eval("document.body.innerText");
  EXPECT_EQ(storage.requests("/translation-models/fr/model.safetensors"), 1);

  // Delete: the folder goes, the model leaves memory, translation is switched off.
  const std::string remove =
      "[...document.querySelectorAll('main button')].find((b) => b.textContent.includes("
      "'Delete model'))";
  ASSERT_TRUE(app.wait_for(remove)) << app.eval("document.body.innerText");
  app.click(remove);
  EXPECT_TRUE(eventually([&] { return !fs::exists(app_data(box) / "translation_models/fr"); }))
      << app.driver.all_output();
  EXPECT_TRUE(eventually([&] { return app.call("is_translation_model_loaded")["data"] == false; }));
  EXPECT_TRUE(eventually([&] { return app.settings()["translate_to_english"] == false; }));
  EXPECT_TRUE(app.wait_for("!(" + ready + ")"));
  app.quit();
}

}  // namespace
}  // namespace velmo_test::main_window
