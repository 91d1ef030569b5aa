// How often this process's threads have gone to sleep and woken up so far: the sum of every
// thread's voluntary context switches, with the number of threads.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace velmo_test {

struct Wakeups {
  int threads = 0;
  long switches = 0;
};

inline Wakeups process_wakeups() {
  Wakeups w;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++w.threads;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) w.switches += std::stol(line.substr(24));
    }
  }
  return w;
}

}  // namespace velmo_test
