/*
 * Checks the multi-threaded matrix-vector product y = w * x + b against Eigen's own result. Single
 * products, batches of tasks and calls from several threads at once are covered, with sizes on
 * both sides of the point where work is split. Callers own all buffers and pass raw pointers, so
 * matrices and vectors must stay in place until the call returns.
 */
#include "managers/translation/parallel_gemv.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmo_app_lib::managers::translation {
namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

TEST(ParallelGemv, MatchesPlainProductForSmallAndSplitShapes) {
  // Small products run inline; the others are split over the pool, with ragged last parts.
  const std::pair<int, int> shapes[] = {{7, 5}, {1001, 300}, {4096, 64}, {333, 1024}};
  for (const auto& [rows, cols] : shapes) {
    const RowMatrix w = RowMatrix::Random(rows, cols);
    const Eigen::VectorXf x = Eigen::VectorXf::Random(cols);
    const Eigen::VectorXf b = Eigen::VectorXf::Random(rows);
    const Eigen::VectorXf want = w * x + b;
    Eigen::VectorXf y(rows);
    // Repeated because errors in handing work to threads depend on timing and may not show in a
    // single pass.
    for (int round = 0; round < 50; ++round) {
      // Wipes the correct result of the previous round, which would otherwise hide a row that was
      // not written this time.
      y.setConstant(std::nanf(""));
      gemv(w, x.data(), b.data(), y.data());
      ASSERT_LT((y - want).cwiseAbs().maxCoeff(), 1e-3f) << rows << "x" << cols;
    }
  }
}

TEST(ParallelGemv, BatchesComputeEveryTaskWhateverTheirSizes) {
  // Batches of one to eleven tasks (more than one hand-over holds), ragged row counts, tasks
  // below the split size mixed with large ones.
  const std::pair<int, int> shapes[] = {{512, 512}, {33, 7},    {2048, 512}, {1, 1024},
                                        {4097, 64}, {512, 512}, {95, 2048},  {3, 3},
                                        {640, 640}, {31, 512},  {512, 2048}};
  // Filled completely before any task is built: tasks point into these vectors, and a later
  // push_back could move the elements.
  std::vector<RowMatrix> ws;
  std::vector<Eigen::VectorXf> xs, bs, ys;
  for (const auto& [rows, cols] : shapes) {
    ws.push_back(RowMatrix::Random(rows, cols));
    xs.push_back(Eigen::VectorXf::Random(cols));
    bs.push_back(Eigen::VectorXf::Random(rows));
    ys.push_back(Eigen::VectorXf::Constant(rows, std::nanf("")));
  }
  // Batch n takes the first n shapes, so small and large tasks stand side by side in many of the
  // batches.
  for (std::size_t n = 1; n <= ws.size(); ++n) {
    std::vector<GemvTask> tasks;
    for (std::size_t i = 0; i < n; ++i) {
      ys[i].setConstant(std::nanf(""));
      tasks.push_back({&ws[i], xs[i].data(), bs[i].data(), ys[i].data()});
    }
    gemv_batch(tasks);
    for (std::size_t i = 0; i < n; ++i) {
      const Eigen::VectorXf want = ws[i] * xs[i] + bs[i];
      ASSERT_LT((ys[i] - want).cwiseAbs().maxCoeff(), 1e-3f) << "task " << i << " of " << n;
    }
  }
}

TEST(ParallelGemv, CallersOnSeveralThreadsGetTheirOwnResults) {
  const RowMatrix w = RowMatrix::Random(2048, 256);
  const Eigen::VectorXf b = Eigen::VectorXf::Zero(2048);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed. The counts are checked in the
  // main thread after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a different input: the results of the fourth are four times those of the
      // first. Results mixed up between callers would therefore exceed the tolerance.
      const Eigen::VectorXf x = Eigen::VectorXf::Constant(256, static_cast<float>(t + 1));
      const Eigen::VectorXf want = w * x;
      Eigen::VectorXf y(2048);
      for (int i = 0; i < 100; ++i) {
        gemv(w, x.data(), b.data(), y.data());
        if ((y - want).cwiseAbs().maxCoeff() > 1e-2f) ++bad[t];
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(bad, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
