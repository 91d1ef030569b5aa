#include "managers/translation/parallel_gemv.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo_app_lib::managers::translation {

namespace {

// Products smaller than this many weights run on the calling thread.
constexpr Eigen::Index kParallelThreshold = 1 << 17;
// Rows per chunk: small enough that a thread the scheduler takes away holds little work, large
// enough that taking a chunk costs nothing next to computing it.
constexpr Eigen::Index kChunkRows = 32;

void gemv_rows(const GemvTask& t, Eigen::Index begin, Eigen::Index end) {
  const Eigen::Map<const Eigen::VectorXf> xv(t.x, t.w->cols());
  Eigen::Map<Eigen::VectorXf> yv(t.y + begin, end - begin);
  yv.noalias() = t.w->middleRows(begin, end - begin) * xv;
  yv += Eigen::Map<const Eigen::VectorXf>(t.b + begin, end - begin);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Workers that take chunks of one job at a time. The job's generation, chunk count and next
// chunk live in one atomic word, so a chunk is taken with one compare-and-swap and a worker that
// wakes late finds the job finished (or a newer one) and never runs stale work. The caller takes
// chunks too and waits only for chunks already being computed, never for a worker that has not
// started: a descheduled worker costs at most the chunk it holds.
class Pool {
 public:
  using Job = void (*)(const void* context, std::uint32_t chunk);

  Pool() {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = std::clamp(hw / 2, 1u, 8u);
    for (unsigned i = 1; i < threads; ++i)
      workers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "gemv-worker");
        serve();
      });
  }
  ~Pool() {
    stop_.store(true);
    wake_.fetch_add(1);
    wake_.notify_all();
    for (auto& t : workers_)
      t.join();
  }

  bool parallel() const { return !workers_.empty(); }

  // Runs job(context, c) for every c in [0, chunks) and returns when all have run.
  void run(std::uint32_t chunks, Job job, const void* context) {
    std::lock_guard call(call_mutex_);
    job_ = job;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    generation_ = (generation_ + 1) & kGenerationMask;
    state_.store(pack(generation_, chunks, 0));
    if (sleepers_.load() > 0) {
      wake_.fetch_add(1);
      wake_.notify_all();
    }
    take_chunks(generation_);
    for (std::uint32_t spins = 0; done_.load(std::memory_order_acquire) != chunks; ++spins) {
      if (spins < kSpins) {
        pause();
      } else {
        sched_yield();  // let a worker that holds a chunk on this core finish it
      }
    }
  }

 private:
  static constexpr int kChunkBits = 22;
  static constexpr std::uint64_t kChunkMask = (std::uint64_t{1} << kChunkBits) - 1;
  static constexpr std::uint64_t kGenerationMask = (std::uint64_t{1} << 20) - 1;
  static constexpr std::uint32_t kSpins = 1 << 12;

  static std::uint64_t pack(std::uint64_t generation, std::uint64_t chunks, std::uint64_t next) {
    return generation << (2 * kChunkBits) | chunks << kChunkBits | next;
  }
  static std::uint64_t generation_of(std::uint64_t s) { return s >> (2 * kChunkBits); }
  static std::uint64_t chunks_of(std::uint64_t s) { return (s >> kChunkBits) & kChunkMask; }
  static std::uint64_t next_of(std::uint64_t s) { return s & kChunkMask; }

  void take_chunks(std::uint64_t generation) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    while (generation_of(s) == generation && next_of(s) < chunks_of(s)) {
      if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        continue;
      }
      // The job cannot change while one of its chunks is taken and not done.
      job_(context_, static_cast<std::uint32_t>(next_of(s)));
      done_.fetch_add(1, std::memory_order_release);
      s = state_.load(std::memory_order_acquire);
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t s = state_.load(std::memory_order_acquire);
      for (std::uint32_t i = 0; i < kSpins && generation_of(s) == seen && !stop_.load(); ++i) {
        pause();
        s = state_.load(std::memory_order_acquire);
      }
      if (generation_of(s) == seen && !stop_.load()) {
        sleepers_.fetch_add(1);
        const std::uint32_t w = wake_.load();
        if (generation_of(state_.load()) == seen && !stop_.load()) wake_.wait(w);
        sleepers_.fetch_sub(1);
        continue;
      }
      if (stop_.load()) return;
      seen = generation_of(s);
      take_chunks(seen);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex call_mutex_;
  Job job_ = nullptr;
  const void* context_ = nullptr;
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint32_t> done_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> stop_{false};
};

Pool& pool() {
  static Pool p;
  return p;
}

// The chunks of a batch: each task's rows cut into kChunkRows pieces, numbered task by task.
struct Batch {
  std::span<const GemvTask> tasks;
  std::array<std::uint32_t, 8> first_chunk{};  // of each task; tasks beyond run alone

  void run_chunk(std::uint32_t c) const {
    std::size_t t = 0;
    while (t + 1 < tasks.size() && first_chunk[t + 1] <= c)
      ++t;
    const Eigen::Index rows = tasks[t].w->rows();
    const Eigen::Index begin = static_cast<Eigen::Index>(c - first_chunk[t]) * kChunkRows;
    gemv_rows(tasks[t], begin, std::min(rows, begin + kChunkRows));
  }
};

std::uint32_t chunks_of(const GemvMatrix& w) {
  return static_cast<std::uint32_t>((w.rows() + kChunkRows - 1) / kChunkRows);
}

}  // namespace

void gemv_batch(std::span<const GemvTask> tasks) {
  Eigen::Index weights = 0;
  for (const auto& t : tasks)
    weights += t.w->rows() * t.w->cols();
  if (weights < kParallelThreshold || !pool().parallel()) {
    for (const auto& t : tasks)
      gemv_rows(t, 0, t.w->rows());
    return;
  }
  while (!tasks.empty()) {
    Batch batch;
    batch.tasks = tasks.first(std::min(tasks.size(), batch.first_chunk.size()));
    std::uint32_t chunks = 0;
    for (std::size_t i = 0; i < batch.tasks.size(); ++i) {
      batch.first_chunk[i] = chunks;
      chunks += chunks_of(*batch.tasks[i].w);
    }
    pool().run(
        chunks, [](const void* b, std::uint32_t c) { static_cast<const Batch*>(b)->run_chunk(c); },
        &batch);
    tasks = tasks.subspan(batch.tasks.size());
  }
}

void gemv(const GemvMatrix& w, const float* x, const float* b, float* y) {
  const GemvTask task{&w, x, b, y};
  gemv_batch(std::span(&task, 1));
}

}  // namespace velmo_app_lib::managers::translation
