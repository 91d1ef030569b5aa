/*
 * Checks how handle_shortcut_event turns a binding id and a press or release into calls on the
 * coordinator or on an action, and which numbers parse_action_key accepts. One Calls object plays
 * the coordinator and the known actions, so a single log shows what was called and in what order.
 * The context's functions read the fixture's flags when they are called, so a test changes a flag
 * between two events. Each route call clears the log first and returns only what its own event
 * caused.
 */
#include "shortcut/handler.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmo_app_lib::shortcut {
namespace {

struct Calls : CoordinatorInput, ShortcutActionRef {
  std::vector<std::string> log;
  void send_input(const std::string& b, const std::string& s, bool p, bool ptt) override {
    log.push_back("input " + b + " " + s + " " + (p ? "down" : "up") + (ptt ? " ptt" : ""));
  }
  void select_action(std::uint8_t key) override { log.push_back("select " + std::to_string(key)); }
  void start(const std::string& b, const std::string&) override { log.push_back("start " + b); }
  void stop(const std::string& b, const std::string&) override { log.push_back("stop " + b); }
};

class HandlerTest : public ::testing::Test {
 protected:
  HandlerContext context() {
    HandlerContext c;
    c.push_to_talk = [this] { return push_to_talk; };
    c.coordinator = [this]() -> std::shared_ptr<CoordinatorInput> {
      return has_coordinator ? calls : nullptr;
    };
    c.is_recording = [this] { return recording; };
    // Ids match exactly, so "Transcribe" finds nothing. The "action_N" ids are absent here too:
    // their selection must reach the coordinator without this lookup.
    c.action = [this](const std::string& id) -> std::shared_ptr<ShortcutActionRef> {
      for (const char* known : {"transcribe", "transcribe_with_post_process", "cancel", "test"}) {
        if (id == known) return calls;
      }
      return nullptr;
    };
    return c;
  }
  std::vector<std::string> route(const std::string& id, bool pressed) {
    calls->log.clear();
    handle_shortcut_event(context(), id, "ctrl+space", pressed);
    return calls->log;
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  bool push_to_talk = false, has_coordinator = true, recording = false;
};

using V = std::vector<std::string>;

TEST_F(HandlerTest, RoutingTable) {
  EXPECT_EQ(route("transcribe", true), V{"input transcribe ctrl+space down"});
  EXPECT_EQ(route("transcribe", false), V{"input transcribe ctrl+space up"});
  push_to_talk = true;
  EXPECT_EQ(route("transcribe_with_post_process", false),
            V{"input transcribe_with_post_process ctrl+space up ptt"});
  for (int key = 1; key <= 9; ++key) {  // every action shortcut, the largest included
    EXPECT_EQ(route("action_" + std::to_string(key), true), V{"select " + std::to_string(key)});
  }
  EXPECT_EQ(route("action_3", false), V{});
  EXPECT_EQ(route("test", true), V{"start test"});
  EXPECT_EQ(route("test", false), V{"stop test"});
  EXPECT_EQ(route("cancel", true), V{});  // nothing is being recorded
  recording = true;
  EXPECT_EQ(route("cancel", true), V{"start cancel"});
  // Cancel acts on the press alone; its release does nothing even while recording is true.
  EXPECT_EQ(route("cancel", false), V{});
  EXPECT_EQ(route("Transcribe", true), V{});  // not found: a warning only
  has_coordinator = false;
  EXPECT_EQ(route("transcribe", true), V{});
  EXPECT_EQ(route("action_3", true), V{});
}

TEST(ParseActionKey, Numbers) {
  // The result must fit 0 to 255: "256" is refused, not wrapped to 0. One leading plus and leading
  // zeros are accepted, but a sign without digits or a trailing letter fails the whole text.
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"3", 3},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {"255", 255},
      {"256", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"x", std::nullopt},
      {"1x", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(parse_action_key(text), want) << text;
}

}  // namespace
}  // namespace velmo_app_lib::shortcut
