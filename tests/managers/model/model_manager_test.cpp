/*
 * Builds model managers over a temporary folder and checks what they make of the catalogue and of
 * the files found there. Entries from builtin_models go through ModelsFixture into ModelManager,
 * while the JSON and naming helpers are called directly. Files written before make are noticed as
 * the manager is created; files written later need update_download_status, or a call such as
 * delete_model that finds them itself. Selection writes and events flow back into the fixture,
 * where the tests read them.
 */
#include "managers/model/model_manager.h"

#include <gtest/gtest.h>

#include "model_test_support.h"

namespace velmo_test {
namespace {

using velmo_app_lib::managers::model::builtin_models;
using velmo_app_lib::managers::model::custom_display_name;
using velmo_app_lib::managers::model::to_json;

// The dump is compared as one string, so a moved, renamed or added key fails the test just as a
// wrong value does.
TEST(ModelInfoJson, KeysInOrderNullUrlAndNoDigestKey) {
  auto small = builtin_models("https://models.example")[1];
  EXPECT_EQ(
      to_json(small).dump(),
      R"({"id":"small","name":"Whisper Small","description":"For less powerful PCs. Less accurate, slower transcription.","filename":"ggml-small.bin","url":"https://models.example/ggml-small.bin","size_mb":488,"is_downloaded":false,"is_downloading":false,"partial_size":0,"is_directory":false,"engine_type":"Whisper","accuracy_score":0.55,"speed_score":0.45,"supports_translation":false,"is_recommended":true,"supported_languages":["en","fr","de","es","it","pt","nl","pl","ru","uk","zh","zh-Hans","zh-Hant","ja","ko","ar","tr","cs","sv","da","no","fi","el","hu","ro","bg","hr","sk","hi","id","vi","th"],"is_custom":false,"expected_sha256":"1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"})");
  // A default entry has neither address nor digest, and the two are written differently: url stays
  // as null, expected_sha256 is left out.
  ModelInfo custom;
  custom.id = "x";
  auto j = to_json(custom);
  EXPECT_TRUE(j.at("url").is_null());
  EXPECT_FALSE(j.contains("expected_sha256"));
  EXPECT_EQ(j.back(), false);  // is_custom closes the object
}

TEST(ModelCatalogue, BuiltInEntries) {
  auto models = builtin_models("https://m.example");
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "turbo");
  EXPECT_EQ(*models[0].url, "https://m.example/ggml-large-v3-turbo.bin");
  EXPECT_EQ(models[2].id, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(*models[2].url, "https://m.example/parakeet-v3-int8.tar.gz");
  EXPECT_TRUE(models[2].is_directory);
  EXPECT_EQ(models[2].supported_languages.size(), 20u);
  EXPECT_EQ(models[0].supported_languages.size(), 32u);
}

TEST(ModelCatalogue, WithoutAStorageServerOnlyPublicSourcesHaveAnAddress) {
  // The path names a fixed revision instead of a branch, so the file behind it cannot drift away
  // from the digest in the catalogue.
  const std::string pinned =
      "https://huggingface.co/ggerganov/whisper.cpp/resolve/"
      "5359861c739e955e79d9a303bcbc70fb988958b1/";
  auto models = builtin_models("");
  EXPECT_EQ(models[0].url, pinned + "ggml-large-v3-turbo.bin");
  EXPECT_EQ(models[1].url, pinned + "ggml-small.bin");
  EXPECT_EQ(models[1].expected_sha256,
            "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b");
  EXPECT_EQ(models[2].url, std::nullopt) << "no public host serves the Parakeet archive";

  // The manager accepts an entry without an address; the lack shows only as an error result when
  // download_model is called.
  ModelsFixture fx;
  auto m = fx.make(models);
  auto r = m->download_model("parakeet-tdt-0.6b-v3");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No download URL for model");
}

TEST(ModelCatalogue, DiscoversCustomWhisperFiles) {
  ModelsFixture fx;
  // Only two names survive. notes.bin.txt and x.bi lack the ending, .hidden.bin starts with a dot,
  // ggml-small.bin is the file of a built-in entry, and turbo.bin would take the id of one.
  // a.bin.bin becomes "a", so cutting a single ".bin" would not be enough.
  for (const char* f : {"notes.bin.txt", ".hidden.bin", "ggml-small.bin", "my_custom-model.bin",
                        "turbo.bin", "a.bin.bin", "x.bi"}) {
    // 2097157 bytes is five more than 2 MiB, so the size_mb of 2 checked below shows the remainder
    // being dropped.
    write_file(fx.models_dir() / f, std::string(2 * 1048576 + 5, 'w'));
  }
  fs::create_directories(fx.models_dir() / "dir.bin");
  auto m = fx.make(builtin_models("http://127.0.0.1:1"));
  std::vector<std::string> custom;
  for (const auto& info : m->get_available_models()) {
    if (info.is_custom) custom.push_back(info.id);
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"a", "my_custom-model"}));
  auto mine = *m->get_model_info("my_custom-model");
  EXPECT_EQ(mine.name, "My Custom Model");
  EXPECT_EQ(mine.size_mb, 2u);
  EXPECT_EQ(mine.description, "Not officially supported");
  EXPECT_TRUE(mine.is_downloaded);
  EXPECT_TRUE(m->get_model_info("small")->is_downloaded);
  // Runs of underscores and hyphens become one space, and capitals follow Unicode, not bytes: "é"
  // becomes "É", and a leading "ß" grows into "SS".
  EXPECT_EQ(custom_display_name("élan__vital-x"), "Élan Vital X");
  EXPECT_EQ(custom_display_name("straße"), "Straße");
  EXPECT_EQ(custom_display_name("ßig"), "SSig");
}

TEST(ModelCatalogue, SelectionIsClearedAndAutoSelected) {
  ModelsFixture fx;
  fx.select("gone");
  {
    // The inner scope ends this manager before the folder and the selection change for the second
    // one.
    auto m = fx.make(builtin_models("http://127.0.0.1:1"));
    EXPECT_EQ(fx.selected(), "");  // nothing downloaded: stays empty
    // fx.select does not count as a write, so this one is the manager clearing an id it does not
    // know.
    EXPECT_EQ(fx.selection_writes(), 1);
  }
  write_file(fx.models_dir() / "ggml-small.bin", "small");
  fx.select("gone");
  auto m = fx.make(builtin_models("http://127.0.0.1:1"));
  EXPECT_EQ(fx.selected(), "small");
  // The second manager adds two writes to the first one's: it clears "gone", then picks the
  // downloaded "small".
  EXPECT_EQ(fx.selection_writes(), 3);
}

TEST(ModelCatalogue, AutomaticSelectionNeverChoosesACloudModel) {
  ModelInfo cloud;
  cloud.id = "gemini-cloud";
  cloud.name = "Gemini";
  cloud.filename = "gemini-cloud";
  cloud.engine_type = EngineType::GeminiApi;
  cloud.is_downloaded = true;  // a cloud model needs no files
  auto catalogue = builtin_models("http://127.0.0.1:1");
  // Placed first and marked as downloaded, the cloud entry would win any search that took the
  // first usable model without looking at its engine type.
  catalogue.insert(catalogue.begin(), cloud);  // first in the catalogue's order
  {
    ModelsFixture fx;
    auto m = fx.make(catalogue);
    EXPECT_EQ(fx.selected(), "");  // the cloud model alone is never picked
  }
  ModelsFixture fx;
  write_file(fx.models_dir() / "ggml-small.bin", "small");
  auto m = fx.make(catalogue);
  EXPECT_EQ(fx.selected(), "small");
}

TEST(ModelCatalogue, StatusScan) {
  ModelsFixture fx;
  auto m = fx.make(builtin_models("http://127.0.0.1:1"));
  // These leftovers appear after the manager was built, so nothing is known of them until
  // update_download_status runs.
  write_file(fx.models_dir() / "ggml-large-v3-turbo.bin.partial", std::string(1234, 'p'));
  fs::create_directories(fx.models_dir() / "parakeet-tdt-0.6b-v3-int8.extracting" / "x");
  write_file(fx.models_dir() / "parakeet-tdt-0.6b-v3-int8", "a file, not a directory");
  m->update_download_status();
  EXPECT_EQ(m->get_model_info("turbo")->partial_size, 1234u);
  // An extraction folder left behind is removed with its contents during the scan, not merely
  // ignored.
  EXPECT_FALSE(fs::exists(fx.models_dir() / "parakeet-tdt-0.6b-v3-int8.extracting"));
  EXPECT_FALSE(m->get_model_info("parakeet-tdt-0.6b-v3")->is_downloaded);
}

TEST(ModelCatalogue, DeleteModelFiles) {
  ModelsFixture fx;
  // Written before make, so the file is discovered as a custom entry; deleting it removes the
  // entry too, whereas "small" below stays listed without its file.
  write_file(fx.models_dir() / "mine.bin", "custom");
  auto m = fx.make(builtin_models("http://127.0.0.1:1"));
  ASSERT_TRUE(m->get_model_info("mine").has_value());
  ASSERT_TRUE(m->delete_model("mine").has_value());
  EXPECT_FALSE(m->get_model_info("mine").has_value());
  EXPECT_EQ(m->delete_model("small").error().text(), "No model files found to delete");
  // A partial download alone is enough for the deletion to succeed, although the same call just
  // failed with no file present.
  write_file(fx.models_dir() / "ggml-small.bin.partial", "half");
  ASSERT_TRUE(m->delete_model("small").has_value());
  EXPECT_FALSE(fs::exists(fx.models_dir() / "ggml-small.bin.partial"));
  EXPECT_TRUE(m->get_model_info("small").has_value());
  // A directory model present only as a file of the wrong kind is not deleted.
  write_file(fx.models_dir() / "parakeet-tdt-0.6b-v3-int8", "x");
  EXPECT_EQ(m->delete_model("parakeet-tdt-0.6b-v3").error().text(),
            "No model files found to delete");
  EXPECT_EQ(m->delete_model("nope").error().text(), "Model not found: nope");
  auto events = fx.events();
  // "small" was deleted twice, once in vain, so a count of one shows that the failed call sent no
  // event.
  EXPECT_EQ(std::count(events.begin(), events.end(), R"(model-deleted "small")"), 1);
}

}  // namespace
}  // namespace velmo_test
