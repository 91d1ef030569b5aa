// handle_shortcut_event: every press and release of a registered binding, from either back end,
// becomes a coordinator command, an action selection, a cancel, or an action's start or stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmo_app_lib::shortcut {

// The coordinator's sending end, as the handler uses it.
class CoordinatorInput {
 public:
  virtual ~CoordinatorInput() = default;
  virtual void send_input(const std::string& binding_id, const std::string& shortcut, bool pressed,
                          bool push_to_talk) = 0;
  virtual void select_action(std::uint8_t key) = 0;
};

// One entry of the action map.
class ShortcutActionRef {
 public:
  virtual ~ShortcutActionRef() = default;
  virtual void start(const std::string& binding_id, const std::string& shortcut) = 0;
  virtual void stop(const std::string& binding_id, const std::string& shortcut) = 0;
};

// What the handler reads at each event; every lookup may find nothing.
struct HandlerContext {
  std::function<bool()> push_to_talk;  // read once per event
  std::function<std::shared_ptr<CoordinatorInput>()> coordinator;
  std::function<bool()> is_recording;
  std::function<std::shared_ptr<ShortcutActionRef>(const std::string&)> action;
};

void handle_shortcut_event(const HandlerContext& context, const std::string& binding_id,
                           const std::string& shortcut, bool pressed);

// The number behind "action_": an optional '+', then digits, at most 255.
std::optional<std::uint8_t> parse_action_key(std::string_view rest);

}  // namespace velmo_app_lib::shortcut
