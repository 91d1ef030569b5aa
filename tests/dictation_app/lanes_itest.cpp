// Work a user waits for beside bulk work, in the real program sized as a 2-core machine: while a
// model download trickles from a server on 127.0.0.1, two language-model requests hold both bulk
// workers and a file transcription waits behind them, a quick command answers and a dictation
// puts its text into a focused window. Released, the bulk work and the download all answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/dictation_app.h"
#include "support/slow_server.h"
#include "support/temp_dir.h"
#include "support/xtest_keys.h"

namespace velmo_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kModelBytes = 16u << 20;  // 50 s at one chunk per 200 ms

TEST(Lanes, ADictationCompletesWhileBulkWorkAndADownloadRun) {
  TempDir files("velmo-lanes");
  SlowServer server(files.path(), {{"ggml-small.bin", kModelBytes, true}}, 200ms);
  Keyboard keyboard;
  DictationApp app("lanes", {{"VELMO_MODEL_BASE_URL", server.base_url()},
                             {"VELMO_MODEL_MANIFEST", server.manifest().string()},
                             {"VELMO_RUNTIME_CORES", "2"}});
  ASSERT_TRUE(keyboard.ok()) << "run inside scripts/with-desktop";
  ASSERT_TRUE(app.started()) << app.output().all_output();
  ASSERT_EQ(app.call_all({{"initialize_shortcuts", {}},
                          {"initialize_input_simulator", {}},
                          {"change_audio_feedback_setting", {{"enabled", false}}},
                          {"change_ptt_setting", {{"enabled", false}}},
                          {"change_post_process_base_url_setting",
                           {{"providerId", "custom"}, {"baseUrl", server.base_url() + "/v1"}}},
                          {"set_active_model", {{"modelId", DictationApp::kModel}}}}),
            "");
  ASSERT_TRUE(eventually([&] {
    return app.call("get_transcription_model_status")["data"] == DictationApp::kModel;
  })) << app.output().all_output();
  PasteTarget target;
  ASSERT_TRUE(target.ready());

  app.start_call("download", "download_model", {{"modelId", "small"}});
  app.start_call("list 1", "fetch_post_process_models", {{"providerId", "custom"}});
  app.start_call("list 2", "fetch_post_process_models", {{"providerId", "custom"}});
  ASSERT_TRUE(
      eventually([&] { return server.lists_begun() == 2 && server.downloads_begun() == 1; }, 10s))
      << app.output().all_output();
  app.start_call("file", "transcribe_file", {{"filePath", app.speech().string()}});

  // A quick command answers at once; the download is under way.
  auto models = app.call("get_available_models");
  ASSERT_EQ(models["ok"], true) << models.dump();
  bool downloading = false;
  for (const auto& m : models["data"])
    if (m["id"] == "small") downloading = m["is_downloading"] == true;
  EXPECT_TRUE(downloading) << models.dump();

  const auto from = app.output().line_count();
  keyboard.chord({"Control_L", "space"});
  app.speak();
  keyboard.chord({"Control_L", "space"});
  EXPECT_EQ(target.wait_for_text(kSentence, 15s), kSentence) << app.output().all_output();
  EXPECT_TRUE(app.output()
                  .wait_line(
                      [](const std::string& l) {
                        return l.find("Processing finished") != std::string::npos;
                      },
                      10s, nullptr, from)
                  .has_value());
  // Still held: the download trickles, the file waits behind the two requests.
  EXPECT_TRUE(app.result_of("download").is_null());
  EXPECT_TRUE(app.result_of("file").is_null());

  server.release();
  ASSERT_TRUE(eventually([&] { return !app.result_of("file").is_null(); }, 60s))
      << app.output().all_output();
  EXPECT_EQ(app.result_of("file"), json({{"ok", true}, {"data", kSentence}}));
  for (const char* slot : {"list 1", "list 2"})
    EXPECT_EQ(app.result_of(slot), json({{"ok", true}, {"data", {"held-model"}}})) << slot;
  // The download's command answers once the download has ended.
  ASSERT_TRUE(eventually([&] { return !app.result_of("download").is_null(); }, 60s))
      << app.output().all_output();
  EXPECT_EQ(app.result_of("download"), json({{"ok", true}, {"data", nullptr}}));
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(app.profile() / "models" / "ggml-small.bin", ec),
            kModelBytes);
}

}  // namespace
}  // namespace velmo_test
