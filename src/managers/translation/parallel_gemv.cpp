#include "managers/translation/parallel_gemv.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo_app_lib::managers::translation {

namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Products smaller than this many weights run on the calling thread.
constexpr Eigen::Index kParallelThreshold = 1 << 17;

void gemv_rows(const RowMatrix& w, const float* x, const float* b, float* y, Eigen::Index begin,
               Eigen::Index end) {
  const Eigen::Map<const Eigen::VectorXf> xv(x, w.cols());
  Eigen::Map<Eigen::VectorXf> yv(y + begin, end - begin);
  yv.noalias() = w.middleRows(begin, end - begin) * xv;
  yv += Eigen::Map<const Eigen::VectorXf>(b + begin, end - begin);
}

// A fixed set of workers that run one split job at a time; the caller takes part. Workers spin
// briefly between jobs, since a decoder step issues dozens of products back to back, and sleep
// on a condition variable otherwise.
class Pool {
 public:
  Pool() {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    parts_ = std::clamp(hw / 2, 1u, 8u);
    for (unsigned i = 1; i < parts_; ++i)
      workers_.emplace_back([this, i] { run(i); });
  }
  ~Pool() {
    stop_.store(true);
    {
      std::lock_guard lock(mutex_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& t : workers_)
      t.join();
  }

  unsigned parts() const { return parts_; }

  // Runs job(part) for every part in [0, parts) and returns when all are done.
  void run_all(const std::function<void(unsigned)>& job) {
    std::lock_guard call(call_mutex_);  // one job at a time
    job_ = &job;
    pending_.store(parts_ - 1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    job(0);
    for (int i = 0; i < kSpins && pending_.load(std::memory_order_acquire) != 0; ++i)
      pause();
    if (pending_.load(std::memory_order_acquire) != 0) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
    }
    job_ = nullptr;
  }

 private:
  static constexpr int kSpins = 1 << 12;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  void run(unsigned index) {
    std::uint64_t seen = 0;
    for (;;) {
      for (int i = 0; i < kSpins && generation_.load(std::memory_order_acquire) == seen; ++i) {
        pause();
      }
      if (generation_.load(std::memory_order_acquire) == seen) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
      }
      seen = generation_.load(std::memory_order_acquire);
      if (stop_.load()) return;
      (*job_)(index);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mutex_);
        done_.notify_one();
      }
    }
  }

  std::vector<std::thread> workers_;
  unsigned parts_ = 1;
  std::mutex call_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(unsigned)>* job_ = nullptr;
  std::atomic<unsigned> pending_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

void gemv(const RowMatrix& w, const float* x, const float* b, float* y) {
  const Eigen::Index rows = w.rows();
  if (rows * w.cols() < kParallelThreshold || pool().parts() == 1) {
    gemv_rows(w, x, b, y, 0, rows);
    return;
  }
  Pool& p = pool();
  const Eigen::Index parts = p.parts();
  const Eigen::Index chunk = ((rows + parts - 1) / parts + 15) / 16 * 16;
  p.run_all([&](unsigned part) {
    const Eigen::Index begin = std::min(rows, static_cast<Eigen::Index>(part) * chunk);
    const Eigen::Index end = std::min(rows, begin + chunk);
    if (begin < end) gemv_rows(w, x, b, y, begin, end);
  });
}

}  // namespace velmo_app_lib::managers::translation
