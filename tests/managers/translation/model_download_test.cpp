#include <gtest/gtest.h>

#include "http_test_support.h"
#include "managers/translation/model_files.h"
#include "test_support.h"

namespace velmo_app_lib::managers::translation {
namespace {

namespace fs = std::filesystem;
using velmo_test::FakeHttp;
using velmo_test::FileServer;

const std::string kBase = "https://models.test";

std::string url_of(const std::string& code, const std::string& file) {
  return kBase + "/translation-models/" + code + "/" + file;
}

void serve_all(FakeHttp& http, const std::string& code) {
  for (const auto file : kTranslationModelFiles) {
    const std::string body = "content of " + std::string(file);
    http.set(url_of(code, std::string(file)), {std::to_string(body.size()), body, {}, {}});
  }
}

TEST(TranslationModelFiles, PresenceNeedsAllFourAndNoMarker) {
  velmo_test::TempDir dir;
  const fs::path folder = dir.path() / "fr";
  EXPECT_FALSE(translation_model_files_present(folder));
  fs::create_directories(folder);
  for (const auto file : kTranslationModelFiles) {
    EXPECT_FALSE(translation_model_files_present(folder)) << file;
    velmo_test::write_file(folder / file, "");  // empty files count
  }
  EXPECT_TRUE(translation_model_files_present(folder));
  velmo_test::write_file(folder / ".downloading", "");
  EXPECT_FALSE(translation_model_files_present(folder));
  fs::remove(folder / ".downloading");
  fs::create_directory(folder / ".downloading");  // a folder counts as a marker too
  EXPECT_FALSE(translation_model_files_present(folder));
}

TEST(TranslationModelDownload, FetchesFourFilesInOrderWithMarkerMeanwhile) {
  velmo_test::TempDir dir;
  FakeHttp http;
  serve_all(http, "en-fr");
  velmo_test::LogCapture log;
  const fs::path folder = dir.path() / "models" / "en-fr";
  auto r = download_translation_model("en-fr", folder, kBase, http.factory());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(http.urls(),
            (std::vector<std::string>{
                url_of("en-fr", "model.safetensors"), url_of("en-fr", "config.json"),
                url_of("en-fr", "tokenizer-src.json"), url_of("en-fr", "tokenizer-tgt.json")}));
  EXPECT_EQ(http.clients_made(), 4);  // a new client per file
  EXPECT_FALSE(fs::exists(folder / ".downloading"));
  EXPECT_EQ(velmo_test::read_file(folder / "config.json"), "content of config.json");
  EXPECT_TRUE(translation_model_files_present(folder));
  EXPECT_EQ(log.count("Downloading en-fr/config.json"), 1u);
  EXPECT_EQ(log.count("Downloaded config.json (0.0 MB)"), 1u);
  EXPECT_TRUE(log.contains_prefix("Translation model installed in "));
  EXPECT_FALSE(log.contains_prefix("Cleaning up partial download"));
}

TEST(TranslationModelDownload, ProgressEveryTenMegabytesForLargeAnnouncedFiles) {
  velmo_test::TempDir dir;
  FakeHttp http;
  serve_all(http, "fr");
  const std::string big(25000000, 'w');
  http.set(url_of("fr", "model.safetensors"), {"25000000", big, {}, {}});
  // No length and a small length give no progress messages.
  http.set(url_of("fr", "config.json"), {std::nullopt, std::string(3000000, 'c'), {}, {}});
  http.set(url_of("fr", "tokenizer-src.json"), {"not a number", "{}", {}, {}});
  velmo_test::LogCapture log;
  ASSERT_TRUE(download_translation_model("fr", dir.path() / "fr", kBase, http.factory()));
  std::vector<std::string> progress;
  for (const auto& m : log.messages()) {
    if (m.rfind("Downloading model.safetensors:", 0) == 0 || m.rfind("Downloading config", 0) == 0)
      progress.push_back(m);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading model.safetensors: 9.6/23.8 MB",
                                                "Downloading model.safetensors: 19.1/23.8 MB"}));
  EXPECT_EQ(log.count("Downloaded model.safetensors (23.8 MB)"), 1u);
  EXPECT_EQ(log.count("Downloaded config.json (2.9 MB)"), 1u);
  EXPECT_EQ(fs::file_size(dir.path() / "fr" / "model.safetensors"), 25000000u);
}

TEST(TranslationModelDownload, FailuresKeepMarkerAndWhatWasWritten) {
  struct Case {
    std::string what;
    FakeHttp::Answer answer;  // for tokenizer-src.json
    std::string error;
  };
  const Case cases[] = {
      {"error status",
       {{}, {}, HttpFailure{HttpFailure::Kind::Request, "HTTP status 404 Not Found"}, {}},
       "Failed to download tokenizer-src.json: HTTP status 404 Not Found"},
      {"broken body",
       {"100", std::string(100, 'x'), {}, 40},
       "Failed to read tokenizer-src.json: connection reset"},
      {"short body reported as complete",
       {"100", std::string(60, 'x'), {}, {}},
       "Failed to read tokenizer-src.json: received 60 of the announced 100 bytes"},
  };
  for (const auto& c : cases) {
    velmo_test::TempDir dir;
    FakeHttp http;
    serve_all(http, "de");
    http.set(url_of("de", "tokenizer-src.json"), c.answer);
    const fs::path folder = dir.path() / "de";
    auto r = download_translation_model("de", folder, kBase, http.factory());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_EQ(http.urls().size(), 3u) << c.what;  // the last file is not fetched
    EXPECT_TRUE(fs::exists(folder / ".downloading")) << c.what;
    EXPECT_EQ(velmo_test::read_file(folder / "config.json"), "content of config.json");
    EXPECT_FALSE(translation_model_files_present(folder));
  }
}

TEST(TranslationModelDownload, LeftOverMarkerCleansUpAndRefetches) {
  velmo_test::TempDir dir;
  const fs::path folder = dir.path() / "it";
  fs::create_directories(folder);
  for (const auto file : kTranslationModelFiles)
    velmo_test::write_file(folder / file, "stale");
  velmo_test::write_file(folder / ".downloading", "");
  FakeHttp http;
  serve_all(http, "it");
  velmo_test::LogCapture log;
  ASSERT_TRUE(download_translation_model("it", folder, kBase, http.factory()));
  EXPECT_EQ(log.count("Cleaning up partial download for: it"), 1u);
  EXPECT_EQ(http.urls().size(), 4u);
  EXPECT_EQ(velmo_test::read_file(folder / "model.safetensors"), "content of model.safetensors");
}

TEST(TranslationModelDownload, MarkerThatIsAFolderFailsWithTheIoError) {
  velmo_test::TempDir dir;
  const fs::path folder = dir.path() / "es";
  fs::create_directories(folder / ".downloading");
  velmo_test::write_file(folder / "config.json", "old");
  FakeHttp http;
  serve_all(http, "es");
  velmo_test::LogCapture log;
  auto r = download_translation_model("es", folder, kBase, http.factory());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_EQ(log.count("Cleaning up partial download for: es"), 1u);
  EXPECT_FALSE(fs::exists(folder / "config.json"));
  EXPECT_TRUE(http.urls().empty());
}

TEST(TranslationModelDownload, UnwritableFolderIsAnIoError) {
  velmo_test::TempDir dir;
  velmo_test::write_file(dir.path() / "blocker", "a file where the folder should go");
  FakeHttp http;
  auto r = download_translation_model("fr", dir.path() / "blocker" / "fr", kBase, http.factory());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_TRUE(http.urls().empty());
}

TEST(TranslationModelDownload, RealTransfersFromLoopbackServer) {
  FileServer server;
  const std::string weights(300000, 'm');
  server.set("/translation-models/fr/model.safetensors", {weights});
  server.set("/translation-models/fr/config.json", {"{}"});
  server.set("/translation-models/fr/tokenizer-tgt.json", {"tgt"});
  const auto factory = [] { return std::make_unique<velmo_test::HttplibClient>(); };

  velmo_test::TempDir dir;
  const fs::path folder = dir.path() / "fr";
  // 404 in the middle: the first two files stay complete, the marker stays.
  auto r = download_translation_model("fr", folder, server.base_url(), factory);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text().rfind("Failed to download tokenizer-src.json: HTTP status 404 Not Found", 0),
      0u)
      << r.error().text();
  EXPECT_EQ(velmo_test::read_file(folder / "model.safetensors"), weights);
  EXPECT_TRUE(fs::exists(folder / ".downloading"));

  // Fixed on the server: the next download starts over and completes.
  server.set("/translation-models/fr/tokenizer-src.json", {"src"});
  server.clear_requests();
  ASSERT_TRUE(download_translation_model("fr", folder, server.base_url(), factory));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(translation_model_files_present(folder));
  EXPECT_EQ(velmo_test::read_file(folder / "tokenizer-src.json"), "src");

  // The connection drops in the middle of the weights: a read error, the partial file stays.
  server.set("/translation-models/fr/model.safetensors", {weights, 200, 131072});
  auto cut = download_translation_model("fr", folder, server.base_url(), factory);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text().rfind("Failed to read model.safetensors: ", 0), 0u)
      << cut.error().text();
  EXPECT_LT(fs::file_size(folder / "model.safetensors"), weights.size());
  EXPECT_TRUE(fs::exists(folder / ".downloading"));
  EXPECT_FALSE(translation_model_files_present(folder));
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
