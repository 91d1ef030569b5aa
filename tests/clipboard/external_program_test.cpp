// The external script, the typing tools and the program runner, with small shell scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "clipboard/external_program.h"
#include "clipboard/run_program.h"
#include "support/temp_dir.h"

namespace velmo_app_lib::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a shell script that can be executed directly, thanks to its first line. The stream is a
// temporary and closes at the end of its statement, so the script is complete and no longer open
// for writing when it is run; Linux refuses to execute a file that is open for writing.
fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body,
                      fs::perms perms = fs::perms::owner_all) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, perms);
  return p;
}

// Gives an empty string for a file that does not exist, which the process check further down
// relies on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExternalScript, ThePathMustNameAnExecutableFileByAnAbsolutePath) {
  velmo_test::TempDir dir;
  auto good = write_script(dir.path(), "paste.sh", "exit 0\n");
  auto plain = write_script(dir.path(), "plain.sh", "exit 0\n", fs::perms::owner_read);
  struct Case {
    std::string path;
    std::string cause;
  };
  // Each row passes the checks before the one that refuses it. The empty path counts as not
  // absolute, and a directory needs a check of its own because it can carry execute bits too.
  const Case cases[] = {
      {"paste.sh", "the path is not absolute"},
      {"", "the path is not absolute"},
      {(dir.path() / "missing.sh").string(), "No such file or directory"},
      {dir.path().string(), "not a regular file"},
      {plain.string(), "the file is not executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = paste_via_external_script("text", c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to execute external script '" + c.path + "': " + c.cause);
  }
  EXPECT_TRUE(paste_via_external_script("text", good.string()).has_value());
}

TEST(ExternalScript, TheTextIsTheOnlyArgumentAndNoShellReadsIt) {
  velmo_test::TempDir dir;
  auto out = dir.path() / "got";
  // The script writes its argument count and first argument, so "1|" followed by the text proves
  // that nothing was split off or added.
  auto script = write_script(dir.path(), "paste.sh",
                             "printf '%s|%s' \"$#\" \"$1\" > '" + out.string() + "'\n");
  // Holds a command substitution, both kinds of quotes, a semicolon and a final newline. If a
  // shell read the text, the touch would create the file that is looked for below.
  const std::string text = "a $(touch " + (dir.path() / "pwned").string() + ") 'b' \"c\"; d\n";
  ASSERT_TRUE(paste_via_external_script(text, script.string()).has_value());
  EXPECT_EQ(read_file(out), "1|" + text);
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(ExternalScript, ATextWithANulIsRefusedAndTheScriptDoesNotRun) {
  velmo_test::TempDir dir;
  auto out = dir.path() / "got";
  auto script =
      write_script(dir.path(), "paste.sh", "printf '%s' \"$1\" > '" + out.string() + "'\n");
  // The length is needed, 6 + 1 + 5 = 12, as the constructor without it stops at the NUL. A
  // program argument ends there too, so the script would have seen just "before"; hence the
  // refusal.
  const std::string text("before\0after", 12);
  auto r = paste_via_external_script(text, script.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "External script '" + script.string() +
                           "' cannot be given the text: it contains a NUL character");
  EXPECT_FALSE(fs::exists(out));

  // Reads the second argument, since wtype gets "--" as its first.
  auto tool = write_script(dir.path(), "wtype", "printf '%s' \"$2\" > '" + out.string() + "'\n");
  r = type_with_program(tool, text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "wtype cannot be given the text: it contains a NUL character");
  EXPECT_FALSE(fs::exists(out));
}

TEST(ExternalScript, AFailureReportsTheExitCodeAndBothStreams) {
  velmo_test::TempDir dir;
  // The spaces around "oops" and the newline after each output must be gone from the message.
  auto script = write_script(dir.path(), "fail.sh", "echo ' oops ' >&2; echo out; exit 2\n");
  auto r = paste_via_external_script("text", script.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "External script '" + script.string() +
                           "' failed with exit code Some(2). stderr: oops, stdout: out");

  // The shell kills itself with a signal, so there is no exit code to report and the message says
  // None.
  auto killed = write_script(dir.path(), "killed.sh", "kill -9 $$\n");
  r = paste_via_external_script("text", killed.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("failed with exit code None."), std::string::npos);
}

TEST(RunProgram, ATimeLimitEndsTheWholeProcessGroup) {
  velmo_test::TempDir dir;
  auto pidfile = dir.path() / "child";
  auto script = write_script(dir.path(), "slow.sh",
                             "sleep 30 & echo $! > '" + pidfile.string() + "'; wait\n");
  // The shell is still in `wait` when the 300 ms are over. Ending the shell alone would leave its
  // sleep running for 30 seconds.
  auto r = run_program({script.string()}, 300ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exit_code.has_value());
  // The background sleep died with its group: gone, or a zombie nobody has reaped yet.
  const auto stat =
      fs::path("/proc") / read_file(pidfile).substr(0, read_file(pidfile).find('\n')) / "stat";
  // The stat line reads like "123 (sleep) S 1 ...", with the state two characters after the
  // closing parenthesis. The search runs from the end because the name itself may contain
  // parentheses. If the process is gone the file reads as empty, no parenthesis is found and the
  // result is false.
  auto alive = [&] {
    const std::string s = read_file(stat);
    const auto paren = s.rfind(')');
    return paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] != 'Z';
  };
  // Allows up to a second, as the kill takes effect in its own time.
  for (int i = 0; i < 100 && alive(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive());
}

TEST(RunProgram, OutputIsDrainedAndCappedAndAnExitIsNotHeldUpByAStreamLeftOpen) {
  velmo_test::TempDir dir;
  // 1 MiB on standard output, more than a pipe holds, then exit while a child keeps both
  // streams open.
  auto script = write_script(dir.path(), "loud.sh",
                             "head -c 1048576 /dev/zero | tr '\\0' x; echo err >&2;"
                             " (sleep 20) & exit 0\n");
  // The child keeps the streams open for 20 seconds and the limit is 10, so waiting for them to
  // close would show as a timeout. The output past the cap of 1000 bytes must still be read, or
  // the writers would block on a full pipe and the script would not reach its exit.
  auto r = run_program({script.string()}, 10s, 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, std::string(1000, 'x'));
  EXPECT_EQ(r->err, "err\n");

  auto missing = run_program({(dir.path() / "nope").string()}, 1s);
  // A program that cannot be started is an error, not a result with an exit code.
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(TypingTools, AutoPrefersTheWaylandToolsAndANamedToolMustBeThere) {
  using settings::TypingTool;
  // Builds a made-up environment. The set is captured by value because the lookup is called after
  // this function has returned.
  auto env_with = [](bool wayland, std::set<std::string> found) {
    TypingEnvironment env;
    env.wayland = wayland;
    env.find_program = [found](std::string_view name) -> std::optional<fs::path> {
      if (!found.contains(std::string(name))) return std::nullopt;
      return fs::path("/usr/bin") / name;
    };
    return env;
  };
  struct Case {
    TypingTool tool;
    bool wayland;
    std::set<std::string> found;
    std::optional<std::string> program;  // "" for our own typing
    std::string error;
  };
  // Auto on X11 uses our own typing even with all tools installed; on Wayland it takes wtype, then
  // ydotool, and falls back to our own typing rather than xdotool. A tool chosen by name gives an
  // error instead of a fallback, and kwtype is refused although it is found.
  const Case cases[] = {
      {TypingTool::Auto, false, {"wtype", "ydotool", "xdotool"}, "", ""},
      {TypingTool::Auto, true, {"wtype", "ydotool"}, "/usr/bin/wtype", ""},
      {TypingTool::Auto, true, {"ydotool", "xdotool"}, "/usr/bin/ydotool", ""},
      {TypingTool::Auto, true, {"xdotool"}, "", ""},
      {TypingTool::Xdotool, false, {"xdotool"}, "/usr/bin/xdotool", ""},
      {TypingTool::Wtype, true, {}, std::nullopt, "Typing tool 'wtype' was not found on PATH"},
      {TypingTool::Kwtype, true, {"kwtype"}, std::nullopt, "Typing tool 'kwtype' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(settings::enum_name(c.tool)) + (c.wayland ? " wayland" : " x11"));
    auto r = typing_program(c.tool, env_with(c.wayland, c.found));
    if (!c.program) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->value_or(""), *c.program);
  }
  // "auto" heads the list although it is no program, and kwtype is left out although it is on the
  // path.
  EXPECT_EQ(available_typing_tools(env_with(false, {"xdotool", "wtype", "kwtype"})),
            (std::vector<std::string>{"auto", "wtype", "xdotool"}));
}

TEST(TypingTools, AToolGetsTheTextAfterTheEndOfItsOptions) {
  velmo_test::TempDir dir;
  auto out = dir.path() / "args";
  // The script's file name decides which arguments it gets: ydotool takes a "type" command first.
  // The text starts with a dash on purpose, as without "--" the tool would read it as an option.
  for (const std::string name : {"ydotool", "wtype"}) {
    auto tool =
        write_script(dir.path(), name,
                     "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + out.string() + "'\n");
    ASSERT_TRUE(type_with_program(tool, "-x text").has_value());
    EXPECT_EQ(read_file(out), name == "ydotool" ? "[type][--][-x text]" : "[--][-x text]");
  }
  auto broken = write_script(dir.path(), "xdotool", "echo 'no display' >&2; exit 1\n");
  auto r = type_with_program(broken, "text");
  ASSERT_FALSE(r.has_value());
  // A typing tool's message carries standard error alone, trimmed, unlike the one for the external
  // script.
  EXPECT_EQ(r.error(), "xdotool failed with exit code Some(1): no display");
}

}  // namespace
}  // namespace velmo_app_lib::clipboard
