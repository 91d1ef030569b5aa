/*
 * Sends text or audio to Gemini's generate-content endpoint and returns the trimmed answer. Both
 * public calls build a JSON body and hand it to one shared request function, which checks the key,
 * sends the request, sorts failures into kinds and extracts the answer text. The callers then word
 * those kinds as an `AppError`: a failed request gets a message of its own in each call, the other
 * kinds share theirs. Nothing is retried, and no state is kept between calls apart from the HTTP
 * client that the options select.
 */
#include "gemini_client/gemini_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop/log/log.h"
#include "gemini_client/wav_image.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib::gemini_client {

namespace {

constexpr std::string_view kLogTarget = "velmo_app_lib::gemini_client";
// `constinit` has the target initialized at compile time, so logging does not depend on the order
// in which static objects are constructed.
constinit desktop::log::Target logger{kLogTarget};
constexpr std::string_view kTranscribeInstruction =
    "Transcribe this audio. Return only the transcript text, nothing else.";

using ordered_json = nlohmann::ordered_json;

// Uses a fixed set of ASCII white space, so the result does not depend on the locale. Text of
// white space alone becomes empty.
std::string trim_ws(std::string_view s) {
  const auto is_ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_ws(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back()))
    s.remove_suffix(1);
  return std::string(s);
}

std::string dump(const ordered_json& body) {
  // Compact output with UTF-8 kept as it is. The `replace` handler puts U+FFFD in place of invalid
  // UTF-8; the default handler would throw, and user text or a prompt may hold such bytes.
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// How one request failed, for the caller to word in its own message.
enum class Failure { InvalidKey, Request, Status, Parse };

// Carries the raw parts of a failure instead of a finished message, because the two callers word a
// failed request differently.
struct GeminiFailure {
  Failure kind;
  std::string detail;  // cause text; for Status the status text
  std::string body;    // for Status: the body, or the fixed text
};

// Does one blocking POST and returns the untrimmed answer text. The kind of a failure tells how
// far the exchange got: key rejected before sending, no response head, error status, or a response
// that could not be read or understood.
std::expected<std::string, GeminiFailure> post_generate_content(std::string_view api_key,
                                                                std::string_view model,
                                                                const ordered_json& body,
                                                                const ClientOptions& options) {
  // The key goes into a header, so it is checked before a request is built; an invalid one causes
  // no network traffic.
  if (!utils::is_valid_header_value(api_key)) {
    return std::unexpected(
        GeminiFailure{Failure::InvalidKey, std::string(utils::kInvalidHeaderValueText), {}});
  }
  utils::HttpRequest request;
  request.method = "POST";
  request.url = generate_content_url(options.gemini_api_base, model);
  request.headers = {{"Content-Type", "application/json"},
                     {"x-goog-api-key", std::string(api_key), true}};
  request.body = dump(body);
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.stall_timeout;

  auto response = options.client().send(request);
  if (!response) {
    const auto& err = response.error();
    // The transfer broke after the response head had arrived. An error status still tells more
    // than the transport error, so it is reported with a fixed text in place of the body. With a
    // status such as 200 the broken body counts as a parse failure, and without a head it is a
    // failed request.
    if (err.head && (err.head->status < 200 || err.head->status > 299)) {
      return std::unexpected(GeminiFailure{Failure::Status, utils::status_text(err.head->status),
                                           "Failed to read error response"});
    }
    if (err.head) return std::unexpected(GeminiFailure{Failure::Parse, err.message, {}});
    return std::unexpected(GeminiFailure{Failure::Request, err.message, {}});
  }
  // The exchange completed with an error status; the body is passed on whole because it may
  // explain the refusal.
  if (!response->ok()) {
    return std::unexpected(
        GeminiFailure{Failure::Status, utils::status_text(response->status()), response->body});
  }
  auto text = extract_answer_text(response->body);
  if (!text) return std::unexpected(GeminiFailure{Failure::Parse, text.error(), {}});
  return std::move(*text);
}

// Words the kinds that both callers treat alike. They handle `Request` themselves before calling
// this, so in practice the final return serves `Parse`.
AppError common_error(const GeminiFailure& f) {
  switch (f.kind) {
    case Failure::InvalidKey:
      return invalid_api_key_error(f.detail);
    case Failure::Status:
      return format_error("Gemini API error ({}): {}", f.detail, f.body);
    case Failure::Parse:
    case Failure::Request:
      break;
  }
  return gemini_parse_error(f.detail);
}

// Checks that an optional member is absent, null or of the wanted kind.
bool optional_is(const nlohmann::json& obj, const char* key, nlohmann::json::value_t kind) {
  const auto it = obj.find(key);
  // The kinds must match exactly, so a number where a string is wanted fails. A null passes, which
  // is why callers still test for null before they use the member.
  return it == obj.end() || it->is_null() || it->type() == kind;
}

}  // namespace

// The options do not own the client; an injected one must outlive every call made with them.
utils::HttpClient& ClientOptions::client() const {
  return http != nullptr ? *http : utils::default_http_client();
}

// Keeps a model name from changing the URL's structure: "a/b" becomes "a%2Fb", so the slash cannot
// start another path segment.
std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain `char` may be signed, and bytes from 0x80 up would then be negative. As unsigned
    // values the two bytes of "é" give "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string generate_content_url(std::string_view api_base, std::string_view model) {
  return fmt::format("{}/{}:generateContent", api_base, encode_path_segment(model));
}

// Checks the shape of every candidate and part but takes text only from the first part of the
// first candidate. With parts "Hi" and "there" the answer is "Hi"; a wrongly typed member in a
// later candidate still makes the whole body an error.
std::expected<std::string, std::string> extract_answer_text(std::string_view body) {
  using value_t = nlohmann::json::value_t;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("expected a JSON object");
  if (!optional_is(doc, "candidates", value_t::array)) {
    return std::unexpected("invalid type for `candidates`: expected an array");
  }
  std::string answer;
  const auto candidates = doc.find("candidates");
  // No candidates is a valid, empty answer rather than an error.
  if (candidates == doc.end() || candidates->is_null()) return answer;
  bool first = true;
  for (const auto& candidate : *candidates) {
    if (!candidate.is_object())
      return std::unexpected("invalid type for a candidate: expected an object");
    if (!optional_is(candidate, "content", value_t::object)) {
      return std::unexpected("invalid type for `content`: expected an object");
    }
    const auto content = candidate.find("content");
    const bool has_content = content != candidate.end() && !content->is_null();
    if (has_content && !optional_is(*content, "parts", value_t::array)) {
      return std::unexpected("invalid type for `parts`: expected an array");
    }
    // Without content the iterator is only a filler of the right type. `has_parts` tests
    // `has_content` first, so the filler is never compared with the end of another object or
    // dereferenced.
    const auto parts = has_content ? content->find("parts") : content;
    const bool has_parts = has_content && parts != content->end() && !parts->is_null();
    bool first_part = true;
    if (has_parts) {
      for (const auto& part : *parts) {
        if (!part.is_object())
          return std::unexpected("invalid type for a part: expected an object");
        if (!optional_is(part, "text", value_t::string)) {
          return std::unexpected("invalid type for `text`: expected a string");
        }
        // Both flags are cleared after one round whether or not text was found, so a first part
        // without text leaves the answer empty and no later part or candidate steps in.
        if (first && first_part) {
          const auto t = part.find("text");
          if (t != part.end() && t->is_string()) answer = t->get<std::string>();
        }
        first_part = false;
      }
    }
    first = false;
  }
  return answer;
}

std::expected<std::string, AppError> generate_text(std::string_view api_key, std::string_view model,
                                                   std::string_view system_prompt,
                                                   std::string_view text,
                                                   const ClientOptions& options) {
  auto& log = logger();
  // Logs only the lengths of the prompt and the text, not their contents.
  log.debug("Gemini generate_text: model={}, prompt_len={}, text_len={}", model,
            system_prompt.size(), text.size());
  ordered_json body;
  // `array()` is spelled out because nlohmann reads a braced list of string-and-value pairs as an
  // object. The result is {"contents": [{"parts": [{"text": ...}]}]}, and the system instruction
  // below has the same parts without the outer array. An empty prompt is still sent, as an empty
  // text.
  body["contents"] = ordered_json::array({{{"parts", ordered_json::array({{{"text", text}}})}}});
  body["systemInstruction"] = {{"parts", ordered_json::array({{{"text", system_prompt}}})}};

  auto answer = post_generate_content(api_key, model, body, options);
  if (!answer) {
    // Only this kind names the operation in its message; the others go through the shared wording.
    if (answer.error().kind == Failure::Request) {
      return std::unexpected(gemini_request_failed_error(answer.error().detail));
    }
    return std::unexpected(common_error(answer.error()));
  }
  log.debug("Gemini text generation result length: {}", answer->size());
  return trim_ws(*answer);
}

std::expected<std::string, AppError> gemini_transcribe(std::string_view api_key,
                                                       std::string_view model,
                                                       std::span<const float> samples,
                                                       const ClientOptions& options) {
  auto& log = logger();
  std::string encoded;
  std::size_t wav_size = 0;
  {
    // The inner scope frees the WAV bytes before the request blocks, leaving the Base64 text. One
    // second of audio is 16000 samples, 32044 bytes of WAV and 42728 characters of Base64.
    const auto wav = build_wav_image(samples);
    wav_size = wav.size();
    encoded = base64_encode(wav);
  }
  // Must stay ahead of the body, since the encoded text is moved into it and its size is then no
  // longer meaningful.
  log.debug("Gemini transcribe: {} samples, {} bytes WAV, {} bytes base64", samples.size(),
            wav_size, encoded.size());

  ordered_json body;
  ordered_json audio_part;
  audio_part["inline_data"] = {{"mimeType", "audio/wav"}, {"data", std::move(encoded)}};
  ordered_json text_part;
  text_part["text"] = kTranscribeInstruction;
  // One content entry holds both parts, the audio first and then the instruction that refers to
  // it.
  body["contents"] =
      ordered_json::array({{{"parts", ordered_json::array({audio_part, text_part})}}});

  auto answer = post_generate_content(api_key, model, body, options);
  if (!answer) {
    if (answer.error().kind == Failure::Request) {
      return std::unexpected(gemini_api_request_error(answer.error().detail));
    }
    return std::unexpected(common_error(answer.error()));
  }
  log.debug("Gemini transcription completed ({} chars)", answer->size());
  return trim_ws(*answer);
}

}  // namespace velmo_app_lib::gemini_client
