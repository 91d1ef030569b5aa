// The desktop's light or dark preference: the settings portal's "color-scheme"
// (org.freedesktop.appearance over D-Bus) when a portal answers with a preference, else GTK's
// dark-theme settings. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace desktop::detail {

class ColorSchemeWatch {
 public:
  // `changed` runs on the main thread with "Light" or "Dark" whenever the resulting theme
  // changes. Asking the portal does not block: until it answers, GTK's settings decide.
  explicit ColorSchemeWatch(std::function<void(const std::string&)> changed);
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

  // "Light" or "Dark".
  std::string current() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The theme for a portal preference (0 none, 1 dark, 2 light, -1 unknown) and GTK's settings.
std::string theme_for(int portal_preference, bool gtk_prefers_dark, const std::string& gtk_theme);

}  // namespace desktop::detail
