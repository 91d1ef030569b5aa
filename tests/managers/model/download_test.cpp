#include <gtest/gtest.h>

#include <thread>

#include "model_test_support.h"
#include "utils/http_client/local_server.h"

namespace velmo_test {
namespace {

// A file server with real ranges, or one that ignores them; optionally without a length.
struct FileServer {
  std::string body;
  bool honour_range = true;
  bool chunked = false;
  bool stall = false;  // send half, then hold until the gate opens
  LocalServer http;

  FileServer(std::string content) : body(std::move(content)) {
    http.server().Get("/m.bin", [this](const httplib::Request& req, httplib::Response& res) {
      http.record(req);
      std::uint64_t from = 0;
      if (req.has_header("Range")) from = std::stoull(req.get_header_value("Range").substr(6));
      if (req.has_header("Range") && honour_range && from >= body.size()) {
        res.status = 416;
        return;
      }
      // With a range, the library cuts the body itself and answers 206; a status of 200 set
      // here makes it send the whole body, as a server that ignores ranges does.
      std::string part = body;
      if (!(req.has_header("Range") && honour_range)) res.status = 200;
      if (chunked) {
        // A chunked answer has no length for the library to cut: cut it here.
        if (req.has_header("Range") && honour_range) part = body.substr(from);
        res.set_chunked_content_provider("application/octet-stream",
                                         [part](size_t, httplib::DataSink& sink) {
                                           sink.write(part.data(), part.size());
                                           sink.done();
                                           return true;
                                         });
      } else if (stall) {
        res.set_content_provider(part.size(), "application/octet-stream",
                                 [this, part](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(part.data(), part.size() / 2);
                                     return true;
                                   }
                                   http.wait_gate();
                                   return false;
                                 });
      } else {
        res.set_content(part, "application/octet-stream");
      }
    });
    http.start();
  }
  std::string url() const { return http.url("/m.bin"); }
};

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

TEST(ModelDownload, FreshDownloadIsVerifiedInstalledAndReported) {
  ModelsFixture fx;
  std::string body = payload(300000);
  FileServer server(body);
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
  ASSERT_TRUE(m->download_model("m").has_value());
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin.partial"));
  auto info = *m->get_model_info("m");
  EXPECT_TRUE(info.is_downloaded);
  EXPECT_FALSE(info.is_downloading);
  auto events = fx.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(
      events.front(),
      R"(model-download-progress {"model_id":"m","downloaded":0,"total":300000,"percentage":0.0})");
  EXPECT_EQ(
      events[events.size() - 2],
      R"(model-download-progress {"model_id":"m","downloaded":300000,"total":300000,"percentage":100.0})");
  EXPECT_EQ(events.back(), R"(model-download-complete "m")");
  // Present already: success at once, a stray partial file removed.
  write_file(fx.models_dir() / "m.bin.partial", "x");
  ASSERT_TRUE(m->download_model("m").has_value());
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin.partial"));
  EXPECT_EQ(server.http.received().size(), 1u);
}

TEST(ModelDownload, ResumesWithARangeOrRestartsWhenTheServerIgnoresIt) {
  for (bool honour : {true, false}) {
    ModelsFixture fx;
    std::string body = payload(200000);
    FileServer server(body);
    server.honour_range = honour;
    auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
    write_file(fx.models_dir() / "m.bin.partial", body.substr(0, 70000));
    auto r = m->download_model("m");
    ASSERT_TRUE(r.has_value()) << honour << " " << r.error().text();
    EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body) << honour;
    auto received = server.http.received();
    ASSERT_EQ(received.size(), honour ? 1u : 2u);
    EXPECT_EQ(received[0].get("Range"), "bytes=70000-");
    if (!honour) {
      EXPECT_FALSE(received[1].has("Range"));
    }
  }
}

TEST(ModelDownload, ACompletePartialFileAnswered416IsVerifiedAndInstalled) {
  ModelsFixture fx;
  std::string body = payload(50000);
  FileServer server(body);
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
  write_file(fx.models_dir() / "m.bin.partial", body);
  ASSERT_TRUE(m->download_model("m").has_value());
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);
}

TEST(ModelDownload, WithoutALength) {
  ModelsFixture fx;
  std::string body = payload(40000);
  FileServer server(body);
  server.chunked = true;
  auto m = fx.make({file_model("m", server.url(), std::nullopt)});
  ASSERT_TRUE(m->download_model("m").has_value());
  auto events = fx.events();
  EXPECT_EQ(
      events.front(),
      R"(model-download-progress {"model_id":"m","downloaded":0,"total":0,"percentage":0.0})");
  EXPECT_EQ(
      events[events.size() - 2],
      R"(model-download-progress {"model_id":"m","downloaded":40000,"total":0,"percentage":100.0})");
  // A resume answered without a length keeps what it got and is not thrown away.
  ModelsFixture fx2;
  auto m2 = fx2.make({file_model("m", server.url(), sha256_hex(body))});
  write_file(fx2.models_dir() / "m.bin.partial", body.substr(0, 10000));
  auto resumed = m2->download_model("m");
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
  EXPECT_EQ(read_file(fx2.models_dir() / "m.bin"), body);
}

TEST(ModelDownload, FailuresAndWhatTheyKeep) {
  ModelsFixture fx;
  std::string body = payload(30000);
  FileServer server(body);
  RawServer truncated(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly-a-little");
  RawServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto m = fx.make(
      {file_model("bad_digest", server.url(), std::string(64, '0')),
       file_model("short", truncated.url("/m.bin"), std::nullopt),
       file_model("gone", missing.url("/m.bin"), std::nullopt),
       file_model("nowhere", "http://127.0.0.1:" + std::to_string(free_port()), std::nullopt)});
  auto digest = m->download_model("bad_digest");
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().text(), "Model integrity check failed: expected " +
                                       std::string(64, '0') + ", got " + sha256_hex(body));
  EXPECT_FALSE(fs::exists(fx.models_dir() / "bad_digest.bin.partial"));

  auto cut = m->download_model("short");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(fs::exists(fx.models_dir() / "short.bin.partial")) << "kept for a resume";
  EXPECT_FALSE(m->get_model_info("short")->is_downloading);

  auto status = m->download_model("gone");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "Failed to download model: HTTP 404 Not Found");

  auto refused = m->download_model("nowhere");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Connection failed: ")) << refused.error().text();

  EXPECT_EQ(m->download_model("unknown").error().text(), "Model not found: unknown");
  ModelInfo no_url = file_model("no_url", "", std::nullopt);
  no_url.url.reset();
  ModelInfo cloud = file_model("cloud", "", std::nullopt);
  cloud.engine_type = EngineType::GeminiApi;
  auto m2 = fx.make({no_url, cloud});
  EXPECT_EQ(m2->download_model("no_url").error().text(), "No download URL for model");
  EXPECT_TRUE(m2->download_model("cloud").has_value());
}

TEST(ModelDownload, CancelWorksWhileTheServerSendsNothing) {
  ModelsFixture fx;
  std::string body = payload(100000);
  FileServer server(body);
  server.stall = true;
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
  std::expected<void, velmo_app_lib::AppError> result =
      std::unexpected(velmo_app_lib::error_from_message("not run"));
  std::thread t([&] { result = m->download_model("m"); });
  // Cancel once the answer has begun: the server then holds the rest back.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fx.events().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m->cancel_download("m");
  t.join();
  EXPECT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(fs::exists(fx.models_dir() / "m.bin.partial"));
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin"));
  EXPECT_EQ(fx.events().back(), R"(model-download-cancelled "m")");
  // The next download resumes from what was kept.
  server.stall = false;
  server.http.open_gate();
  ASSERT_TRUE(m->download_model("m").has_value());
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);
  auto received = server.http.received();
  EXPECT_TRUE(received.back().has("Range"));
}

TEST(ModelDownload, TwoRequestsForOneModelMakeOneTransfer) {
  ModelsFixture fx;
  std::string body = payload(500000);
  FileServer server(body);
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { ok += m->download_model("m").has_value(); });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(server.http.received().size(), 1u);
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);
}

ModelInfo dir_model(std::string url, std::string sha) {
  ModelInfo m = file_model("p", std::move(url), std::move(sha));
  m.filename = "p-model";
  m.is_directory = true;
  m.engine_type = EngineType::Parakeet;
  return m;
}

TEST(ModelDownload, ArchivesInstallTheirTopFolderAndHostileOnesAreRefused) {
  {
    ModelsFixture fx;
    std::string tgz = make_tar_gz({{"top", "", TarEntry::Dir},
                                   {"top/encoder.onnx", "enc"},
                                   {"top/vocab.txt", "a b"},
                                   {"README", "loose"}});
    FileServer server(tgz);
    auto m = fx.make({dir_model(server.url(), sha256_hex(tgz))});
    auto r = m->download_model("p");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(read_file(fx.models_dir() / "p-model" / "encoder.onnx"), "enc");
    EXPECT_FALSE(fs::exists(fx.models_dir() / "p-model" / "README"));
    EXPECT_FALSE(fs::exists(fx.models_dir() / "p-model.extracting"));
    EXPECT_FALSE(fs::exists(fx.models_dir() / "p-model.partial"));
    auto events = fx.events();
    EXPECT_NE(std::find(events.begin(), events.end(), R"(model-extraction-started "p")"),
              events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), R"(model-extraction-completed "p")"),
              events.end());
    EXPECT_TRUE(m->get_model_info("p")->is_downloaded);
  }
  const std::vector<std::vector<TarEntry>> hostile = {
      {{"top/../../evil.txt", "x"}},
      {{"/tmp/velmo-absolute-evil.txt", "x"}},
      {{"top", "", TarEntry::Dir}, {"top/link", "", TarEntry::Symlink, "/etc"}},
  };
  for (const auto& entries : hostile) {
    ModelsFixture fx;
    std::string tgz = make_tar_gz(entries);
    FileServer server(tgz);
    auto m = fx.make({dir_model(server.url(), sha256_hex(tgz))});
    auto r = m->download_model("p");
    ASSERT_FALSE(r.has_value()) << entries.back().path;
    EXPECT_TRUE(r.error().text().starts_with("Failed to extract archive: ")) << r.error().text();
    EXPECT_FALSE(fs::exists(fx.app_dir() / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/velmo-absolute-evil.txt"));
    EXPECT_FALSE(fs::exists(fx.models_dir() / "p-model"));
    EXPECT_TRUE(fs::exists(fx.models_dir() / "p-model.partial"));
    auto events = fx.events();
    EXPECT_TRUE(events.back().starts_with(
        R"(model-extraction-failed {"model_id":"p","error":"Failed to extract archive: )"))
        << events.back();
  }
}

TEST(ModelDownload, DeletingADownloadingModelCancelsItFirst) {
  ModelsFixture fx;
  std::string body = payload(100000);
  FileServer server(body);
  server.stall = true;
  auto m = fx.make({file_model("m", server.url(), std::nullopt)});
  std::thread t([&] { (void)m->download_model("m"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(fx.models_dir() / "m.bin.partial") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(m->delete_model("m").has_value());
  t.join();
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin.partial"));
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin"));
}

}  // namespace
}  // namespace velmo_test
