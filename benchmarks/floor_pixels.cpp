// The floor of the per-pixel benchmark: the bare model-and-Jacobian
// evaluations that a two-lifetime Poisson pixel's search needs, and nothing
// else. Each evaluation takes the two exponential columns (two exp calls and a
// recurrence across the bins), the model, half the Poisson deviance (one log
// per bin, by the library's vector log), its gradient and the Fisher
// information over [ln λ1, ln λ2, a1, a2] as inner products in four lanes:
// what any maximum-likelihood Levenberg–Marquardt step must compute, with the
// fastest kernels the library has, without the step itself, the start, the
// covariance or the verdicts. Built with the library's own flags; prints the CPU time of each
// repeat (the process's: on a shared machine the wall clock also counts other
// processes) and their median as one JSON object.
//
// usage: quorvane_floor_pixels n_bins span tau1 tau2 photons pixels evaluations repeats
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/batch/detail/vector_log.hpp"
#include "core/linalg/dot.hpp"
#include "floor_report.hpp"

namespace {
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s n_bins span tau1 tau2 photons pixels evaluations repeats\n", argv[0]);
        return 2;
    }
    const long n = std::atol(argv[1]);
    const double span = std::atof(argv[2]);
    const double tau1 = std::atof(argv[3]), tau2 = std::atof(argv[4]);
    const double photons = std::atof(argv[5]);
    const long pixels = std::atol(argv[6]);
    const long evaluations = std::atol(argv[7]);
    const long repeats = std::atol(argv[8]);
    if (n < 8 || pixels < 1 || evaluations < 1 || repeats < 1 || !(span > 0.0) || !(tau1 > 0.0) || !(tau2 > 0.0)) {
        std::fprintf(stderr, "need n_bins >= 8, positive span and lifetimes, pixels, evaluations, repeats >= 1\n");
        return 2;
    }
    const std::size_t N = static_cast<std::size_t>(n);
    const double dt = span / static_cast<double>(n);

    // Counts near the mean of the two-lifetime decay (fractions 0.6/0.4 of the
    // photons), varied per pixel by a fixed pattern so that no pixel repeats.
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        s1 += std::exp(-static_cast<double>(i) * dt / tau1);
        s2 += std::exp(-static_cast<double>(i) * dt / tau2);
    }
    const double a1 = 0.6 * photons / s1, a2 = 0.4 * photons / s2;
    std::vector<double> Y(N * static_cast<std::size_t>(pixels));
    unsigned long long state = 12345;
    for (long p = 0; p < pixels; ++p)
        for (std::size_t i = 0; i < N; ++i) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double u = static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
            const double t = static_cast<double>(i) * dt;
            const double mu = a1 * std::exp(-t / tau1) + a2 * std::exp(-t / tau2);
            Y[static_cast<std::size_t>(p) * N + i] = std::max(0.0, std::round(mu + 2.0 * u * std::sqrt(mu)));
        }

    std::vector<double> e1(N), e2(N), mu(N), w(N), r(N), ratio(N), logs(N), J(4 * N), WJ(4 * N);
    std::vector<double> seconds;
    double checksum = 0.0;  // printed, so that no evaluation can be dropped
    for (long rep = 0; rep < repeats; ++rep) {
        const double start = cpu_seconds();
        for (long p = 0; p < pixels; ++p) {
            const double* y = Y.data() + static_cast<std::size_t>(p) * N;
            for (long ev = 0; ev < evaluations; ++ev) {
                // A slightly different point per evaluation, as a search visits.
                const double wiggle = 1.0 + 1e-3 * static_cast<double>(ev % 3 - 1);
                const double l1 = wiggle / tau1, l2 = 1.0 / (wiggle * tau2);
                const double c1 = a1 * wiggle, c2 = a2;
                const double q1 = std::exp(-l1 * dt), q2 = std::exp(-l2 * dt);
                double p1 = 1.0, p2 = 1.0;
                for (std::size_t i = 0; i < N; ++i) {
                    e1[i] = p1;
                    e2[i] = p2;
                    p1 *= q1;
                    p2 *= q2;
                }
                for (std::size_t i = 0; i < N; ++i) {
                    const double t = static_cast<double>(i) * dt;
                    mu[i] = c1 * e1[i] + c2 * e2[i];
                    const double inv = 1.0 / mu[i];
                    ratio[i] = y[i] * inv;
                    r[i] = 1.0 - ratio[i];
                    w[i] = inv;
                    J[i] = -c1 * l1 * t * e1[i];
                    J[N + i] = -c2 * l2 * t * e2[i];
                    J[2 * N + i] = e1[i];
                    J[3 * N + i] = e2[i];
                }
                quorvane::batch_detail::log_many(ratio.data(), logs.data(), N);
                double f4[4] = {0.0, 0.0, 0.0, 0.0};
                for (std::size_t i = 0; i < N; ++i) f4[i & 3] += y[i] > 0.0 ? y[i] * logs[i] - (y[i] - mu[i]) : mu[i];
                double g[4], h[10];
                for (std::size_t k = 0; k < 4; ++k) {
                    g[k] = quorvane::linalg::dot(r.data(), J.data() + k * N, N);
                    for (std::size_t i = 0; i < N; ++i) WJ[k * N + i] = w[i] * J[k * N + i];
                }
                std::size_t at = 0;
                for (std::size_t k = 0; k < 4; ++k)
                    for (std::size_t l = k; l < 4; ++l)
                        h[at++] = quorvane::linalg::dot(J.data() + k * N, WJ.data() + l * N, N);
                checksum += (f4[0] + f4[1]) + (f4[2] + f4[3]) + g[0] + g[1] + g[2] + g[3] + h[0] + h[4] + h[7] + h[9];
            }
        }
        seconds.push_back(cpu_seconds() - start);
    }
    std::printf("{\"pixels\": %ld, \"evaluations\": %ld, ", pixels, evaluations);
    print_times(seconds, checksum);
    return 0;
}
