#pragma once

// Summaries of repeated runs, shared by the benchmarks.

#include <algorithm>
#include <vector>

namespace quellor::bench {

// The middle run (the upper one of two); 0 for no runs.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The slowest run; 0 for no runs.
inline double worst_of(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace quellor::bench
