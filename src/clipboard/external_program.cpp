/*
 * Hands text to other programs: a script chosen by path, or a typing tool found on PATH. Both
 * routes pass the text as one argument to run_program, refuse text with a NUL, and turn a failed
 * start, a timeout or a non-zero exit into an error message. For the tools,
 * current_typing_environment describes the session, typing_program picks the program from it, and
 * type_with_program builds the arguments that the program expects. The environment is a plain
 * value with a lookup function, so the choice can be made against any other lookup.
 */
#include "clipboard/external_program.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio_toolkit/text/unicode.h"
#include "clipboard/run_program.h"
#include "desktop/log/log.h"

namespace velmo_app_lib::clipboard {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::clipboard"};

std::string stream_text(const std::string& bytes) {
  // trim needs valid UTF-8, which program output need not be, so the bytes are repaired first. The
  // outer string copies the trimmed view before the repaired temporary goes away.
  return std::string(audio_toolkit::text::trim(audio_toolkit::text::to_valid_utf8(bytes)));
}

std::string exit_code_text(const ProgramResult& r) {
  // Exit code 3 reads "Some(3)"; "None" stands for a run that gave no exit code.
  return r.exit_code ? fmt::format("Some({})", *r.exit_code) : std::string("None");
}

struct Tool {
  settings::TypingTool tool;
  std::string_view name;
};
// The typing tools this program can drive, in the order "auto" prefers them.
constexpr Tool kTools[] = {{settings::TypingTool::Wtype, "wtype"},
                           {settings::TypingTool::Ydotool, "ydotool"},
                           {settings::TypingTool::Xdotool, "xdotool"}};

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  // The regular-file test matters because directories usually carry the execute bit too.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// Gives the first reason why the path cannot be run, or success. The empty test must precede
// front(), which is undefined on an empty view.
std::expected<void, std::string> check_external_script(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(std::string("the path is not absolute"));
  struct stat st {};
  // The view need not end in a NUL, so the C call gets a copy.
  if (::stat(std::string(path).c_str(), &st) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (::access(std::string(path).c_str(), X_OK) != 0) {
    return std::unexpected(std::string("the file is not executable"));
  }
  return {};
}

std::expected<void, std::string> paste_via_external_script(std::string_view text,
                                                           std::string_view path) {
  logger().info("Pasting via external script: {}", path);
  // An argument ends at its first NUL: the script would get only the text before it.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format(
        "External script '{}' cannot be given the text: it contains a NUL character", path));
  }
  // Checked at each paste, since the file may have changed since it was configured; the user gets
  // a precise reason before anything is started.
  if (auto ok = check_external_script(path); !ok) {
    return std::unexpected(
        fmt::format("Failed to execute external script '{}': {}", path, ok.error()));
  }
  auto r = run_program({std::string(path), std::string(text)},
                       std::chrono::duration_cast<std::chrono::milliseconds>(kExternalScriptLimit));
  if (!r)
    return std::unexpected(
        fmt::format("Failed to execute external script '{}': {}", path, r.error()));
  // Tested before the exit code, so that a script which ran too long is reported as a timeout and
  // not as a failure.
  if (r->timed_out) {
    return std::unexpected(fmt::format("External script '{}' did not finish within {} s", path,
                                       kExternalScriptLimit.count()));
  }
  // exit_code is an optional, and an empty one differs from 0, so a run without an exit code
  // counts as failed.
  if (r->exit_code != 0) {
    return std::unexpected(
        fmt::format("External script '{}' failed with exit code {}. stderr: {}, stdout: {}", path,
                    exit_code_text(*r), stream_text(r->err), stream_text(r->out)));
  }
  return {};
}

TypingEnvironment current_typing_environment() {
  TypingEnvironment env;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Either variable is enough, but a WAYLAND_DISPLAY that is set and empty does not count.
  env.wayland = (session != nullptr && std::string_view(session) == "wayland") ||
                (wayland != nullptr && *wayland != '\0');
  env.find_program = [](std::string_view name) -> std::optional<std::filesystem::path> {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Empty and relative entries are skipped, so the result never depends on the working
      // directory. With "/usr/bin::bin:/opt" only /usr/bin and /opt are searched.
      if (!dir.empty() && dir.front() == '/') {
        auto candidate = std::filesystem::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(colon + 1);
    }
  };
  return env;
}

// "auto" comes first and is listed even when no tool is found; the rest follow in table order.
std::vector<std::string> available_typing_tools(const TypingEnvironment& env) {
  std::vector<std::string> out{"auto"};
  for (const auto& t : kTools) {
    if (env.find_program && env.find_program(t.name)) out.emplace_back(t.name);
  }
  return out;
}

// Has three outcomes: a path to run, an empty optional when "auto" finds no program to use, and an
// error when a tool named explicitly is missing or not in the table.
std::expected<std::optional<std::filesystem::path>, std::string> typing_program(
    settings::TypingTool tool, const TypingEnvironment& env) {
  if (tool == settings::TypingTool::Auto) {
    // Outside a Wayland session "auto" picks no program at all, whatever is installed.
    if (!env.wayland || !env.find_program) return std::nullopt;
    for (const auto& t : kTools) {
      if (t.tool == settings::TypingTool::Xdotool) continue;  // reaches X programs only
      if (auto p = env.find_program(t.name)) return p;
    }
    return std::nullopt;
  }
  const std::string_view name = settings::enum_name(tool);
  for (const auto& t : kTools) {
    if (t.tool != tool) continue;
    if (auto p = env.find_program ? env.find_program(name) : std::nullopt) return p;
    return std::unexpected(fmt::format("Typing tool '{}' was not found on PATH", name));
  }
  return std::unexpected(fmt::format("Typing tool '{}' is not supported", name));
}

std::expected<void, std::string> type_with_program(const std::filesystem::path& program,
                                                   std::string_view text) {
  const std::string name = program.filename().string();
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(
        fmt::format("{} cannot be given the text: it contains a NUL character", name));
  }
  std::vector<std::string> argv{program.string()};
  // The arguments depend on the program's file name: ydotool and xdotool need the subcommand
  // "type", while other names get none.
  if (name == "ydotool") argv.emplace_back("type");
  if (name == "xdotool") argv.insert(argv.end(), {"type", "--clearmodifiers"});
  // Ends the options, so that text starting with a dash is typed and not read as a switch.
  argv.emplace_back("--");
  argv.emplace_back(text);
  // The tools pause between keys (xdotool and ydotool 12 ms by default).
  const auto limit = std::chrono::milliseconds(10000 + 50 * text.size());
  auto r = run_program(argv, limit);
  if (!r) return std::unexpected(fmt::format("{} could not be started: {}", name, r.error()));
  if (r->timed_out) return std::unexpected(fmt::format("{} did not finish in time", name));
  if (r->exit_code != 0) {
    return std::unexpected(fmt::format("{} failed with exit code {}: {}", name, exit_code_text(*r),
                                       stream_text(r->err)));
  }
  return {};
}

}  // namespace velmo_app_lib::clipboard
