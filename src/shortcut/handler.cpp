/*
 * Routes one press or release of a binding by its id. The two transcribe ids go to the coordinator
 * with both edges, ids starting with "action_" select a numbered action on press, and the rest are
 * looked up in the action map. Every collaborator is reached through the context, where both the
 * function and its result may be empty, so each is tested before use.
 */
#include "shortcut/handler.h"

#include "desktop/log/log.h"

namespace {
constinit desktop::log::Target logger{"velmo_app_lib::shortcut::handler"};
}  // namespace

namespace velmo_app_lib::shortcut {

// "+12" and "12" both give 12 and "007" gives 7; an empty rest, a lone "+" or any other character
// gives none.
std::optional<std::uint8_t> parse_action_key(std::string_view rest) {
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so the value is at most 255 before the next multiplication and a
    // long row of digits cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

void handle_shortcut_event(const HandlerContext& context, const std::string& binding_id,
                           const std::string& shortcut, bool pressed) {
  auto& log = logger();
  bool push_to_talk = context.push_to_talk ? context.push_to_talk() : false;

  if (binding_id == "transcribe" || binding_id == "transcribe_with_post_process") {
    auto coordinator = context.coordinator ? context.coordinator() : nullptr;
    if (!coordinator) {
      log.warn("TranscriptionCoordinator is not initialized");
      return;
    }
    // Releases are sent on too, together with the push-to-talk flag, so the coordinator decides
    // what each edge means.
    coordinator->send_input(binding_id, shortcut, pressed, push_to_talk);
    return;
  }

  constexpr std::string_view kActionPrefix = "action_";
  if (binding_id.starts_with(kActionPrefix)) {
    // The selection happens on press; the release of the same key must not select again.
    if (!pressed) return;
    auto key = parse_action_key(std::string_view(binding_id).substr(kActionPrefix.size()));
    if (!key) return;
    if (auto coordinator = context.coordinator ? context.coordinator() : nullptr) {
      coordinator->select_action(*key);
    }
    return;
  }

  // Looked up ahead of the cancel rule, so a missing cancel action is logged like any other.
  auto action = context.action ? context.action(binding_id) : nullptr;
  if (!action) {
    log.warn("No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
             binding_id, shortcut, pressed);
    return;
  }
  // Cancel works on press and only while recording. Its release ends here without a stop call.
  if (binding_id == "cancel") {
    if (pressed && context.is_recording && context.is_recording()) {
      action->start(binding_id, shortcut);
    }
    return;
  }
  if (pressed) {
    action->start(binding_id, shortcut);
  } else {
    action->stop(binding_id, shortcut);
  }
}

}  // namespace velmo_app_lib::shortcut
