// Model lists of the post-processing providers.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "llm_client/llm_client.h"

namespace velmo_app_lib::llm_client {

// The model names of a provider's "{base_url}/models" answer, in the answer's order; Gemini's
// list for the provider "gemini".
std::expected<std::vector<std::string>, std::string> list_provider_models(
    const Provider& provider, std::string_view api_key, const ClientOptions& options = {});

// Gemini's models whose names contain "gemini", without their "models/" prefix.
std::expected<std::vector<std::string>, std::string> list_gemini_models(
    std::string_view api_key, const ClientOptions& options = {});

// The names a model-list answer holds: the "id" (else "name") strings of the objects under
// "data", or the strings of a plain array; any other shape gives none.
std::vector<std::string> model_names_from_answer(const nlohmann::json& answer);

// The body of the fetch_post_process_models command once the settings are read: finds the
// provider by id, refuses "apple_intelligence" and a blank key (except for "custom"), then lists
// the provider's models.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models(
    const std::vector<Provider>& providers, const std::map<std::string, std::string>& api_keys,
    std::string_view provider_id, const ClientOptions& options = {});

}  // namespace velmo_app_lib::llm_client
