// The whole update on the test desktop: the installed program finds a newer version on a server
// of the test's own, the page's update control installs it, and the program restarts as the new
// version from the same tree. The release is made by the release script with a key made here.
#include "install/install_tree.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <functional>

namespace velmo_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `fn` when the scope ends, also after a failed assertion.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

// A copy of the installed tree `base` at `to` with `program` as its bin/velmo.
void tree_with(const fs::path& base, const fs::path& to, const fs::path& program) {
  fs::create_directories(to.parent_path());
  fs::copy(base, to, fs::copy_options::recursive);
  fs::copy_file(program, to / "bin/velmo", fs::copy_options::overwrite_existing);
  fs::permissions(to / "bin/velmo", fs::perms(0755));
}

// The processes whose parent is `parent` and whose program lies below `tree`.
std::vector<pid_t> programs_below(pid_t parent, const fs::path& tree) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (ec || !exe.string().starts_with(tree.string() + "/")) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(Update, TheInstalledProgramUpdatesItselfFromItsPageAndRestartsAsTheNewVersion) {
  TempDir tmp("velmo-update");
  const auto base = tmp.path() / "base";
  ASSERT_TRUE(install_into(base));
  const auto installed = tmp.path() / "opt" / "velmo";
  const auto release = tmp.path() / "release-tree";
  tree_with(base, installed, VELMO_UPDATE_PROGRAM_old);
  tree_with(base, release, VELMO_UPDATE_PROGRAM_new);

  // The maker's key, outside the repository, and the release signed with it.
  const auto keys = tmp.path() / "keys";
  fs::create_directories(keys);
  ASSERT_TRUE(
      run(fmt::format("minisign -G -W -p '{0}/release.pub' -s '{0}/release.key'", keys.string())));
  const auto pubkey = output_of("base64 -w0 '" + (keys / "release.pub").string() + "'");

  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  const auto origin = fmt::format("http://127.0.0.1:{}", port);
  const auto out = tmp.path() / "out";
  ASSERT_TRUE(run(fmt::format(
      "'{}/scripts/sign-release' --tree '{}' --version 1.4.0 --key '{}' "
      "--url '{}/files' --out '{}' --notes 'A better Velmo'",
      VELMO_SOURCE_DIR, release.string(), (keys / "release.key").string(), origin, out.string())));
  const auto answer = read_file(out / "latest.json");
  const auto archive = read_file(out / "velmo-1.4.0-linux-x86_64.tar.gz");
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(asked_mutex);
      asked.push_back(req.path);
    }
    if (req.path == "/update/linux/x86_64/1.3.11") {
      res.set_content(answer, "application/json");
    } else if (req.path == "/update/linux/x86_64/1.4.0") {
      res.status = 204;
    } else if (req.path == "/files/velmo-1.4.0-linux-x86_64.tar.gz") {
      res.set_content(archive, "application/gzip");
    } else {
      res.status = 404;
    }
  });
  std::thread serving([&] { server.listen_after_bind(); });
  AtExit stop_server{[&] {
    server.stop();
    serving.join();
  }};

  Sandbox box("update");
  // A model in place, so that the page opens on its sections with the footer.
  const auto models = box.root() / "data/com.tarvikstudios.velmo/models";
  fs::create_directories(models);
  fs::copy_file(std::string(VELMO_FIXTURES_DIR) + "/whisper_tiny.bin", models / "ggml-small.bin");
  auto env = box.env();
  env["VELMO_AUTOMATION"] = "1";
  env["VELMO_TEST_UPDATE_ENDPOINT"] = origin + "/update/{{target}}/{{arch}}/{{current_version}}";
  env["VELMO_TEST_UPDATE_PUBKEY"] = pubkey;
  const int wd_port = free_port();
  Child driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(wd_port)}, env);
  // The program (the driver's child, the same process after its restart) ends before the driver.
  AtExit stop_program{[&] {
    for (pid_t pid : programs_below(driver.pid(), installed))
      ::kill(pid, SIGTERM);
  }};
  Session wd(wd_port);
  ASSERT_TRUE(eventually([&] { return wd.ready(); })) << driver.all_output();
  ASSERT_TRUE(wd.start((installed / "bin/velmo").string())) << driver.all_output();
  wd.navigate("velmo://app/index.html");

  // The page checks at once (checks are on by default) and offers the update.
  const char* control = "document.querySelector('[data-testid=update-checker] button')";
  ASSERT_TRUE(eventually(
      [&] {
        return wd.run(fmt::format("const b = {}; return b ? b.textContent : null;", control)) ==
               "Update available";
      },
      30s))
      << driver.all_output();
  // The tray's request (the same command) makes the page check again.
  auto checks = [&] {
    std::lock_guard lock(asked_mutex);
    return std::count(asked.begin(), asked.end(), "/update/linux/x86_64/1.3.11");
  };
  const auto before = checks();
  ASSERT_GE(before, 1);
  wd.run_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.velmo.postMessage({cmd: 'trigger_update_check', args: {}})"
      ".then(done);");
  ASSERT_TRUE(eventually([&] { return checks() == before + 1; }, 10s));
  ASSERT_TRUE(eventually([&] {
    return wd.run(fmt::format("const b = {}; return b ? b.textContent : null;", control)) ==
           "Update available";
  }));
  wd.run(fmt::format("{}.click(); return null;", control));

  // Installed, then the same process starts again as the new version from the same place.
  std::size_t restarted = 0;
  ASSERT_TRUE(driver.wait_line(
      [](const std::string& l) { return l.find("Velmo 1.4.0 starting") != std::string::npos; }, 60s,
      &restarted))
      << driver.all_output();
  EXPECT_TRUE(driver.wait_line(
      [&](const std::string& l) {
        return l.ends_with("Resources in " + (installed / "share/velmo").string());
      },
      10s, nullptr, restarted))
      << driver.all_output();
  const auto output = driver.all_output();
  EXPECT_NE(output.find("Installed the update 1.4.0 in " + installed.string()), std::string::npos)
      << output;
  EXPECT_LT(output.find("Installed the update 1.4.0"), output.find("Velmo 1.4.0 starting"));
  // The page ended its interest in the download's steps.
  EXPECT_EQ(output.find("Failed to unlisten"), std::string::npos) << output;

  // The tree is now exactly the signed release; nothing is left beside it.
  EXPECT_EQ(snapshot(installed), snapshot(release));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(installed.parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"velmo"});
  EXPECT_EQ(checks(), before + 2);  // the installation checks once more
  {
    std::lock_guard lock(asked_mutex);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/files/velmo-1.4.0-linux-x86_64.tar.gz"), 1);
  }
}

}  // namespace
}  // namespace velmo_test
