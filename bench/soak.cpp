// A soak of the real program: many dictations through the push-to-talk shortcut with the
// generated model, and the resident memory, open files and threads of the program and of its
// web process (which draws the overlay at every dictation) after a warm-up against the end.
// Run inside the test desktop:
//   scripts/with-desktop build/release/bench/bench_soak [DICTATIONS] [WARM-UP]
// (1000 and 100 by default: the allocator's arenas, up to eight per core, fill over
// the first hundred or so dictations and then stay as they are).
// Ends with status 1 when the memory of either process grew by 5 MB or more, or its open files
// or threads grew.
// Each figure is the least of ten samples taken over a second between two dictations; the
// threads leave out the web engine's garbage collector threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dictation_start.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  long rss_kb = 0;
  long files = 0;
  long threads = 0;
};

// The entries of `folder` that `counts` accepts.
template <class Counts>
long entries(const fs::path& folder, Counts counts) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    n += counts(it->path()) ? 1 : 0;
  return n;
}

Sample sample(pid_t pid) {
  Sample s;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
  }
  s.files = entries(proc / "fd", [](const fs::path&) { return true; });
  // The web engine's collector and its helpers start when it collects and end a while later.
  s.threads = entries(proc / "task", [](const fs::path& task) {
    std::string name;
    std::getline(std::ifstream(task / "comm"), name);
    return name != "HeapHelper" && name.find("ollector Thread") == std::string::npos;
  });
  return s;
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  int ppid = 0;
  char state = 0;
  std::sscanf(all.c_str() + close + 1, " %c %d", &state, &ppid);
  return ppid;
}

// The first process below `root` (however deep) that `matches` accepts.
template <class Matches>
pid_t process_below(pid_t root, Matches matches) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (!matches(e.path())) continue;
    for (pid_t p = parent_of(pid); p > 1; p = parent_of(p)) {
      if (p == root) return pid;
    }
  }
  return 0;
}

// The program among the descendants of the WebDriver process.
pid_t program_below(pid_t root) {
  const fs::path binary = fs::canonical(velmo_test::DictationApp::binary());
  return process_below(root, [&](const fs::path& proc) {
    std::error_code ec;
    return fs::read_symlink(proc / "exe", ec) == binary && !ec;
  });
}

// The program's web process (inside its sandbox, so found by name rather than by its file).
pid_t web_process_below(pid_t program) {
  return process_below(program, [](const fs::path& proc) {
    std::string name;
    std::getline(std::ifstream(proc / "comm"), name);
    return name.starts_with("WebKitWebProces");
  });
}

// The program between dictations: its paste and recording threads and their files come and go,
// so the least of several samples over a second counts.
Sample settled(pid_t pid, long& peak_rss_kb) {
  Sample least = sample(pid);
  peak_rss_kb = std::max(peak_rss_kb, least.rss_kb);
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    const Sample s = sample(pid);
    peak_rss_kb = std::max(peak_rss_kb, s.rss_kb);
    least.rss_kb = std::min(least.rss_kb, s.rss_kb);
    least.files = std::min(least.files, s.files);
    least.threads = std::min(least.threads, s.threads);
  }
  return least;
}

void print(const char* when, int done, const Sample& s, const Sample& web) {
  std::printf(
      "%-9s %5d dictations  rss %8.1f MB  open files %4ld  threads %3ld  |  web process: rss "
      "%8.1f MB  open files %4ld  threads %3ld\n",
      when, done, static_cast<double>(s.rss_kb) / 1024.0, s.files, s.threads,
      static_cast<double>(web.rss_kb) / 1024.0, web.files, web.threads);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);  // for the helpers' failure reports
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int warm_up = argc > 2 ? std::atoi(argv[2]) : 100;
  velmo_test::Keyboard keyboard;
  velmo_test::DictationApp app("soak-bench");
  if (!velmo_bench::start_push_to_talk(keyboard, app, "ctrl_v")) return 2;
  const pid_t program = program_below(app.output().pid());
  const pid_t web = program > 0 ? web_process_below(program) : 0;
  velmo_test::PasteTarget target;
  if (program <= 0 || web <= 0 || !target.ready()) {
    std::fprintf(stderr, "no program process, no web process or no test window\n");
    return 2;
  }

  const auto start = Clock::now();
  Sample warm, last, web_warm, web_last;
  long peak_rss_kb = 0, web_peak_rss_kb = 0;
  int lost = 0;
  for (int i = 1; i <= count; ++i) {
    target.ask("clear");
    keyboard.key("Control_L", true);
    keyboard.key("space", true);
    app.speak();
    keyboard.key("space", false);
    keyboard.key("Control_L", false);
    if (target.wait_for_text(velmo_test::kSentence, std::chrono::seconds(15)) !=
        velmo_test::kSentence)
      ++lost;
    // The paste's clipboard restore ends before the next dictation.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    if (i == warm_up || i == count || i % 50 == 0) {
      last = settled(program, peak_rss_kb);
      web_last = settled(web, web_peak_rss_kb);
      if (i == warm_up) {
        warm = last;
        web_warm = web_last;
      }
      print(i <= warm_up ? "warm-up" : "", i, last, web_last);
    }
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
  const double growth_mb = static_cast<double>(last.rss_kb - warm.rss_kb) / 1024.0;
  const double web_growth_mb = static_cast<double>(web_last.rss_kb - web_warm.rss_kb) / 1024.0;
  std::printf(
      "%d dictations in %.1f min, %d without their text; after the warm-up of %d: memory %+.2f MB "
      "(peak %.1f MB), open files %+ld, threads %+ld; web process: memory %+.2f MB (peak %.1f "
      "MB), open files %+ld, threads %+ld\n",
      count, minutes, lost, warm_up, growth_mb, static_cast<double>(peak_rss_kb) / 1024.0,
      last.files - warm.files, last.threads - warm.threads, web_growth_mb,
      static_cast<double>(web_peak_rss_kb) / 1024.0, web_last.files - web_warm.files,
      web_last.threads - web_warm.threads);
  const bool steady = growth_mb < 5.0 && last.files <= warm.files && last.threads <= warm.threads &&
                      web_growth_mb < 5.0 && web_last.files <= web_warm.files &&
                      web_last.threads <= web_warm.threads && lost == 0;
  return steady ? 0 : 1;
}
