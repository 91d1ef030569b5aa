/*
 * Creates, removes and looks for the one file that makes a desktop session start this program at
 * login. That file is the whole state: enable writes it, disable deletes it and is_enabled tests
 * for it, each locating it through entry_path, so all three need the same identifier. enable first
 * works out the location, the executable and the text, and touches the disk only when all of them
 * succeeded.
 */
#include "desktop/autostart/autostart.h"

#include "desktop/files/atomic_file.h"

#include <cstdlib>
#include <system_error>

namespace desktop::autostart {
namespace fs = std::filesystem;

namespace {

// One argument of an Exec line, quoted: ", `, $ and \ escaped inside the quotes, % doubled;
// then the backslashes escaped once more for the string value of the key.
std::string exec_argument(std::string_view arg) {
  // A reader undoes the two layers in reverse order. A path part a$b becomes a\$b inside the
  // quotes and a\\$b in the value; a single backslash ends up as four. "%" is doubled because it
  // starts a field code in an Exec line.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  return exe;
}

}  // namespace

std::expected<fs::path, std::string> entry_path(std::string_view identifier) {
  fs::path config;
  // Only an absolute path counts: an unset, empty or relative XDG_CONFIG_HOME falls through to
  // HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    config = fs::path(home) / ".config";
  } else {
    return std::unexpected(
        std::string("no configuration folder (neither XDG_CONFIG_HOME nor HOME)"));
  }
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

std::expected<std::string, std::string> desktop_entry(std::string_view name,
                                                      const fs::path& executable) {
  const std::string path = executable.string();
  // A line break would end the Exec line early and turn the rest of the path into further lines of
  // the entry.
  if (!executable.is_absolute() || path.find_first_of("\n\r") != std::string::npos) {
    return std::unexpected("cannot start '" + path + "' at login: not a plain absolute path");
  }
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += name;
  text += "\nExec=" + exec_argument(path) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<void, std::string> enable(std::string_view identifier, std::string_view name) {
  auto path = entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  auto exe = running_executable();
  if (!exe) return std::unexpected(exe.error());
  auto text = desktop_entry(name, *exe);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  // A folder that already exists sets no error here.
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create " + path->parent_path().string() + ": " + ec.message());
  if (auto r = files::write_file_atomically(*path, *text, {0644}); !r) {
    return std::unexpected("cannot write " + path->string() + ": " + r.error());
  }
  return {};
}

std::expected<void, std::string> disable(std::string_view identifier) {
  auto path = entry_path(identifier);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A missing file makes fs::remove return false without setting `ec`.
  fs::remove(*path, ec);
  if (ec) return std::unexpected("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

// A failure to find the folder or to check the file reads as not enabled. The entry's contents are
// not looked at.
bool is_enabled(std::string_view identifier) {
  auto path = entry_path(identifier);
  std::error_code ec;
  return path && fs::exists(*path, ec);
}

}  // namespace desktop::autostart
