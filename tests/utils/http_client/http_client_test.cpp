/*
 * Checks the HTTP helpers on plain values and the curl client against servers running on this
 * machine. A typical client test registers routes, starts the server, sends one request, then
 * compares the result and often what the server recorded. An HTTP error status still counts as an
 * answer; a failure is an error with a kind, a message and, if the answer had begun, its head.
 * Servers that pause at a gate or drip bytes bring on the timeouts, and an injected variable
 * lookup keeps the machine's proxy settings out.
 */
#include "utils/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stop_token>
#include <thread>

#include "utils/http_client/local_server.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib::utils {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using velmo_test::LocalServer;

// The lookup owns its copy of the map, so it stays valid after the caller's map is gone.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    // An unset variable gives nullopt, while one set to "" gives an empty string; the proxy cases
    // use both.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A client that sees no proxy variables, whatever the test machine's environment holds.
CurlHttpClient direct_client(std::vector<HttpHeader> defaults = {}) {
  // A request's own header replaces a default of the same name, as the first client test checks.
  return CurlHttpClient(CurlHttpClientOptions{std::move(defaults), env_of({})});
}

// A code without a standard phrase still gets a text: 499 keeps its number and a placeholder.
TEST(HttpClientHelpers, StatusTextHasCodeAndStandardPhrase) {
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {499, "499 <unknown status code>"},
  };
  for (const auto& [code, text] : cases)
    EXPECT_EQ(status_text(code), text) << code;
}

// Line ends are refused because they would finish the header line and let the rest of the value
// pass as another header. The strings with an explicit length hold bytes that need it: a plain
// literal would stop at the NUL, leaving only "nul", which is valid.
TEST(HttpClientHelpers, HeaderValueRuleAllowsTabPrintableAndHighBytesOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"sk-abc 123", true},
      {"with\ttab", true},
      {"caf\xc3\xa9", true},
      {std::string("\x80\xff", 2), true},
      {"line\n", false},
      {"cr\r", false},
      {std::string("nul\0x", 5), false},
      {"del\x7f", false},
      {"bell\x07", false},
  };
  for (const auto& [value, ok] : cases)
    EXPECT_EQ(is_valid_header_value(value), ok) << value;

  // A name is stricter than a value: it may not be empty, and a blank or colon in it would break
  // the "name: value" form.
  EXPECT_TRUE(is_valid_header_name("x-goog-api-key"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("bad name"));
  EXPECT_FALSE(is_valid_header_name("colon:"));
}

// The third field marks a header as a credential when its name does not tell, as with X-Custom.
// The redirect test below marks X-Private the same way and expects it to stay with its origin.
TEST(HttpClientHelpers, CredentialHeadersAreRecognisedByNameOrFlag) {
  EXPECT_TRUE(is_sensitive_header({"Authorization", "Bearer x"}));
  EXPECT_TRUE(is_sensitive_header({"x-api-key", "k"}));
  EXPECT_TRUE(is_sensitive_header({"X-Goog-Api-Key", "k"}));
  EXPECT_TRUE(is_sensitive_header({"Cookie", "a=b"}));
  EXPECT_TRUE(is_sensitive_header({"X-Custom", "v", true}));
  EXPECT_FALSE(is_sensitive_header({"Content-Type", "application/json"}));
  EXPECT_FALSE(is_sensitive_header({"anthropic-version", "2023-06-01"}));
}

TEST(HttpClientHelpers, RedactUrlDropsUserInfoOnly) {
  EXPECT_EQ(redact_url("https://user:pw@host:8080/v1?q=1"), "https://host:8080/v1?q=1");
  EXPECT_EQ(redact_url("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(redact_url("not a url"), "not a url");
}

// The ALL_PROXY forms come before HTTPS_PROXY, and that comes before http_proxy. A value that is
// empty, has an unsupported scheme, lacks a host or is not UTF-8 does not end the search; the next
// variable gets its turn. An address without a scheme, such as "proxy.local:3128", is accepted and
// returned as written.
TEST(HttpClientHelpers, ProxyIsTheFirstUsableVariableInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"http_proxy", "http://p:1"}}, "http://p:1"},
      {{{"HTTPS_PROXY", "http://a:1"}, {"http_proxy", "http://b:2"}}, "http://a:1"},
      {{{"ALL_PROXY", "socks5h://s:1080"}, {"HTTPS_PROXY", "http://a:1"}}, "socks5h://s:1080"},
      {{{"all_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://a:1"}}, "http://lower:1"},
      // Not a proxy address: the next variable is used.
      {{{"ALL_PROXY", "ftp://x:1"}, {"HTTPS_PROXY", "http://a:1"}}, "http://a:1"},
      {{{"ALL_PROXY", "http://"}, {"https_proxy", "proxy.local:3128"}}, "proxy.local:3128"},
      {{{"ALL_PROXY", ""}, {"HTTP_PROXY", "http://h:1"}}, "http://h:1"},
      // Not valid UTF-8: skipped.
      {{{"ALL_PROXY", "http://\xff\xfe:1"}, {"http_proxy", "http://ok:1"}}, "http://ok:1"},
      {{{"ALL_PROXY", "::::"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // On a failure the message shows the value of the case's first variable in name order, which
    // is enough to find the case.
    EXPECT_EQ(proxy_from_environment(env_of(c.env)), c.proxy)
        << (c.env.empty() ? "" : c.env.begin()->second);
  }
  EXPECT_EQ(no_proxy_from_environment(env_of({{"no_proxy", "localhost"}})), "localhost");
}

TEST(CurlHttpClient, SendsMethodBodyAndHeadersAndReturnsTheAnswer) {
  LocalServer server;
  server.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    server.record(req);
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.start();

  // One default is left alone and the other is overridden by the request, to show both outcomes.
  auto client = direct_client({{"User-Agent", "default-agent"}, {"X-Default", "d"}});
  HttpRequest req;
  req.method = "POST";
  req.url = server.url("/echo");
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Default", "overridden"},
                 {"x-empty", ""},
                 {"x-spaced", "a b"}};
  // Long enough that libcurl would otherwise ask for 100-continue.
  req.body = R"({"k":")" + std::string(5000, 'v') + R"("})";
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status(), 201);
  EXPECT_TRUE(res->ok());
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->head.header("x-reply"), "yes");
  // The head carries the address that gave the answer; without a redirect that is the requested
  // one.
  EXPECT_EQ(res->head.url, req.url);

  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, req.body);
  EXPECT_EQ(got[0].get("Content-Type"), "application/json");
  // A count of one shows that the header was not sent twice; get() alone might hide a second copy.
  EXPECT_EQ(got[0].headers.count("Content-Type"), 1u);
  EXPECT_EQ(got[0].get("User-Agent"), "default-agent");
  EXPECT_EQ(got[0].get("X-Default"), "overridden");
  EXPECT_EQ(got[0].headers.count("X-Default"), 1u);
  EXPECT_EQ(got[0].get("x-spaced"), "a b");
  // With an Expect header, libcurl holds the body back until the server agrees or a wait runs out.
  EXPECT_FALSE(got[0].has("Expect"));
}

// The raw server keeps the request's bytes as they came, where a parsed header could have lost its
// outer blanks.
TEST(CurlHttpClient, HeaderValuesGoOutByteForByte) {
  velmo_test::RawServer server;
  auto client = direct_client();
  HttpRequest req{.url = server.url("/raw")};
  req.headers = {
      {"x-empty", ""}, {"x-blanks", " key "}, {"x-tab", "a\tb"}, {"x-high", "caf\xc3\xa9"}};
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "ok");
  const auto raw = server.requests().at(0);
  // libcurl takes "name:" without a value as an order to leave that header out, so an empty value
  // needs special handling to reach the server.
  EXPECT_THAT(raw, HasSubstr("\r\nx-empty:\r\n"));
  // The first blank after the colon is the separator; the second one and the trailing one belong
  // to the value " key ".
  EXPECT_THAT(raw, HasSubstr("\r\nx-blanks:  key \r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nx-tab: a\tb\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nx-high: caf\xc3\xa9\r\n"));
}

// Only a transfer that fails gives an error. A 404 arrives as a value whose ok() is false, with
// its body for the caller to read.
TEST(CurlHttpClient, ErrorStatusesAreResponsesWithTheirBody) {
  LocalServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  server.start();
  auto client = direct_client();
  auto res = client.send(HttpRequest{.url = server.url("/missing")});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status(), 404);
  EXPECT_FALSE(res->ok());
  EXPECT_EQ(res->body, "no such thing");
}

TEST(CurlHttpClient, RefusesBadAddressesAndHeadersWithoutSending) {
  auto client = direct_client();
  // The last two cases have a valid address, so InvalidHeader instead of a connection error shows
  // that headers are checked before connecting.
  const std::pair<HttpRequest, HttpErrorKind> cases[] = {
      {HttpRequest{.url = "file:///etc/passwd"}, HttpErrorKind::InvalidUrl},
      {HttpRequest{.url = "ftp://127.0.0.1/x"}, HttpErrorKind::InvalidUrl},
      {HttpRequest{.url = "not a url"}, HttpErrorKind::InvalidUrl},
      {HttpRequest{.url = ""}, HttpErrorKind::InvalidUrl},
      {HttpRequest{.url = "http://127.0.0.1:1/", .headers = {{"X-Key", "a\nb"}}},
       HttpErrorKind::InvalidHeader},
      {HttpRequest{.url = "http://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}},
       HttpErrorKind::InvalidHeader},
  };
  for (const auto& [req, kind] : cases) {
    auto res = client.send(req);
    ASSERT_FALSE(res.has_value()) << req.url;
    EXPECT_EQ(res.error().kind, kind) << req.url << ": " << res.error().message;
    EXPECT_FALSE(res.error().message.empty());
  }
  // The address has user info but no host. The error message must describe it without repeating
  // the password.
  auto res = client.send(HttpRequest{.url = "https://user:secret@/x"});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message, ::testing::Not(HasSubstr("secret")));
}

TEST(CurlHttpClient, RefusedConnectionIsAConnectError) {
  const int port = velmo_test::free_port();
  auto client = direct_client();
  auto res = client.send(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::Connect) << res.error().message;
  // No answer ever began, so there is no head to report.
  EXPECT_FALSE(res.error().head.has_value());
}

TEST(CurlHttpClient, ConnectionThatNeverCompletesHitsTheConnectTimeout) {
  // A listener whose accept queue is full drops further connection attempts.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 from the zeroed address lets the system choose a free port; getsockname then reads the
  // chosen one back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  // Even with a backlog of 0, Linux queues a connection, so several are opened to fill the queue.
  // They are non-blocking because a connect beyond the queue would otherwise hang here.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto client = direct_client();
  HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/",
                  .connect_timeout = 300ms};
  auto res = client.send(req);
  // The sockets are closed before the assertions, since a failed ASSERT leaves the function at
  // once.
  for (const int fd : fillers)
    ::close(fd);
  ::close(listener);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::ConnectTimeout) << res.error().message;
  EXPECT_EQ(res.error().message, "request timed out: no connection within 0.3 s");
}

TEST(CurlHttpClient, RangeRequestAndStreamedBodyWithProgress) {
  const std::string content = "0123456789abcdefghij";
  LocalServer server;
  // The handler always offers all 20 bytes; httplib cuts out the requested range and sets status
  // 206 itself.
  server.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    server.record(req);
    res.set_content(content, "application/octet-stream");
  });
  server.start();
  auto client = direct_client();

  std::string streamed;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  std::optional<int> head_status;
  HttpRequest req{.url = server.url("/file")};
  // Starting at offset 5 leaves 15 of the 20 bytes.
  req.range_from = 5;
  req.on_head = [&](const HttpResponseHead& head) {
    head_status = head.status;
    return true;
  };
  req.on_body = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  req.on_progress = [&](std::uint64_t got, std::optional<std::uint64_t> total) {
    progress.emplace_back(got, total);
    return true;
  };
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status(), 206);
  EXPECT_EQ(head_status, 206);
  EXPECT_EQ(streamed, content.substr(5));
  // A body handed to on_body is not collected as well.
  EXPECT_TRUE(res->body.empty());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, content.size() - 5);
  // The total is the length of this answer, 15, and not the size of the whole file.
  EXPECT_EQ(progress.back().second, content.size() - 5);
  EXPECT_EQ(server.received().at(0).get("Range"), "bytes=5-");

  // The end of the range is inclusive, so 5 to 7 gives the three bytes "567".
  req.range_to = 7;
  // Without a body receiver the client collects the body in the response again.
  req.on_body = nullptr;
  res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "567");
  EXPECT_EQ(server.received().at(1).get("Range"), "bytes=5-7");
}

// The receiver of a download must not take an error page for file content. With status 410 the
// body goes into the response and on_body is not called.
TEST(CurlHttpClient, ErrorBodiesAreCollectedEvenWhenStreaming) {
  LocalServer server;
  server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("gone for good", "text/plain");
  });
  server.start();
  auto client = direct_client();
  bool streamed = false;
  HttpRequest req{.url = server.url("/gone")};
  req.on_body = [&](std::string_view) {
    streamed = true;
    return true;
  };
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status(), 410);
  EXPECT_EQ(res->body, "gone for good");
  EXPECT_FALSE(streamed);
}

// A server that sends `first` and then nothing until its gate opens.
void serve_stalling_body(LocalServer& server, const std::string& first) {
  // `first` is copied because the handler runs after this function has returned. The server is
  // held by reference, so it must outlive its requests.
  server.server().Get("/slow", [&server, first](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&server, first, sent = false](std::size_t, httplib::DataSink& sink) mutable {
          if (!sent) {
            sent = true;
            sink.write(first.data(), first.size());
            return true;
          }
          server.wait_gate();
          sink.done();
          return true;
        });
  });
}

TEST(CurlHttpClient, CallbackOrStopRequestCancelsTheTransfer) {
  LocalServer server;
  serve_stalling_body(server, "first chunk");
  server.start();
  auto client = direct_client();

  // The body sink refuses the first chunk.
  HttpRequest req{.url = server.url("/slow")};
  // Returning false from a callback ends the transfer as Cancelled, the same kind as a stop
  // request.
  req.on_body = [](std::string_view) { return false; };
  auto res = client.send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
  // The head had arrived before the first chunk, so the error still carries it.
  ASSERT_TRUE(res.error().head.has_value());
  EXPECT_EQ(res.error().head->status, 200);

  // A stop request while the server holds the body back.
  std::stop_source stop;
  std::atomic<bool> got_chunk = false;
  HttpRequest req2{.url = server.url("/slow")};
  req2.cancel = stop.get_token();
  req2.on_body = [&](std::string_view) {
    got_chunk = true;
    got_chunk.notify_all();
    return true;
  };
  // The stop is requested only after a chunk has arrived, so it meets a transfer that is under way
  // and waiting for more data.
  std::thread stopper([&] {
    got_chunk.wait(false);
    stop.request_stop();
  });
  res = client.send(req2);
  // Joined before the assertions: destroying a thread that is still joinable ends the whole
  // program.
  stopper.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(res.error().message, "request cancelled");
}

TEST(CurlHttpClient, StalledServerTimesOutBeforeAndDuringTheBody) {
  LocalServer server;
  server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    server.wait_gate();
    res.set_content("late", "text/plain");
  });
  serve_stalling_body(server, "some bytes");
  server.start();
  auto client = direct_client();

  // Nothing at all is sent, not even a status line, so the stall is reported without a head.
  HttpRequest req{.url = server.url("/silent"), .stall_timeout = 300ms};
  auto res = client.send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::Stalled);
  EXPECT_EQ(res.error().message, "request timed out: no data received for 0.3 s");
  EXPECT_FALSE(res.error().head.has_value());

  // Long enough for the head to arrive on a busy machine; the body then stalls for good.
  HttpRequest req2{.url = server.url("/slow"), .stall_timeout = 1500ms};
  res = client.send(req2);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::Stalled);
  // The presence of the head tells a stall within the body from one before the answer.
  ASSERT_TRUE(res.error().head.has_value());
  EXPECT_EQ(res.error().head->status, 200);
}

// Serves `path` with `status` as a chunked body of `total` bytes, `chunk` bytes every `pause`.
void serve_long_body(LocalServer& server, const std::string& path, int status, std::size_t total,
                     std::size_t chunk, std::chrono::milliseconds pause) {
  // Everything is captured by copy, as the handler outlives this call.
  server.server().Get(path, [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [=, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent >= total) {
            sink.done();
            return true;
          }
          const std::string part(std::min(chunk, total - sent), 'x');
          sent += part.size();
          if (pause.count() > 0) std::this_thread::sleep_for(pause);
          // A failed write, for instance after the client has hung up, returns false and ends the
          // body early.
          return sink.write(part.data(), part.size());
        });
  });
}

TEST(CurlHttpClient, AnswersHeldInMemoryAreBoundedInSize) {
  LocalServer server;
  // 64 MiB is far above the 1 MiB bound set below, so the client has to stop in the middle of the
  // body.
  serve_long_body(server, "/huge", 200, 64u << 20, 65536, 0ms);
  serve_long_body(server, "/huge-error", 500, 64u << 20, 65536, 0ms);
  serve_long_body(server, "/small", 200, 3u << 20, 65536, 0ms);
  server.start();
  auto client = direct_client();
  struct Case {
    std::string path;
    bool streamed;
  };
  // A collected answer, and an error answer (always collected, even when streaming).
  for (const Case& c : {Case{"/huge", false}, Case{"/huge-error", true}}) {
    HttpRequest req{.url = server.url(c.path)};
    req.max_collected_body = 1u << 20;
    // The receiver would accept everything; the 500 status alone makes the client collect this
    // body, and so the bound applies.
    if (c.streamed) req.on_body = [](std::string_view) { return true; };
    auto res = client.send(req);
    ASSERT_FALSE(res.has_value()) << c.path;
    EXPECT_EQ(res.error().kind, HttpErrorKind::TooLarge) << c.path;
    EXPECT_EQ(res.error().message, "the answer is larger than 1048576 bytes");
  }
  // A streamed body is the receiver's to bound; a collected one within the bound arrives whole.
  std::uint64_t streamed = 0;
  HttpRequest stream{.url = server.url("/small")};
  // The body is three times this bound, yet it passes, because streamed bytes are not held in
  // memory.
  stream.max_collected_body = 1u << 20;
  stream.on_body = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  ASSERT_TRUE(client.send(stream).has_value());
  EXPECT_EQ(streamed, 3u << 20);
  // No bound is set here, so the default must allow at least 3 MiB.
  auto whole = client.send(HttpRequest{.url = server.url("/small")});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body.size(), 3u << 20);
}

TEST(CurlHttpClient, ABodyThatKeepsDrippingEndsAtTheDeadline) {
  LocalServer server;
  // A byte every 20 ms for up to 20 s: never stalled, never finished in time.
  serve_long_body(server, "/drip", 200, 1000, 1, 20ms);
  server.start();
  auto client = direct_client();
  // The 20 ms gaps stay well below the stall limit of 300 ms, which starts anew with new data.
  // Only the deadline, counted over the whole request, can end this transfer.
  HttpRequest req{.url = server.url("/drip"), .stall_timeout = 300ms, .deadline = 700ms};
  const auto started = std::chrono::steady_clock::now();
  auto res = client.send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::DeadlineExceeded);
  EXPECT_EQ(res.error().message, "request timed out: no complete answer within 0.7 s");
  ASSERT_TRUE(res.error().head.has_value());
  // The full body would take 20 s, so less than 15 s proves that it was cut off, with ample room
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(CurlHttpClient, CredentialsAreNotForwardedToAnotherOrigin) {
  // Two servers on the same machine differ in their port, which is enough to make them different
  // origins.
  LocalServer other;
  other.server().Post("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_content("other", "text/plain");
  });
  other.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    other.record(req);
    res.set_content("other", "text/plain");
  });
  other.start();

  LocalServer origin;
  origin.server().Post("/same", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // A relative Location is resolved against the address that sent it, so this one stays on
    // `origin`.
    res.set_header("Location", "/landing");
  });
  origin.server().Post("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    origin.record(req);
    res.set_content("same", "text/plain");
  });
  origin.server().Post("/away307", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.url("/landing"));
  });
  origin.server().Post("/away302", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url("/landing"));
  });
  origin.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  origin.server().Get("/tofile", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  origin.start();

  // The client's default headers can hold credentials too, so Authorization is set here and not in
  // the request.
  auto client = direct_client({{"Authorization", "Bearer default-secret"}});
  // Builds a POST with two credentials known by name, one marked by flag, and X-Title as an
  // ordinary header that may travel.
  const auto request = [&](const std::string& path) {
    HttpRequest req{.method = "POST", .url = origin.url(path)};
    req.headers = {{"Content-Type", "application/json"},
                   {"x-api-key", "k1"},
                   {"x-goog-api-key", "k2"},
                   {"X-Private", "p", true},
                   {"X-Title", "Velmo"}};
    req.body = R"({"a":1})";
    return req;
  };

  // Same origin: everything is kept.
  auto res = client.send(request("/same"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "same");
  // After a redirect the head names the final address, not the one first asked for.
  EXPECT_EQ(res->head.url, origin.url("/landing"));
  auto same = origin.received();
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].get("Authorization"), "Bearer default-secret");
  EXPECT_EQ(same[0].get("x-api-key"), "k1");
  EXPECT_EQ(same[0].body, R"({"a":1})");

  // Another port: no credential reaches it; 307 keeps method and body, 302 turns POST into GET.
  res = client.send(request("/away307"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  res = client.send(request("/away302"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  const auto away = other.received();
  ASSERT_EQ(away.size(), 2u);
  for (const auto& r : away) {
    for (const char* name : {"Authorization", "x-api-key", "x-goog-api-key", "X-Private"}) {
      EXPECT_FALSE(r.has(name)) << name;
    }
    // Ordinary headers still follow the redirect, so the client removes the credentials and not
    // all headers.
    EXPECT_EQ(r.get("X-Title"), "Velmo");
  }
  EXPECT_EQ(away[0].method, "POST");
  EXPECT_EQ(away[0].body, R"({"a":1})");
  EXPECT_EQ(away[1].method, "GET");
  EXPECT_EQ(away[1].body, "");

  // The route redirects to itself, so only the limit of 3 ends the chain.
  res = client.send(HttpRequest{.url = origin.url("/loop"), .max_redirects = 3});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::TooManyRedirects);

  // A redirect's target has to pass the same scheme rule as a first address; otherwise a server
  // could lead the client to local files.
  res = client.send(HttpRequest{.url = origin.url("/tofile")});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidUrl);

  // Not following: the redirect itself is the answer.
  res = client.send(HttpRequest{.url = origin.url("/loop"), .follow_redirects = false});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status(), 302);
}

TEST(CurlHttpClient, UsesTheProxyFromTheEnvironmentUnlessTheHostIsExcluded) {
  LocalServer proxy;
  // The pattern takes any path, since a request sent through a proxy names the whole target
  // address.
  proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxy.record(req);
    res.set_content("via proxy", "text/plain");
  });
  proxy.start();
  LocalServer target;
  target.server().Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  target.start();

  // The unsupported gopher address is passed over, so HTTP_PROXY is the one used. The two servers
  // answer with different texts, and the body therefore tells which way the request went.
  CurlHttpClient proxied(CurlHttpClientOptions{
      {}, env_of({{"ALL_PROXY", "gopher://nope"}, {"HTTP_PROXY", proxy.url()}})});
  auto res = proxied.send(HttpRequest{.url = target.url("/direct")});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "via proxy");
  ASSERT_EQ(proxy.received().size(), 1u);

  // The same proxy is configured, but NO_PROXY names the target's host, so the request goes
  // straight to it.
  CurlHttpClient bypass(
      CurlHttpClientOptions{{}, env_of({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}})});
  res = bypass.send(HttpRequest{.url = target.url("/direct")});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "direct");
}

}  // namespace
}  // namespace velmo_app_lib::utils
