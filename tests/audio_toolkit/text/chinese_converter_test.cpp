/*
 * Checks conversion between simplified and traditional Chinese at three levels: the lookup from
 * language code to configuration name, the one-call conversion driven by a language code, and
 * converter objects opened by configuration name. The lookup yields nothing for codes that ask for
 * no conversion, and the one-call form then returns its input unchanged. Opening gives either a
 * handle to a shared converter or an error message, so the tests check the result before they use
 * the handle. One converter serves repeated and concurrent calls.
 */
#include "audio_toolkit/text/chinese_converter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using velmo_app_lib::audio_toolkit::text::chinese_config_for_language;
using velmo_app_lib::audio_toolkit::text::ChineseConverter;
using velmo_app_lib::audio_toolkit::text::convert_chinese_script;
using velmo_app_lib::audio_toolkit::text::kSimplifiedToTraditionalConfig;
using velmo_app_lib::audio_toolkit::text::kTraditionalToSimplifiedConfig;

// The code is matched exactly: a different case, a trailing space, a regional code or the bare
// "zh" all select no configuration.
TEST(ChineseConfig, OnlyTheTwoScriptCodesConvert) {
  EXPECT_EQ(chinese_config_for_language("zh-Hans"), "tw2sp.json");
  EXPECT_EQ(chinese_config_for_language("zh-Hant"), "s2twp.json");
  for (const char* other : {"zh", "zh-hans", "zh-Hans ", "zh-TW", "auto", "en", ""}) {
    EXPECT_FALSE(chinese_config_for_language(other).has_value()) << other;
  }
}

TEST(ConvertChineseScript, ConvertsOnlyForTheTwoScriptCodes) {
  // The expected texts need whole-phrase replacement: 軟體 becomes 软件, whereas mapping it character
  // by character would give 软体.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"軟體與網路", "zh-Hans", "软件与网络"},
      {"软件与网络", "zh-Hant", "軟體與網路"},
      {"軟體與網路", "zh", "軟體與網路"},
      {"软件与网络", "zh-TW", "软件与网络"},
      {"軟體", "auto", "軟體"},
      {"", "zh-Hans", ""}};
  for (const auto& [input, language, expected] : cases) {
    EXPECT_EQ(convert_chinese_script(input, language), expected) << language << ": " << input;
  }
}

struct Case {
  std::string_view config;
  const char* input;
  const char* expected;
};

TEST(ChineseConverter, ConvertsKnownStringsInBothDirections) {
  const std::vector<Case> cases = {
      {kTraditionalToSimplifiedConfig, "滑鼠 軟體 記憶體 資訊 網路", "鼠标 软件 内存 信息 网络"},
      {kTraditionalToSimplifiedConfig, "漢字 計程車 頭髮", "汉字 出租车 头发"},
      {kSimplifiedToTraditionalConfig, "鼠标 软件 内存 信息 网络", "滑鼠 軟體 記憶體 資訊 網路"},
      {kSimplifiedToTraditionalConfig, "汉字 出租车 头发 台湾", "漢字 計程車 頭髮 臺灣"},
      // Other text passes through.
      {kSimplifiedToTraditionalConfig, "Hello 123, ok! Привет", "Hello 123, ok! Привет"},
      {kTraditionalToSimplifiedConfig, "", ""},
      {kTraditionalToSimplifiedConfig, " \n", " \n"},
  };
  for (const auto& c : cases) {
    auto converter = ChineseConverter::open(c.config);
    ASSERT_TRUE(converter.has_value()) << converter.error();
    EXPECT_EQ((*converter)->convert(c.input), c.expected) << c.config << ": " << c.input;
  }
}

TEST(ChineseConverter, LoadsEachConfigurationOnce) {
  auto first = ChineseConverter::open(kSimplifiedToTraditionalConfig);
  auto second = ChineseConverter::open(kSimplifiedToTraditionalConfig);
  auto other = ChineseConverter::open(kTraditionalToSimplifiedConfig);
  // All three handles stay alive during the comparisons below, so equal addresses really mean one
  // shared object and not memory that was freed and used again.
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(first->get(), other->get());
}

TEST(ChineseConverter, UnknownOrPathLikeConfigurationsFailWithAMessage) {
  // A configuration is a plain name. Anything with a directory part is refused, even when its last
  // component is a known configuration.
  for (const char* config : {"missing.json", "", "../s2twp.json", "/usr/share/opencc/s2twp.json"}) {
    auto converter = ChineseConverter::open(config);
    ASSERT_FALSE(converter.has_value()) << config;
    EXPECT_FALSE(converter.error().empty()) << config;
  }
}

TEST(ChineseConverter, IllFormedInputIsConvertedAroundTheBadBytes) {
  auto converter = ChineseConverter::open(kTraditionalToSimplifiedConfig);
  ASSERT_TRUE(converter.has_value());
  // E5 AD is the start of a three-byte sequence whose last byte is absent. The two bytes together
  // become one U+FFFD, and the characters on both sides are still converted.
  EXPECT_EQ((*converter)->convert("漢\xE5\xAD字"), "汉\uFFFD字");
  // The explicit length, 3 + 1 + 3 = 7 bytes, keeps the NUL inside the string; without it
  // construction would stop after the first character.
  EXPECT_EQ((*converter)->convert(std::string("漢\0字", 7)), std::string("汉\0字", 7));
}

TEST(ChineseConverter, ConvertsALongTextFromManyThreads) {
  auto converter = ChineseConverter::open(kTraditionalToSimplifiedConfig);
  ASSERT_TRUE(converter.has_value());
  std::string input;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    input += "軟體與網路。";
    expected += "软件与网络。";
  }
  // Each thread counts in its own element, so the counters need no lock. They are read only after
  // every thread has been joined.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if ((*converter)->convert(input) != expected) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
