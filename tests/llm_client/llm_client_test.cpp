/*
 * Tests the chat-completion client from the headers it builds to the answers and errors it
 * returns. Most tests send real HTTP requests to a server on the loopback interface, which records
 * what arrived and replies with a status and body the test chose. Raw servers supply broken
 * replies, and a fake HTTP client shows the request before any transport touches it. Results have
 * three forms that the tests keep apart: a text, an answer without text, and an error message.
 */
#include "llm_client/llm_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/http_client/fake_http_client.h"
#include "utils/http_client/local_server.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib::llm_client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmo_test::LocalServer;
using Headers = std::vector<std::pair<std::string, std::string>>;
using ChatResult = std::expected<std::optional<std::string>, std::string>;

// One client is created on first use and shared by the tests. Its lookup function finds no value
// for any name, so the results do not depend on the machine running the tests.
utils::CurlHttpClient& direct_http() {
  static utils::CurlHttpClient client(
      utils::CurlHttpClientOptions{{}, [](const char*) { return std::optional<std::string>(); }});
  return client;
}

// The default Gemini address is a loopback port where normally nothing listens, for tests that
// should not contact Gemini at all.
ClientOptions options_for(std::string gemini_base = "http://127.0.0.1:1/v1beta/models") {
  ClientOptions o;
  o.http = &direct_http();
  o.gemini_api_base = std::move(gemini_base);
  // Short enough to keep the stall test quick; it also appears in the expected message as 0.3 s.
  o.stall_timeout = 300ms;
  return o;
}

// Turns headers into name and value pairs that gtest can compare and print. The order is kept, so
// the comparisons check it too.
Headers plain(const std::vector<utils::HttpHeader>& headers) {
  Headers out;
  for (const auto& h : headers)
    out.emplace_back(h.name, h.value);
  return out;
}

// A fake chat-completion service under /v1 (and a Gemini one under /v1beta/models).
struct FakeProvider {
  // Status and body are read when a request arrives, so a test can change them between two calls
  // and reuse the same server.
  int status = 200;
  std::string body =
      R"({"choices":[{"message":{"role":"assistant","content":"  cleaned text  "}}]})";

  // Last member: destroyed first, while the fields its handlers read still exist.
  LocalServer server;

  FakeProvider() {
    server.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before a possible wait, so stalled requests are listed as well.
      server.record(req);
      // Both values are copied before the gate, so a reply that was held back does not pick up
      // fields changed in the meantime.
      const int answer_status = status;
      const std::string answer_body = body;
      // Holds the reply until the gate opens, which lets the client run into its stall timeout.
      if (req.path.starts_with("/stall")) server.wait_gate();
      res.status = answer_status;
      res.set_content(answer_body, "application/json");
    });
    server.start();
  }
  // The path becomes part of the base address, so a test can add trailing slashes or choose the
  // stalling route.
  Provider provider(std::string id, std::string path = "/v1") {
    return Provider{std::move(id), "Label", server.url(path)};
  }
  ClientOptions options() { return options_for(server.url("/v1beta/models")); }
};

// The fixed headers come first, and a key adds its own headers after them. An empty key adds none,
// not even an empty one. The provider id is compared exactly: "anthropic" uses x-api-key and a
// version header, "Anthropic" gets the usual Bearer form.
TEST(BuildRequestHeaders, FixedHeadersThenTheKeySchemeOfTheProvider) {
  const Headers fixed = {{"Content-Type", "application/json"},
                         {"Referer", "https://tarvikstudios.com"},
                         {"User-Agent", "Velmo/1.0 (+https://tarvikstudios.com)"},
                         {"X-Title", "Velmo"}};
  const auto with = [&](Headers extra) {
    Headers all = fixed;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    std::string provider;
    std::string key;
    Headers headers;
  };
  // Keys are passed on unchanged: " spaced " gives two blanks after Bearer, one from the scheme
  // and one from the key. Tabs and bytes above 0x7f are accepted in a value.
  const Case cases[] = {
      {"openai", "", fixed},
      {"anthropic", "", fixed},
      {"openai", "sk-1", with({{"Authorization", "Bearer sk-1"}})},
      {"openrouter", " spaced ", with({{"Authorization", "Bearer  spaced "}})},
      {"custom", "a\tb\xc3\xa9", with({{"Authorization", "Bearer a\tb\xc3\xa9"}})},
      {"anthropic", "ak-1", with({{"x-api-key", "ak-1"}, {"anthropic-version", "2023-06-01"}})},
      {"Anthropic", "ak-1", with({{"Authorization", "Bearer ak-1"}})},
  };
  for (const auto& c : cases) {
    auto headers = build_request_headers(c.provider, c.key);
    ASSERT_TRUE(headers.has_value()) << c.provider << ": " << headers.error();
    EXPECT_EQ(plain(*headers), c.headers) << c.provider << " / " << c.key;
    for (const auto& h : *headers) {
      // Only the header that holds the key counts as sensitive; the version header sent beside
      // x-api-key does not.
      const bool credential = h.name == "Authorization" || h.name == "x-api-key";
      EXPECT_EQ(utils::is_sensitive_header(h), credential) << h.name;
    }
  }

  // Line breaks, NUL and DEL are refused, and the message names the header scheme in use. The
  // explicit length of 2 keeps the NUL in the string, which would otherwise end at "k".
  const std::tuple<std::string, std::string, std::string> bad[] = {
      {"openai", "sk-1\n", "Invalid authorization header value: failed to parse header value"},
      {"groq", std::string("k\0", 2),
       "Invalid authorization header value: failed to parse header value"},
      {"anthropic", "ak\r\n", "Invalid API key header value: failed to parse header value"},
      {"anthropic", "a\x7f", "Invalid API key header value: failed to parse header value"},
  };
  for (const auto& [provider, key, error] : bad) {
    auto headers = build_request_headers(provider, key);
    ASSERT_FALSE(headers.has_value()) << provider;
    EXPECT_EQ(headers.error(), error);
  }
}

// Sends one request per case and afterwards compares the recorded requests in the same order.
// Bodies are compared as text, so the order of the JSON keys is part of the expectation.
TEST(SendChatCompletion, RequestAddressBodyAndHeaders) {
  FakeProvider fake;
  // An ordered_json keeps the keys as written. Plain nlohmann::json would sort them, and the dump
  // would no longer match the expected body.
  const auto schema = nlohmann::ordered_json::parse(
      R"({"type":"object","properties":{"transcription":{"type":"string"}},"required":["transcription"],"additionalProperties":false})");
  struct Case {
    std::string base_path;
    std::string provider;
    std::string key;
    // Nullopt leaves the system message out, while an empty string sends one with empty content.
    // The first two cases show the difference.
    std::optional<std::string> system;
    std::optional<nlohmann::ordered_json> schema;
    std::string body;
  };
  const Case cases[] = {
      {"/v1", "openai", "sk-1", std::nullopt, std::nullopt,
       R"({"model":"gpt-x","messages":[{"role":"user","content":"hello \"you\""}]})"},
      {"/v1/", "groq", "", std::string(), std::nullopt,
       R"({"model":"gpt-x","messages":[{"role":"system","content":""},{"role":"user","content":"hello \"you\""}]})"},
      {"/v1//", "anthropic", "ak-1", std::string("Fix it."), schema,
       R"({"model":"gpt-x","messages":[{"role":"system","content":"Fix it."},{"role":"user","content":"hello \"you\""}],)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output","strict":true,"schema":)" +
           schema.dump() + "}}}"},
      // Only the exact id "gemini" goes to the Gemini client.
      {"/v1", "Gemini", "sk-2", std::nullopt, std::nullopt,
       R"({"model":"gpt-x","messages":[{"role":"user","content":"hello \"you\""}]})"},
  };
  for (const auto& c : cases) {
    auto answer = send_chat_completion(fake.provider(c.provider, c.base_path), c.key, "gpt-x",
                                       "hello \"you\"", c.system, c.schema, fake.options());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "  cleaned text  ");  // not trimmed on this path
  }
  const auto got = fake.server.received();
  // Must hold before the loop, which uses the same index for requests and cases.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(got[i].method, "POST");
    // The same path is expected for every case: /v1, /v1/ and /v1// all lose their trailing
    // slashes before the rest is added.
    EXPECT_EQ(got[i].path, "/v1/chat/completions");
    EXPECT_EQ(got[i].body, c.body);
    EXPECT_EQ(got[i].get("Content-Type"), "application/json");
    // libcurl adds a Content-Type of its own to a POST when none is given, so the test also makes
    // sure that just one arrives.
    EXPECT_EQ(got[i].headers.count("Content-Type"), 1u);
    EXPECT_EQ(got[i].get("X-Title"), "Velmo");
    EXPECT_EQ(got[i].get("Referer"), "https://tarvikstudios.com");
    EXPECT_EQ(got[i].get("User-Agent"), "Velmo/1.0 (+https://tarvikstudios.com)");
    if (c.provider == "anthropic") {
      EXPECT_EQ(got[i].get("x-api-key"), c.key);
      EXPECT_EQ(got[i].get("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(got[i].has("Authorization"));
    } else if (c.key.empty()) {
      // Without a key none of the credential headers may appear, also not with an empty value.
      for (const char* h : {"Authorization", "x-api-key", "anthropic-version"}) {
        EXPECT_FALSE(got[i].has(h)) << h;
      }
    } else {
      EXPECT_EQ(got[i].get("Authorization"), "Bearer " + c.key);
      EXPECT_FALSE(got[i].has("x-api-key"));
    }
  }
}

// Maps replies to the three result forms. Only the first choice counts, and an empty content is
// still a text. An empty choices list and a null or absent content give nullopt, but a missing
// message or choices field is an error. Status 201 is read like 200, and other failures quote
// status and body.
TEST(SendChatCompletion, AnswerShapes) {
  FakeProvider fake;
  struct Case {
    int status;
    std::string body;
    std::expected<std::optional<std::string>, std::string> result;
  };
  using R = std::expected<std::optional<std::string>, std::string>;
  const Case cases[] = {
      {200, R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})",
       R(std::optional<std::string>("one"))},
      {200, R"({"choices":[{"message":{"content":""}}]})", R(std::optional<std::string>(""))},
      {200, R"({"choices":[]})", R(std::nullopt)},
      {200, R"({"choices":[{"message":{"content":null}}]})", R(std::nullopt)},
      {200, R"({"choices":[{"message":{"role":"assistant"}}],"usage":{}})", R(std::nullopt)},
      {201, R"({"choices":[{"message":{"content":"created"}}]})",
       R(std::optional<std::string>("created"))},
      {200, R"({"choices":[{"index":0}]})",
       R(std::unexpected("Failed to parse API response: missing field `message`"))},
      {200, R"({"id":"x"})",
       R(std::unexpected("Failed to parse API response: missing field `choices`"))},
      {200, R"({"choices":[{"message":{"content":5}}]})",
       R(std::unexpected("Failed to parse API response: invalid type for `content`: expected a "
                         "string"))},
      {500, "oops",
       R(std::unexpected("API request failed with status 500 Internal Server Error: oops"))},
      {401, "", R(std::unexpected("API request failed with status 401 Unauthorized: "))},
      {429, R"({"error":"slow down"})",
       R(std::unexpected(
           R"(API request failed with status 429 Too Many Requests: {"error":"slow down"})"))},
  };
  for (const auto& c : cases) {
    fake.status = c.status;
    fake.body = c.body;
    auto answer = send_chat_completion(fake.provider("openai"), "k", "m", "text", std::nullopt,
                                       std::nullopt, fake.options());
    EXPECT_EQ(answer, c.result) << c.body;
  }

  // Checked apart from the table because the end of the message comes from the JSON library; only
  // the start is fixed here.
  fake.status = 200;
  fake.body = "not json";
  auto answer = send_chat_completion(fake.provider("openai"), "k", "m", "text", std::nullopt,
                                     std::nullopt, fake.options());
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), StartsWith("Failed to parse API response: [json.exception"));
}

// Covers requests that fail before, during and after the connection. The prefix of the message
// tells the caller which stage failed.
TEST(SendChatCompletion, TransportFailures) {
  FakeProvider fake;
  const auto send = [&](Provider p, std::string key = "k") {
    return send_chat_completion(p, key, "m", "text", std::nullopt, std::nullopt, fake.options());
  };

  // A key with a line break: refused before anything is sent.
  auto answer = send(fake.provider("openai"), "sk-1\n");
  EXPECT_EQ(answer, ChatResult(std::unexpected(std::string(
                        "Invalid authorization header value: failed to parse header value"))));
  EXPECT_TRUE(fake.server.received().empty());

  // The server accepts the request but holds its reply, so the client gives up after 300 ms
  // without data.
  answer = send(fake.provider("openai", "/stall/v1"));
  EXPECT_EQ(answer, ChatResult(std::unexpected(std::string(
                        "HTTP request failed: request timed out: no data received for 0.3 s"))));

  // A port with no listener makes the connection fail; the other addresses are not usable as HTTP
  // URLs. All of them must come back as errors with the same prefix.
  const auto port = std::to_string(velmo_test::free_port());
  for (const std::string& base : {"http://127.0.0.1:" + port + "/v1", std::string("not a url"),
                                  std::string("file:///tmp"), std::string("")}) {
    answer = send(Provider{"custom", "Custom", base});
    ASSERT_FALSE(answer.has_value()) << base;
    EXPECT_THAT(answer.error(), StartsWith("HTTP request failed: ")) << base;
  }

  // Headers arrive, the promised error body does not.
  velmo_test::RawServer raw(
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 50\r\nConnection: close\r\n\r\nhalf");
  // The reply promises 50 bytes and closes after 4. The status is already known by then, so it is
  // reported, and a fixed text replaces the partial body.
  answer = send(Provider{"openai", "OpenAI", raw.url("/v1")});
  EXPECT_EQ(answer,
            ChatResult(std::unexpected(std::string(
                "API request failed with status 502 Bad Gateway: Failed to read error response"))));
  velmo_test::RawServer raw_ok(
      "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"choi");
  // With a success status the cut-off body is reported as a parse failure, not as a failed
  // request.
  answer = send(Provider{"openai", "OpenAI", raw_ok.url("/v1")});
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), StartsWith("Failed to parse API response: "));
}

// The id "gemini" leads to a different address, key header and body format. The base address of
// the provider is not used here; the request goes to gemini_api_base.
TEST(SendChatCompletion, GeminiProviderUsesTheGeminiClient) {
  FakeProvider fake;
  fake.body = R"({"candidates":[{"content":{"parts":[{"text":"  rewritten \n"}]}}]})";
  const auto schema = nlohmann::ordered_json::parse(R"({"type":"object"})");
  auto answer = send_chat_completion(fake.provider("gemini"), "gk", "gemini-2.5-flash", "text",
                                     std::nullopt, schema, fake.options());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // This path trims the text, unlike the other providers, whose answer is returned with its
  // blanks.
  EXPECT_EQ(*answer, "rewritten");
  const auto got = fake.server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(got[0].get("x-goog-api-key"), "gk");
  // The schema passed in does not appear in the body, and a missing system prompt is sent as an
  // empty systemInstruction.
  EXPECT_EQ(
      got[0].body,
      R"({"contents":[{"parts":[{"text":"text"}]}],"systemInstruction":{"parts":[{"text":""}]}})");

  fake.body = R"({"candidates":[]})";
  answer = send_chat_completion(fake.provider("gemini"), "gk", "gemini-2.5-flash", "text",
                                std::string("sys"), std::nullopt, fake.options());
  // No candidates means an answer without text, not an error, just like an empty choices list.
  EXPECT_EQ(answer, ChatResult(std::nullopt));

  fake.status = 403;
  fake.body = "no access";
  answer = send_chat_completion(fake.provider("gemini"), "gk", "gemini-2.5-flash", "text",
                                std::nullopt, std::nullopt, fake.options());
  // The prefix appears twice because the chat function puts its own in front of the message from
  // the Gemini client.
  EXPECT_EQ(answer, ChatResult(std::unexpected(std::string(
                        "Gemini API error: Gemini API error (403 Forbidden): no access"))));
}

// The two servers differ only in their port, which already makes them different origins. The
// redirect must be followed, but the key has to stay behind for both header schemes.
TEST(SendChatCompletion, RedirectToAnotherPortDoesNotCarryTheKey) {
  LocalServer elsewhere;
  elsewhere.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    elsewhere.record(req);
    res.set_content(R"({"choices":[{"message":{"content":"moved"}}]})", "application/json");
  });
  elsewhere.start();
  LocalServer origin;
  origin.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    // Status 308 keeps the method and the body, unlike a 303, so the second server must receive
    // the full POST.
    res.status = 308;
    res.set_header("Location", elsewhere.url("/v1/chat/completions"));
  });
  origin.start();

  for (const char* provider : {"openai", "anthropic"}) {
    auto answer = send_chat_completion(Provider{provider, "P", origin.url("/v1")}, "secret-key",
                                       "m", "text", std::nullopt, std::nullopt, options_for());
    EXPECT_EQ(answer, ChatResult(std::optional<std::string>("moved")));
  }
  const auto got = elsewhere.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_FALSE(r.has("Authorization"));
    EXPECT_FALSE(r.has("x-api-key"));
    // Looks through all header values, so a key that travels under some other name is found as
    // well.
    for (const auto& [name, value] : r.headers)
      EXPECT_THAT(value, ::testing::Not(HasSubstr("secret-key")));
    EXPECT_EQ(r.method, "POST");
    EXPECT_THAT(r.body, HasSubstr(R"("content":"text")"));
  }
}

// Uses the fake client to see the headers exactly as they are handed over, before an HTTP library
// or server could trim or change them.
TEST(SendChatCompletion, HeadersLeaveTheClientByteForByte) {
  velmo_test::FakeHttpClient http;
  http.answer(200, R"({"choices":[{"message":{"content":"x"}}]})");
  ClientOptions o;
  o.http = &http;
  // Blanks at both ends, a tab and a two-byte UTF-8 character are the parts most likely to be
  // altered on the way.
  const std::string key = " sk\t\xc3\xa9 ";
  auto answer = send_chat_completion(Provider{"openai", "OpenAI", "https://api.example.test/v1/"},
                                     key, "m", "t", std::nullopt, std::nullopt, o);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://api.example.test/v1/chat/completions");
  EXPECT_EQ(requests[0].method, "POST");
  // The key header comes last, after the fixed ones.
  EXPECT_EQ(plain(requests[0].headers).back(),
            std::make_pair(std::string("Authorization"), "Bearer " + key));
  // The options set only the HTTP client, so this shows that their defaults still put a limit on
  // connecting and on waiting for data.
  EXPECT_GT(requests[0].connect_timeout.count(), 0);
  EXPECT_GT(requests[0].stall_timeout.count(), 0);
}

}  // namespace
}  // namespace velmo_app_lib::llm_client
