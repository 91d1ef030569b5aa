/*
 * Converts dictated text between Chinese scripts with OpenCC, leaving it alone for other
 * languages. The language setting selects a configuration, whose converter comes from a
 * process-wide cache, and the text then passes through it piece by piece. Failures are logged
 * rather than passed on: if the converter cannot be opened the input comes back, and if a
 * conversion throws the UTF-8-repaired input does. The cache is guarded by a mutex, while
 * conversion itself takes no lock here.
 */
#include "audio_toolkit/text/chinese_converter.h"

#include <opencc/Exception.hpp>
#include <opencc/SimpleConverter.hpp>

#include <chrono>
#include <map>
#include <mutex>

#include "audio_toolkit/text/unicode.h"
#include "desktop/log/log.h"

#include <fmt/chrono.h>

namespace {
constinit desktop::log::Target logger{"velmo_app_lib::audio_toolkit::text"};
constinit desktop::log::Target actions_logger{"velmo_app_lib::actions"};
}  // namespace

namespace velmo_app_lib::audio_toolkit::text {

struct ChineseConverter::Impl {
  explicit Impl(const std::string& config) : converter(config) {}
  opencc::SimpleConverter converter;
};

ChineseConverter::ChineseConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where `Impl` is complete, because the `unique_ptr` needs the full type to delete
// it.
ChineseConverter::~ChineseConverter() = default;

// The match is exact, so "zh" or "zh-CN" selects nothing and the text stays unconverted.
std::optional<std::string_view> chinese_config_for_language(std::string_view language) {
  if (language == "zh-Hans") return kTraditionalToSimplifiedConfig;
  if (language == "zh-Hant") return kSimplifiedToTraditionalConfig;
  return std::nullopt;
}

std::expected<std::shared_ptr<const ChineseConverter>, std::string> ChineseConverter::open(
    std::string_view config) {
  // Refusing a slash keeps callers from naming a configuration by its path.
  if (config.empty() || config.find('/') != std::string_view::npos) {
    return std::unexpected(fmt::format("not a built-in configuration: {}", config));
  }
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ChineseConverter>, std::less<>> loaded;
  // Held while loading too, so two threads asking for the same configuration cannot both load it.
  // The price is that a first load also delays callers whose converter is already cached.
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(config); it != loaded.end()) return it->second;
  try {
    auto impl = std::make_unique<Impl>(std::string(config));
    // Plain `new` is needed because the constructor is private and `std::make_shared` could not
    // reach it.
    std::shared_ptr<const ChineseConverter> converter(new ChineseConverter(std::move(impl)));
    // Reached only after construction succeeds, so a failure leaves no entry behind. Entries are
    // never removed, which keeps each loaded converter alive until the process ends.
    loaded.emplace(std::string(config), converter);
    return converter;
  } catch (const opencc::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string ChineseConverter::convert(std::string_view input) const {
  // Repaired first, so OpenCC gets well-formed input and the fallback at the end returns valid
  // UTF-8 as well.
  const std::string text = to_valid_utf8(input);
  try {
    // OpenCC stops at a NUL byte: convert the pieces between them.
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
      const std::size_t nul = text.find('\0', start);
      const std::size_t end = nul == std::string::npos ? text.size() : nul;
      // Empty pieces are skipped but their NULs are kept: "a", NUL, NUL, "b" makes two conversions
      // with both NULs between them. A phrase split by a NUL is not matched as a whole.
      if (end > start) out += impl_->converter.Convert(text.data() + start, end - start);
      if (nul == std::string::npos) break;
      out.push_back('\0');
      start = nul + 1;
    }
    return out;
  } catch (const opencc::Exception& e) {
    logger().warn("Chinese conversion failed, text kept: {}", e.what());
  } catch (const std::exception& e) {
    logger().warn("Chinese conversion failed, text kept: {}", e.what());
  }
  // After an exception the partly built output is discarded, so the caller gets the whole text
  // unconverted, never a mixture.
  return text;
}

}  // namespace velmo_app_lib::audio_toolkit::text

namespace velmo_app_lib::audio_toolkit::text {

std::string convert_chinese_script(std::string_view text, std::string_view language) {
  // The records belong to the dictation pipeline's step.
  auto& log = actions_logger();
  const auto start = std::chrono::steady_clock::now();
  // Starting from a copy means that an unmatched language and a failed open both return the input
  // without further handling.
  std::string result(text);
  if (const auto config = chinese_config_for_language(language)) {
    log.debug("Starting Chinese translation using OpenCC for language: {}", language);
    auto converter = ChineseConverter::open(*config);
    if (!converter) {
      log.error(
          "Failed to initialize OpenCC converter: {}. Falling back to original transcription.",
          converter.error());
    } else {
      result = (*converter)->convert(text);
      // Both lengths are in bytes of UTF-8, not characters.
      log.debug("OpenCC translation completed. Input length: {}, Output length: {}", text.size(),
                result.size());
    }
  } else {
    log.debug("selected_language is not Simplified or Traditional Chinese; skipping translation");
  }
  // The first run for a configuration includes loading its tables, so it can take far longer than
  // later ones.
  log.debug("Chinese conversion took {}",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start));
  return result;
}

}  // namespace velmo_app_lib::audio_toolkit::text
