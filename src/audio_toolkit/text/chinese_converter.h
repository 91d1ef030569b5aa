// Chinese script conversion through OpenCC's built-in configurations and tables.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmo_app_lib::audio_toolkit::text {

// Traditional Chinese (Taiwan) to Simplified, with phrases.
inline constexpr std::string_view kTraditionalToSimplifiedConfig = "tw2sp.json";
// Simplified to Traditional Chinese (Taiwan), with phrases.
inline constexpr std::string_view kSimplifiedToTraditionalConfig = "s2twp.json";

// The configuration for a language setting: "zh-Hans" and "zh-Hant" exactly, none otherwise.
std::optional<std::string_view> chinese_config_for_language(std::string_view language);

// The script conversion step of a dictation: for "zh-Hans" and "zh-Hant" the text converted
// with the configuration above, otherwise (and when the converter cannot be created) the text
// unchanged. Writes the step's debug records.
std::string convert_chinese_script(std::string_view text, std::string_view language);

class ChineseConverter {
 public:
  // The converter of a built-in configuration (a bare file name such as "tw2sp.json"). Each
  // configuration's tables are loaded once per process; a failed load is tried again next time.
  // The error is OpenCC's message.
  static std::expected<std::shared_ptr<const ChineseConverter>, std::string> open(
      std::string_view config);

  // The converted text; never fails (ill-formed UTF-8 is converted with U+FFFD in its place).
  // Any thread may convert at the same time.
  std::string convert(std::string_view text) const;

  ~ChineseConverter();
  ChineseConverter(const ChineseConverter&) = delete;
  ChineseConverter& operator=(const ChineseConverter&) = delete;

 private:
  struct Impl;
  explicit ChineseConverter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo_app_lib::audio_toolkit::text
