/*
 * Calls the model commands by name, with JSON arguments, against a real model manager whose
 * loading and unloading are replaced by recording callbacks. The fixture puts one model file on
 * disk, builds the manager over it, and ties the command context to the fake and to the stored
 * selection. Each test then compares a command's answer with the recorded calls, the selection or
 * the emitted events. The last test uses the threaded download entry point and waits for its
 * replies.
 */
#include "commands/models.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "managers/model/model_test_support.h"

namespace velmo_test {
namespace {

namespace cmd = velmo_app_lib::commands::models;
using velmo_app_lib::managers::model::builtin_models;

// A non-empty load_error makes the next loads fail and leaves loaded as it was; calls keeps the
// failed attempts too.
struct FakeTranscription {
  std::optional<std::string> loaded;
  std::vector<std::string> calls;
  std::string load_error;
};

class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to exist before the manager is built, because construction selects a model that
    // is already on disk.
    write_file(fx.models_dir() / "ggml-small.bin", "small");
    manager = fx.make(builtin_models("http://127.0.0.1:1"));
    ctx.models = manager;
    ctx.load_model = [this](const std::string& id) -> std::expected<void, std::string> {
      tm.calls.push_back("load " + id);
      if (!tm.load_error.empty()) return std::unexpected(tm.load_error);
      tm.loaded = id;
      return {};
    };
    ctx.unload_model = [this] {
      tm.calls.push_back("unload");
      tm.loaded.reset();
    };
    ctx.current_model_id = [this] { return tm.loaded; };
    ctx.selected_model = [this] { return fx.selected(); };
    ctx.set_selected_model = [this](const std::string& id) { fx.select(id); };
  }
  // The at lookup throws for a name that is not in the table, so a misspelt command fails its
  // test.
  cmd::CommandResult run(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return cmd::model_commands().at(name)(ctx, args);
  }

  // Declared first and so destroyed last, after the context whose callbacks reach it through this.
  ModelsFixture fx;
  std::shared_ptr<velmo_app_lib::managers::model::ModelManager> manager;
  FakeTranscription tm;
  cmd::ModelCommandContext ctx;
};

TEST_F(ModelCommands, TheElevenCommandsAnswer) {
  EXPECT_EQ(cmd::model_commands().size(), 11u);
  EXPECT_EQ(run("get_available_models")->size(), 3u);
  // An unknown id is answered with null and is not an error.
  EXPECT_TRUE(run("get_model_info", {{"modelId", "nope"}})->is_null());
  EXPECT_EQ((*run("get_model_info", {{"modelId", "small"}}))["id"], "small");
  EXPECT_EQ(*run("get_current_model"), "small");  // auto-selected at construction
  // True although no load was started: nothing is loaded yet. Once small is loaded the same
  // command answers false.
  EXPECT_EQ(*run("is_model_loading"), true);
  EXPECT_TRUE(run("get_transcription_model_status")->is_null());
  EXPECT_EQ(*run("has_any_models_available"), true);
  EXPECT_EQ(*run("has_any_models_or_downloads"), true);
  // No download of turbo is running, yet the cancel succeeds and still sends its event.
  EXPECT_TRUE(run("cancel_download", {{"modelId", "turbo"}})->is_null());
  EXPECT_EQ(fx.events().back(), R"(model-download-cancelled "turbo")");
  EXPECT_EQ(run("download_model", {}).error(),
            "invalid args `modelId` for command `download_model`: command download_model missing "
            "required key modelId");
  EXPECT_EQ(run("download_model", {{"modelId", 3}}).error(),
            "invalid args `modelId` for command `download_model`: invalid type: integer `3`, "
            "expected a string");
}

TEST_F(ModelCommands, SetActiveModelLoadsBeforeSelecting) {
  EXPECT_EQ(run("set_active_model", {{"modelId", "nope"}}).error(), "Model not found: nope");
  EXPECT_EQ(run("set_active_model", {{"modelId", "turbo"}}).error(), "Model not downloaded: turbo");
  // Clears the selection made at construction, so that a selection written by the failing load
  // would show.
  fx.select("");
  tm.load_error = "Failed to load model: broken";
  EXPECT_EQ(run("set_active_model", {{"modelId", "small"}}).error(), tm.load_error);
  EXPECT_EQ(fx.selected(), "");
  tm.load_error.clear();
  EXPECT_TRUE(run("set_active_model", {{"modelId", "small"}})->is_null());
  EXPECT_EQ(fx.selected(), "small");
  EXPECT_EQ(*run("get_transcription_model_status"), "small");
  EXPECT_EQ(*run("is_model_loading"), false);
}

TEST_F(ModelCommands, DeleteTheSelectedModelUnloadsAndClearsEvenWhenDeletionFails) {
  fx.select("turbo");  // selected, not on disk
  EXPECT_EQ(run("delete_model", {{"modelId", "turbo"}}).error(), "No model files found to delete");
  // The failed deletion had already unloaded the model and cleared the selection.
  EXPECT_EQ(tm.calls, std::vector<std::string>{"unload"});
  EXPECT_EQ(fx.selected(), "");
  EXPECT_TRUE(run("delete_model", {{"modelId", "small"}})->is_null());
  EXPECT_FALSE(manager->get_model_info("small")->is_downloaded);
  EXPECT_EQ(*run("has_any_models_available"), false);
}

TEST_F(ModelCommands, TheDownloadAnswersFromItsOwnThread) {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<cmd::CommandResult> replies;
  auto reply = [&](cmd::CommandResult r) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(r));
    cv.notify_all();
  };
  cmd::start_download_model(ctx, {{"modelId", "nope"}}, reply);
  cmd::start_download_model(ctx, {{"modelId", "small"}}, reply);  // already there
  cmd::start_download_model(ctx, {{"modelId", 3}}, reply);
  // Locked only after the three starts, since a reply given on this thread takes the same mutex.
  // The predicate below counts replies that came before the wait.
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() == 3; }));
  std::multiset<std::string> answers;  // in any order: the present model answers from a thread
  for (const auto& r : replies)
    answers.insert(r ? r->dump() : r.error());
  EXPECT_EQ(answers,
            (std::multiset<std::string>{
                "Model not found: nope", "null",
                "invalid args `modelId` for command `download_model`: invalid type: integer `3`, "
                "expected a string"}));
}

}  // namespace
}  // namespace velmo_test
