// The floor of the wavelet benchmark: the bare S·N² exponentials of the direct
// Mexican-hat sum, exp((-0.5·u)·u) with u = (x_l - x_i)/s over every scale s and
// every pair of log-grid points, and nothing else. Built with the library's own
// flags; prints the time of each repeat and their median as one JSON object.
//
// usage: quorvane_floor x_first x_last n_points n_scales scale_min scale_max repeats
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "floor_report.hpp"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s x_first x_last n_points n_scales scale_min scale_max repeats\n", argv[0]);
        return 2;
    }
    const double x_first = std::atof(argv[1]);
    const double x_last = std::atof(argv[2]);
    const long n = std::atol(argv[3]);
    const long n_scales = std::atol(argv[4]);
    const double scale_min = std::atof(argv[5]);
    const double scale_max = std::atof(argv[6]);
    const long repeats = std::atol(argv[7]);
    if (n < 2 || n_scales < 2 || repeats < 1) {
        std::fprintf(stderr, "need n_points >= 2, n_scales >= 2, repeats >= 1\n");
        return 2;
    }

    // The uniform log-time grid and the log-spaced scales of the transform.
    std::vector<double> x(static_cast<std::size_t>(n));
    const double step = (x_last - x_first) / static_cast<double>(n - 1);
    for (long i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = std::fma(static_cast<double>(i), step, x_first);
    std::vector<double> scales(static_cast<std::size_t>(n_scales));
    const double log_span = std::log(scale_max) - std::log(scale_min);
    for (long j = 0; j < n_scales; ++j) {
        scales[static_cast<std::size_t>(j)] =
            std::exp(static_cast<double>(j) * log_span / static_cast<double>(n_scales - 1) + std::log(scale_min));
    }

    std::vector<double> seconds;
    double checksum = 0.0;  // printed, so that no exponential can be dropped
    for (long r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        double sum = 0.0;
        for (const double s : scales) {
            for (const double xi : x) {
                for (const double xl : x) {
                    const double u = (xl - xi) / s;
                    sum += std::exp((-0.5 * u) * u);
                }
            }
        }
        const auto stop = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
        checksum += sum;
    }

    std::printf("{\"exp_calls\": %ld, ", n_scales * n * n);
    print_times(seconds, checksum);
    return 0;
}
