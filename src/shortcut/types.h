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
  // The ids of the default table, in its order.
  std::vector<std::string> default_ids;

  std::optional<BindingRef> binding(const std::string& id) const {
    for (const auto& b : bindings) {
      if (b.id == id) return b;
    }
    return std::nullopt;
  }

  // What start-up registers: the binding of each default id, but "cancel" (only while
  // recording) and "transcribe_with_post_process" unless post-processing is on. A stored binding
  // of any other id is not registered.
  std::vector<BindingRef> startup_bindings() const {
    std::vector<BindingRef> out;
    for (const auto& id : default_ids) {
      if (id == "cancel") continue;
      if (id == "transcribe_with_post_process" && !post_process_enabled) continue;
      if (auto b = binding(id)) out.push_back(std::move(*b));
    }
    return out;
  }
};

}  // namespace velmo_app_lib::shortcut
