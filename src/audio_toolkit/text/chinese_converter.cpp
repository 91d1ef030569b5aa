#include "audio_toolkit/text/chinese_converter.h"

#include <opencc/Exception.hpp>
#include <opencc/SimpleConverter.hpp>

#include <map>
#include <mutex>

#include "audio_toolkit/text/unicode.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::audio_toolkit::text {

struct ChineseConverter::Impl {
  explicit Impl(const std::string& config) : converter(config) {}
  opencc::SimpleConverter converter;
};

ChineseConverter::ChineseConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChineseConverter::~ChineseConverter() = default;

std::optional<std::string_view> chinese_config_for_language(std::string_view language) {
  if (language == "zh-Hans") return kTraditionalToSimplifiedConfig;
  if (language == "zh-Hant") return kSimplifiedToTraditionalConfig;
  return std::nullopt;
}

std::expected<std::shared_ptr<const ChineseConverter>, std::string> ChineseConverter::open(
    std::string_view config) {
  if (config.empty() || config.find('/') != std::string_view::npos) {
    return std::unexpected(fmt::format("not a built-in configuration: {}", config));
  }
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ChineseConverter>, std::less<>> loaded;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(config); it != loaded.end()) return it->second;
  try {
    auto impl = std::make_unique<Impl>(std::string(config));
    std::shared_ptr<const ChineseConverter> converter(new ChineseConverter(std::move(impl)));
    loaded.emplace(std::string(config), converter);
    return converter;
  } catch (const opencc::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string ChineseConverter::convert(std::string_view input) const {
  const std::string text = to_valid_utf8(input);
  try {
    // OpenCC stops at a NUL byte: convert the pieces between them.
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
      const std::size_t nul = text.find('\0', start);
      const std::size_t end = nul == std::string::npos ? text.size() : nul;
      if (end > start) out += impl_->converter.Convert(text.data() + start, end - start);
      if (nul == std::string::npos) break;
      out.push_back('\0');
      start = nul + 1;
    }
    return out;
  } catch (const opencc::Exception& e) {
    desktop::log::get("velmo_app_lib::audio_toolkit::text")
        .warn("Chinese conversion failed, text kept: {}", e.what());
  } catch (const std::exception& e) {
    desktop::log::get("velmo_app_lib::audio_toolkit::text")
        .warn("Chinese conversion failed, text kept: {}", e.what());
  }
  return text;
}

}  // namespace velmo_app_lib::audio_toolkit::text
