// Per-call times of a benchmark and their percentiles, for the benches that report a median and a
// 99th percentile beside their floor (header only).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tarvix::bench {

struct Percentiles {
  std::vector<double> values;

  /// The value at `fraction` (0 to 1) of the sorted values, the nearest rank; 0 without values.
  double at(double fraction) const {
    if (values.empty()) return 0;
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
  }
  double median() const { return at(0.5); }
  double p99() const { return at(0.99); }
};

}  // namespace tarvix::bench
