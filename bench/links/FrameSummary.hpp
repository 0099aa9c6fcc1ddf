#pragma once

// The 50th and 95th percentiles and the maximum of a run's frame or call times, in milliseconds.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessaril::bench {

struct Summary {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};

inline Summary summarize(std::vector<double> times) {
    if (times.empty()) return {};
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))];
    };
    return {at(0.5), at(0.95), times.back()};
}

}  // namespace tessaril::bench
