// Chat-completion client of the post-processing providers (OpenAI-compatible services,
// Anthropic's compatible endpoint, local servers); the provider "gemini" goes to the Gemini
// client. All calls block until their one request has finished; run them off the main thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gemini_client/gemini_client.h"
#include "utils/http_client.h"

namespace velmo_app_lib::llm_client {

using gemini_client::ClientOptions;

// The maker's web site, named in the Referer and User-Agent headers.
inline constexpr std::string_view kMakerWebsite = "https://tarvikstudios.com";

// The fields of a post-processing provider record that the clients read.
struct Provider {
  std::string id;
  std::string label;
  std::string base_url;
};

// The headers sent with every request to a provider: Content-Type, Referer, User-Agent, X-Title,
// then the key headers when the key is not empty (x-api-key and anthropic-version for
// "anthropic", Authorization: Bearer for every other provider). A key that cannot be a header
// value fails before anything is sent.
std::expected<std::vector<utils::HttpHeader>, std::string> build_request_headers(
    std::string_view provider_id, std::string_view api_key);

// The address with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view base_url);

// Sends one chat request and returns the first choice's message content (absent when the answer
// carries none). With a schema the service is asked for a structured answer following it.
std::expected<std::optional<std::string>, std::string> send_chat_completion(
    const Provider& provider, std::string_view api_key, std::string_view model,
    std::string_view user_content, const std::optional<std::string>& system_prompt,
    const std::optional<nlohmann::ordered_json>& schema, const ClientOptions& options = {});

}  // namespace velmo_app_lib::llm_client
