// The framework back end: bindings registered with the desktop's global-shortcut service.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/global_shortcut/global_shortcut.h"
#include "shortcut/types.h"

namespace velmo_app_lib::shortcut {

// The name the service goes by in messages.
inline constexpr std::string_view kFrameworkName = "X11";

std::expected<void, std::string> validate_framework_shortcut(std::string_view text);
// validate_shortcut: the hook back end's rules, or the framework's.
std::expected<void, std::string> validate_shortcut(std::string_view text, bool hook_back_end);

using ShortcutEventFn =
    std::function<void(const std::string& binding_id, const std::string& shortcut, bool pressed)>;

class FrameworkShortcuts {
 public:
  FrameworkShortcuts(desktop::global_shortcut::GlobalShortcutService& service,
                     ShortcutEventFn on_event);

  std::expected<void, std::string> register_framework_shortcut(const BindingRef& binding);
  std::expected<void, std::string> unregister_framework_shortcut(const BindingRef& binding);
  // Registers the dictation bindings ("cancel" only while recording); failures are logged.
  void init_framework_shortcuts(const ShortcutSettings& settings);

 private:
  desktop::global_shortcut::GlobalShortcutService& service_;
  ShortcutEventFn on_event_;
};

}  // namespace velmo_app_lib::shortcut
