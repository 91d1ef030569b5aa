/*
 * Asks a provider over HTTP which models it offers and turns the JSON answer into a list of names.
 * fetch_post_process_models picks the provider record and its key and checks both;
 * list_provider_models then sends one request, or leaves the work to list_gemini_models, whose
 * address, key header and answer shape differ. Failures come back as finished message texts that
 * tell apart a request that got no answer, an error status and a body that could not be read or
 * parsed. A readable answer of an unexpected shape is no failure and gives an empty list.
 */
#include "llm_client/model_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/log/log.h"

namespace velmo_app_lib::llm_client {

namespace {

constexpr std::string_view kLogTarget = "velmo_app_lib::llm_client";
constinit desktop::log::Target logger{kLogTarget};

// An empty string counts as blank too, since all_of over no characters is true, so a missing key
// and one of only spaces are refused alike.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Turns the parser's exception into an error value, so callers handle bad JSON like any other
// failed step. An empty body is a parse error here.
std::expected<nlohmann::json, std::string> parse_json(std::string_view body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Each item is judged alone: {"data":[{"id":"a","name":"b"},{"id":7,"name":"c"},"d"]} gives a and
// c, because a non-string id falls back to the name and a non-object is skipped. Duplicates are
// kept.
std::vector<std::string> model_names_from_answer(const nlohmann::json& answer) {
  std::vector<std::string> names;
  if (answer.is_object()) {
    const auto data = answer.find("data");
    if (data != answer.end() && data->is_array()) {
      for (const auto& item : *data) {
        if (!item.is_object()) continue;
        const auto id = item.find("id");
        const auto name = item.find("name");
        if (id != item.end() && id->is_string()) {
          names.push_back(id->get<std::string>());
        } else if (name != item.end() && name->is_string()) {
          names.push_back(name->get<std::string>());
        }
      }
      return names;
    }
  }
  if (answer.is_array()) {
    for (const auto& item : answer) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> list_gemini_models(
    std::string_view api_key, const ClientOptions& options) {
  // The key header is built by hand below, without build_request_headers, so the key has to be
  // checked here before it is sent.
  if (!utils::is_valid_header_value(api_key)) {
    return std::unexpected(
        fmt::format("Failed to fetch Gemini models: {}", utils::kInvalidHeaderValueText));
  }
  utils::HttpRequest request;
  // The base is used as it stands, with no "/models" added as for the other providers.
  request.url = options.gemini_api_base;
  request.headers = {{"x-goog-api-key", std::string(api_key), true}};
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.stall_timeout;

  auto response = options.client().send(request);
  if (!response) {
    const auto& err = response.error();
    // The send failed after the status had arrived. An error status says more than the broken
    // transfer, so it is reported, with "Unknown error" in place of the body.
    if (err.head && !(err.head->status >= 200 && err.head->status <= 299)) {
      return std::unexpected(fmt::format("Gemini model list request failed ({}): Unknown error",
                                         utils::status_text(err.head->status)));
    }
    // With a 2xx status the body was what failed, so this reads as a parse failure; without a head
    // there was no answer at all.
    if (err.head)
      return std::unexpected(fmt::format("Failed to parse Gemini response: {}", err.message));
    return std::unexpected(fmt::format("Failed to fetch Gemini models: {}", err.message));
  }
  if (!response->ok()) {
    return std::unexpected(fmt::format("Gemini model list request failed ({}): {}",
                                       utils::status_text(response->status()), response->body));
  }
  auto doc = parse_json(response->body);
  if (!doc) return std::unexpected(fmt::format("Failed to parse Gemini response: {}", doc.error()));

  std::vector<std::string> names;
  if (!doc->is_object()) return names;
  const auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return names;
  for (const auto& model : *models) {
    if (!model.is_object()) continue;
    const auto name = model.find("name");
    if (name == model.end() || !name->is_string()) continue;
    // A view into doc's own string, so trimming copies nothing; emplace_back makes the copy that
    // outlives doc.
    std::string_view n = name->get_ref<const std::string&>();
    // 7 is the length of "models/": "models/gemini-x" becomes "gemini-x", while "models/other" is
    // trimmed and then dropped by the case-sensitive search below.
    if (n.starts_with("models/")) n.remove_prefix(7);
    if (n.find("gemini") != std::string_view::npos) names.emplace_back(n);
  }
  return names;
}

std::expected<std::vector<std::string>, std::string> list_provider_models(
    const Provider& provider, std::string_view api_key, const ClientOptions& options) {
  if (provider.id == "gemini") return list_gemini_models(api_key, options);

  // Trimming first avoids a double slash: a base ending in "/v1/" gives "/v1/models".
  const std::string url = trim_trailing_slashes(provider.base_url) + "/models";
  logger().debug("Fetching models from: {}", utils::redact_url(url));

  auto headers = build_request_headers(provider.id, api_key);
  if (!headers) return std::unexpected(std::move(headers.error()));

  utils::HttpRequest request;
  request.url = url;
  request.headers = std::move(*headers);
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.stall_timeout;

  auto response = options.client().send(request);
  if (!response) {
    const auto& err = response.error();
    // Tested first, because in this case the client itself could not be set up and the message
    // should not blame the request.
    if (err.kind == utils::HttpErrorKind::ClientInit) {
      return std::unexpected(fmt::format("Failed to build HTTP client: {}", err.message));
    }
    if (err.head && !(err.head->status >= 200 && err.head->status <= 299)) {
      return std::unexpected(fmt::format("Model list request failed ({}): Unknown error",
                                         utils::status_text(err.head->status)));
    }
    if (err.head) return std::unexpected(fmt::format("Failed to parse response: {}", err.message));
    return std::unexpected(fmt::format("Failed to fetch models: {}", err.message));
  }
  if (!response->ok()) {
    return std::unexpected(fmt::format("Model list request failed ({}): {}",
                                       utils::status_text(response->status()), response->body));
  }
  auto doc = parse_json(response->body);
  if (!doc) return std::unexpected(fmt::format("Failed to parse response: {}", doc.error()));
  return model_names_from_answer(*doc);
}

std::expected<std::vector<std::string>, std::string> fetch_post_process_models(
    const std::vector<Provider>& providers, const std::map<std::string, std::string>& api_keys,
    std::string_view provider_id, const ClientOptions& options) {
  const auto provider = std::find_if(providers.begin(), providers.end(),
                                     [&](const Provider& p) { return p.id == provider_id; });
  if (provider == providers.end()) {
    return std::unexpected(fmt::format("Provider '{}' not found", provider_id));
  }
  if (provider->id == "apple_intelligence") {
    return std::unexpected(
        "Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later.");
  }
  // A provider without an entry gets an empty key, which the next check treats like a blank one.
  const auto key = api_keys.find(std::string(provider_id));
  const std::string api_key = key != api_keys.end() ? key->second : std::string();
  // "custom" may go without a key. A key of only spaces is passed on unchanged for it, not turned
  // into an empty one.
  if (is_blank(api_key) && provider->id != "custom") {
    return std::unexpected(
        fmt::format("API key is required for {}. Please add an API key to list available models.",
                    provider->label));
  }
  return list_provider_models(*provider, api_key, options);
}

}  // namespace velmo_app_lib::llm_client
