// The program on a real (virtual) desktop: the test host runs the real start-up with the test
// page; the real binary is started for the command line and the second-launch hand-over.
#include "host_client.h"
#include "support/process.h"

#include "support/dialog_keys.h"
#include "x11_probe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

namespace velmo_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A program that does the real start-up but also obeys commands on its input and prints "HOST"
// lines, which the tests wait for.
const std::string kHost = std::string(VELMO_BINARY_DIR) + "/src/velmo_test_host";
const std::string kVelmo = std::string(VELMO_BINARY_DIR) + "/src/velmo";

TEST(DesktopApp, MainWindowStaysHiddenUntilShownKeepsItsMinimumAndHidesOnClose) {
  Sandbox box("window");
  Child host({kHost}, box.env());
  ASSERT_TRUE(host.wait_prefix("HOST started")) << host.all_output();
  // The page reports "ready" by itself once it runs. Waiting for it keeps later checks from racing
  // the page load.
  ASSERT_TRUE(report(host, "main", "ready").is_object()) << host.all_output();
  X11 x;
  ASSERT_TRUE(x.ok());

  auto s = query(host);
  EXPECT_FALSE(s.visible);
  // The host's own answer and the X server's count of viewable windows are checked separately, so
  // a window that is shown while the host believes it hidden is noticed.
  EXPECT_EQ(x.viewable_of(host.pid()), 0);
  EXPECT_EQ(s.width, 680);
  EXPECT_EQ(s.height, 570);

  // The line count is taken before the command is sent, and the wait looks from there on. An older
  // matching line cannot satisfy it, and an answer that comes at once is not missed. The other
  // tests follow the same order.
  auto from = host.line_count();
  host.send("show");
  ASSERT_TRUE(host.wait_prefix("HOST shown", 10s, from));
  // The host's line says that it has asked for the window; the window manager maps it later, so
  // the X server is polled.
  ASSERT_TRUE(eventually([&] { return x.viewable_of(host.pid()) == 1; })) << host.all_output();
  s = query(host);
  ASSERT_TRUE(s.visible);
  ASSERT_NE(s.xid, 0u);
  unsigned long w = s.xid;

  auto min = x.min_size(w);
  ASSERT_TRUE(min);
  EXPECT_EQ(*min, (std::pair{680, 570}));
  // The maximize function is withdrawn through the Motif hints (flags bit 0: functions
  // given; resize 2, move 4, minimize 8, maximize 16, close 32). Openbox keeps its own maximize
  // button regardless, so what the program asks for is what is checked.
  auto motif = x.numbers(w, "_MOTIF_WM_HINTS");
  // Both words are read below, so a shorter property has to end the test here.
  ASSERT_GE(motif.size(), 2u);
  EXPECT_TRUE(motif[0] & 1);
  // With the functions 2, 4, 8 and 32 the word is 46 and passes this check and the next; 62 would
  // include maximize and fail here.
  EXPECT_EQ(motif[1] & 16, 0);
  EXPECT_EQ(motif[1] & (2 | 4 | 8 | 32), 2 | 4 | 8 | 32);
  // The window manager writes this property some time after the window appears, so it is polled
  // until it has content.
  ASSERT_TRUE(eventually([&] { return !x.atom_names(w, "_NET_WM_ALLOWED_ACTIONS").empty(); }));
  auto actions = x.atom_names(w, "_NET_WM_ALLOWED_ACTIONS");
  auto has = [&](const char* name) {
    return std::find(actions.begin(), actions.end(), name) != actions.end();
  };
  EXPECT_TRUE(has("_NET_WM_ACTION_MINIMIZE"));
  EXPECT_TRUE(has("_NET_WM_ACTION_CLOSE"));
  EXPECT_TRUE(has("_NET_WM_ACTION_RESIZE"));

  // Enlarging works; shrinking below the minimum does not.
  x.resize(w, 900, 700);
  ASSERT_TRUE(eventually([&] { return x.size(w) == std::pair{900, 700}; }));
  // A refused size gives no change to wait for, so a valid one follows at once. Reaching 800 by
  // 650 shows that both requests were handled.
  x.resize(w, 300, 200);
  x.resize(w, 800, 650);
  bool below = false;
  ASSERT_TRUE(eventually([&] {
    auto [width, height] = x.size(w);
    // Stays true once set, so even a short dip below the minimum seen between two polls fails the
    // test.
    if (width < 680 || height < 570) below = true;
    return std::pair{width, height} == std::pair{800, 650};
  }));
  EXPECT_FALSE(below);

  // A close request from the window manager hides the window; the program keeps running.
  x.close_request(w);
  ASSERT_TRUE(eventually([&] { return x.viewable_of(host.pid()) == 0; })) << host.all_output();
  EXPECT_FALSE(query(host).visible);
  // A wait of zero only asks: the empty result means that the process is still running.
  EXPECT_FALSE(host.wait_exit(0ms));
  from = host.line_count();
  // The hidden window has to come back in the same process, which shows that closing did not
  // destroy it for good.
  host.send("show");
  ASSERT_TRUE(host.wait_prefix("HOST shown", 10s, from));
  EXPECT_TRUE(query(host).visible);
  host.send("exit 0");
  EXPECT_EQ(host.wait_exit(10s), 0);
}

TEST(DesktopApp, ThePageCallsCommandsGetsAnswersAndEventsWithoutPolicyViolations) {
  Sandbox box("page");
  Child host({kHost}, box.env());
  ASSERT_TRUE(host.wait_prefix("HOST started")) << host.all_output();
  // The page makes these calls itself and sends the answers as one object, so the values have
  // passed through the bridge in both directions.
  auto calls = report(host, "main", "calls");
  ASSERT_TRUE(calls.is_object()) << host.all_output();
  EXPECT_EQ(calls["echo"], (json{{"ok", true}, {"data", "hello"}}));
  EXPECT_EQ(calls["asyncEcho"], (json{{"ok", true}, {"data", 42}}));
  EXPECT_EQ(calls["missing"],
            (json{{"ok", false},
                  {"error",
                   "invalid args `value` for command `test_echo`: command test_echo missing "
                   "required key value"}}));
  EXPECT_EQ(calls["notFound"], (json{{"ok", false}, {"error", "Command test_echo  not found"}}));
  // A command that is held back gives a different error from one that does not exist, which ends
  // in "not found".
  EXPECT_EQ(calls["refused"],
            (json{{"ok", false}, {"error", "Command plugin:os|locale not allowed"}}));
  EXPECT_EQ(calls["version"], (json{{"ok", true}, {"data", "1.3.11"}}));
  EXPECT_EQ(calls["identifier"], (json{{"ok", true}, {"data", "com.tarvikstudios.velmo"}}));
  // A build without an update endpoint and key has no update service.
  EXPECT_EQ(calls["unavailable"],
            (json{{"ok", false}, {"error", "updates are not configured for this build"}}));
  EXPECT_EQ(calls["platform"], (json{{"os", "linux"}, {"arch", "x86_64"}, {"label", "main"}}));
  EXPECT_EQ(calls["isSecureContext"], true);
  ASSERT_TRUE(report(host, "main", "ready").is_object());

  auto from = host.line_count();
  host.send(R"(emit test-event {"n":1,"text":"é\u2028"})");
  auto event = report(host, "main", "event", from);
  EXPECT_EQ(event, (json{{"name", "test-event"}, {"payload", {{"n", 1}, {"text", "é\u2028"}}}}));
  // An event nobody listens to reaches no page.
  from = host.line_count();
  // That nothing arrives cannot be waited for. An event the page does listen to is sent right
  // after, and the first report has to be that one, with payload 2.
  host.send(R"(emit other-event 1)");
  host.send(R"(emit test-event 2)");
  EXPECT_EQ(report(host, "main", "event", from)["payload"], 2);
  // A paced series is one message: the page gets each payload as an event of its own, in order,
  // the later one no sooner than its offset after the first.
  from = host.line_count();
  host.send(R"(emit-paced test-event [[0,"first"],[500,"second"]])");
  // Receives the index of the line with the first report, so that the search for the second starts
  // one line later and does not find the first again.
  std::size_t at = 0;
  ASSERT_TRUE(host.wait_prefix("HOST report main event ", 20s, from, &at)) << host.all_output();
  const auto first_seen = std::chrono::steady_clock::now();
  EXPECT_EQ(report(host, "main", "event", from)["payload"], "first");
  EXPECT_EQ(report(host, "main", "event", at + 1)["payload"], "second");
  // The clock starts when the test sees the first report, which may be late. Half of the 500 ms
  // offset is therefore accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - first_seen, 250ms);

  // The pages' bridge gives up an event by its name.
  from = host.line_count();
  // The report is sent from then(), after the answer to unlisten, so the events below are emitted
  // when the page has already given up test-event.
  host.send(
      "eval main window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:event|unlisten', "
      "args: {event: 'test-event'}}).then((r) => window.webkit.messageHandlers.velmo.postMessage("
      "{cmd: 'test_report', args: {name: 'unlistened', value: r}}))");
  EXPECT_EQ(report(host, "main", "unlistened", from), (json{{"ok", true}, {"data", nullptr}}));
  from = host.line_count();
  host.send(R"(emit test-event 3)");
  // Still has a listener, so it marks the end of the wait: had test-event 3 reached the page, it
  // would be the first report.
  host.send(R"(emit velmo://drag-drop 4)");
  EXPECT_EQ(report(host, "main", "event", from),
            (json{{"name", "velmo://drag-drop"}, {"payload", 4}}));

  // Only "main" is declared: the overlay window does not exist until it is created.
  from = host.line_count();
  host.send("query recording_overlay");
  EXPECT_TRUE(host.wait_prefix("HOST window recording_overlay missing", 10s, from));
  // A second window gets its own bridge and label.
  from = host.line_count();
  host.send("overlay");
  ASSERT_TRUE(host.wait_prefix("HOST overlay created", 10s, from)) << host.all_output();
  auto overlay = report(host, "recording_overlay", "overlay", from);
  EXPECT_EQ(overlay["label"], "recording_overlay") << host.all_output();

  // Checked last, so that the output of both the main page and the overlay page is covered.
  EXPECT_EQ(host.all_output().find("Content-Security-Policy violation"), std::string::npos)
      << host.all_output();
  host.send("exit 0");
  EXPECT_EQ(host.wait_exit(10s), 0);
}

TEST(DesktopApp, ASecondLaunchReachesTheRunningInstanceAndEnds) {
  Sandbox box("second");
  // The later launches use the same environment as this host, which is how they find it instead of
  // becoming an instance of their own.
  Child host({kHost}, box.env());
  ASSERT_TRUE(host.wait_prefix("HOST started")) << host.all_output();
  struct Case {
    std::vector<std::string> args;
    std::string expect;
  };
  // A toggle wins over --cancel when both are given: the third case reports the transcribe input
  // as its first coordinator line, not a cancel.
  const Case cases[] = {
      {{"--toggle-transcription"}, "HOST coordinator input transcribe CLI true false"},
      {{"--toggle-post-process"},
       "HOST coordinator input transcribe_with_post_process CLI true false"},
      {{"--cancel", "--toggle-transcription"}, "HOST coordinator input transcribe CLI true false"},
      {{"--cancel"}, "HOST coordinator cancel"},
  };
  for (const auto& c : cases) {
    // Taken before the launch, because the host may print its line before the second process has
    // ended.
    auto from = host.line_count();
    std::vector<std::string> argv = {kHost};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child second(argv, box.env());
    EXPECT_EQ(second.wait_exit(20s), 0) << second.all_output();
    std::size_t at = 0;
    auto line = host.wait_prefix("HOST coordinator", 10s, from, &at);
    ASSERT_TRUE(line) << host.all_output();
    EXPECT_EQ(*line, c.expect);
  }
  // None of the flags above may bring up the window.
  EXPECT_FALSE(query(host).visible);
  // Without an action flag a second launch shows the running window, and --start-hidden does not
  // prevent that.
  Child plain({kHost, "--start-hidden"}, box.env());
  EXPECT_EQ(plain.wait_exit(20s), 0);
  EXPECT_TRUE(eventually([&] { return query(host).visible; })) << host.all_output();
  host.send("exit 0");
  EXPECT_EQ(host.wait_exit(10s), 0);
}

TEST(DesktopApp, ALaunchThatCannotClaimItsInstanceFolderEndsWithAnErrorStatus) {
  // Another user's folder (as root: owned by "nobody"), or one that others can enter.
  struct Case {
    bool other_owner;
    std::filesystem::perms mode;
    const char* text;
  };
  std::vector<Case> cases = {
      {false,
       std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
           std::filesystem::perms::others_exec,
       "is open to other users"}};
  // Giving a folder to another user needs root, so this case is left out for ordinary users.
  if (::geteuid() == 0) {
    cases.push_back({true, std::filesystem::perms::owner_all, "belongs to another user"});
  }
  for (const auto& c : cases) {
    Sandbox box("foreign");
    auto folder = box.root() / "run" / "com.tarvikstudios.velmo";
    // Makes one level only, so the run folder above it must already exist in the sandbox.
    std::filesystem::create_directory(folder);
    // The mode is set in its own step because the umask would otherwise take bits away from a
    // newly created folder.
    std::filesystem::permissions(folder, c.mode);
    if (c.other_owner) {
      // This folder has mode 0700, which would pass the check for other users' access, so the
      // refusal must come from the owner.
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    Child second({kHost}, box.env());
    // Status 1 sets this failure apart from a successful hand-over, which ends with 0, and from
    // bad flags, which end with 2.
    EXPECT_EQ(second.wait_exit(20s), 1) << second.all_output();
    EXPECT_NE(second.all_output().find(c.text), std::string::npos) << second.all_output();
    EXPECT_EQ(second.all_output().find("HOST started"), std::string::npos);
  }
}

// Returns what pactl prints, with its error output mixed in so that a failed check can show the
// cause. If the command cannot be started the result is empty, and the checks for "yes" and "no"
// both fail.
std::string default_sink_mute() {
  std::string out;
  if (std::FILE* p = ::popen("pactl get-sink-mute @DEFAULT_SINK@ 2>&1", "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
      out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(DesktopApp, TerminationSignalsSaveTheSettingsAndUnmuteBeforeTheProgramEnds) {
  // Each signal gets a new sandbox and a new process, so settings saved in one round cannot
  // satisfy the next.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Sandbox box("signal");
    Child host({kHost, "--settings"}, box.env());
    ASSERT_TRUE(host.wait_prefix("HOST started")) << host.all_output();
    ASSERT_TRUE(report(host, "main", "ready").is_object()) << host.all_output();
    host.send("record-muted");
    auto recording = host.wait_prefix("HOST recording", 20s);
    ASSERT_TRUE(recording) << host.all_output();
    EXPECT_EQ(*recording, "HOST recording started=true muted=true");
    // Asks the sound server itself, so the mute is known to be real before the signal; otherwise
    // the "no" at the end would prove nothing.
    EXPECT_NE(default_sink_mute().find("yes"), std::string::npos);
    // A change saved less than the store's delay before the signal.
    host.send(
        "eval main window.webkit.messageHandlers.velmo.postMessage({cmd: "
        "'change_append_trailing_space_setting', args: {enabled: true}}).then((r) => "
        "window.webkit.messageHandlers.velmo.postMessage({cmd: 'test_report', args: {name: "
        "'changed', value: r}}))");
    // The answer has to arrive first, so that the program has accepted the change before it is
    // told to end.
    ASSERT_EQ(report(host, "main", "changed"), (json{{"ok", true}, {"data", nullptr}}))
        << host.all_output();
    ::kill(host.pid(), sig);
    // The status follows the shell convention: 143 for SIGTERM (15), 130 for SIGINT (2) and 129
    // for SIGHUP (1).
    EXPECT_EQ(host.wait_exit(20s), 128 + sig) << host.all_output();
    EXPECT_NE(host.all_output().find("Exiting with code " + std::to_string(128 + sig)),
              std::string::npos)
        << "the exit work ran";
    // Read after the process has ended, so a change found here was written during the exit at the
    // latest.
    std::ifstream in(box.root() / "data/com.tarvikstudios.velmo/settings_store.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"append_trailing_space\": true"), std::string::npos) << text;
    EXPECT_NE(default_sink_mute().find("no"), std::string::npos) << default_sink_mute();
  }
}

TEST(DesktopApp, ThemeChangesAreLoggedAndAPageMayRestartTheProgram) {
  Sandbox box("restart");
  Child host({kHost, "--debug"}, box.env());
  ASSERT_TRUE(host.wait_prefix("HOST started")) << host.all_output();
  ASSERT_TRUE(report(host, "main", "ready").is_object()) << host.all_output();
  // Searches from the first line again and finds the start line already seen. It is kept to be
  // compared with the one after the restart.
  auto started = host.wait_prefix("HOST started");
  host.send("theme dark");
  EXPECT_TRUE(host.wait_line([](const std::string& l) {
    return l.find("[velmo_app_lib][INFO] Theme changed to: Dark") != std::string::npos;
  }));
  auto from = host.line_count();
  host.send("theme light");
  EXPECT_TRUE(host.wait_line(
      [](const std::string& l) {
        return l.find("[velmo_app_lib][INFO] Theme changed to: Light") != std::string::npos;
      },
      10s, nullptr, from));

  // The process is replaced by a fresh start with the same arguments, and serves again.
  from = host.line_count();
  host.send(
      "eval main window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:process|restart', "
      "args: {}})");
  // Without the start position this wait would return at once with the line of the first start.
  auto again = host.wait_prefix("HOST started", 30s, from);
  ASSERT_TRUE(again) << host.all_output();
  EXPECT_EQ(*again, *started);  // exec keeps the process id
  EXPECT_TRUE(host.wait_line(
      [](const std::string& l) {
        // The --debug given at the first launch shows up again, so the arguments survived the
        // restart.
        return l.find("starting (start_hidden=false, no_tray=false, debug=true)") !=
               std::string::npos;
      },
      10s, nullptr, from));
  ASSERT_TRUE(report(host, "main", "ready", from).is_object()) << host.all_output();
  // The restarted program has to be reachable as the running instance again, or this launch would
  // start up by itself instead of ending.
  Child second({kHost, "--toggle-transcription"}, box.env());
  EXPECT_EQ(second.wait_exit(20s), 0);
  EXPECT_TRUE(host.wait_prefix("HOST coordinator input transcribe", 10s, from));
  host.send("exit 0");
  EXPECT_EQ(host.wait_exit(10s), 0);
}

TEST(DesktopApp, TheSaveDialogOffersOnlyPlacesTheFileScopeAllows) {
  Sandbox box("dialog");
  const auto docs = box.root() / "documents";
  const auto outside = box.root() / "picked";
  for (const auto& d : {docs, box.root() / "downloads", outside})
    std::filesystem::create_directories(d);
  // Written before the host starts. It names the documents and downloads folders of the sandbox;
  // "picked" is left out on purpose and so lies outside the scope.
  std::ofstream(box.root() / "config/user-dirs.dirs")
      << "XDG_DOCUMENTS_DIR=\"" << docs.string() << "\"\nXDG_DOWNLOAD_DIR=\""
      << (box.root() / "downloads").string() << "\"\n";
  Child host({kHost}, box.env());
  ASSERT_TRUE(host.wait_prefix("HOST started")) << host.all_output();
  ASSERT_TRUE(report(host, "main", "ready").is_object()) << host.all_output();
  // Lets the page open the dialog, write the text "saved" to the chosen path and then report the
  // dialog's answer under the given name. A cancelled dialog gives null, and the write is skipped.
  // The report comes after the write has been answered.
  auto save = [&](const std::string& name, const std::filesystem::path& default_path) {
    json args = {{"title", "Velmo test save"},
                 {"defaultPath", default_path.string()},
                 {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}};
    // The braces give v a scope of its own, so a second call does not declare the same constant
    // twice in the page. The arguments go in as JSON, which is also valid JavaScript.
    host.send(
        "eval main { const v = window.webkit.messageHandlers.velmo;"
        "v.postMessage({cmd: 'plugin:dialog|save', args: " +
        args.dump() +
        "}).then((r) => Promise.resolve(r.data ? v.postMessage({cmd: 'plugin:fs|write_text_file', "
        "args: "
        "{path: r.data, contents: 'saved'}}) : null).then(() => v.postMessage({cmd: "
        "'test_report', args: {name: '" +
        name + "', value: r}}))); }");
  };
  // Builds the end condition for keys_to. The name and the start line are copied because the
  // returned function is used after this one has ended; the host is held by reference.
  auto reported = [&](const std::string& name, std::size_t from) {
    return [&host, name, from] {
      return host.line_count() > from &&
             host.all_output().find("report main " + name) != std::string::npos;
    };
  };

  // A default folder outside the scope is not offered: the dialog starts in Documents.
  auto from = host.line_count();
  save("first", outside / "transcript.txt");
  // Return accepts what the dialog suggests. The file ends up as transcript.txt in Documents, so
  // the name of the default path is kept while its folder is replaced.
  ASSERT_TRUE(keys_to("Velmo test save", {{"key", "Return"}}, reported("first", from)))
      << host.all_output();
  const auto saved = docs / "transcript.txt";
  EXPECT_EQ(report(host, "main", "first", from), (json{{"ok", true}, {"data", saved.string()}}));
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(saved);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content == "saved";
  }));
  EXPECT_FALSE(std::filesystem::exists(outside / "transcript.txt"));

  // A place typed by hand outside the scope is refused and the dialog comes back.
  from = host.line_count();
  save("second", docs / "other.txt");
  const auto refused = outside / "refused.txt";
  // Builds a condition that waits until the refusal message is visible, or gone when shown is
  // false.
  auto message = [](bool shown) {
    return [shown] {
      return eventually(
          [shown] {
            // xdotool search ends with 0 when it finds a matching window, so its status is
            // compared with the wanted state.
            Child m({"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                     "This folder cannot be written to"},
                    current_env());
            return (m.wait_exit(10s) == 0) == shown;
          },
          10s);
    };
  };
  // Ctrl+A selects the suggested name so that the typed path replaces it. The pause before Return
  // gives the dialog time to take in the last characters.
  ASSERT_TRUE(keys_to("Velmo test save",
                      {{"key", "ctrl+a"},
                       {"type", "--delay", "20", refused.string()},
                       {"sleep", "0.3", "key", "Return"}},
                      message(true)))
      << host.all_output();
  ASSERT_TRUE(keys_to("This folder cannot be written to", {{"key", "Return"}}, message(false)));
  // Escape can only reach the save dialog if it is still there after the message was closed.
  ASSERT_TRUE(keys_to("Velmo test save", {{"key", "Escape"}}, reported("second", from)))
      << host.all_output();
  // Cancelling is a success with null, not an error.
  EXPECT_EQ(report(host, "main", "second", from), (json{{"ok", true}, {"data", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(refused));
  host.send("exit 0");
  EXPECT_EQ(host.wait_exit(10s), 0);
}

TEST(DesktopApp, FilesDroppedOnTheMainWindowReachThePageWithTheirPaths) {
  Sandbox box("drop");
  Child host({kHost}, box.env());
  ASSERT_TRUE(host.wait_prefix("HOST started")) << host.all_output();
  ASSERT_TRUE(report(host, "main", "ready").is_object()) << host.all_output();
  X11 x;
  ASSERT_TRUE(x.ok());
  auto from = host.line_count();
  host.send("show");
  ASSERT_TRUE(host.wait_prefix("HOST shown", 10s, from));
  ASSERT_TRUE(eventually([&] { return x.viewable_of(host.pid()) == 1; }));
  auto target = query(host).xid;
  from = host.line_count();
  // Opens a second window that offers two file URIs. The escapes have to be decoded on the way:
  // %20 is a space, and %C3%A9 is the two UTF-8 bytes of é.
  host.send("dragsource file:///tmp/a%20b.wav,file:///tmp/c%C3%A9.mp3");
  auto shown = host.wait_prefix("HOST dragsource shown xid=", 10s, from);
  ASSERT_TRUE(shown);
  unsigned long source =
      std::stoul(shown->substr(std::string("HOST dragsource shown xid=").size()));
  // The main window and the drag source both have to be on screen before their positions are used.
  ASSERT_TRUE(eventually([&] { return x.viewable_of(host.pid()) == 2; }));

  // A user's drag, paced like a hand; repeated until the page has it.
  from = host.line_count();
  ASSERT_TRUE(eventually(
      [&] {
        host.send("show");  // raised above windows of other tests
        auto [sx, sy] = x.origin(source);
        auto [tx, ty] = x.origin(target);
        // Moves both points inside their windows, away from the edges and corners.
        sx += 40, sy += 40, tx += 200, ty += 200;
        std::vector<std::string> cmd = {"/usr/bin/xdotool", "mousemove", std::to_string(sx),
                                        std::to_string(sy), "mousedown", "1"};
        // Ten small steps with the button held, since a toolkit starts a drag only after some
        // motion. From x 40 to 240 the first step goes to 60 and the tenth ends exactly on 240.
        for (int i = 1; i <= 10; ++i) {
          for (std::string part : {"sleep", "0.05", "mousemove"})
            cmd.push_back(part);
          cmd.push_back(std::to_string(sx + (tx - sx) * i / 10));
          cmd.push_back(std::to_string(sy + (ty - sy) * i / 10));
        }
        // The pause lets the target take notice of the pointer before the button is released.
        for (std::string part : {"sleep", "0.2", "mouseup", "1"})
          cmd.push_back(part);
        Child drag(cmd, current_env());
        drag.wait_exit(10s);
        // The start line is fixed outside the loop, so a drop that the page reports late, during
        // the next try, still counts.
        return host.wait_prefix("HOST report main event", 2s, from).has_value();
      },
      30s))
      << host.all_output();
  auto event = report(host, "main", "event", from);
  EXPECT_EQ(event["name"], "velmo://drag-drop");
  EXPECT_EQ(event["payload"]["paths"], (json{"/tmp/a b.wav", "/tmp/c\u00e9.mp3"}));
  EXPECT_TRUE(event["payload"]["position"]["x"].is_number());
  host.send("exit 0");
  EXPECT_EQ(host.wait_exit(10s), 0);
}

TEST(DesktopApp, TheRealProgramsLibrariesGetTheCLibrarysFunctionsFromTheCLibrary) {
  // The program names some of its libraries first, for shorter symbol lookups at start. None
  // may then take over a function another library asks the C library for: one library defines
  // POSIX regex functions of its own, and under another order it served those of the sound
  // server's client and of the script engine.
  Sandbox box("bindings");
  Env env = box.env();
  const auto log = box.root() / "bindings";
  // Makes the loader of glibc log which file serves each symbol. It adds a dot and the process id
  // to the output name, hence the "bindings." prefix looked for below.
  env["LD_DEBUG"] = "bindings";
  env["LD_DEBUG_OUTPUT"] = log.string();
  // The unknown flag ends the program early with status 2, yet its libraries have been loaded by
  // then.
  Child bad({kVelmo, "--bogus"}, env);
  ASSERT_EQ(bad.wait_exit(20s), 2) << bad.all_output();
  // The groups are the file that asks, the file that serves it and the symbol. The version tag
  // GLIBC_ marks a symbol that was meant to come from the C library.
  const std::regex binding(
      R"(binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `([^']+)' \[GLIBC_)");
  // The name has to be followed directly by .so, so libc.so.6 matches while libcurl.so.4 does not.
  const std::regex glibc(R"((^|/)(libc|libm|libmvec|libpthread|libdl|librt|ld-linux[^/]*)\.so)");
  int checked = 0;
  std::vector<std::string> strays;
  for (const auto& entry : std::filesystem::directory_iterator(box.root())) {
    if (!entry.path().filename().string().starts_with("bindings.")) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // The plain search comes first because the regular expression is much slower and most lines
      // need not reach it.
      if (line.find("[GLIBC_") == std::string::npos || !std::regex_search(line, m, binding)) {
        continue;
      }
      ++checked;
      // The program's own copies of the C library's variables (stdout, environ) are fine.
      if (!std::regex_search(m[2].str(), glibc) && m[2].str() != kVelmo) {
        strays.push_back(m[3].str() + " of " + m[1].str() + " from " + m[2].str());
      }
    }
  }
  // Guards against an empty pass: with no output, or output in another format, nothing would be
  // checked and no stray found.
  EXPECT_GT(checked, 1000);
  // The text after the check is built only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(strays.empty()) << strays.size()
                              << " C library functions from elsewhere, first: " << strays.front();
}

TEST(DesktopApp, TheRealProgramHandsOverAndExitsOnBadFlagsFirst) {
  Sandbox box("real");
  Child bad({kVelmo, "--bogus"}, box.env());
  EXPECT_EQ(bad.wait_exit(10s), 2);
  Child help({kVelmo, "--help"}, box.env());
  EXPECT_EQ(help.wait_exit(10s), 0);

  // Two first launches racing: one stays, the other hands over and ends with 0.
  Child a({kVelmo}, box.env());
  Child b({kVelmo}, box.env());
  std::optional<int> code;
  Child* running = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        // Waits of zero look at both processes in turn without blocking on the one that stays. The
        // first to end gives the code, and the other is taken as the running instance.
        if (auto c = a.wait_exit(0ms)) {
          code = c;
          running = &b;
        } else if (auto c2 = b.wait_exit(0ms)) {
          code = c2;
          running = &a;
        }
        return code.has_value();
      },
      20s))
      << a.all_output() << b.all_output();
  EXPECT_EQ(*code, 0);
  // Log lines begin with a bracket, so this waits for the first output of the process that stayed.
  ASSERT_TRUE(running->wait_prefix("[", 20s));
  ASSERT_TRUE(running->wait_line(
      [](const std::string& l) { return l.find("Velmo 1.3.11 starting") != std::string::npos; }));
  // It must still be running after the other has ended, or the launch below would have nobody to
  // hand over to.
  EXPECT_FALSE(running->wait_exit(0ms));

  Child toggle({kVelmo, "--toggle-transcription"}, box.env());
  EXPECT_EQ(toggle.wait_exit(20s), 0) << toggle.all_output();
  // The toggle reaches the dictation: a recording starts on the test desktop's microphone.
  EXPECT_TRUE(running->wait_line([](const std::string& l) {
    return l.find("[velmo_app_lib::managers::audio][INFO] Microphone stream initialized") !=
           std::string::npos;
  })) << running->all_output();
  // The second launch wrote nothing to the log of the running one, and opened none of its own.
  EXPECT_EQ(toggle.all_output(), "");
}

}  // namespace
}  // namespace velmo_test
