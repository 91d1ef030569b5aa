// Start at login on the Linux desktop: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop, ~/.config by default) whose Exec line is the
// running program's absolute path.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace desktop::autostart {

// Where the entry of `identifier` lies; an error when no configuration folder can be found.
std::expected<std::filesystem::path, std::string> entry_path(std::string_view identifier);

// The entry's text for a program called `name` at `executable` (quoted and escaped for the Exec
// key); an error for a path that an Exec line cannot hold (a line break).
std::expected<std::string, std::string> desktop_entry(std::string_view name,
                                                      const std::filesystem::path& executable);

// Writes the entry for the running program (creating the autostart folder).
std::expected<void, std::string> enable(std::string_view identifier, std::string_view name);
// Removes the entry; an absent entry is no error.
std::expected<void, std::string> disable(std::string_view identifier);
bool is_enabled(std::string_view identifier);

}  // namespace desktop::autostart
