// The program driven through WebKitGTK's WebDriver, as real-application interface tests drive it.
#include "process.h"
#include "webdriver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace velmo_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kHost = std::string(VELMO_BINARY_DIR) + "/src/velmo_test_host";

// Must run through run_async, since it answers by calling done. The answer has one of three
// shapes: absent when the page has no message handler, echo with version and platform when both
// commands resolve, or rejected when either promise fails. Promise.all keeps the order of the
// calls, so r[0] is the echo and r[1] the version.
constexpr const char* kCallBoth = R"JS(
  const done = arguments[arguments.length - 1];
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmo;
  if (!h) { done({ absent: true }); return; }
  Promise.all([
    h.postMessage({ cmd: "test_echo", args: { value: "from webdriver" } }),
    h.postMessage({ cmd: "plugin:app|version", args: {} }),
  ]).then((r) => done({ echo: r[0], version: r[1], platform: window.__VELMO_PLATFORM__ || null }),
          (e) => done({ rejected: String(e) }));
)JS";

// One browser session runs through all the steps, so their order matters: each step works on the
// page the last navigation left open, and the exit command has to come after every step that needs
// the program alive.
TEST(WebDriver, DrivesOurPageAndAForeignPageInvokesNothing) {
  Sandbox box("webdriver");
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  const int port = free_port();
  Child driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, env);
  Session wd(port);
  ASSERT_TRUE(eventually([&] { return wd.ready(); })) << driver.all_output();
  ASSERT_TRUE(wd.start(kHost)) << driver.all_output();

  // A WebDriver navigation that succeeds answers with a "value" of null; an error would put an
  // object there.
  auto nav = wd.navigate("velmo://app/index.html");
  EXPECT_TRUE(nav.contains("value") && nav["value"].is_null()) << nav.dump();
  auto ours = wd.run_async(kCallBoth);
  EXPECT_EQ(ours["echo"], (json{{"ok", true}, {"data", "from webdriver"}})) << ours.dump();
  EXPECT_EQ(ours["version"], (json{{"ok", true}, {"data", "1.3.11"}})) << ours.dump();
  EXPECT_EQ(ours["platform"]["label"], "main") << ours.dump();
  EXPECT_EQ(wd.run("return document.getElementById('root').textContent;"), "Velmo test page");

  // A page from another origin, in the same view: nothing it sends is carried out.
  httplib::Server foreign;
  // The element id x is what a later step reads to prove that this page really was loaded.
  foreign.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html><body><p id=x>foreign</p></body></html>", "text/html");
  });
  // Binding comes before the thread starts, so the port is known for the origin string and
  // connections can already queue.
  const int web_port = foreign.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until foreign.stop(), hence the thread. Use no ASSERT between here
  // and server.join(): its early return would destroy a thread that is still joinable, which
  // terminates the whole process.
  std::thread server([&] { foreign.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(web_port);
  // Our page may not fetch from that server: the policy's connect-src refuses it, and the
  // violation is reported to the native side.
  auto fetched = wd.run_async(
      "const done = arguments[arguments.length - 1];"
      "fetch('" +
      origin +
      "/foreign.html').then(() => done('fetched'),"
      "(e) => done('refused'));");
  // The script answers in both outcomes, so a fetch that got through shows up as "fetched" and not
  // as a timeout.
  EXPECT_EQ(fetched, "refused");
  EXPECT_TRUE(driver.wait_line(
      [](const std::string& l) {
        return l.find("Content-Security-Policy violation in window main") != std::string::npos &&
               l.find("connect-src") != std::string::npos;
      },
      10s))
      << driver.all_output();
  // connect-src governs fetches and not top-level navigation, so the same server can still be
  // opened as a page.
  wd.navigate(origin + "/foreign.html");
  EXPECT_EQ(wd.run("return document.getElementById('x').textContent;"), "foreign");
  auto theirs = wd.run_async(kCallBoth);
  // Where the handler exists in the foreign page, its promises still resolve, but with ok false
  // and an error that names the command and the full page address, not just the origin. The
  // platform object must be missing too.
  if (!theirs.contains("absent")) {
    const std::string prefix = " not allowed from origin " + origin + "/foreign.html";
    EXPECT_EQ(theirs["echo"], (json{{"ok", false}, {"error", "Command test_echo" + prefix}}))
        << theirs.dump();
    EXPECT_EQ(theirs["version"],
              (json{{"ok", false}, {"error", "Command plugin:app|version" + prefix}}))
        << theirs.dump();
    EXPECT_TRUE(theirs["platform"].is_null()) << theirs.dump();
  }
  foreign.stop();
  server.join();

  // The file service writes inside its scope only, with paths made canonical first.
  wd.navigate("velmo://app/index.html");
  // The same HOME that was handed to the driver, so these folders are the ones the program sees.
  const std::string home = env["HOME"];
  const std::string downloads = home + "/Downloads";
  std::filesystem::create_directories(downloads + "/sub");
  std::filesystem::create_directories(home + "/Pictures");
  // Creating a symlink throws if the name is taken. remove() deletes the link itself, not the
  // folder it points to, and does not mind if nothing is there.
  std::filesystem::remove(downloads + "/escape");
  std::filesystem::create_directory_symlink(home + "/Pictures", downloads + "/escape");
  struct Case {
    std::string path;
    bool ok;
  };
  // The process id keeps this run's file names apart from those of other runs.
  const std::string tag = std::to_string(::getpid());
  // The second path begins with the Downloads folder as text, but from Downloads/sub the two ".."
  // climb to Downloads and then to HOME, so it ends in Pictures. The third gets there through the
  // symlink, the fourth directly. The last has no absolute folder to be judged by.
  const Case cases[] = {
      {downloads + "/sub/t" + tag + ".txt", true},
      {downloads + "/sub/../../Pictures/t" + tag + ".txt", false},
      {downloads + "/escape/t" + tag + ".txt", false},
      {home + "/Pictures/t" + tag + ".txt", false},
      {"relative.txt", false},
  };
  for (const auto& c : cases) {
    // dump() writes these values as JSON, which is also a valid script literal: the line break
    // becomes \n and quotes are escaped, so they can be pasted into the script.
    json args = {{"path", c.path}, {"contents", "line one\nzwei \u00e9"}};
    auto r = wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.velmo.postMessage({cmd: "
        "'plugin:fs|write_text_file', args: " +
        args.dump() + "}).then(done);");
    EXPECT_EQ(r["ok"], c.ok) << c.path << " " << r.dump();
    if (!c.ok) {
      // The error repeats the path as the page sent it, not its resolved form.
      EXPECT_EQ(r["error"], "forbidden path: " + c.path);
    }
  }
  std::ifstream written(downloads + "/sub/t" + tag + ".txt");
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "line one\nzwei \u00e9");
  // The second, third and fourth cases all resolve to this one file, so a single check covers
  // them.
  EXPECT_FALSE(std::filesystem::exists(home + "/Pictures/t" + tag + ".txt"));
  // A link in the scope is written through only when its target lies in the scope too.
  const std::string linked_outside = home + "/Pictures/linked" + tag + ".txt";
  const std::string file_link = downloads + "/sub/link" + tag + ".txt";
  std::filesystem::remove(file_link);
  // The target does not exist yet, so the link dangles: the service has to judge where the write
  // would land, not just files already present.
  std::filesystem::create_symlink(linked_outside, file_link);
  auto through = wd.run_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:fs|write_text_file', args: " +
      json({{"path", file_link}, {"contents", "x"}}).dump() + "}).then(done);");
  EXPECT_EQ(through, (json{{"ok", false}, {"error", "forbidden path: " + file_link}}));
  // The refused write must neither create the target nor replace the link with an ordinary file.
  EXPECT_FALSE(std::filesystem::exists(linked_outside));
  EXPECT_TRUE(std::filesystem::is_symlink(file_link));

  // Appends sent at once all arrive, and the file keeps its mode.
  const std::string log = downloads + "/sub/log" + tag + ".txt";
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // mode is changed.
  std::ofstream(log) << "start\n";
  std::filesystem::permissions(log, std::filesystem::perms(0640));
  // All twenty messages are posted before any reply is awaited, so the appends may overlap. The
  // doubled backslash leaves \n for the script to turn into a line break.
  auto appended = wd.run_async(
      "const done = arguments[arguments.length - 1];"
      "const v = window.webkit.messageHandlers.velmo;"
      "Promise.all([...Array(20).keys()].map((i) => v.postMessage({cmd: "
      "'plugin:fs|write_text_file', args: {path: " +
      json(log).dump() +
      ", contents: 'line ' + i + '\\n', append: true}}))).then((r) => done(r.map((x) => "
      "x.ok)));");
  EXPECT_EQ(appended, json(std::vector<bool>(20, true))) << appended.dump();
  std::ifstream log_in(log);
  int lines = 0;
  for (std::string line; std::getline(log_in, line);)
    ++lines;
  // One "start" line plus twenty appended ones; an append that overwrote another would leave
  // fewer.
  EXPECT_EQ(lines, 21);
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0640));
  auto refused = wd.run_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:opener|open_url', args: "
      "{url: 'file:///etc/passwd'}}).then(done);");
  EXPECT_EQ(refused,
            (json{{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}));

  // Local images through the asset protocol: inside the application's data folder only.
  static const unsigned char kPng[] = {
      137, 80, 78,  71,  13, 10, 26, 10,  0,   0,  0,   13, 73,  72,  68, 82, 0,
      0,   0,  1,   0,   0,  0,  1,  8,   4,   0,  0,   0,  181, 28,  12, 2,  0,
      0,   0,  11,  73,  68, 65, 84, 120, 218, 99, 100, 96, 0,   0,   0,  6,  0,
      2,   48, 129, 208, 47, 0,  0,  0,   0,   73, 69,  78, 68,  174, 66, 96, 130};
  auto write_png = [&](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  };
  const auto inside =
      std::filesystem::path(env["XDG_DATA_HOME"]) / "com.tarvikstudios.velmo/icons/dot.png";
  const auto outside = box.root() / "outside/dot.png";
  write_png(inside);
  write_png(outside);
  // Percent-encodes each byte except letters, digits, dot, hyphen and underscore, so "/a b"
  // becomes "%2Fa%20b". With its slashes encoded the path is a single URL segment, which keeps the
  // browser from collapsing ".." before the program sees it. The result is the image's width, or
  // "error".
  auto load = [&](const std::filesystem::path& p) {
    std::string enc;
    // unsigned char matters twice: isalnum is undefined for negative values, and bytes above 127
    // must format as two hex digits.
    for (unsigned char c : p.string()) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        enc += static_cast<char>(c);
      } else {
        enc += fmt::format("%{:02X}", c);
      }
    }
    json src = "asset://localhost/" + enc;
    return wd.run_async(
        "const done = arguments[arguments.length - 1];"
        "const img = new Image(); img.onload = () => done(img.naturalWidth);"
        "img.onerror = () => done('error'); img.src = " +
        src.dump() + "; document.body.appendChild(img);");
  };
  EXPECT_EQ(load(inside), 1);
  EXPECT_EQ(load(outside), "error");
  const auto link = inside.parent_path() / "link";
  // A link that sits inside the data folder but leads out of it; the image behind it must stay out
  // of reach.
  std::filesystem::create_directory_symlink(outside.parent_path(), link);
  EXPECT_EQ(load(link / "dot.png"), "error");
  // From icons, the three ".." climb to the application folder, then XDG_DATA_HOME, then its
  // parent, so the path begins inside the data folder and ends outside it.
  EXPECT_EQ(load(inside.parent_path() / "../../../outside/dot.png"), "error");

  // The process service ends the program with the page's code.
  wd.run(
      "window.webkit.messageHandlers.velmo.postMessage({cmd: 'plugin:process|exit', args: "
      "{code: 7}}); return 1;");
  // The script returns at once without awaiting the reply, because the program is going away; the
  // log line is the evidence that the code 7 arrived.
  EXPECT_TRUE(driver.wait_line(
      [](const std::string& l) { return l.find("Exiting with code 7") != std::string::npos; }, 10s))
      << driver.all_output();

  wd.end();
  EXPECT_TRUE(driver.wait_line(
      [](const std::string& l) {
        return l.find("Refused command test_echo from a page outside the application") !=
               std::string::npos;
      },
      10s))
      << driver.all_output();
}

}  // namespace
}  // namespace velmo_test
