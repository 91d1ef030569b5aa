/*
 * Checks the Gemini client end to end: requests go through a real curl client to a local HTTP
 * server, and the tests compare both what the server received and what the caller got back.
 * FakeGemini ties this together; a test sets its status and body, calls generate_text or
 * gemini_transcribe with its options(), then reads the recorded requests. URL building and answer
 * parsing are tested directly, without a server. Error texts are compared literally, so rewording
 * a message in the client breaks these tests.
 */
#include "gemini_client/gemini_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "gemini_client/wav_image.h"
#include "utils/http_client/local_server.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib::gemini_client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmo_test::LocalServer;

constexpr const char* kPath = "/v1beta/models/gemini-2.5-flash:generateContent";

// A fake Gemini service: answers generate-content requests with the configured status and body.
struct FakeGemini {
  int status = 200;
  // The \n here is a JSON escape inside a raw string, so the parsed text is a space, Hello and a
  // newline; callers must see it trimmed to "Hello".
  std::string body = R"({"candidates":[{"content":{"parts":[{"text":" Hello\n"}]}}]})";
  utils::CurlHttpClient http{
      utils::CurlHttpClientOptions{{}, [](const char*) { return std::optional<std::string>(); }}};

  // Last member: destroyed first, while the fields its handlers read still exist.
  LocalServer server;

  FakeGemini() {
    // The pattern takes any model name, so the stall model reaches the same handler as the real
    // one.
    server.server().Post(R"(/v1beta/models/.*)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           server.record(req);
                           // Status and body are copied before the wait below, because a stalled
                           // handler can still be running after the client has given up and the
                           // test has moved on to other values.
                           const int answer_status = status;
                           const std::string answer_body = body;
                           // Only a model name ending in "stall" is held at the gate. No byte of
                           // the answer goes out meanwhile, so the client's stall timeout ends the
                           // call.
                           if (req.path.ends_with("stall:generateContent")) server.wait_gate();
                           res.status = answer_status;
                           res.set_content(answer_body, "application/json");
                         });
    server.start();
  }
  // The options point to this object's http client, so they must not be used after the FakeGemini
  // is gone.
  ClientOptions options() {
    ClientOptions o;
    o.http = &http;
    o.gemini_api_base = server.url("/v1beta/models");
    // Kept short so that the stall case ends quickly; the error text expected for it repeats this
    // value as 0.3 s.
    o.stall_timeout = 300ms;
    return o;
  }
};

TEST(GeminiRequestAddress, ModelNameIsOnePercentEncodedSegment) {
  EXPECT_EQ(generate_content_url(GEMINI_API_BASE, "gemini-2.5-flash"),
            "https://generativelanguage.googleapis.com/v1beta/models/"
            "gemini-2.5-flash:generateContent");
  // Left unescaped, the ? and # in the fourth name would turn the rest into a query and a
  // fragment, and the method suffix added after the name would be lost from the path. The é is two
  // UTF-8 bytes, each escaped on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"gemini-2.5-flash", "gemini-2.5-flash"},
      {"a_b.c~d", "a_b.c~d"},
      {"../../other", "..%2F..%2Fother"},
      {"x:streamGenerateContent?alt=sse#", "x%3AstreamGenerateContent%3Falt%3Dsse%23"},
      {"two words", "two%20words"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(encode_path_segment(in), out) << in;
}

TEST(GeminiAnswer, TextOfTheFirstPartOfTheFirstCandidate) {
  // Missing or null fields and empty lists give an empty text, not an error. There is no falling
  // back: in the row with two candidates the first has no text, so the result is empty although
  // the second holds "x".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"candidates":[]})", ""},
      {R"({})", ""},
      {R"({"candidates":null})", ""},
      {R"({"candidates":[{}]})", ""},
      {R"({"candidates":[{"content":null}]})", ""},
      {R"({"candidates":[{"content":{}}]})", ""},
      {R"({"candidates":[{"content":{"parts":[]}}]})", ""},
      {R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})", ""},
      {R"({"candidates":[{"content":{"parts":[{"text":"Hello"},{"text":"world"}]}}]})", "Hello"},
      {R"({"candidates":[{"content":{"parts":[{}]}},{"content":{"parts":[{"text":"x"}]}}]})", ""},
      {R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],"x":1})", "a"},
  };
  for (const auto& [body, text] : cases) {
    auto got = extract_answer_text(body);
    ASSERT_TRUE(got.has_value()) << body << ": " << got.error();
    EXPECT_EQ(*got, text) << body;
  }
  // A value of the wrong type is an error, unlike a missing one: text may be null but not 5.
  for (const char* bad : {"not json", "[]", R"({"candidates":"x"})", R"({"candidates":[1]})",
                          R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})"}) {
    EXPECT_FALSE(extract_answer_text(bad).has_value()) << bad;
  }
}

TEST(GeminiGenerateText, SendsTheRequestAndTrimsTheAnswer) {
  FakeGemini gemini;
  auto text = generate_text("key-1", "gemini-2.5-flash", "", "hi", gemini.options());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "Hello");

  text = generate_text("key-1", "gemini-2.5-flash", "Be brief.", "hi \"there\"", gemini.options());
  ASSERT_TRUE(text.has_value()) << text.error().text();

  const auto got = gemini.server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, kPath);
  EXPECT_EQ(got[0].get("x-goog-api-key"), "key-1");
  EXPECT_EQ(got[0].get("Content-Type"), "application/json");
  // The key may travel in x-goog-api-key only, not in the headers other services use for it.
  for (const char* absent : {"Authorization", "Referer", "X-Title", "x-api-key"}) {
    EXPECT_FALSE(got[0].has(absent)) << absent;
  }
  // Comparing the raw string also fixes the field order, and shows that an empty system prompt is
  // still sent as an empty instruction.
  EXPECT_EQ(
      got[0].body,
      R"({"contents":[{"parts":[{"text":"hi"}]}],"systemInstruction":{"parts":[{"text":""}]}})");
  EXPECT_EQ(
      got[1].body,
      R"({"contents":[{"parts":[{"text":"hi \"there\""}]}],"systemInstruction":{"parts":[{"text":"Be brief."}]}})");
}

TEST(GeminiGenerateText, FailuresCarryTheirTexts) {
  FakeGemini gemini;
  struct Case {
    int status;
    std::string body;
    std::string model;
    std::string key;
    std::string error_prefix;
  };
  const Case cases[] = {
      {403, "denied", "gemini-2.5-flash", "k", "Gemini API error (403 Forbidden): denied"},
      {429, "", "gemini-2.5-flash", "k", "Gemini API error (429 Too Many Requests): "},
      {200, "not json", "gemini-2.5-flash", "k",
       "Failed to parse Gemini response: [json.exception"},
      {200, R"({"candidates":[{"content":{"parts":"x"}}]})", "gemini-2.5-flash", "k",
       "Failed to parse Gemini response: invalid type"},
      {200, "{}", "gemini-2.5-flash", "bad\nkey", "Invalid API key: failed to parse header value"},
      {200, "{}", "stall", "k",
       "Gemini text generation request failed: request timed out: no data received for 0.3 s"},
  };
  for (const auto& c : cases) {
    gemini.status = c.status;
    gemini.body = c.body;
    auto text = generate_text(c.key, c.model, "", "hi", gemini.options());
    ASSERT_FALSE(text.has_value()) << c.error_prefix;
    EXPECT_THAT(text.error().text(), StartsWith(c.error_prefix));
    // For an HTTP error the message is known to its end, since the answer's body closes it. The
    // other rows compare only the start, as parser details may follow.
    if (c.status >= 400) {
      EXPECT_EQ(text.error().text(), c.error_prefix);
    }
  }
  // The bad key never left the program.
  EXPECT_EQ(gemini.server.received().size(), 5u);
}

TEST(GeminiGenerateText, UnreachableServiceIsARequestFailure) {
  utils::CurlHttpClient http(
      utils::CurlHttpClientOptions{{}, [](const char*) { return std::optional<std::string>(); }});
  ClientOptions o;
  o.http = &http;
  // Nothing is expected to listen on a free port, so the connection itself fails and no status
  // exists to report.
  o.gemini_api_base =
      "http://127.0.0.1:" + std::to_string(velmo_test::free_port()) + "/v1beta/models";
  auto text = generate_text("k", "m", "", "hi", o);
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().text(), StartsWith("Gemini text generation request failed: "));
  // The two calls word the same failure differently, and an empty recording still gets as far as
  // the request.
  auto transcript = gemini_transcribe("k", "m", {}, o);
  ASSERT_FALSE(transcript.has_value());
  EXPECT_THAT(transcript.error().text(), StartsWith("Gemini API request failed: "));
}

TEST(GeminiTranscribe, SendsTheRecordingAsBase64WavWithTheInstruction) {
  FakeGemini gemini;
  const std::vector<float> samples = {0.0f, 0.25f, -0.5f, 1.0f};
  auto text = gemini_transcribe("key-2", "gemini-2.5-flash", samples, gemini.options());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "Hello");

  const auto got = gemini.server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, kPath);
  EXPECT_EQ(got[0].get("x-goog-api-key"), "key-2");
  EXPECT_THAT(
      got[0].body,
      StartsWith(R"({"contents":[{"parts":[{"inline_data":{"mimeType":"audio/wav","data":")"));
  const auto body = nlohmann::ordered_json::parse(got[0].body);
  // The instruction for a transcription goes in as a second part after the audio, not as a system
  // instruction.
  EXPECT_FALSE(body.contains("systemInstruction"));
  ASSERT_EQ(body["contents"].size(), 1u);
  const auto& parts = body["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], nlohmann::ordered_json({{"text",
                                               "Transcribe this audio. Return only the transcript "
                                               "text, nothing else."}}));
  const std::string data = parts[0]["inline_data"]["data"];
  // Base64 turns 3 bytes into 4 characters, so a buffer as long as the text has room to spare; len
  // later cuts it to the real size.
  std::vector<std::uint8_t> decoded(data.size());
  std::size_t len = 0;
  // With no characters to ignore and no end pointer, decoding fails on line breaks or trailing
  // text, so the data must be one unbroken run of padded, standard-alphabet Base64.
  ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), data.data(), data.size(), nullptr,
                              &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  EXPECT_EQ(decoded, build_wav_image(samples));
}

TEST(GeminiTranscribe, ErrorStatusAndUnreadableErrorBody) {
  FakeGemini gemini;
  gemini.status = 500;
  gemini.body = "oops";
  auto text = gemini_transcribe("k", "gemini-2.5-flash", {}, gemini.options());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "Gemini API error (500 Internal Server Error): oops");

  // Headers promise more body than arrives before the connection closes.
  velmo_test::RawServer raw(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
  // Keeps the client and the timeout and changes only the address.
  ClientOptions o = gemini.options();
  o.gemini_api_base = raw.url("/v1beta/models");
  text = gemini_transcribe("k", "gemini-2.5-flash", {}, o);
  ASSERT_FALSE(text.has_value());
  // The status survives an unreadable body; a fixed text replaces the five bytes that did arrive.
  EXPECT_EQ(text.error().text(),
            "Gemini API error (503 Service Unavailable): Failed to read error response");

  auto bad_key = gemini_transcribe("k\r", "gemini-2.5-flash", {}, gemini.options());
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().text(), "Invalid API key: failed to parse header value");
}

}  // namespace
}  // namespace velmo_app_lib::gemini_client
