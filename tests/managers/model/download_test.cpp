/*
 * Drives model downloads through a manager against HTTP servers in the test's own process, then
 * checks the installed file, the partial file, the emitted events and the requests the server saw.
 * A download writes to a `.partial` file, checks it against a size or digest where the entry has
 * one, and installs it under its final name; directory models are unpacked from a tar archive in
 * between. The stalling tests follow a fixed order: start a transfer on a thread, wait until it is
 * visibly under way, act on it, then join before reading results. The later archive tests call the
 * unpacker directly with hand-built tars to pin its path, member count and size limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "managers/model/archive.h"
#include "model_test_support.h"
#include "support/log_capture.h"
#include "utils/http_client/local_server.h"

#include <fmt/format.h>

namespace velmo_test {
namespace {

// A file server with real ranges, or one that ignores them; optionally without a length.
struct FileServer {
  std::string body;
  // When false, a request with a Range gets status 200 and the whole body, so the client has to
  // notice that its offset was not applied.
  bool honour_range = true;
  // Sends the body with chunked encoding, so the client learns no total. Takes precedence over
  // `stall`, which is looked at only when this is false.
  bool chunked = false;
  bool stall = false;  // send half, then hold until the gate opens
  // Atomic because the server's thread sets it while the test's thread polls it.
  std::atomic<bool> half_sent{false};
  LocalServer http;

  // The handler captures `this` and reads the flags anew on each request, so a test can set them
  // after construction and change them between two requests. The object must stay at its address
  // while the server runs.
  FileServer(std::string content) : body(std::move(content)) {
    http.server().Get("/m.bin", [this](const httplib::Request& req, httplib::Response& res) {
      http.record(req);
      std::uint64_t from = 0;
      // `substr(6)` skips "bytes=" and `stoull` stops at the dash, so "bytes=70000-" gives 70000.
      // Only open-ended ranges are understood here; an end offset would be ignored.
      if (req.has_header("Range")) from = std::stoull(req.get_header_value("Range").substr(6));
      // Nothing lies at or past the end: a client that already holds 50000 of 50000 bytes asks for
      // "bytes=50000-" and gets a 416 without a body.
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
        // Announces the full length but delivers half of it: for 100000 bytes the first call
        // writes 50000, and the library calls again with offset 50000 for the rest, which ends up
        // at the gate.
        res.set_content_provider(part.size(), "application/octet-stream",
                                 [this, part](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) {
                                     sink.write(part.data(), part.size() / 2);
                                     // Set only after the write, so a test that sees it knows the
                                     // first half has been handed to the connection.
                                     half_sent = true;
                                     return true;
                                   }
                                   // Once the gate opens the provider returns false, which breaks
                                   // the answer off short of its announced length. A released
                                   // transfer therefore does not complete; a new request has to
                                   // fetch the rest.
                                   http.wait_gate();
                                   return false;
                                 });
      } else {
        res.set_content(part, "application/octet-stream");
      }
    });
    // Started last, so the route is in place before the first request can arrive.
    http.start();
  }
  std::string url() const { return http.url("/m.bin"); }
};

// Deterministic bytes with a period of 251: 7, 138, 18 and so on. Because the test offsets are not
// multiples of 251, a resume joined at the wrong place changes the content: the byte at 70000 is
// 224, not the 7 a restarted body would begin with.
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
  // The least a successful download emits is a progress event at zero, one at the full size and
  // the completion. The number of events in between depends on timing, so only the first and the
  // last two are compared.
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
  // Still one request after two calls: the second found the installed file and did not contact the
  // server.
  EXPECT_EQ(server.http.received().size(), 1u);
}

TEST(ModelDownload, ResumesWithARangeOrRestartsWhenTheServerIgnoresIt) {
  // Both servers get the same first request. With ranges the answer holds the remaining 130000
  // bytes; without them the manager gives up that answer and asks again from the start.
  for (bool honour : {true, false}) {
    ModelsFixture fx;
    std::string body = payload(200000);
    FileServer server(body);
    server.honour_range = honour;
    auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
    write_file(fx.models_dir() / "m.bin.partial", body.substr(0, 70000));
    auto r = m->download_model("m");
    // gtest evaluates the streamed message only when the assertion fails, so `error()` is not
    // called on a result that holds a value.
    ASSERT_TRUE(r.has_value()) << honour << " " << r.error().text();
    EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body) << honour;
    auto received = server.http.received();
    // One request when the range is honoured. Otherwise two: the ranged one answered with 200,
    // then a plain one whose body replaces the 70000 bytes kept before.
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
  // The partial file is already the whole body, as if an earlier run had stopped just before
  // installing it. The digest, not the 416, decides that it is complete.
  write_file(fx.models_dir() / "m.bin.partial", body);
  ASSERT_TRUE(m->download_model("m").has_value());
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);
}

TEST(ModelDownload, WithoutALength) {
  ModelsFixture fx;
  std::string body = payload(40000);
  FileServer server(body);
  server.chunked = true;
  // Without a digest and without a length there is nothing to compare the result with, so the end
  // of the chunked stream alone marks the download as complete.
  auto m = fx.make({file_model("m", server.url(), std::nullopt)});
  ASSERT_TRUE(m->download_model("m").has_value());
  auto events = fx.events();
  EXPECT_EQ(
      events.front(),
      R"(model-download-progress {"model_id":"m","downloaded":0,"total":0,"percentage":0.0})");
  // The total stays 0 because it was not announced, yet the last progress event reports 100
  // percent, so a listener must not work the percentage out from `total`.
  EXPECT_EQ(
      events[events.size() - 2],
      R"(model-download-progress {"model_id":"m","downloaded":40000,"total":0,"percentage":100.0})");
  // A resume answered without a length keeps what it got and is not thrown away.
  ModelsFixture fx2;
  // This entry has a digest, unlike the one above. It makes the resume checkable, so the 10000
  // bytes on disk are kept and 30000 more are appended.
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
  // Announces 1000 bytes, sends 13 and closes, which the client must treat as a broken transfer
  // and not as a short file.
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
  // A file that fails its digest is deleted, since resuming from wrong bytes could not repair it.
  // The cut-off transfer below keeps its partial file because those bytes may still be good.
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
  // `file_model` sets an empty URL; resetting it gives an entry with no URL at all, which is the
  // case behind the error text checked below.
  no_url.url.reset();
  ModelInfo cloud = file_model("cloud", "", std::nullopt);
  cloud.engine_type = EngineType::GeminiApi;
  auto m2 = fx.make({no_url, cloud});
  EXPECT_EQ(m2->download_model("no_url").error().text(), "No download URL for model");
  // A model of a cloud engine has no file to fetch, so the request succeeds although its URL is
  // empty.
  EXPECT_TRUE(m2->download_model("cloud").has_value());
}

TEST(ModelDownload, CancelWorksWhileTheServerSendsNothing) {
  ModelsFixture fx;
  std::string body = payload(100000);
  FileServer server(body);
  server.stall = true;
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
  // Starts as an error so that the success expected below can only come from the download's own
  // return value. The thread writes it, and the test reads it after the join.
  std::expected<void, velmo_app_lib::AppError> result =
      std::unexpected(velmo_app_lib::error_from_message("not run"));
  std::thread t([&] { result = m->download_model("m"); });
  // Cancel once the server has sent the first half and holds the rest back.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.half_sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to read it
  // The server is still holding its answer, so no further data arrives to wake the client. The
  // join below returns only if the cancel itself ends the wait.
  m->cancel_download("m");
  t.join();
  // A cancel counts as success for the caller; the cancelled event is what tells it apart from a
  // finished download.
  EXPECT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(fs::exists(fx.models_dir() / "m.bin.partial"));
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin"));
  EXPECT_EQ(fx.events().back(), R"(model-download-cancelled "m")");
  // The next download resumes from what was kept.
  const auto kept = fs::file_size(fx.models_dir() / "m.bin.partial");
  // The flag is cleared before the gate opens, so the next request takes the plain path and is not
  // held or cut off.
  server.stall = false;
  server.http.open_gate();
  ASSERT_TRUE(m->download_model("m").has_value());
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);
  auto received = server.http.received();
  EXPECT_GT(kept, 0u);
  // The offset must equal the size on disk. It is taken from the file and not assumed to be 50000,
  // since the cancel may come before everything sent has been written.
  EXPECT_EQ(received.back().get("Range"), fmt::format("bytes={}-", kept));
}

TEST(ModelDownload, TwoRequestsForOneModelMakeOneTransfer) {
  ModelsFixture fx;
  std::string body = payload(500000);
  FileServer server(body);
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    // Adds 1 for a success and 0 for a failure; the atomic lets three threads count without a
    // lock.
    threads.emplace_back([&] { ok += m->download_model("m").has_value(); });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 3);
  // Holds whichever way the threads interleave: a request that overlaps the transfer joins it, and
  // one that comes after it finds the installed file.
  EXPECT_EQ(server.http.received().size(), 1u);
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);
}

// Waits until `done` holds or 10 s have passed.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the deadline, so one that already holds returns without
  // sleeping, and one that comes true during the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ModelDownload, ARepeatedRequestJoinsTheRunningDownloadAndACancelStopsBoth) {
  ModelsFixture fx;
  std::string body = payload(100000);
  FileServer server(body);
  server.stall = true;
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body))});
  std::vector<std::thread> requests;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    requests.emplace_back([&] { ok += m->download_model("m").has_value(); });
  // The first event shows that a download has been registered, so the cancel has something to
  // stop. The stalled server keeps it from finishing in the meantime.
  ASSERT_TRUE(eventually([&] { return !fx.events().empty(); }));
  m->cancel_download("m");
  for (auto& t : requests)
    t.join();
  // A request that shares a cancelled transfer gets the same success as the one that started it.
  EXPECT_EQ(ok.load(), 2);
  // One transfer, stopped: the second request did not start another after the cancel.
  EXPECT_EQ(server.http.received().size(), 1u);
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin"));
  EXPECT_TRUE(fs::exists(fx.models_dir() / "m.bin.partial"));
  EXPECT_FALSE(m->get_model_info("m")->is_downloading);
}

TEST(ModelDownload, ACancelOrDeleteStopsOnlyItsOwnModel) {
  // Deleting a downloading model also cancels it, so both ways of stopping model a must leave
  // model b's transfer alone.
  for (bool by_delete : {false, true}) {
    ModelsFixture fx;
    std::string body = payload(100000);
    FileServer a(body), b(body);
    // Both servers stall so that neither download can finish by itself while the flags are
    // compared.
    a.stall = b.stall = true;
    auto m = fx.make(
        {file_model("a", a.url(), sha256_hex(body)), file_model("b", b.url(), sha256_hex(body))});
    std::expected<void, velmo_app_lib::AppError> result_b =
        std::unexpected(velmo_app_lib::error_from_message("not run"));
    std::thread ta([&] { (void)m->download_model("a"); });
    std::thread tb([&] { result_b = m->download_model("b"); });
    // Waits for both flags, so the stop hits a running download and b is running to be left alone,
    // and for b's partial file, so that b has begun writing.
    ASSERT_TRUE(eventually([&] {
      return m->get_model_info("a")->is_downloading && m->get_model_info("b")->is_downloading &&
             fs::exists(fx.models_dir() / "b.bin.partial");
    }));
    if (by_delete) {
      ASSERT_TRUE(m->delete_model("a").has_value());
    } else {
      m->cancel_download("a");
    }
    // Server a's gate is still closed, so this join depends on the cancel or delete ending the
    // transfer.
    ta.join();
    EXPECT_FALSE(m->get_model_info("a")->is_downloading) << by_delete;
    EXPECT_TRUE(m->get_model_info("b")->is_downloading) << by_delete;
    // Refreshing the status must not clear the flag of a download that is still running, even
    // though b's final file does not exist yet.
    m->update_download_status();
    EXPECT_TRUE(m->get_model_info("b")->is_downloading) << by_delete;
    // The held answer breaks off when released; the next request resumes and completes b.
    b.stall = false;
    b.http.open_gate();
    tb.join();
    // The released answer stops at half its length, so the first request for b normally ends in an
    // error and leaves a partial file for this one to resume.
    if (!result_b) result_b = m->download_model("b");
    ASSERT_TRUE(result_b.has_value()) << result_b.error().text();
    EXPECT_EQ(read_file(fx.models_dir() / "b.bin"), body);
  }
}

TEST(ModelDownload, DownloadsRunOnThreadsOfTheirOwnAndLeaveNoStateBehind) {
  ModelsFixture fx;
  std::string body = payload(50000);
  FileServer server(body);
  server.stall = true;
  RawServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto m = fx.make({file_model("m", server.url(), sha256_hex(body)),
                    file_model("gone", missing.url("/m.bin"), std::nullopt)});
  std::mutex mutex;
  std::optional<bool> result;
  std::thread::id ran_on;
  // The callback runs on another thread and captures locals by reference, so the mutex guards
  // both, and they have to outlive the download.
  m->start_download("m", [&](std::expected<void, velmo_app_lib::AppError> r) {
    std::lock_guard lock(mutex);
    result = r.has_value();
    ran_on = std::this_thread::get_id();
  });
  // start_download has returned while the transfer still waits on the server.
  ASSERT_TRUE(eventually([&] { return !fx.events().empty(); }));
  {
    std::lock_guard lock(mutex);
    // The server still holds the second half, so a result at this point would mean the callback
    // ran before the transfer ended.
    EXPECT_FALSE(result.has_value());
  }
  // Released, the held answer breaks off; the result arrives on the download's own thread.
  server.stall = false;
  server.http.open_gate();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return result.has_value();
  }));
  // `ran_on` can be read without the lock: it was written in the same locked section as `result`,
  // which the wait above has already seen set.
  EXPECT_NE(ran_on, std::this_thread::get_id());
  ASSERT_TRUE(m->download_model("m").has_value());
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body);

  // A failed download leaves no download state: a cancel afterwards finds none.
  ASSERT_FALSE(m->download_model("gone").has_value());
  // Capturing starts after the failed download, so the text found below comes from the cancel and
  // not from the failure.
  velmo_test::LogCapture log;
  m->cancel_download("gone");
  EXPECT_NE(log.text().find("No active download found for: gone"), std::string::npos) << log.text();
  EXPECT_FALSE(m->get_model_info("gone")->is_downloading);
}

// A server answering every request with the same raw bytes (chunked: no length).
std::string chunked(int status, const std::string& reason, const std::string& data) {
  // The chunk size is written in hexadecimal: 40000 bytes give "9c40". `data` must not be empty,
  // because a chunk of size 0 already marks the end of the body.
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         fmt::format("{:x}\r\n", data.size()) + data + "\r\n0\r\n\r\n";
}

TEST(ModelDownload, AResumeIsKeptOnlyWhenItCanBeCheckedAndEndsAtTheExpectedSize) {
  const std::string body = payload(40000);
  // Each case is one entry, one raw answer and one starting partial file. The size and the digest
  // are what the manager can check a result against, and having neither rules out a resume.
  struct Case {
    std::string what;
    std::string answer;                 // the raw answer to every request
    std::optional<std::string> sha;     // of the entry
    std::optional<std::uint64_t> size;  // of the entry
    std::size_t partial;                // bytes of `body` already there
    std::string error;                  // empty: installed as `body`
    bool range_sent;
  };
  // In the first case 10000 bytes are on disk and 40000 more arrive, so the size limit stops it.
  // In the second only the digest is known, so all 50000 bytes are taken and the mismatch shows
  // when they are hashed.
  const Case cases[] = {
      // A 206 answer without a length that sends the whole file again after a partial one.
      {"whole file after a partial, size known", chunked(206, "Partial Content", body),
       std::nullopt, 40000, 10000, "Download too large: more than the expected 40000 bytes", true},
      {"whole file after a partial, digest known", chunked(206, "Partial Content", body),
       sha256_hex(body), std::nullopt, 10000,
       "Model integrity check failed: expected " + sha256_hex(body) + ", got " +
           sha256_hex(body.substr(0, 10000) + body),
       true},
      // Nothing could check a resume: the partial file is dropped and the whole file fetched.
      {"no size, no digest", chunked(200, "OK", body), std::nullopt, std::nullopt, 10000, "",
       false},
      {"a longer answer than the size", chunked(200, "OK", body + "extra"), std::nullopt, 40000, 0,
       "Download too large: more than the expected 40000 bytes", false},
      {"a shorter answer than the size", chunked(200, "OK", body.substr(0, 30000)), std::nullopt,
       40000, 0, "Download incomplete: expected 40000 bytes, got 30000 bytes", false},
      {"416 for a partial file that only a size describes",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       std::nullopt, 40000, 10000, "Download incomplete: expected 40000 bytes, got 10000 bytes",
       true},
      {"a partial file of the expected size", "HTTP/1.1 500 Unused\r\n\r\n", std::nullopt, 40000,
       40000, "", false},
  };
  for (const auto& c : cases) {
    ModelsFixture fx;
    RawServer server(c.answer);
    ModelInfo info = file_model("m", server.url("/m.bin"), c.sha);
    info.expected_bytes = c.size;
    auto m = fx.make({info});
    // Zero means no partial file at all, not an empty one.
    if (c.partial > 0) write_file(fx.models_dir() / "m.bin.partial", body.substr(0, c.partial));
    auto r = m->download_model("m");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().text();
      EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), body) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
      EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin")) << c.what;
      // In these cases the failed partial file goes too. Kept, it would make the next request
      // resume from the same unusable bytes.
      EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin.partial")) << c.what;
    }
    const auto requests = server.requests();
    // A partial file that already has the expected size is installed without a request, so the 500
    // answer is never asked for. The other cases make exactly one request.
    if (c.partial == 40000) {
      EXPECT_TRUE(requests.empty()) << c.what;
    } else {
      ASSERT_EQ(requests.size(), 1u) << c.what;
      EXPECT_EQ(requests[0].find("Range: bytes=") != std::string::npos, c.range_sent) << c.what;
    }
    for (const auto& e : fx.events()) {
      if (!e.starts_with("model-download-progress ")) continue;
      // Skips the event name and the space after it, 24 characters, to leave the JSON payload.
      const auto j = nlohmann::json::parse(e.substr(24));
      EXPECT_LE(j["percentage"].get<double>(), 100.0) << c.what << " " << e;
      // A total of 0 stands for an unannounced length, where comparing the downloaded count with
      // it would mean nothing.
      if (j["total"].get<std::uint64_t>() > 0) {
        EXPECT_LE(j["downloaded"].get<std::uint64_t>(), j["total"].get<std::uint64_t>()) << e;
      }
    }
  }
}

// An entry whose download is an archive. The filename is the installed folder, so the transfer
// goes to "p-model.partial" and unpacking to "p-model.extracting".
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
    // Only the contents of "top" end up in "p-model"; the loose README beside it is left out of
    // the install.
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
  // Three ways to reach outside the target folder: climbing with "..", an absolute path, and a
  // link pointing elsewhere. The digests match their archives, so a refusal has to come from the
  // unpacking.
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
    // A refused member leaves the archive on disk, unlike an archive that exceeds a size or member
    // limit, whose partial file is removed.
    EXPECT_TRUE(fs::exists(fx.models_dir() / "p-model.partial"));
    auto events = fx.events();
    EXPECT_TRUE(events.back().starts_with(
        R"(model-extraction-failed {"model_id":"p","error":"Failed to extract archive: )"))
        << events.back();
  }
}

TEST(ModelArchive, MemberPathsThatStayInsideTheFolder) {
  using velmo_app_lib::managers::model::safe_member_path;
  // Only a component that is exactly ".." is refused, so "a..b/..c" and "..." pass. The check does
  // not resolve paths: "top/x/../.." would end in the folder itself and is still refused.
  const std::pair<const char*, bool> cases[] = {{"top/encoder.onnx", true},
                                                {"top/", true},
                                                {"a..b/..c", true},
                                                {"...", true},
                                                {"", false},
                                                {"/top/a", false},
                                                {"..", false},
                                                {"top/..", false},
                                                {"top/../../evil", false},
                                                {"../top", false},
                                                {"top/x/../..", false}};
  for (auto [path, safe] : cases)
    EXPECT_EQ(safe_member_path(path), safe) << path;
}

TEST(ModelArchive, TheLastAllowedMemberIsUnpacked) {
  std::vector<TarEntry> entries;
  // Fills the archive to the limit exactly, so an off-by-one in the count would refuse the last
  // member. That member is "f9999" as long as the limit is 10000.
  for (std::size_t i = 0; i < velmo_app_lib::managers::model::kMaxArchiveMembers; ++i)
    entries.push_back({"f" + std::to_string(i), "x"});
  TempDir dir;
  write_file(dir.path() / "m.tar.gz", make_tar_gz(entries));
  fs::create_directory(dir.path() / "out");
  auto r = velmo_app_lib::managers::model::unpack_tar_gz(dir.path() / "m.tar.gz",
                                                         dir.path() / "out", 1u << 20);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(read_file(dir.path() / "out" / "f9999"), "x");
}

// An old-style GNU sparse member ("S"): one stored block that its map places at `offset`.
std::string sparse_member_tar(std::uint64_t offset, std::uint64_t real_size) {
  // The block starts as zeros and `put` overwrites in place, so it stays 512 bytes long. Numbers
  // are written one digit short of their field, which leaves a zero byte to end them.
  std::string header(512, '\0');
  auto put = [&](std::size_t at, const std::string& text) {
    header.replace(at, text.size(), text);
  };
  auto octal = [](std::uint64_t v, int digits) { return fmt::format("{:0{}o}", v, digits); };
  put(0, "sparse.bin");
  put(100, octal(0644, 7));
  put(108, octal(0, 7));
  put(116, octal(0, 7));
  // The size field counts the bytes stored in the archive, one block, and not the size of the
  // unpacked file, which goes in at 483.
  put(124, octal(512, 11));
  put(136, octal(0, 11));
  header[156] = 'S';
  put(257, std::string("ustar  ", 7));
  // The first entry of the sparse map: where the stored block goes in the unpacked file, then its
  // length. Eleven octal digits hold values below 8 GiB, enough for the largest offset used, 1
  // GiB.
  put(386, octal(offset, 11));
  put(398, octal(512, 11));
  put(483, octal(real_size, 11));
  // The checksum is defined over the header with its own field filled with spaces, so they go in
  // before the sum and the digits replace them afterwards. Any later change to another field would
  // make the header invalid.
  put(148, "        ");
  unsigned sum = 0;
  for (unsigned char c : header)
    sum += c;
  put(148, octal(sum, 6));
  header[154] = '\0';
  header[155] = ' ';
  // Left uncompressed: the reader takes a plain tar as well as a gzipped one.
  return header + std::string(512, 'x') + std::string(1024, '\0');
}

TEST(ModelArchive, ASparseMemberIsBoundedByWhereItsDataEnds) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t real_size;
    bool fits;
  };
  // The bound is 1 MiB. The last two members declare a size within it and place their data
  // beyond it; the first check cannot see that, the blocks' ends must.
  constexpr std::uint64_t kMiB = 1u << 20;
  // The second case puts its 512 bytes at 1048064, so they end exactly at 1048576 and still fit.
  // The third starts there and ends 512 bytes past the bound, although it declares a size of only
  // 4096.
  const Case cases[] = {
      {0, 512, true}, {kMiB - 512, kMiB, true}, {kMiB, 4096, false}, {1ull << 30, 4096, false}};
  for (auto [offset, real_size, fits] : cases) {
    TempDir dir;
    write_file(dir.path() / "m.tar", sparse_member_tar(offset, real_size));
    fs::create_directory(dir.path() / "out");
    auto r = velmo_app_lib::managers::model::unpack_tar_gz(dir.path() / "m.tar", dir.path() / "out",
                                                           kMiB);
    if (fits) {
      ASSERT_TRUE(r.has_value()) << offset << ": " << r.error();
      // The unpacked file has the declared size even though the archive stores just 512 bytes of
      // it.
      EXPECT_EQ(fs::file_size(dir.path() / "out" / "sparse.bin"), real_size);
    } else {
      ASSERT_FALSE(r.has_value()) << offset;
      EXPECT_NE(r.error().find("the archive unpacks to more than"), std::string::npos)
          << offset << ": " << r.error();
    }
  }
}

TEST(ModelDownload, AnArchiveIsBoundedWhetherOrNotADigestVouchesForIt) {
  std::vector<TarEntry> many;
  // One member more than the limit of 10000, each a single byte, so the count is exceeded while
  // the data stays tiny.
  for (int i = 0; i < 10001; ++i)
    many.push_back({"top/f" + std::to_string(i), "x"});
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::optional<std::uint64_t> free_space;
    std::string error_part;
  };
  // The zeros compress to a small download, and with no free space figure given the limit has to
  // come from elsewhere. The second case leaves 1000 bytes after the reserve is taken off, which
  // 5000 bytes of payload exceed.
  const Case cases[] = {
      {"a small archive that unpacks to 40 MiB",
       {{"top/zeros.bin", std::string(40u << 20, '\0')}},
       std::nullopt,
       "the archive unpacks to more than"},
      {"more than the free space",
       {{"top/a.bin", payload(5000)}},
       velmo_app_lib::managers::model::kFreeSpaceReserve + 1000,
       "the archive unpacks to more than 1000 bytes"},
      {"too many members", many, std::nullopt, "the archive has more than 10000 members"},
  };
  for (const auto& c : cases) {
    // A matching digest shows only that the archive is the expected one; the limits on what it
    // unpacks to apply all the same.
    for (bool with_digest : {false, true}) {
      ModelsFixture fx;
      std::string tgz = make_tar_gz(c.entries);
      FileServer server(tgz);
      ModelInfo info = dir_model(server.url(), sha256_hex(tgz));
      if (!with_digest) info.expected_sha256.reset();
      // Builds the context by hand, because `free_space` has to be replaced before the manager
      // takes the context over.
      auto context = fx.context({info});
      context.free_space = [&](const fs::path&) { return c.free_space; };
      auto m = ModelManager::create(std::move(context)).value();
      auto r = m->download_model("p");
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos)
          << c.what << ": " << r.error().text();
      // Nothing is left behind.
      EXPECT_FALSE(fs::exists(fx.models_dir() / "p-model")) << c.what;
      EXPECT_FALSE(fs::exists(fx.models_dir() / "p-model.extracting")) << c.what;
      EXPECT_FALSE(fs::exists(fx.models_dir() / "p-model.partial")) << c.what;
      EXPECT_FALSE(m->get_model_info("p")->is_downloaded);
    }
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
  // The partial file shows that the transfer is running. Deleting earlier could find nothing to
  // cancel, and the thread might then start the download after the delete.
  while (!fs::exists(fx.models_dir() / "m.bin.partial") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(m->delete_model("m").has_value());
  t.join();
  // A plain cancel keeps the partial file for a resume; a delete must remove it as well, and the
  // ending download must not leave it behind again.
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin.partial"));
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin"));
}

}  // namespace
}  // namespace velmo_test
