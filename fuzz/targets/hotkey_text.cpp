// Shortcut texts from the settings and the pages: the hotkey engine's parser, the global-shortcut
// service's parser and the validation of a new binding for either back end.
#include "desktop/global_shortcut/global_shortcut.h"
#include "kelvo_keys/kelvo_keys.h"
#include "shortcut/framework_impl.h"
#include "support.h"

using velmo_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmo_fuzz::as_text(data, size);
  if (auto hotkey = kelvo_keys::parse_hotkey(text)) {
    require(hotkey->modifiers != 0 || hotkey->key.has_value(), "a parsed hotkey holds a key");
    (void)kelvo_keys::display_hotkey(*hotkey);
    (void)kelvo_keys::debug_hotkey(*hotkey);
  } else {
    (void)hotkey.error().message();
  }
  if (auto shortcut = desktop::global_shortcut::parse_shortcut(text)) {
    auto again = desktop::global_shortcut::parse_shortcut(
        desktop::global_shortcut::shortcut_text(*shortcut));
    require(again.has_value() && *again == *shortcut, "a shortcut's own text parses to itself");
  }
  (void)velmo_app_lib::shortcut::validate_shortcut(text, true);
  (void)velmo_app_lib::shortcut::validate_shortcut(text, false);
  return 0;
}
