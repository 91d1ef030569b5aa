// The translation download's HTTP access over the program's shared HTTP client.
#pragma once

#include "managers/translation/translation_http.h"
#include "utils/http_client.h"

namespace velmo_app_lib::managers::translation {

// A factory whose clients send through `http` (which must outlive them).
TranslationHttpClientFactory make_translation_http_factory(utils::HttpClient& http);

}  // namespace velmo_app_lib::managers::translation
