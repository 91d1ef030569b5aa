// Figures of a list of timings, for the benchmarks that time whole dictations and typing.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace velmo_bench {

inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One line: the count, minimum, median, 95th percentile and maximum in milliseconds.
inline void report(const char* name, const std::vector<double>& ms) {
  if (ms.empty()) return;
  std::printf("%-34s n %3zu  min %7.2f  median %7.2f  p95 %7.2f  max %7.2f ms\n", name, ms.size(),
              percentile(ms, 0), percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1));
}

}  // namespace velmo_bench
