// What the shortcut module reads of the settings at each operation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo_app_lib::shortcut {

// The binding fields registration uses.
struct BindingRef {
  std::string id;
  std::string current_binding;
};

struct ShortcutSettings {
  bool kelvo_keys = false;  // keyboard_implementation is kelvo_keys
  bool post_process_enabled = false;
  bool push_to_talk = false;
  // The stored bindings, defaults filled in for missing ids, in the default table's order.
  std::vector<BindingRef> bindings;

  std::optional<BindingRef> binding(const std::string& id) const {
    for (const auto& b : bindings) {
      if (b.id == id) return b;
    }
    return std::nullopt;
  }
};

}  // namespace velmo_app_lib::shortcut
