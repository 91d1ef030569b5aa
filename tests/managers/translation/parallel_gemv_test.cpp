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
    for (int round = 0; round < 50; ++round) {
      y.setConstant(std::nanf(""));
      gemv(w, x.data(), b.data(), y.data());
      ASSERT_LT((y - want).cwiseAbs().maxCoeff(), 1e-3f) << rows << "x" << cols;
    }
  }
}

TEST(ParallelGemv, CallersOnSeveralThreadsGetTheirOwnResults) {
  const RowMatrix w = RowMatrix::Random(2048, 256);
  const Eigen::VectorXf b = Eigen::VectorXf::Zero(2048);
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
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
