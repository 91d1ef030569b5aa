// y = W x + b for a row-major W; large products are split by rows over a small pool of threads.
#pragma once

#include <Eigen/Core>

namespace velmo_app_lib::managers::translation {

void gemv(const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& w,
          const float* x, const float* b, float* y);

}  // namespace velmo_app_lib::managers::translation
