// How text is split into keys that exist and characters bound to spare key codes.
#include <gtest/gtest.h>

#include "platform/typing_plan.h"

namespace velmo_app_lib::platform {
namespace {

TEST(TypingPlan, CharactersGetTheirKeySymbols) {
  struct Case {
    char32_t c;
    std::uint32_t sym;
  };
  const Case cases[] = {{U'a', 'a'},  {U' ', ' '},       {U'\n', 0xFF0D},    {U'\t', 0xFF09},
                        {U'é', 0xE9}, {U'\u00A0', 0xA0}, {U'€', 0x010020AC}, {U'😀', 0x0101F600},
                        {U'\x07', 0}, {U'\x7F', 0},      {U'\x85', 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(keysym_for(c.c), c.sym) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(TypingPlan, KeysThatExistAreTypedAsTheyAreAndTheRestShareTheSpareCodes) {
  const std::unordered_map<std::uint32_t, unsigned> direct{{'h', 43}, {'i', 31}, {' ', 65}};
  // "hi" exists; "Ö", "€", "!" need spare codes; two spare codes: the third distinct symbol
  // starts a second chunk, a repeated one reuses its code.
  auto plan = plan_typing("hi Ö€Ö! hi", direct, 2);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 2u);
  const auto& first = (*plan)[0];
  EXPECT_EQ(first.bindings, (std::vector<std::uint32_t>{0xD6, 0x010020AC}));
  ASSERT_EQ(first.strokes.size(), 6u);
  EXPECT_FALSE(first.strokes[0].remapped);
  EXPECT_EQ(first.strokes[0].code, 43u);
  EXPECT_TRUE(first.strokes[3].remapped);
  EXPECT_EQ(first.strokes[3].code, 0u);
  EXPECT_EQ(first.strokes[4].code, 1u);
  EXPECT_EQ(first.strokes[5].code, 0u);  // Ö again
  const auto& second = (*plan)[1];
  EXPECT_EQ(second.bindings, (std::vector<std::uint32_t>{'!'}));
  EXPECT_EQ(second.strokes.size(), 4u);  // "! hi"
}

TEST(TypingPlan, LineEndsControlsAndBrokenBytes) {
  const std::unordered_map<std::uint32_t, unsigned> direct{{'a', 38}, {0xFF0D, 36}};
  auto plan = plan_typing("a\r\na\ra\x01\xFF", direct, 4);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->size(), 1u);
  std::vector<unsigned> codes;
  for (const auto& s : (*plan)[0].strokes)
    codes.push_back(s.remapped ? 1000 + s.code : s.code);
  // CR LF is one Return, a lone CR another, the control character is dropped and the broken
  // byte types U+FFFD.
  EXPECT_EQ(codes, (std::vector<unsigned>{38, 36, 38, 36, 38, 1000}));
  EXPECT_EQ((*plan)[0].bindings, (std::vector<std::uint32_t>{0x0100FFFD}));

  EXPECT_TRUE(plan_typing("", direct, 0)->empty());
  EXPECT_TRUE(plan_typing("aaa", direct, 0).has_value());
  auto none = plan_typing("ab", direct, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "the keyboard map has no free key code to type with");
}

}  // namespace
}  // namespace velmo_app_lib::platform
