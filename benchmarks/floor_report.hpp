// The end of every floor program's JSON line: the median of the repeats'
// times, each time in the order run, and the checksum that keeps the
// compiler from dropping the work. The program prints its own leading
// fields ("{\"evaluations\": 10, ") first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

inline void print_times(const std::vector<double>& seconds, double checksum) {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t m = sorted.size();
    const double median = m % 2 == 1 ? sorted[m / 2] : 0.5 * (sorted[m / 2 - 1] + sorted[m / 2]);
    std::printf("\"median_s\": %.9g, \"times_s\": [", median);
    for (std::size_t i = 0; i < m; ++i) std::printf("%s%.9g", i == 0 ? "" : ", ", seconds[i]);
    std::printf("], \"checksum\": %.17g}\n", checksum);
}
