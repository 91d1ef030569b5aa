/*
 * Tests how model names are fetched from providers and reduced to a list of strings. JSON parsing
 * is checked alone first, then the requests against a loopback server, then the entry point that
 * looks up the provider and its key before listing. Gemini has its own address, key header and
 * name filter, and is reached both directly and through the general listing. Failures carry a
 * prefix that tells a failed request from an unreadable answer.
 */
#include "llm_client/model_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/http_client/fake_http_client.h"
#include "utils/http_client/local_server.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib::llm_client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using velmo_test::LocalServer;
using Names = std::vector<std::string>;
using Result = std::expected<Names, std::string>;

// Shared by the tests and created on first use. The lookup function answers nullopt for every
// name, which keeps settings of the machine out of the results.
utils::CurlHttpClient& direct_http() {
  static utils::CurlHttpClient client(
      utils::CurlHttpClientOptions{{}, [](const char*) { return std::optional<std::string>(); }});
  return client;
}

// A fake service answering GET requests: /v1/models and the Gemini model list.
struct FakeModels {
  // Read by the handler for each request, so tests can set new values between calls without a new
  // server.
  int status = 200;
  std::string body;

  // Last member: destroyed first, while the fields its handlers read still exist.
  LocalServer server;

  FakeModels() {
    server.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      server.record(req);
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
  }
  ClientOptions options() {
    ClientOptions o;
    o.http = &direct_http();
    // Points Gemini requests at the same server, so one list of received requests covers both
    // kinds of provider.
    o.gemini_api_base = server.url("/v1beta/models");
    o.stall_timeout = 300ms;
    return o;
  }
};

// An entry gives its id if that is a string, otherwise its name, and may also be a plain string;
// others are skipped. So {"id": 5, "name": "c"} gives c. The list may be the top level or sit
// under "data". Order and duplicates are kept, and an unexpected shape gives an empty list.
TEST(ModelNames, AnswerShapes) {
  const std::pair<std::string, Names> cases[] = {
      {R"({"data": [{"id": "a"}, {"name": "b"}, {"id": 5, "name": "c"}, "d"]})", {"a", "b", "c"}},
      {R"(["x", 1, "y"])", {"x", "y"}},
      {R"({"models": ["m"]})", {}},
      {R"({"data": "not an array"})", {}},
      {R"({"data": [{"id": "z"}, {"id": "z"}, {"id": "a"}]})", {"z", "z", "a"}},
      {R"("text")", {}},
      {R"(null)", {}},
  };
  for (const auto& [body, names] : cases) {
    EXPECT_EQ(model_names_from_answer(nlohmann::json::parse(body)), names) << body;
  }
}

// Trailing slashes of the base address are dropped before /models is added, and the names keep the
// order of the answer: gpt-b stays ahead of gpt-a.
TEST(ListProviderModels, RequestsBaseUrlModelsWithTheProviderHeaders) {
  FakeModels fake;
  fake.body = R"({"object":"list","data":[{"id":"gpt-b"},{"id":"gpt-a"}]})";
  for (const char* path : {"/v1", "/v1/", "/v1///"}) {
    auto names = list_provider_models(Provider{"openai", "OpenAI", fake.server.url(path)}, "sk-1",
                                      fake.options());
    EXPECT_EQ(names, Result(Names{"gpt-b", "gpt-a"})) << path;
  }
  auto names = list_provider_models(Provider{"anthropic", "Anthropic", fake.server.url("/v1")},
                                    "ak-1", fake.options());
  EXPECT_EQ(names, Result(Names{"gpt-b", "gpt-a"}));
  names = list_provider_models(Provider{"custom", "Custom", fake.server.url("/v1")}, "",
                               fake.options());
  EXPECT_EQ(names, Result(Names{"gpt-b", "gpt-a"}));

  const auto got = fake.server.received();
  // The indexes below follow the order of the calls: 0 to 2 are the three openai paths, 3 is
  // anthropic and 4 is custom without a key.
  ASSERT_EQ(got.size(), 5u);
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/models");
    EXPECT_EQ(r.get("X-Title"), "Velmo");
  }
  EXPECT_EQ(got[0].get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(got[3].get("x-api-key"), "ak-1");
  EXPECT_EQ(got[3].get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(got[3].has("Authorization"));
  EXPECT_FALSE(got[4].has("Authorization"));
  EXPECT_FALSE(got[4].has("x-api-key"));
}

// Separates the failing stages: a refused status, an unreadable body, a key that cannot be sent,
// no connection, and a reply that breaks off.
TEST(ListProviderModels, Failures) {
  FakeModels fake;
  const Provider openai{"openai", "OpenAI", fake.server.url("/v1")};
  const std::tuple<int, std::string, std::string> cases[] = {
      {500, "boom", "Model list request failed (500 Internal Server Error): boom"},
      {404, "", "Model list request failed (404 Not Found): "},
      {200, "not json", "Failed to parse response: [json.exception"},
  };
  for (const auto& [status, body, error] : cases) {
    fake.status = status;
    fake.body = body;
    auto names = list_provider_models(openai, "k", fake.options());
    ASSERT_FALSE(names.has_value()) << body;
    // Only the start is compared, because the text after a JSON error comes from the library.
    EXPECT_THAT(names.error(), StartsWith(error));
  }

  auto names = list_provider_models(openai, "k\n", fake.options());
  EXPECT_EQ(
      names,
      Result(std::unexpected("Invalid authorization header value: failed to parse header value")));
  // Three requests for three table rows: the key with the line break was refused before anything
  // was sent.
  EXPECT_EQ(fake.server.received().size(), std::size(cases));

  names = list_provider_models(
      Provider{"openai", "OpenAI",
               "http://127.0.0.1:" + std::to_string(velmo_test::free_port()) + "/v1"},
      "k", fake.options());
  ASSERT_FALSE(names.has_value());
  EXPECT_THAT(names.error(), StartsWith("Failed to fetch models: "));

  // The body ends after 4 of 40 promised bytes, so "Unknown error" takes its place while the
  // status is still reported.
  velmo_test::RawServer raw(
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 40\r\nConnection: close\r\n\r\nnope");
  names = list_provider_models(Provider{"openai", "OpenAI", raw.url("/v1")}, "k", fake.options());
  EXPECT_EQ(names,
            Result(std::unexpected("Model list request failed (401 Unauthorized): Unknown error")));
}

// A leading "models/" is removed, and names starting with "gemini-" are kept. The check is
// case-sensitive, so Gemini-caps is dropped, as are embedding-001, the numeric name and the entry
// that is a bare string.
TEST(ListGeminiModels, FiltersAndStripsNamesWithOnlyTheKeyHeader) {
  FakeModels fake;
  fake.body = R"({"models":[{"name":"models/gemini-2.5-flash"},{"name":"models/aqa"},)"
              R"({"name":"models/embedding-001"},{"name":"gemini-pro"},)"
              R"({"name":"models/gemini-embedding-001"},{"name":7},"models/gemini-x",)"
              R"({"name":"models/Gemini-caps"}],"nextPageToken":"t"})";
  auto names = list_gemini_models("gk", fake.options());
  EXPECT_EQ(names, Result(Names{"gemini-2.5-flash", "gemini-pro", "gemini-embedding-001"}));
  // Through the provider listing, too.
  names = list_provider_models(Provider{"gemini", "Gemini", "http://ignored.invalid/"}, "gk",
                               fake.options());
  EXPECT_EQ(names, Result(Names{"gemini-2.5-flash", "gemini-pro", "gemini-embedding-001"}));

  const auto got = fake.server.received();
  // Two calls make two requests, so the nextPageToken in the answer is not followed.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v1beta/models");
  EXPECT_EQ(got[0].get("x-goog-api-key"), "gk");
  // Gemini requests leave out the fixed headers that the other providers receive.
  for (const char* absent : {"Authorization", "Referer", "X-Title", "Content-Type"}) {
    EXPECT_FALSE(got[0].has(absent)) << absent;
  }

  // Valid JSON without a usable models array counts as an empty list, not as an error.
  const std::pair<std::string, Names> shapes[] = {
      {R"({})", {}}, {R"({"models":{}})", {}}, {R"([])", {}}};
  for (const auto& [body, expected] : shapes) {
    fake.body = body;
    EXPECT_EQ(list_gemini_models("gk", fake.options()), Result(expected)) << body;
  }
}

TEST(ListGeminiModels, Failures) {
  FakeModels fake;
  fake.status = 403;
  fake.body = "forbidden";
  EXPECT_EQ(list_gemini_models("gk", fake.options()),
            Result(std::unexpected("Gemini model list request failed (403 Forbidden): forbidden")));
  fake.status = 200;
  fake.body = "<html>";
  auto names = list_gemini_models("gk", fake.options());
  ASSERT_FALSE(names.has_value());
  EXPECT_THAT(names.error(), StartsWith("Failed to parse Gemini response: "));
  // The key is checked before sending, so the count below stays at the two earlier requests.
  EXPECT_EQ(list_gemini_models("g\nk", fake.options()),
            Result(std::unexpected("Failed to fetch Gemini models: failed to parse header value")));
  EXPECT_EQ(fake.server.received().size(), 2u);

  ClientOptions o = fake.options();
  o.gemini_api_base = "http://127.0.0.1:" + std::to_string(velmo_test::free_port()) + "/models";
  names = list_gemini_models("gk", o);
  ASSERT_FALSE(names.has_value());
  EXPECT_THAT(names.error(), StartsWith("Failed to fetch Gemini models: "));
}

// Runs the checks in front of the listing: the provider must exist under exactly this id, must be
// usable on this platform, and needs a key unless it is "custom".
TEST(FetchPostProcessModels, ChecksProviderAndKeyBeforeListing) {
  velmo_test::FakeHttpClient http;
  // This one prepared answer serves both listings further down.
  http.answer(200, R"({"data":[{"id":"m1"}]})");
  ClientOptions o;
  o.http = &http;
  o.gemini_api_base = "https://gemini.example.test/v1beta/models";
  const std::vector<Provider> providers = {
      {"openai", "OpenAI", "https://api.example.test/v1"},
      {"gemini", "Gemini", "https://gemini.example.test/v1beta"},
      {"apple_intelligence", "Apple Intelligence", "apple-intelligence://local"},
      {"custom", "Custom", "http://localhost:11434/v1"},
  };
  // Covers the ways a key can be missing: blanks only for openai, no entry at all for gemini, and
  // empty for custom. The stored key of apple_intelligence shows that having one does not help
  // there.
  const std::map<std::string, std::string> keys = {
      {"openai", "   "}, {"apple_intelligence", "stored"}, {"custom", ""}};

  const std::pair<std::string, Result> refused[] = {
      {"xyz", std::unexpected("Provider 'xyz' not found")},
      {"OpenAI", std::unexpected("Provider 'OpenAI' not found")},
      {"apple_intelligence",
       std::unexpected("Apple Intelligence is only available on Apple silicon Macs running "
                       "macOS 15 or later.")},
      {"openai", std::unexpected("API key is required for OpenAI. Please add an API key to list "
                                 "available models.")},
      {"gemini", std::unexpected("API key is required for Gemini. Please add an API key to list "
                                 "available models.")},
  };
  for (const auto& [id, result] : refused) {
    EXPECT_EQ(fetch_post_process_models(providers, keys, id, o), result) << id;
  }
  // The refused ids must fail without any network traffic.
  EXPECT_TRUE(http.requests().empty());

  // "custom" lists without a key and without a key header.
  EXPECT_EQ(fetch_post_process_models(providers, keys, "custom", o), Result(Names{"m1"}));
  const auto first = http.requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].url, "http://localhost:11434/v1/models");
  for (const auto& h : first[0].headers)
    EXPECT_NE(h.name, "Authorization");

  // A key with blanks around it passes and is sent with them.
  auto spaced = keys;
  // Blanks matter only when deciding whether a key is present. They are not trimmed from the
  // value, so the header holds two blanks after Bearer and one at the end.
  spaced["openai"] = " sk-1 ";
  EXPECT_EQ(fetch_post_process_models(providers, spaced, "openai", o), Result(Names{"m1"}));
  const auto both = http.requests();
  ASSERT_EQ(both.size(), 2u);
  const auto& headers = both[1].headers;
  ASSERT_FALSE(headers.empty());
  EXPECT_EQ(headers.back().name, "Authorization");
  EXPECT_EQ(headers.back().value, "Bearer  sk-1 ");
}

}  // namespace
}  // namespace velmo_app_lib::llm_client
