// Answers of the language-model services: chat completions, Gemini's generated content and the
// providers' model lists, each through the client that reads it.
#include "gemini_client/gemini_client.h"
#include "llm_client/llm_client.h"
#include "llm_client/model_list.h"
#include "support.h"

namespace utils = velmo_app_lib::utils;
namespace llm = velmo_app_lib::llm_client;

namespace {

// Answers every request with 200 and the fuzzer's bytes.
class AnsweringClient final : public utils::HttpClient {
 public:
  std::string body;
  std::expected<utils::HttpResponse, utils::HttpError> send(const utils::HttpRequest&) override {
    utils::HttpResponse response;
    response.head.status = 200;
    response.body = body;
    return response;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AnsweringClient client;
  client.body.assign(velmo_fuzz::as_text(data, size));
  velmo_app_lib::gemini_client::ClientOptions options;
  options.http = &client;
  options.gemini_api_base = "http://127.0.0.1:9/models";

  const llm::Provider openai{"openai", "OpenAI", "http://127.0.0.1:9/v1"};
  const llm::Provider gemini{"gemini", "Gemini", ""};
  (void)llm::send_chat_completion(openai, "key", "model", "text", std::string("prompt"),
                                  std::nullopt, options);
  (void)llm::list_provider_models(openai, "key", options);
  (void)llm::list_provider_models(gemini, "key", options);
  (void)velmo_app_lib::gemini_client::extract_answer_text(client.body);
  return 0;
}
