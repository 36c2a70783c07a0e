// Test-signal generators (step, damped sine, exponential sum, 1/sqrt(t) tail)
// and noise tools (reproducible Gaussian noise from MT19937, MAD noise level).
// Orders of operations and fused multiply-adds are fixed so results agree to
// the last bit with the same libm.
#include "core/signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <stdexcept>

#include "core/detail/mt19937.hpp"
#include "core/detail/ordering.hpp"

namespace quorvane {

std::vector<double> gen_step(const std::vector<double>& t, double t0, double amplitude) {
    std::vector<double> out(t.size());
    // Heaviside with H(0) = 1; a NaN time fails the comparison and gives 0.
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] >= t0 ? amplitude : 0.0;
    return out;
}

std::vector<double> gen_damped_sine(const std::vector<double>& t, double amplitude, double rate, double omega,
                                    double phi) {
    std::vector<double> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double e = std::exp(t[i] * (-rate));
        const double g = e * amplitude;
        const double c = std::cos(std::fma(omega, t[i], phi));
        out[i] = c * g;
    }
    return out;
}

std::vector<double> gen_exp_sum(const std::vector<double>& t, const std::vector<double>& amplitudes,
                                const std::vector<double>& rates) {
    if (amplitudes.size() != rates.size())
        throw std::invalid_argument("gen_exp_sum: amplitudes and rates must have equal length");
    std::vector<double> out(t.size(), 0.0);
    // One component at a time over the whole array: the summation order is part of the result.
    for (std::size_t k = 0; k < rates.size(); ++k) {
        const double neg_rate = -rates[k];
        for (std::size_t i = 0; i < t.size(); ++i) out[i] = std::fma(std::exp(neg_rate * t[i]), amplitudes[k], out[i]);
    }
    return out;
}

std::vector<double> gen_diffusion(const std::vector<double>& t, double amplitude) {
    std::vector<double> out(t.size());
    // Zero, negative and NaN times give 0 instead of a pole or a NaN.
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = t[i] > 0.0 ? amplitude / std::sqrt(t[i]) : 0.0;
    return out;
}

namespace {

// Normal-variate source of the polar method: at most one variate waiting.
struct NormalCache {
    bool has_value = false;
    double value = 0.0;
};

// Uniform in [0, 1) from two 32-bit words, w2 * 2^32 + w1 rounded once.
double uniform01(detail::Mt19937& g) {
    const std::uint32_t w1 = detail::mt_next(g);
    const std::uint32_t w2 = detail::mt_next(g);
    const double u = std::fma(static_cast<double>(w2), 4294967296.0, static_cast<double>(w1)) / 18446744073709551616.0;
    // 2^64 - 1 rounds up to 2^64; keep the interval half-open.
    return u >= 1.0 ? 0.9999999999999999 : u;
}

// Marsaglia's polar method: a point uniform in the unit disc (rejection) gives two
// independent normals; the x-part is cached, the y-part returned.
double next_normal(detail::Mt19937& g, NormalCache& cache) {
    if (cache.has_value) {
        cache.has_value = false;
        return cache.value;
    }
    double x = 0.0;
    double y = 0.0;
    double r2 = 0.0;
    // Terminates with probability 1: each try is accepted with probability pi/4.
    do {
        const double u1 = uniform01(g);
        const double u2 = uniform01(g);
        x = std::fma(2.0, u1, -1.0);
        y = std::fma(2.0, u2, -1.0);
        const double yy = y * y;
        r2 = std::fma(x, x, yy);
    } while (!(r2 > 0.0 && r2 <= 1.0));
    const double k = std::sqrt((std::log(r2) * -2.0) / r2);
    cache.value = x * k;
    cache.has_value = true;
    return y * k;
}

}  // namespace

std::vector<double> add_noise(const std::vector<double>& f, double sigma, std::int32_t seed) {
    std::uint32_t s = 0;
    if (seed < 0) {
        std::random_device rd;
        s = static_cast<std::uint32_t>(rd());
    } else {
        s = static_cast<std::uint32_t>(seed);
    }
    detail::Mt19937 gen;
    detail::mt_seed(gen, s);
    NormalCache cache;
    std::vector<double> out(f.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        const double z = next_normal(gen, cache);
        out[i] = std::fma(z, sigma, 0.0) + f[i];
    }
    return out;
}

double estimate_noise(const std::vector<double>& f) {
    const std::size_t m = f.size();
    if (m <= 1) return 0.0;
    std::vector<double> d(m - 1);
    for (std::size_t i = 0; i + 1 < m; ++i) d[i] = std::fabs(f[i + 1] - f[i]);
    // NaN differences sort last: of n differences, the result is NaN only when
    // at least ceil(n/2) of them are NaN.
    std::sort(d.begin(), d.end(), detail::less_nan_last);
    // Upper of the two middle values for an even count; no averaging.
    const double med = d[(m - 1) / 2];
    // MAD of first differences: sigma = med / (0.6745 * sqrt(2)).
    return med / 0.9538870478206527;
}

}  // namespace quorvane
