// y = W x + b for row-major W; large products are split into small row chunks that a pool of
// threads and the calling thread take as they come.
#pragma once

#include <Eigen/Core>

#include <span>

namespace velmo_app_lib::managers::translation {

using GemvMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// One product of a batch: y = w x + b.
struct GemvTask {
  const GemvMatrix* w;
  const float* x;
  const float* b;
  float* y;
};

void gemv(const GemvMatrix& w, const float* x, const float* b, float* y);
// Runs independent products as one job: one hand-over to the pool for all of them.
void gemv_batch(std::span<const GemvTask> tasks);

}  // namespace velmo_app_lib::managers::translation
