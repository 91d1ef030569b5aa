// Dictation in the real program: the shortcut pressed through XTest (toggle and push-to-talk),
// speech played into the virtual microphone, and the known sentence of the generated model put
// into a focused test window by every paste method, the earlier clipboard content back
// afterwards; a cancel mid-recording, a second launch's flags, post-processing by a fake
// provider on 127.0.0.1, and a history that dictations leave untouched.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/dictation_app.h"
#include "support/xtest_keys.h"

namespace velmo_test {
namespace {

using namespace std::chrono_literals;

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyboard_.ok()) << "run inside scripts/with-desktop";
    ASSERT_TRUE(app_.started()) << app_.output().all_output();
    ASSERT_EQ(app_.call_all({{"initialize_shortcuts", {}},
                             {"initialize_input_simulator", {}},
                             {"change_audio_feedback_setting", {{"enabled", false}}},
                             {"change_ptt_setting", {{"enabled", false}}},
                             {"set_active_model", {{"modelId", DictationApp::kModel}}}}),
              "");
    ASSERT_TRUE(eventually([&] {
      return app_.call("get_transcription_model_status")["data"] == DictationApp::kModel;
    })) << app_.output().all_output();
    // The window the text goes to, focused: the program's own window stays in the background.
    target_ = std::make_unique<PasteTarget>();
    ASSERT_TRUE(target_->ready());
  }

  // One dictation in toggle mode: press, speak, press again; returns when the pipeline has
  // ended (a press before that is ignored as busy).
  void dictate() {
    const auto from = lines();
    // The coordinator takes a press within 30 ms of the previous one for a bounce, and the last
    // dictation's closing press can be that recent when its paste was quick.
    std::this_thread::sleep_for(100ms);
    keyboard_.chord({"Control_L", "space"});
    app_.speak();
    keyboard_.chord({"Control_L", "space"});
    EXPECT_TRUE(finished(from)) << app_.output().all_output();
  }
  // The pipeline has ended since line `from`.
  bool finished(std::size_t from) { return logged("Processing finished", from, 20s); }
  // The program's output has `text` after the line it had at `from`.
  bool logged(const std::string& text, std::size_t from, std::chrono::milliseconds limit = 10s) {
    return app_.output()
        .wait_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, limit,
                   nullptr, from)
        .has_value();
  }
  std::size_t lines() { return app_.output().line_count(); }
  // A second start of the program with `flag`, which hands it over and ends.
  void second_launch(const char* flag) {
    Child c({DictationApp::binary(), flag}, app_.env());
    EXPECT_EQ(c.wait_exit(10s), 0) << c.all_output();
  }

  Keyboard keyboard_;
  // A short profile name: socket paths below it are limited to 108 bytes.
  DictationApp app_{"dictation"};
  std::unique_ptr<PasteTarget> target_;
};

TEST_F(Dictation, EveryPasteMethodPutsTheSentenceInAndTheClipboardBack) {
  for (std::string method : {"ctrl_v", "shift_insert", "ctrl_shift_v", "direct"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(target_->ask("clear"), "ok");
    ASSERT_EQ(target_->ask("copy \"copied earlier\""), "ok");
    ASSERT_EQ(app_.call_all({{"change_paste_method_setting", {{"method", method}}}}), "");
    dictate();
    EXPECT_EQ(target_->wait_for_text(kSentence, 15s), kSentence) << app_.output().all_output();
    EXPECT_TRUE(
        eventually([&] { return target_->ask("clipboard")["text"] == "copied earlier"; }, 5s));
  }

  // The external script gets the text as its argument; nothing is typed.
  const auto out = app_.profile() / "script-got";
  const auto script = app_.profile() / "paste.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_EQ(target_->ask("clear"), "ok");
  ASSERT_EQ(app_.call_all({{"change_external_script_path_setting", {{"path", script.string()}}},
                           {"change_paste_method_setting", {{"method", "external_script"}}}}),
            "");
  dictate();
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {}) == kSentence;
      },
      15s))
      << app_.output().all_output();

  // "none" pastes nothing.
  ASSERT_EQ(app_.call_all({{"change_paste_method_setting", {{"method", "none"}}}}), "");
  const auto before = lines();
  dictate();
  EXPECT_TRUE(logged("PasteMethod::None selected - skipping paste action", before, 15s));
  EXPECT_EQ(target_->text(), "");

  // A dictation leaves the history untouched: no entry and no recording.
  auto history = app_.call("get_history_entries");
  ASSERT_EQ(history["ok"], true) << history.dump();
  EXPECT_EQ(history["data"], nlohmann::json::array());
  const auto recordings = app_.profile() / "recordings";
  EXPECT_TRUE(!std::filesystem::exists(recordings) || std::filesystem::is_empty(recordings));
}

TEST_F(Dictation, PushToTalkRecordsWhileTheShortcutIsHeld) {
  ASSERT_EQ(app_.call_all({{"change_ptt_setting", {{"enabled", true}}}}), "");
  const auto from = lines();
  keyboard_.key("Control_L", true);
  keyboard_.key("space", true);
  app_.speak();
  keyboard_.key("space", false);
  keyboard_.key("Control_L", false);
  EXPECT_EQ(target_->wait_for_text(kSentence, 15s), kSentence) << app_.output().all_output();
  EXPECT_TRUE(finished(from));
}

TEST_F(Dictation, ACancelMidRecordingPastesNothingAndClosesTheMicrophone) {
  const auto before = lines();
  keyboard_.chord({"Control_L", "space"});
  app_.speak();
  ASSERT_EQ(app_.call("is_recording")["data"], true) << app_.output().all_output();
  keyboard_.chord({"Escape"});  // the cancel shortcut exists while recording
  ASSERT_TRUE(logged("Operation cancellation completed", before)) << app_.output().all_output();
  EXPECT_EQ(app_.call("is_recording")["data"], false);
  auto streams = velmo_app_lib::clipboard::run_program({"/usr/bin/pactl", "list", "source-outputs"},
                                                       std::chrono::seconds(10));
  ASSERT_TRUE(streams.has_value());
  EXPECT_EQ(streams->out.find(DictationApp::binary()), std::string::npos) << streams->out;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(target_->text(), "");
  // The next dictation works.
  dictate();
  EXPECT_EQ(target_->wait_for_text(kSentence, 15s), kSentence) << app_.output().all_output();
}

TEST_F(Dictation, ASecondLaunchTogglesAndCancels) {
  const auto first = lines();
  second_launch("--toggle-transcription");
  app_.speak();
  second_launch("--toggle-transcription");
  EXPECT_EQ(target_->wait_for_text(kSentence, 15s), kSentence) << app_.output().all_output();
  ASSERT_TRUE(finished(first));

  ASSERT_EQ(target_->ask("clear"), "ok");
  const auto before = lines();
  second_launch("--toggle-transcription");
  app_.speak();
  second_launch("--cancel");
  ASSERT_TRUE(logged("Operation cancellation completed", before));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(target_->text(), "");
}

TEST_F(Dictation, PostProcessingRewritesTheTextAndDoesNothingWhenOff) {
  httplib::Server provider;
  std::atomic<int> requests{0};
  std::string last_body;
  std::mutex mutex;
  provider.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      last_body = req.body;
    }
    ++requests;
    res.set_content(R"({"choices":[{"message":{"content":"Rewritten by the fake provider."}}]})",
                    "application/json");
  });
  const int port = provider.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { provider.listen_after_bind(); });
  ASSERT_EQ(
      app_.call_all(
          {{"change_post_process_base_url_setting",
            {{"providerId", "custom"}, {"baseUrl", fmt::format("http://127.0.0.1:{}/v1", port)}}},
           {"change_post_process_model_setting", {{"providerId", "custom"}, {"model", "m"}}},
           {"set_post_process_provider", {{"providerId", "custom"}}},
           {"set_post_process_selected_prompt", {{"id", "default_improve_transcriptions"}}},
           {"change_post_process_enabled_setting", {{"enabled", true}}}}),
      "");
  const auto first = lines();
  second_launch("--toggle-post-process");
  app_.speak();
  second_launch("--toggle-post-process");
  EXPECT_EQ(target_->wait_for_text("Rewritten by the fake provider.", 15s),
            "Rewritten by the fake provider.")
      << app_.output().all_output();
  ASSERT_TRUE(finished(first));
  EXPECT_EQ(requests.load(), 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(last_body.find(kSentence), std::string::npos) << last_body;
  }

  ASSERT_EQ(target_->ask("clear"), "ok");
  ASSERT_EQ(app_.call_all({{"change_post_process_enabled_setting", {{"enabled", false}}}}), "");
  const auto second = lines();
  second_launch("--toggle-post-process");
  app_.speak();
  second_launch("--toggle-post-process");
  EXPECT_EQ(target_->wait_for_text(kSentence, 15s), kSentence) << app_.output().all_output();
  EXPECT_TRUE(finished(second));
  EXPECT_EQ(requests.load(), 1);
  provider.stop();
  serving.join();
}

}  // namespace
}  // namespace velmo_test
