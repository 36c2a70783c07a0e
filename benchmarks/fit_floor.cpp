// The floor of the long-decay fit benchmark: the bare evaluations a
// two-exponential least-squares fit cannot do without, and nothing else. Each
// evaluation forms, over all n samples, the model a₁e^{-λ₁t} + a₂e^{-λ₂t}, its
// residual and its four Jacobian columns, and sums the rss, Jᵀr and JᵀJ, in
// one pass with two exponentials per sample, on one thread. Built with the
// library's flags; prints the time of each repeat and their median as one
// JSON object.
//
// usage: quorvane_fit_floor n_samples evaluations repeats
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "floor_report.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s n_samples evaluations repeats\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[1]);
    const long evaluations = std::atol(argv[2]);
    const long repeats = std::atol(argv[3]);
    if (n < 2 || evaluations < 1 || repeats < 1) {
        std::fprintf(stderr, "need n_samples >= 2, evaluations >= 1, repeats >= 1\n");
        return 2;
    }
    std::vector<double> t(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        const double ti = 10.0 * static_cast<double>(i) / static_cast<double>(n - 1);
        t[static_cast<std::size_t>(i)] = ti;
        y[static_cast<std::size_t>(i)] = 0.6 * std::exp(-0.7 * ti) + 0.4 * std::exp(-5.0 * ti);
    }
    std::vector<double> seconds;
    double checksum = 0.0;  // printed, so that no evaluation can be dropped
    for (long r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (long e = 0; e < evaluations; ++e) {
            // Parameters that move a little from one evaluation to the next, as a search's do.
            const double l1 = 0.7 * (1.0 + 1e-3 * static_cast<double>(e)), l2 = 5.0, a1 = 0.6, a2 = 0.4;
            double rss = 0.0, g[4] = {0.0, 0.0, 0.0, 0.0}, h[10] = {0.0};
            for (long i = 0; i < n; ++i) {
                const double ti = t[static_cast<std::size_t>(i)];
                const double e1 = std::exp(-l1 * ti), e2 = std::exp(-l2 * ti);
                const double res = y[static_cast<std::size_t>(i)] - (a1 * e1 + a2 * e2);
                const double j[4] = {e1, e2, -a1 * ti * e1, -a2 * ti * e2};
                rss += res * res;
                int k = 0;
                for (int p = 0; p < 4; ++p) {
                    g[p] += j[p] * res;
                    for (int q = 0; q <= p; ++q) h[k++] += j[p] * j[q];
                }
            }
            checksum += rss + g[0] + h[9];
        }
        const auto stop = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::printf("{\"evaluations\": %ld, ", evaluations);
    print_times(seconds, checksum);
    return 0;
}
