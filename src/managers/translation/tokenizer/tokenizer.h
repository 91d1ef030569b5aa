// A tokenizer read from a tokenizer.json file: added tokens, normalizer, pre-tokenizer, the
// Unigram model, the TemplateProcessing post-processor, truncation, padding and the decoder.
// Components of any other type are refused when the file is read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::managers::translation::tokenizer {

// The most added tokens read: real files hold a few hundred.
inline constexpr std::size_t kMaxAddedTokens = 100'000;

class Tokenizer {
 public:
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, std::string> from_json_text(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text,
                                                                bool add_special_tokens) const;
  std::expected<std::string, std::string> decode(std::span<const std::uint32_t> ids,
                                                 bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // Largest number of ids (special tokens included) that encode returns, when it truncates.
  std::optional<std::size_t> truncation_length() const;

 private:
  Tokenizer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo_app_lib::managers::translation::tokenizer
