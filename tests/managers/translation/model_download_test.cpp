/*
 * Tests the download of a four-file translation model into a folder, mostly against scripted HTTP
 * answers and at the end against real loopback transfers. A run puts a `.downloading` marker in
 * the folder, fetches the files in a fixed order and removes the marker once the last one is
 * complete. Any failure leaves the marker behind, and its presence makes the folder count as not
 * installed and the next run start over. Bytes arrive under a `.partial` name first, so a file's
 * own name never shows a half-written body.
 */
#include <gtest/gtest.h>

#include "http_test_support.h"
#include "managers/translation/model_files.h"
#include "managers/translation/translation_http_adapter.h"
#include "test_support.h"
#include "utils/checked_download.h"
#include "utils/http_client/local_server.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib::managers::translation {
namespace {

namespace fs = std::filesystem;
using velmo_test::FakeHttp;
using velmo_test::FileServer;

// The fake client looks answers up by their full URL, so this host is never contacted.
const std::string kBase = "https://models.test";

std::string url_of(const std::string& code, const std::string& file) {
  return kBase + "/translation-models/" + code + "/" + file;
}

// Announces the true length of each body: "content of config.json" is served with the length "22".
// The fields of an answer are the announced length as text, the body, a failure to report instead,
// and the byte count after which the body breaks off.
void serve_all(FakeHttp& http, const std::string& code) {
  for (const auto file : kTranslationModelFiles) {
    const std::string body = "content of " + std::string(file);
    http.set(url_of(code, std::string(file)), {std::to_string(body.size()), body, {}, {}});
  }
}

TEST(TranslationModelFiles, PresenceNeedsAllFourAndNoMarker) {
  velmo_test::TempDir dir;
  const fs::path folder = dir.path() / "fr";
  // The folder does not exist yet, which counts as absent rather than as an error.
  EXPECT_FALSE(translation_model_files_present(folder));
  fs::create_directories(folder);
  for (const auto file : kTranslationModelFiles) {
    // Checked before each write, so the folder is tested with zero, one, two and three files and
    // must be incomplete each time.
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
  // Neither `models` nor `en-fr` exists at this point; the download has to create both levels.
  auto r = download_translation_model("en-fr", folder, kBase, http.factory());
  ASSERT_TRUE(r) << r.error().text();
  // The order matters to the failure tests, which rely on tokenizer-src.json coming third.
  EXPECT_EQ(http.urls(),
            (std::vector<std::string>{
                url_of("en-fr", "model.safetensors"), url_of("en-fr", "config.json"),
                url_of("en-fr", "tokenizer-src.json"), url_of("en-fr", "tokenizer-tgt.json")}));
  EXPECT_EQ(http.clients_made(), 4);  // a new client per file
  EXPECT_FALSE(fs::exists(folder / ".downloading"));
  EXPECT_EQ(velmo_test::read_file(folder / "config.json"), "content of config.json");
  EXPECT_TRUE(translation_model_files_present(folder));
  EXPECT_EQ(log.count("Downloading en-fr/config.json"), 1u);
  // The body is 22 bytes, which rounds to 0.0 MB.
  EXPECT_EQ(log.count("Downloaded config.json (0.0 MB)"), 1u);
  EXPECT_TRUE(log.contains_prefix("Translation model installed in "));
  // A folder without a marker from an earlier run has nothing to clean up.
  EXPECT_FALSE(log.contains_prefix("Cleaning up partial download"));
}

TEST(TranslationModelDownload, ProgressEveryTenMegabytesForLargeAnnouncedFiles) {
  velmo_test::TempDir dir;
  FakeHttp http;
  serve_all(http, "fr");
  // The messages count a megabyte as 1,048,576 bytes, so 25,000,000 bytes print as 23.8. The mark
  // of 10,000,000 bytes would be 9.5, and the first message at 9.6 comes slightly after it. The
  // second follows near 20,000,000 bytes (19.1), and the body ends before a third is due.
  const std::string big(25000000, 'w');
  http.set(url_of("fr", "model.safetensors"), {"25000000", big, {}, {}});
  // No length and a small length give no progress messages.
  http.set(url_of("fr", "config.json"), {std::nullopt, std::string(3000000, 'c'), {}, {}});
  // A length that does not parse as a number must not make the download fail.
  http.set(url_of("fr", "tokenizer-src.json"), {"not a number", "{}", {}, {}});
  velmo_test::LogCapture log;
  ASSERT_TRUE(download_translation_model("fr", dir.path() / "fr", kBase, http.factory()));
  std::vector<std::string> progress;
  for (const auto& m : log.messages()) {
    // Calling rfind with position 0 tests for a prefix. The message that starts a file reads
    // "Downloading fr/config.json" and matches neither prefix, so only progress lines are
    // collected.
    if (m.rfind("Downloading model.safetensors:", 0) == 0 || m.rfind("Downloading config", 0) == 0)
      progress.push_back(m);
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading model.safetensors: 9.6/23.8 MB",
                                                "Downloading model.safetensors: 19.1/23.8 MB"}));
  EXPECT_EQ(log.count("Downloaded model.safetensors (23.8 MB)"), 1u);
  // 3,000,000 bytes divided by 1,048,576 give 2.86. The size comes from what was received, since
  // no length was announced.
  EXPECT_EQ(log.count("Downloaded config.json (2.9 MB)"), 1u);
  EXPECT_EQ(fs::file_size(dir.path() / "fr" / "model.safetensors"), 25000000u);
}

TEST(TranslationModelDownload, FailuresKeepMarkerAndWhatWasWritten) {
  struct Case {
    std::string what;
    FakeHttp::Answer answer;  // for tokenizer-src.json
    std::string error;
  };
  // The cases fail at three different points: before any body arrives, in the middle of the body
  // (after 40 of 100 bytes), and after an apparently normal end. In the last one the client
  // reports no error, so the download has to compare 60 received bytes with the announced 100
  // itself.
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
    // The weights, the config and the failing file were requested; the run ends there.
    EXPECT_EQ(http.urls().size(), 3u) << c.what;  // the last file is not fetched
    EXPECT_TRUE(fs::exists(folder / ".downloading")) << c.what;
    // Files finished before the failure stay in place. The marker, not their absence, tells that
    // the set is incomplete.
    EXPECT_EQ(velmo_test::read_file(folder / "config.json"), "content of config.json");
    EXPECT_FALSE(translation_model_files_present(folder));
    // What arrived of the failing file never lies under its own name.
    EXPECT_FALSE(fs::exists(folder / "tokenizer-src.json")) << c.what;
  }
}

// Goes through a temporary file because the digest function reads files, not strings.
std::string sha256_of(const std::string& text) {
  velmo_test::TempDir dir;
  velmo_test::write_file(dir.path() / "f", text);
  return utils::sha256_of_file(dir.path() / "f").value();
}

TEST(TranslationModelDownload, KnownSizesAndDigestsAreCheckedAndACancelStops) {
  const std::string body = "content of config.json";
  struct Case {
    std::string what;
    // Digest first, then size; either may be empty, in which case it is not checked.
    model::ManifestFile known;  // for config.json
    FakeHttp::Answer answer;
    std::string error;  // empty: success
  };
  // The two cases with a 60-byte body and a known size of 10 differ only in the announced length
  // and end in different messages. Without a length the excess shows while receiving; with one,
  // the announced 60 is set against the known 10.
  const Case cases[] = {
      {"right digest and size", {sha256_of(body), body.size()}, {std::nullopt, body, {}, {}}, ""},
      {"wrong digest",
       {std::string(64, 'f'), std::nullopt},
       {std::nullopt, body, {}, {}},
       "Failed to verify config.json: expected digest " + std::string(64, 'f') + ", got " +
           sha256_of(body)},
      {"a short body without a length",
       {std::nullopt, 100},
       {std::nullopt, std::string(60, 'x'), {}, {}},
       "Failed to read config.json: received 60 of the expected 100 bytes"},
      {"a longer body than the known size",
       {std::nullopt, 10},
       {std::nullopt, std::string(60, 'x'), {}, {}},
       "Failed to read config.json: more than the expected 10 bytes"},
      {"another length announced",
       {std::nullopt, 10},
       {"60", std::string(60, 'x'), {}, {}},
       "Failed to read config.json: received 60 of the expected 10 bytes"},
  };
  for (const auto& c : cases) {
    velmo_test::TempDir dir;
    FakeHttp http;
    serve_all(http, "fr");
    http.set(url_of("fr", "config.json"), c.answer);
    TranslationDownloadChecks checks;
    // The path arrives without the base URL or a leading slash. Files other than config.json get
    // an empty entry, so they download unchecked.
    checks.known = [&](std::string_view path) {
      return path == "translation-models/fr/config.json" ? c.known : model::ManifestFile{};
    };
    const fs::path folder = dir.path() / "fr";
    auto r = download_translation_model("fr", folder, kBase, http.factory(), checks);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(velmo_test::read_file(folder / "config.json"), body);
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(folder / "config.json")) << c.what;
    // When a check refuses the content, the partial file is removed as well, unlike after a
    // dropped connection, where it stays.
    EXPECT_FALSE(fs::exists(folder / "config.json.partial")) << c.what;
    EXPECT_TRUE(fs::exists(folder / ".downloading")) << c.what;
  }

  // A stop request ends the download with an error; the marker stays.
  velmo_test::TempDir dir;
  FakeHttp http;
  serve_all(http, "fr");
  std::stop_source stop;
  // Requested before the download begins, so the very first file is the one reported as cancelled.
  // The marker has been written by then.
  stop.request_stop();
  TranslationDownloadChecks checks;
  checks.cancel = stop.get_token();
  auto r = download_translation_model("fr", dir.path() / "fr", kBase, http.factory(), checks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to download model.safetensors: cancelled");
  EXPECT_TRUE(fs::exists(dir.path() / "fr" / ".downloading"));
  EXPECT_FALSE(fs::exists(dir.path() / "fr" / "model.safetensors"));
}

// Chunk sizes are hexadecimal: both chunks promise 10, that is 16 bytes, but the second delivers
// 5. As a chunked answer carries no total length, only the client's chunk handling can notice the
// cut.
TEST(TranslationModelDownload, AChunkedBodyCutShortThroughTheProgramsClientIsAnError) {
  // The answer stops inside its second chunk and the connection closes.
  velmo_test::RawServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "10\r\n0123456789abcdef\r\n10\r\n01234");
  utils::CurlHttpClient http;
  velmo_test::TempDir dir;
  // Fetches a single file into an existing folder, without the marker handling of a whole model
  // download.
  auto r = download_translation_model_file("fr", "model.safetensors", dir.path(), server.url(""),
                                           make_translation_http_factory(http));
  ASSERT_FALSE(r);
  // Only the start of the message is compared, because the rest is the HTTP client's own wording.
  EXPECT_EQ(r.error().text().rfind("Failed to read model.safetensors: ", 0), 0u)
      << r.error().text();
  EXPECT_FALSE(fs::exists(dir.path() / "model.safetensors"));
}

// All four files are there, yet the marker means they may stem from a broken run. They must be
// fetched again rather than completed or kept.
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

// The cleanup still removes config.json, but a marker file cannot be created where a folder has
// that name. The run then ends with the system's text for EISDIR before anything is requested.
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
  // A regular file as parent makes creating the folder fail even for a user with full rights,
  // which removing permissions would not ensure.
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
  // tokenizer-src.json is left out on purpose; the server answers 404 for it until it is added
  // further down.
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
  // Without this the requests of the failed run would be counted too. Four new ones show that the
  // weights and config finished earlier are fetched again because of the marker.
  server.clear_requests();
  ASSERT_TRUE(download_translation_model("fr", folder, server.base_url(), factory));
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(translation_model_files_present(folder));
  EXPECT_EQ(velmo_test::read_file(folder / "tokenizer-src.json"), "src");

  // The connection drops in the middle of the weights: a read error; what arrived stays in the
  // partial file, never under the file's own name.
  server.set("/translation-models/fr/model.safetensors", {std::string(300000, 'n'), 200, 131072});
  // The previous run completed and left no marker, so nothing is cleaned up first and the old
  // weights survive. The server sends 131,072 of the 300,000 bytes and then drops the connection.
  auto cut = download_translation_model("fr", folder, server.base_url(), factory);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text().rfind("Failed to read model.safetensors: ", 0), 0u)
      << cut.error().text();
  EXPECT_EQ(velmo_test::read_file(folder / "model.safetensors"), weights);  // the earlier one
  // Only an upper bound is checked, since how much reached the file before the drop is not fixed.
  EXPECT_LT(fs::file_size(folder / "model.safetensors.partial"), weights.size());
  EXPECT_TRUE(fs::exists(folder / ".downloading"));
  // All four names exist with complete content, but the new marker alone makes the set count as
  // missing.
  EXPECT_FALSE(translation_model_files_present(folder));
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
