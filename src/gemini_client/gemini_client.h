// Client of Google's Gemini generate-content service: text rewriting with a system instruction
// and transcription of a recording sent as a WAV image.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "lib/app_error.h"
#include "utils/http_client.h"

namespace velmo_app_lib::gemini_client {

// The Gemini model collection.
inline constexpr std::string_view GEMINI_API_BASE =
    "https://generativelanguage.googleapis.com/v1beta/models";

// How the language-model clients reach their services. The defaults are the ones of the
// program; tests point them at local servers and shorten the timeouts.
struct ClientOptions {
  utils::HttpClient* http = nullptr;  // null: the shared libcurl client
  std::string gemini_api_base = std::string(GEMINI_API_BASE);
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A model may think for a while before the first byte of its answer.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(180)};

  utils::HttpClient& client() const;
};

// The model name as one path segment: every byte but A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string encode_path_segment(std::string_view text);

// "{base}/{model}:generateContent".
std::string generate_content_url(std::string_view api_base, std::string_view model);

// The text of the first part of the first candidate; empty when any step is missing. Errors
// describe a body that is not JSON or does not have the answer's shape.
std::expected<std::string, std::string> extract_answer_text(std::string_view body);

// Rewrites `text` following `system_prompt` (may be empty). Returns the answer trimmed of white
// space at both ends (possibly empty). Blocks until the request has finished.
std::expected<std::string, AppError> generate_text(std::string_view api_key, std::string_view model,
                                                   std::string_view system_prompt,
                                                   std::string_view text,
                                                   const ClientOptions& options = {});

// Transcribes 16 kHz mono samples. Returns the transcript trimmed of white space at both ends
// (possibly empty). Blocks the calling thread until the request has finished.
std::expected<std::string, AppError> gemini_transcribe(std::string_view api_key,
                                                       std::string_view model,
                                                       std::span<const float> samples,
                                                       const ClientOptions& options = {});

}  // namespace velmo_app_lib::gemini_client
