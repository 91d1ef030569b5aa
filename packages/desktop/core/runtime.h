// The task runtime for asynchronous work (async command bodies, downloads, network calls): a
// fixed pool of worker threads.
#pragma once

#include <functional>
#include <memory>

namespace desktop {

class Runtime {
 public:
  // `threads` 0: one per core, at least two.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `task`; it runs on one of the workers. Exceptions escaping a task are logged.
  void spawn(std::function<void()> task);
  // Waits until every queued task has run; the runtime takes no more tasks afterwards.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
