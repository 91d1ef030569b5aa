/*
 * Runs closures on three separate groups of worker threads, so that long work in one lane does not
 * occupy the workers of another. spawn picks the lane, directly or through the rule, and
 * LaneQueue::push counts the task in the shared Outstanding and queues it; a worker takes it out,
 * runs it and counts it off. join waits until that count is zero, then closes the lanes and joins
 * their workers. The order matters, because a running task may still spawn others, which a closed
 * lane would refuse.
 */
#include "desktop/core/runtime.h"

#include "desktop/log/log.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {
constinit desktop::log::Target logger{"desktop::runtime"};
}  // namespace

namespace desktop {

unsigned LaneSizes::of(Lane lane) const {
  switch (lane) {
    case Lane::Dictation:
      return dictation;
    case Lane::Quick:
      return quick;
    case Lane::Bulk:
      return bulk;
  }
  return 1;
}

// Half the cores go to the bulk lane, within 2 to 4: 1 core gives 2 threads, 6 give 3 and 16 give
// 4. With 0 the machine is asked, and as that answer may be 0 too, at least 1 is assumed.
LaneSizes LaneSizes::for_cores(unsigned cores) {
  if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
  LaneSizes s;
  s.dictation = 1;
  s.quick = 2;
  s.bulk = std::clamp(cores / 2, 2u, 4u);
  return s;
}

namespace {

const char* lane_name(Lane lane) {
  switch (lane) {
    case Lane::Dictation:
      return "dictation";
    case Lane::Quick:
      return "quick";
    case Lane::Bulk:
      return "bulk";
  }
  return "lane";
}

// Tasks queued or running in any lane; join() waits for none.
struct Outstanding {
  // One count serves all lanes. A task that spawns another raises it before its own done(), so it
  // does not reach zero in between.
  std::mutex mutex;
  std::condition_variable none;
  std::size_t count = 0;

  void add() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void done() {
    std::lock_guard lock(mutex);
    if (--count == 0) none.notify_all();
  }
  void wait_for_none() {
    std::unique_lock lock(mutex);
    none.wait(lock, [this] { return count == 0; });
  }
};

// One lane: a queue and its workers.
class LaneQueue {
 public:
  void start(Lane lane, unsigned threads, Outstanding* outstanding) {
    outstanding_ = outstanding;
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) {
      // "rt-dictation", "rt-quick-1", "rt-bulk-3": at most 15 characters.
      std::string name = threads == 1 ? fmt::format("rt-{}", lane_name(lane))
                                      : fmt::format("rt-{}-{}", lane_name(lane), i);
      workers_.emplace_back([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        work();
      });
    }
  }

  void push(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        logger().warn("A task was spawned after the runtime stopped; it does not run");
        return;
      }
      // Counted while the lane's lock still keeps workers from the queue; otherwise a quick task
      // could be counted off before it was counted in.
      outstanding_->add();
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  // Lets the queued tasks run, then ends the workers.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // A worker leaves work() only after close(), so that has to come first.
  void wait() {
    for (auto& w : workers_) {
      if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
    }
  }

  ~LaneQueue() {
    for (auto& w : workers_) {
      if (w.joinable()) w.detach();  // joined by wait(); only a worker ending its own runtime
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        // Reached with an empty queue only when the lane is closed, so tasks queued before closing
        // still run.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // An exception that left the thread's function would end the whole process, so a failed task
      // is logged and the worker goes on.
      try {
        task();
      } catch (const std::exception& e) {
        logger().error("Task failed: {}", e.what());
      } catch (...) {
        logger().error("Task failed with an unknown exception");
      }
      task = nullptr;  // what the task holds goes before the runtime counts it done
      outstanding_->done();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  Outstanding* outstanding_ = nullptr;
  std::vector<std::thread> workers_;
};

}  // namespace

// `outstanding` is declared before `lanes` and so destroyed after them, as they hold a pointer to
// it.
struct Runtime::Impl {
  LaneSizes sizes;
  LaneRule rule;
  Outstanding outstanding;
  std::array<LaneQueue, kLaneCount> lanes;
  std::once_flag joined;
};

Runtime::Runtime(unsigned cores) : Runtime(LaneSizes::for_cores(cores), {}) {}

Runtime::Runtime(LaneSizes sizes, LaneRule rule) : impl_(std::make_unique<Impl>()) {
  impl_->sizes = sizes;
  impl_->rule = std::move(rule);
  for (Lane lane : {Lane::Dictation, Lane::Quick, Lane::Bulk})
    impl_->lanes[static_cast<int>(lane)].start(lane, sizes.of(lane), &impl_->outstanding);
}

Runtime::~Runtime() {
  join();
}

void Runtime::spawn(Lane lane, std::function<void()> task) {
  impl_->lanes[static_cast<int>(lane)].push(std::move(task));
}

void Runtime::spawn(std::string_view work, std::function<void()> task) {
  spawn(lane_of(work), std::move(task));
}

void Runtime::spawn(std::function<void()> task) {
  spawn(Lane::Quick, std::move(task));
}

// Runs the rule on the spawning thread, so the rule must stand concurrent calls when several
// threads spawn. Without a rule, named work goes to the quick lane.
Lane Runtime::lane_of(std::string_view work) const {
  return impl_->rule ? impl_->rule(work) : Lane::Quick;
}

const LaneSizes& Runtime::sizes() const {
  return impl_->sizes;
}

void Runtime::join() {
  // The destructor calls join again, and a second call then does nothing. A caller that arrives
  // while another is draining waits until that is finished.
  std::call_once(impl_->joined, [this] {
    // Tasks may queue more tasks on any lane while the runtime drains.
    impl_->outstanding.wait_for_none();
    for (auto& lane : impl_->lanes)
      lane.close();
    for (auto& lane : impl_->lanes)
      lane.wait();
  });
}

}  // namespace desktop
