/*
 * Checks shortcut texts and ties bindings to the desktop's global-shortcut service. Registration
 * runs through validation, parsing and a check for an existing registration before the service is
 * asked, and each stage has its own message, which is logged and also returned. The service then
 * calls an adapter that adds the binding id and passes the event to the callback given at
 * construction. No table of bindings is kept here, so removal depends on the shortcut text the
 * caller supplies.
 */
#include "shortcut/framework_impl.h"

#include <fmt/format.h>

#include "desktop/log/log.h"
#include "kelvo_keys/kelvo_keys.h"

namespace velmo_app_lib::shortcut {
namespace {

namespace gs = desktop::global_shortcut;

constinit desktop::log::Target logger{"velmo_app_lib::shortcut::framework_impl"};

// The result is a view into the same characters, so it must not outlive the text. The casts are
// needed because isspace is undefined for negative char values, such as bytes of UTF-8 text where
// char is signed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// Judges the words only; whether the main key exists is left to parse_shortcut. " Ctrl + Shift" is
// split into "ctrl" and "shift", both modifiers, and is refused, while "ctrl+a" passes because "a"
// is not in the list.
std::expected<void, std::string> validate_framework_shortcut(std::string_view text) {
  if (trim(text).empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string part(trim(text.substr(
        start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    for (char& c : part)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    parts.push_back(std::move(part));
    // The last part has no '+' behind it, so the test comes after the push. A text without any '+'
    // therefore still gives one part, and the checks below have at least one to look at.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Tested before the modifier rule, so that "fn" or "ctrl+fn" gets the message about the fn key.
  for (const auto& p : parts) {
    if (p == "fn" || p == "function") {
      return std::unexpected(
          fmt::format("The 'fn' key is not supported by {} global shortcuts", kFrameworkName));
    }
  }
  static const char* const kModifierWords[] = {"alt",     "cmd",     "win",    "ctrl",
                                               "meta",    "shift",   "super",  "option",
                                               "control", "command", "windows"};
  bool all_modifiers = true;
  for (const auto& p : parts) {
    bool modifier = false;
    for (const char* m : kModifierWords)
      modifier = modifier || p == m;
    all_modifiers = all_modifiers && modifier;
  }
  if (all_modifiers) {
    return std::unexpected(fmt::format(
        "{} shortcuts must include a main key (letter, number, F-key, etc.) in addition to "
        "modifiers",
        kFrameworkName));
  }
  return {};
}

std::expected<void, std::string> validate_shortcut(std::string_view text, bool hook_back_end) {
  // The two back ends accept different texts: the refusals of fn and of modifiers alone belong to
  // the framework, while the hook back end takes whatever its own parser accepts.
  if (!hook_back_end) return validate_framework_shortcut(text);
  if (trim(text).empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
  if (auto parsed = kelvo_keys::parse_hotkey(text); !parsed) {
    return std::unexpected(
        fmt::format("Invalid shortcut for KelvoKeys: {}", parsed.error().message()));
  }
  return {};
}

// The service is held by reference and must outlive this object.
FrameworkShortcuts::FrameworkShortcuts(gs::GlobalShortcutService& service, ShortcutEventFn on_event)
    : service_(service), on_event_(std::move(on_event)) {}

std::expected<void, std::string> FrameworkShortcuts::register_framework_shortcut(
    const BindingRef& binding) {
  const std::string& text = binding.current_binding;
  if (auto valid = validate_framework_shortcut(text); !valid) {
    logger().warn("register_framework_shortcut validation error for binding '{}': {}", text,
                  valid.error());
    return valid;
  }
  auto parsed = gs::parse_shortcut(text);
  if (!parsed) {
    std::string message = fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error());
    logger().error("register_framework_shortcut parse error: {}", message);
    return std::unexpected(message);
  }
  // Asked before registering, so that a shortcut already taken gets a plain message of its own
  // instead of the service's error.
  if (service_.is_registered(*parsed)) {
    std::string message = fmt::format("Shortcut '{}' is already in use", text);
    logger().warn("register_framework_shortcut duplicate error: {}", message);
    return std::unexpected(message);
  }
  // The adapter: only its own shortcut, rendered in the service's text form.
  auto adapter = [id = binding.id, own = *parsed, on_event = on_event_](const gs::Shortcut& s,
                                                                        gs::ShortcutState state) {
    // The adapter holds copies of the id, the shortcut and the callback, so it depends neither on
    // this object nor on `binding`, which may be gone when an event arrives.
    if (!(s == own)) return;
    if (on_event) on_event(id, gs::shortcut_text(s), state == gs::ShortcutState::Pressed);
  };
  if (auto done = service_.register_shortcut(*parsed, adapter); !done) {
    std::string message = fmt::format("Couldn't register shortcut '{}': {}", text, done.error());
    logger().error("register_framework_shortcut registration error: {}", message);
    return std::unexpected(message);
  }
  return {};
}

// The service is addressed by shortcut, not by binding id. The binding must therefore still carry
// the text it was registered with; after an edit, the old binding has to be passed here before the
// new one is registered.
std::expected<void, std::string> FrameworkShortcuts::unregister_framework_shortcut(
    const BindingRef& binding) {
  const std::string& text = binding.current_binding;
  auto parsed = gs::parse_shortcut(text);
  if (!parsed) {
    std::string message =
        fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, parsed.error());
    logger().error("unregister_framework_shortcut parse error: {}", message);
    return std::unexpected(message);
  }
  if (auto done = service_.unregister(*parsed); !done) {
    std::string message = fmt::format("Failed to unregister shortcut '{}': {}", text, done.error());
    logger().error("unregister_framework_shortcut error: {}", message);
    return std::unexpected(message);
  }
  return {};
}

void FrameworkShortcuts::init_framework_shortcuts(const ShortcutSettings& settings) {
  for (const auto& b : settings.startup_bindings()) {
    // A failure concerns this binding alone: it is logged and the remaining ones are still
    // registered.
    if (auto r = register_framework_shortcut(b); !r) {
      logger().error("Failed to register shortcut {} during init: {}", b.id, r.error());
    }
  }
}

}  // namespace velmo_app_lib::shortcut
