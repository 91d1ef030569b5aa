/*
 * Runs initialize_core against a CoreSteps implementation that builds nothing and writes each call
 * into a list. The settings and the step that is to fail are set first; the tests then read the
 * list to see which steps ran, in what order and with which values. Managers come back as null
 * pointers, so start-up has to pass them along without using them.
 */
#include "lib/core.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo_app_lib {
namespace {

// Records each step; the step named `fail` fails with the cause "boom".
class RecordingSteps final : public CoreSteps {
 public:
  // An entry may carry an argument, such as "preload zh" or "autostart off", so comparing the list
  // checks values as well as order.
  std::vector<std::string> calls;
  // Looked at by the four steps that go through step() and by app_data_dir; the others cannot
  // fail.
  std::string fail;
  settings::AppSettings settings;

  settings::AppSettings read_settings() override {
    calls.push_back("settings");
    return settings;
  }
  Built<managers::audio::AudioRecordingManager> build_recording_manager(
      const settings::AppSettings&) override {
    return step<managers::audio::AudioRecordingManager>("audio");
  }
  Built<managers::model::ModelManager> build_model_manager() override {
    return step<managers::model::ModelManager>("models");
  }
  Built<managers::transcription::TranscriptionManager> build_transcription_manager(
      const std::shared_ptr<managers::model::ModelManager>&) override {
    return step<managers::transcription::TranscriptionManager>("transcription");
  }
  Built<managers::history::HistoryManager> build_history_manager() override {
    return step<managers::history::HistoryManager>("history");
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    calls.push_back("app data dir");
    // Fails with a text of its own, "unknown path", where the steps built on step() give "boom".
    if (fail == "app data dir") return std::unexpected(std::string("unknown path"));
    return std::filesystem::path("/data");
  }
  std::shared_ptr<managers::translation::TranslationManager> build_translation_manager(
      const std::filesystem::path& dir) override {
    // The directory is recorded to show that the path from app_data_dir was extended before it got
    // here: "/data" arrives as "/data/translation_models".
    calls.push_back("translation " + dir.string());
    return nullptr;
  }
  void register_managers(const CoreManagers&) override { calls.push_back("register"); }
  void run_parakeet_upgrade(const CoreManagers&) override { calls.push_back("parakeet"); }
  void start_translation_preload(std::shared_ptr<managers::translation::TranslationManager>,
                                 std::string code) override {
    calls.push_back("preload " + code);
  }
  void create_tray() override { calls.push_back("tray"); }
  void subscribe_model_state() override { calls.push_back("subscribe"); }
  void align_autostart(bool enabled) override {
    calls.push_back(enabled ? "autostart on" : "autostart off");
  }
  void create_overlay() override { calls.push_back("overlay"); }

 private:
  template <class T>
  Built<T> step(const std::string& name) {
    // Recorded before the failure check, so a failing step is still the last entry in the list.
    calls.push_back(name);
    if (fail == name) return std::unexpected(std::string("boom"));
    // A null pointer inside a successful result: the step counts as done.
    return std::shared_ptr<T>();
  }
};

TEST(CoreInitialisation, RunsItsStepsInOrder) {
  RecordingSteps steps;
  steps.settings.autostart_enabled = false;
  ASSERT_TRUE(initialize_core(steps).has_value());
  // The settings are read three times: at the start, before the tray and before the autostart
  // step. There is no preload entry, as translate_to_english is left at its default here.
  EXPECT_EQ(steps.calls,
            (std::vector<std::string>{"settings", "audio", "models", "transcription", "history",
                                      "app data dir", "translation /data/translation_models",
                                      "register", "parakeet", "settings", "tray", "subscribe",
                                      "settings", "autostart off", "overlay"}));
}

TEST(CoreInitialisation, TheTranslationPreloadFollowsTheInterfaceLanguage) {
  struct Case {
    std::string app_language;
    std::string code;
  };
  // The region is cut off after either separator, so "zh-TW" gives "zh" and "de_AT" gives "de",
  // while "vi" is not passed on and becomes "fr".
  for (const auto& c : {Case{"zh-TW", "zh"}, Case{"vi", "fr"}, Case{"de_AT", "de"}}) {
    RecordingSteps steps;
    steps.settings.translate_to_english = true;
    steps.settings.app_language = c.app_language;
    ASSERT_TRUE(initialize_core(steps).has_value());
    // Searches the list instead of comparing all of it, so this test fixes the language code and
    // not the place of the step.
    EXPECT_NE(std::find(steps.calls.begin(), steps.calls.end(), "preload " + c.code),
              steps.calls.end())
        << c.app_language;
  }
}

TEST(CoreInitialisation, AFailingStepEndsStartUpWithItsMessageBeforeAnythingIsRegistered) {
  struct Case {
    std::string step;
    std::string error;
  };
  const Case cases[] = {
      {"audio", "Failed to initialize recording manager: boom"},
      {"models", "Failed to initialize model manager: boom"},
      {"transcription", "Failed to initialize transcription manager: boom"},
      {"history", "Failed to initialize history manager: boom"},
      {"app data dir", "Failed to get app data dir: unknown path"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, so the list holds the calls of one run only.
    RecordingSteps steps;
    steps.fail = c.step;
    auto r = initialize_core(steps);
    ASSERT_FALSE(r.has_value()) << c.step;
    // The step's own prefix followed by the cause, as in "Failed to initialize model manager:
    // boom".
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(steps.calls.back(), c.step) << "nothing runs after the failing step";
    // Registration comes after all the steps that can fail, so a failed start leaves no manager
    // registered.
    EXPECT_EQ(std::find(steps.calls.begin(), steps.calls.end(), "register"), steps.calls.end());
  }
}

}  // namespace
}  // namespace velmo_app_lib
