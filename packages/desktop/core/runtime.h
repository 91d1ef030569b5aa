// The task runtime for asynchronous work (async command bodies, the dictation pipeline, network
// calls): a few named worker threads in lanes, so that work a user waits for never queues behind
// bulk work.
//
//   Dictation  the dictation from stop to paste; one at a time, so one thread
//   Quick      short work a user waits for: quick commands, shortcut changes, small writes
//   Bulk       long work: file transcription, model loads, network requests, history work
//
// Which work goes to which lane is the program's lane rule (one table, given to the runtime);
// work spawned by name goes where the rule says, Quick when there is no rule. Waiting for a
// transfer holds no worker: a transfer completes into a callback.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace desktop {

enum class Lane { Dictation, Quick, Bulk };
inline constexpr int kLaneCount = 3;

// Worker threads per lane.
struct LaneSizes {
  unsigned dictation = 1;
  unsigned quick = 2;
  unsigned bulk = 2;

  unsigned of(Lane lane) const;
  // The sizes for a machine with `cores` cores (0: this machine).
  static LaneSizes for_cores(unsigned cores);
};

class Runtime {
 public:
  using LaneRule = std::function<Lane(std::string_view work)>;

  // Lanes sized as for a machine with `cores` cores (0: this machine).
  explicit Runtime(unsigned cores = 0);
  Runtime(LaneSizes sizes, LaneRule rule);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Queues `task` on a lane; it runs on one of that lane's workers, in the order queued. Exceptions
  // escaping a task are logged.
  void spawn(Lane lane, std::function<void()> task);
  // On the lane the rule gives `work` (a command name, a service call, a named job).
  void spawn(std::string_view work, std::function<void()> task);
  // On the Quick lane.
  void spawn(std::function<void()> task);

  Lane lane_of(std::string_view work) const;
  const LaneSizes& sizes() const;

  // Waits until every queued task has run; the runtime takes no more tasks afterwards.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
