// Faults at the worst moments: a process killed by SIGKILL at every step that changes a file
// during a settings save, a history migration, a model download and an archive's extraction, and a
// disk that fills up (a small tmpfs of a private mount namespace) during a save and a download.
// What the next start finds must be whole, old or new, and nothing half-installed may be used.
//
// The steps are counted by this program's own definitions of the file system calls below, which
// take the place of the C library's for everything linked into it (SQLite included).
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/store/store.h"
#include "managers/history/database_setup.h"
#include "managers/model/model_test_support.h"
#include "settings/json_forms.h"
#include "settings/settings_store.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/plain_protection.h"
#include "support/temp_dir.h"
#include "utils/http_client/local_server.h"
#include "utils/sqlite.h"

namespace {

// While kill_at is set, the process kills itself at its kill_at-th step.
std::atomic<long> kill_at{0};
std::atomic<long> steps{0};

void step() {
  if (kill_at.load() > 0 && steps.fetch_add(1) + 1 == kill_at.load()) ::raise(SIGKILL);
}

// Writes to the standard streams and to sockets or pipes are no steps.
void write_step(int fd) {
  if (kill_at.load() == 0 || fd <= 2) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) step();
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int fsync(int fd) {
  static auto real = next_definition<int (*)(int)>("fsync");
  step();
  return real(fd);
}
int fdatasync(int fd) {
  static auto real = next_definition<int (*)(int)>("fdatasync");
  step();
  return real(fd);
}
int rename(const char* from, const char* to) {
  static auto real = next_definition<int (*)(const char*, const char*)>("rename");
  step();
  return real(from, to);
}
int link(const char* from, const char* to) {
  static auto real = next_definition<int (*)(const char*, const char*)>("link");
  step();
  return real(from, to);
}
int unlink(const char* path) {
  static auto real = next_definition<int (*)(const char*)>("unlink");
  step();
  return real(path);
}
int ftruncate(int fd, off_t size) {
  static auto real = next_definition<int (*)(int, off_t)>("ftruncate");
  step();
  return real(fd, size);
}
ssize_t write(int fd, const void* data, size_t size) {
  static auto real = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  write_step(fd);
  return real(fd, data, size);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  static auto real = next_definition<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
  write_step(fd);
  return real(fd, data, size, offset);
}
}

namespace velmo_test {
namespace {

namespace mh = velmo_app_lib::managers::history;
namespace settings = velmo_app_lib::settings;
using nlohmann::json;

// Ends a child process with a failure status when `holds` is false (assertions do not reach the
// parent from there).
void must(bool holds) {
  if (!holds) std::_Exit(3);
}

// Runs `work` in a child process that kills itself at its `n`-th step (0: never). True when it
// was killed, false when it ended normally (`work` returned).
bool run_killed_at(long n, const std::function<void()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    steps = 0;
    kill_at = n;
    work();
    std::_Exit(0);  // no exit-time flush: the child ends as it stands
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return false;
}

// Kills `work` at its first step, then its second, and so on, until it runs to its end, checking
// what it leaves each time; returns how many runs were killed.
long kill_at_every_step(const std::function<void()>& prepare, const std::function<void()>& work,
                        const std::function<void(long)>& check) {
  long n = 1;
  for (; n < 2000; ++n) {
    prepare();
    const bool killed = run_killed_at(n, work);
    check(killed ? n : 0);
    if (!killed) break;
  }
  EXPECT_LT(n, 2000) << "the work never ended";
  return n - 1;
}

fs::path copy_of(const fs::path& from, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy(from, folder, fs::copy_options::recursive);
  return folder;
}

// ---- settings ----

settings::AppSettings changed(settings::AppSettings s) {
  s.push_to_talk = !s.push_to_talk;
  s.custom_words = {"after", "the", "kill"};
  s.selected_language = "de";
  return s;
}

TEST(Faults, ASettingsSaveKilledAtAnyStepLeavesTheOldOrTheNewRecord) {
  TempDir dir;
  const auto protection = std::make_shared<velmo_test::PlainProtection>();
  // The record as this program writes it, before the change.
  const auto original = dir.path() / "original";
  run_killed_at(0, [&] {
    auto access = settings::SettingsAccess::open(original / "settings_store.json", protection);
    must(access.has_value());
    (*access)->write_settings((*access)->get_settings());
    must((*access)->store().flush());
  });
  ASSERT_TRUE(fs::exists(original / "settings_store.json"));
  auto opened = settings::SettingsAccess::open(original / "settings_store.json", protection);
  const auto before = opened.value()->get_settings();
  const auto after = changed(before);

  int run = 0;
  fs::path current;
  const long kills = kill_at_every_step(
      [&] { current = copy_of(original, dir.path() / ("run" + std::to_string(++run))); },
      [&] {
        auto access = settings::SettingsAccess::open(current / "settings_store.json", protection);
        must(access.has_value());
        (*access)->write_settings(changed((*access)->get_settings()));
        must((*access)->store().flush());
      },
      [&](long killed_at) {
        const auto file = current / "settings_store.json";
        // The file is whole: one JSON object, never a half-written one.
        auto text = read_file(file);
        ASSERT_TRUE(json::accept(text)) << "killed at step " << killed_at << ": " << text;
        // The next start reads the old record or the new one, repairs nothing, and clears away
        // the temporary file of the interrupted save.
        auto access = settings::SettingsAccess::open(file, protection);
        const auto read = access.value()->get_settings();
        EXPECT_TRUE(read == before || read == after) << "killed at step " << killed_at;
        if (killed_at == 0) {
          EXPECT_TRUE(read == after);
        }
        EXPECT_EQ(names_in(current), std::vector<std::string>{"settings_store.json"})
            << "killed at step " << killed_at;
      });
  EXPECT_GE(kills, 3);  // the temporary file's write, its flush and the rename at least
}

// ---- history ----

std::vector<std::string> history_rows(const fs::path& db) {
  auto c = velmo_app_lib::utils::sqlite::Connection::open(db).value();
  auto s = c.prepare(
                "SELECT file_name || '|' || title || '|' || transcription_text "
                "FROM transcription_history ORDER BY id")
               .value();
  std::vector<std::string> rows;
  while (*s.step())
    rows.emplace_back(s.column_text(0));
  return rows;
}

int user_version(const fs::path& db) {
  auto c = velmo_app_lib::utils::sqlite::Connection::open(db).value();
  return c.user_version().value();
}

TEST(Faults, AHistoryMigrationKilledAtAnyStepLeavesTheOldOrTheNewSchema) {
  TempDir dir;
  const auto original = dir.path() / "original";
  fs::create_directories(original);
  {
    auto c = velmo_app_lib::utils::sqlite::Connection::open(original / "history.db").value();
    ASSERT_TRUE(c.execute_batch(std::string(mh::HISTORY_SCHEMA_STEPS[0]) +
                                "INSERT INTO transcription_history (file_name, timestamp, title, "
                                "transcription_text) VALUES ('a.wav', 1, 'A', 'first'), "
                                "('b.wav', 2, 'B', 'second'), ('c.wav', 3, 'C', 'third');"
                                "PRAGMA user_version = 1;"));
  }
  const auto rows = history_rows(original / "history.db");
  ASSERT_EQ(rows.size(), 3u);

  int run = 0;
  fs::path current;
  const long kills = kill_at_every_step(
      [&] { current = copy_of(original, dir.path() / ("run" + std::to_string(++run))); },
      [&] { must(mh::init_database(current / "history.db").has_value()); },
      [&](long killed_at) {
        const auto db = current / "history.db";
        // Opening rolls back what the killed migration left in its journal.
        const int version = user_version(db);
        EXPECT_TRUE(version == 1 || version == mh::kLatestSchemaVersion)
            << "killed at step " << killed_at << ": version " << version;
        EXPECT_EQ(history_rows(db), rows) << "killed at step " << killed_at;
        // The next start migrates what is left and keeps every entry.
        ASSERT_TRUE(mh::init_database(db)) << "killed at step " << killed_at;
        EXPECT_EQ(user_version(db), mh::kLatestSchemaVersion);
        EXPECT_EQ(history_rows(db), rows);
        auto c = velmo_app_lib::utils::sqlite::Connection::open(db).value();
        auto check = c.prepare("PRAGMA integrity_check").value();
        ASSERT_TRUE(*check.step());
        EXPECT_EQ(check.column_text(0), "ok") << "killed at step " << killed_at;
      });
  EXPECT_GE(kills, 2);
}

// ---- models ----

// A file server with ranges that sends its answers in pieces of 16 KiB, with a pause between them
// when asked, so that a download takes many steps.
struct SlowFileServer {
  std::map<std::string, std::string> files;  // path -> content
  std::chrono::microseconds pause{0};
  LocalServer http;

  explicit SlowFileServer(std::map<std::string, std::string> content) : files(std::move(content)) {
    for (const auto& [path, body] : files) {
      http.server().Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        http.record(req);
        // The library answers a range itself (206 and the part asked for).
        const std::string& data = files.at(path);
        res.set_content_provider(
            data.size(), "application/octet-stream",
            [this, &data](size_t offset, size_t length, httplib::DataSink& sink) {
              const size_t n = std::min<size_t>(16384, length);
              if (pause.count() > 0) std::this_thread::sleep_for(pause);
              return sink.write(data.data() + offset, n);
            });
      });
    }
    http.start();
  }
};

std::string pseudo_random_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

ModelInfo archive_model(const std::string& url, const std::string& archive) {
  ModelInfo m;
  m.id = "packed";
  m.name = "Packed";
  m.filename = "packed-model";
  m.url = url;
  m.is_directory = true;
  m.expected_sha256 = sha256_hex(archive);
  m.expected_bytes = archive.size();
  return m;
}

TEST(Faults, AModelDownloadKilledFromOutsideResumesWhereItStopped) {
  const std::string data = pseudo_random_bytes(3 << 20, 7);
  SlowFileServer server({{"/m.bin", data}});
  server.pause = std::chrono::milliseconds(2);
  ModelsFixture fx;
  auto info = file_model("m", server.http.url("/m.bin"), sha256_hex(data));
  info.expected_bytes = data.size();
  const auto partial = fx.models_dir() / "m.bin.partial";

  const pid_t pid = ::fork();
  if (pid == 0) {
    auto m = fx.make({info});
    (void)m->download_model("m");
    std::_Exit(0);
  }
  // kill -9 once a good part has arrived.
  std::error_code ec;
  auto arrived = [&] {
    const auto size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };
  for (int i = 0; i < 2000 && arrived() < (1u << 20); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended before the kill";
  const auto kept = fs::file_size(partial);
  ASSERT_GE(kept, 1u << 20);
  ASSERT_LT(kept, data.size());
  EXPECT_FALSE(fs::exists(fx.models_dir() / "m.bin"));  // nothing installed half-way

  // The next start counts the model as not downloaded, and a new download resumes.
  server.pause = std::chrono::microseconds(0);
  auto m = fx.make({info});
  EXPECT_FALSE(m->get_model_info("m")->is_downloaded);
  EXPECT_EQ(m->get_model_info("m")->partial_size, kept);
  ASSERT_TRUE(m->download_model("m"));
  EXPECT_EQ(read_file(fx.models_dir() / "m.bin"), data);
  EXPECT_FALSE(fs::exists(partial));
  const auto received = server.http.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].get("Range"), fmt::format("bytes={}-", kept));
}

TEST(Faults, AModelDownloadOrExtractionKilledAtAnyStepIsNeverUsedHalfInstalled) {
  std::vector<TarEntry> entries = {{"model", "", TarEntry::Dir}};
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "part" + std::to_string(i) + ".onnx";
    contents[name] = pseudo_random_bytes(40000 + 1000 * i, 100 + i);
    entries.push_back({"model/" + name, contents[name]});
  }
  const std::string archive = make_tar_gz(entries);
  SlowFileServer server({{"/packed.tar.gz", archive}});
  const auto info = archive_model(server.http.url("/packed.tar.gz"), archive);

  auto installed_whole = [&](const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
      found[e.path().filename().string()] = read_file(e.path());
    return found == contents;
  };

  std::unique_ptr<ModelsFixture> fx;
  bool killed_downloading = false, killed_extracting = false;
  kill_at_every_step(
      [&] { fx = std::make_unique<ModelsFixture>(); },
      [&] { must(fx->make({info})->download_model("packed").has_value()); },
      [&](long killed_at) {
        const auto folder = fx->models_dir() / "packed-model";
        std::error_code ec;
        const auto partial = fs::file_size(fx->models_dir() / "packed-model.partial", ec);
        killed_downloading |= killed_at > 0 && !ec && partial < archive.size();
        killed_extracting |= fs::exists(fx->models_dir() / "packed-model.extracting");
        auto m = fx->make({info});  // the next start
        const bool downloaded = m->get_model_info("packed")->is_downloaded;
        if (downloaded) {
          EXPECT_TRUE(installed_whole(folder)) << "killed at step " << killed_at;
        } else {
          EXPECT_FALSE(fs::exists(folder)) << "killed at step " << killed_at;
          EXPECT_FALSE(fs::exists(fx->models_dir() / "packed-model.extracting"))
              << "killed at step " << killed_at;
          // Downloading again completes it, resuming or unpacking what is already there.
          ASSERT_TRUE(m->download_model("packed")) << "killed at step " << killed_at;
          EXPECT_TRUE(installed_whole(folder)) << "killed at step " << killed_at;
        }
        EXPECT_FALSE(fs::exists(fx->models_dir() / "packed-model.partial") &&
                     m->get_model_info("packed")->is_downloaded)
            << "killed at step " << killed_at;
      });
  EXPECT_TRUE(killed_downloading);
  EXPECT_TRUE(killed_extracting);
}

// ---- a full disk ----

// Runs `work` in a child process with a tmpfs of `bytes` mounted on `folder` in a mount namespace
// of its own (a user namespace too, so that no privilege is needed); returns what `work` returned,
// or the reason the child could not run it.
std::string with_small_disk(const fs::path& folder, std::size_t bytes,
                            const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      std::_Exit(0);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say("unshare failed");
    auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid));
    put("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("no private mounts");
    const std::string options = fmt::format("size={}", bytes);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) say("no tmpfs");
    say(work());
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "the child died with status " + std::to_string(status);
  return out;
}

// Fills the disk of `folder` until no byte more fits.
void fill_disk(const fs::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

TEST(Faults, ASettingsSaveOnAFullDiskFailsClearlyAndKeepsTheOldFile) {
  TempDir dir;
  const auto result = with_small_disk(dir.path(), 256 << 10, [&]() -> std::string {
    const auto file = dir.path() / "settings_store.json";
    auto store = desktop::store::Store::open(file).value();
    store->set("settings", json{{"words", "before"}});
    if (!store->flush()) return "the first save failed";
    const std::string old_text = read_file(file);
    fill_disk(dir.path());
    LogCapture log;
    store->set("settings", json{{"words", std::string(64 << 10, 'x')}});
    if (store->flush()) return "a save on a full disk reported success";
    if (read_file(file) != old_text) return "the old file changed";
    if (names_in(dir.path()) != std::vector<std::string>{"filler", "settings_store.json"}) {
      return "a temporary file was left behind";
    }
    if (log.text().find("No space left on device") == std::string::npos) {
      return "no clear error: " + log.text();
    }
    // The change stays pending and is saved once there is room again.
    fs::remove(dir.path() / "filler");
    if (!store->flush()) return "the save failed after room was made";
    return json::parse(read_file(file)).at("settings").at("words").get<std::string>().size() ==
                   (64u << 10)
               ? "ok"
               : "the change was lost";
  });
  EXPECT_EQ(result, "ok");
}

TEST(Faults, AModelDownloadOnAFullDiskFailsClearlyAndKeepsWhatIsInstalled) {
  const std::string data = pseudo_random_bytes(1 << 20, 11);
  SlowFileServer server({{"/m.bin", data}});
  ModelsFixture fx;
  fs::create_directories(fx.models_dir());
  auto info = file_model("m", server.http.url("/m.bin"), sha256_hex(data));
  info.expected_bytes = data.size();
  const auto result = with_small_disk(fx.models_dir(), 512 << 10, [&]() -> std::string {
    write_file(fx.models_dir() / "installed.bin", "an installed custom model");
    auto m = fx.make({info});
    auto downloaded = m->download_model("m");
    if (downloaded) return "a download onto a full disk reported success";
    if (downloaded.error().text().find("No space left on device") == std::string::npos) {
      return "no clear error: " + downloaded.error().text();
    }
    if (fs::exists(fx.models_dir() / "m.bin")) return "a partial model was installed";
    if (read_file(fx.models_dir() / "installed.bin") != "an installed custom model") {
      return "the installed model changed";
    }
    if (m->get_model_info("m")->is_downloaded) return "the model counts as downloaded";
    return "ok";
  });
  EXPECT_EQ(result, "ok");
}

}  // namespace
}  // namespace velmo_test
