// Pasting through programs of the user's: the configured external script, and the typing tools
// of Wayland sessions (or xdotool) in place of our own typing. All of these block the calling
// thread: run them off the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace velmo_app_lib::clipboard {

inline constexpr std::chrono::seconds kExternalScriptLimit{10};

// The script must be given by an absolute path to an executable regular file; the error is the
// reason it is not.
std::expected<void, std::string> check_external_script(std::string_view path);

// Runs the script with the text as its only argument (checked first, no shell); a text with a
// NUL cannot be passed whole and is refused. Errors:
// "Failed to execute external script '{}': {}", "External script '{}' failed with exit code
// {:?}. stderr: {}, stdout: {}" and "External script '{}' did not finish within {} s".
std::expected<void, std::string> paste_via_external_script(std::string_view text,
                                                           std::string_view path);

// Where typing tools are looked for, and which kind of session this is.
struct TypingEnvironment {
  bool wayland = false;
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_program;
};

// XDG_SESSION_TYPE / WAYLAND_DISPLAY, and the executable files on PATH.
TypingEnvironment current_typing_environment();

// "auto" and the typing tools found (wtype, ydotool, xdotool), in that order.
std::vector<std::string> available_typing_tools(const TypingEnvironment& env);

// The program that types for the setting: none means our own XTest typing ("auto" on X11, and
// in a Wayland session without wtype and ydotool). A tool that is chosen but missing, or that
// this program cannot drive, is an error.
std::expected<std::optional<std::filesystem::path>, std::string> typing_program(
    settings::TypingTool tool, const TypingEnvironment& env);

// Types `text` with a typing tool (a text with a NUL is refused); the error names the tool and
// how it failed.
std::expected<void, std::string> type_with_program(const std::filesystem::path& program,
                                                   std::string_view text);

}  // namespace velmo_app_lib::clipboard
