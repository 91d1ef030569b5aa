/*
 * Sends one chat request to a language model provider and returns the reply text, no value when
 * the reply has none, or an error message. The provider id picks the path: "gemini" goes to its
 * own client, and other ids get a JSON POST to /chat/completions under their base URL. On that
 * path headers are built first, so a bad key fails before anything is sent, and the answer's shape
 * is checked before its text is used.
 */
#include "llm_client/llm_client.h"

#include <fmt/format.h>

#include "desktop/log/log.h"

namespace velmo_app_lib::llm_client {

namespace {

constexpr std::string_view kLogTarget = "velmo_app_lib::llm_client";
constinit desktop::log::Target logger{kLogTarget};
using ordered_json = nlohmann::ordered_json;

// Checks the answer's shape: `choices` is required and an array; every element is an object with
// a required `message` object whose `content` is absent, null or a string.
std::expected<std::optional<std::string>, std::string> parse_chat_answer(std::string_view body) {
  nlohmann::json doc;
  // The parser throws on malformed JSON; catching it here keeps every failure in the returned
  // error string.
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("expected a JSON object");
  const auto choices = doc.find("choices");
  if (choices == doc.end()) return std::unexpected("missing field `choices`");
  if (!choices->is_array()) return std::unexpected("invalid type for `choices`: expected an array");
  std::optional<std::string> result;
  bool first = true;
  // Every choice is checked although only the first supplies the text. A valid first choice
  // followed by an empty object still fails with "missing field `message`".
  for (const auto& choice : *choices) {
    if (!choice.is_object())
      return std::unexpected("invalid type for a choice: expected an object");
    const auto message = choice.find("message");
    if (message == choice.end()) return std::unexpected("missing field `message`");
    if (!message->is_object()) {
      return std::unexpected("invalid type for `message`: expected an object");
    }
    const auto content = message->find("content");
    const bool has_content = content != message->end() && !content->is_null();
    if (has_content && !content->is_string()) {
      return std::unexpected("invalid type for `content`: expected a string");
    }
    // If the first choice has no content, later ones are not used in its place and the result
    // stays empty, as it does for an empty choices array.
    if (first && has_content) result = content->get<std::string>();
    first = false;
  }
  return result;
}

}  // namespace

std::expected<std::vector<utils::HttpHeader>, std::string> build_request_headers(
    std::string_view provider_id, std::string_view api_key) {
  std::vector<utils::HttpHeader> headers = {
      {"Content-Type", "application/json"},
      {"Referer", std::string(kMakerWebsite)},
      {"User-Agent", fmt::format("Velmo/1.0 (+{})", kMakerWebsite)},
      {"X-Title", "Velmo"},
  };
  // An empty key is not an error: the request goes out with the four common headers and no
  // authentication.
  if (api_key.empty()) return headers;
  if (provider_id == "anthropic") {
    if (!utils::is_valid_header_value(api_key)) {
      return std::unexpected(
          fmt::format("Invalid API key header value: {}", utils::kInvalidHeaderValueText));
    }
    headers.push_back({"x-api-key", std::string(api_key), true});
    headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    // The complete value is validated, prefix included, because that is what goes into the header.
    // The error text leaves the key out.
    std::string value = fmt::format("Bearer {}", api_key);
    if (!utils::is_valid_header_value(value)) {
      return std::unexpected(
          fmt::format("Invalid authorization header value: {}", utils::kInvalidHeaderValueText));
    }
    headers.push_back({"Authorization", std::move(value), true});
  }
  return headers;
}

// Lets a path starting with a slash be appended without doubling it: "host/v1//" becomes
// "host/v1". Input of slashes alone becomes empty, which also ends the loop.
std::string trim_trailing_slashes(std::string_view base_url) {
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  return std::string(base_url);
}

std::expected<std::optional<std::string>, std::string> send_chat_completion(
    const Provider& provider, std::string_view api_key, std::string_view model,
    std::string_view user_content, const std::optional<std::string>& system_prompt,
    const std::optional<nlohmann::ordered_json>& schema, const ClientOptions& options) {
  // This path returns early and uses neither base_url nor schema. A missing system prompt is
  // passed as an empty string.
  if (provider.id == "gemini") {
    auto text = gemini_client::generate_text(api_key, model, system_prompt.value_or(""),
                                             user_content, options);
    if (!text) return std::unexpected(fmt::format("Gemini API error: {}", text.error().text()));
    // Empty text becomes no value here, whereas the path below returns an empty content string as
    // an empty string.
    if (text->empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*text));
  }

  auto& log = logger();
  const std::string url = trim_trailing_slashes(provider.base_url) + "/chat/completions";
  log.debug("Sending chat completion request to: {}", utils::redact_url(url));

  auto headers = build_request_headers(provider.id, api_key);
  if (!headers) return std::unexpected(std::move(headers.error()));

  // The ordered type keeps members in insertion order, so the body is written as model, messages
  // and then response_format.
  ordered_json body;
  body["model"] = model;
  ordered_json messages = ordered_json::array();
  // The system message must precede the user's. Each nested list of string-keyed pairs is turned
  // into a JSON object by the library.
  if (system_prompt) messages.push_back({{"role", "system"}, {"content", *system_prompt}});
  messages.push_back({{"role", "user"}, {"content", user_content}});
  body["messages"] = std::move(messages);
  // Without a schema, response_format is left out entirely rather than sent as null.
  if (schema) {
    ordered_json json_schema;
    json_schema["name"] = "transcription_output";
    json_schema["strict"] = true;
    json_schema["schema"] = *schema;
    ordered_json format;
    format["type"] = "json_schema";
    format["json_schema"] = std::move(json_schema);
    body["response_format"] = std::move(format);
  }

  utils::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(*headers);
  // With the replace handler, invalid UTF-8 in the prompt or user text becomes U+FFFD; the default
  // handler would make dump throw.
  request.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.stall_timeout;

  auto response = options.client().send(request);
  // The order of these tests decides the message. A failed client setup comes first; then a
  // received head with an error status, such as a 500 whose body broke off, reports that status. A
  // head with a 2xx status counts as an unreadable answer, and no head at all means the request
  // itself failed.
  if (!response) {
    const auto& err = response.error();
    if (err.kind == utils::HttpErrorKind::ClientInit) {
      return std::unexpected(fmt::format("Failed to build HTTP client: {}", err.message));
    }
    if (err.head && !(err.head->status >= 200 && err.head->status <= 299)) {
      return std::unexpected(fmt::format("API request failed with status {}: {}",
                                         utils::status_text(err.head->status),
                                         "Failed to read error response"));
    }
    if (err.head)
      return std::unexpected(fmt::format("Failed to parse API response: {}", err.message));
    return std::unexpected(fmt::format("HTTP request failed: {}", err.message));
  }
  // Here the answer arrived in full, so the server's own text is included in the message.
  if (!response->ok()) {
    return std::unexpected(fmt::format("API request failed with status {}: {}",
                                       utils::status_text(response->status()), response->body));
  }
  auto answer = parse_chat_answer(response->body);
  if (!answer)
    return std::unexpected(fmt::format("Failed to parse API response: {}", answer.error()));
  return std::move(*answer);
}

}  // namespace velmo_app_lib::llm_client
