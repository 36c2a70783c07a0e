// Fixtures shared by the batch tests: images of two-lifetime photon counts
// and the two-component batch that fits them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/batch/fit_many.hpp"
#include "core/fit/basis.hpp"

namespace quorvane::testing {

// count decays of n samples each (row d at Y[d·n]), t = dt·i.
struct CountImage {
    std::vector<double> t, Y;
    std::size_t n = 0, count = 0;
};

// Poisson counts of a1·e^{−l1 t} + a2·e^{−l2 t}. With spread > 0 each decay's
// two rates are scaled by factors drawn from [1 − spread, 1 + spread), as a
// real image's pixels differ a little; with spread 0 no factor is drawn, and
// every decay is a draw of the same means.
struct CountImageSettings {
    std::size_t n = 64, count = 9;
    double dt = 0.1;
    std::uint64_t seed = 1;
    double a1 = 300.0, l1 = 0.4, a2 = 500.0, l2 = 3.0;
    double spread = 0.0;
};

inline CountImage count_image(const CountImageSettings& s) {
    CountImage im;
    im.n = s.n;
    im.count = s.count;
    im.t.resize(s.n);
    for (std::size_t i = 0; i < s.n; ++i) im.t[i] = s.dt * static_cast<double>(i);
    std::mt19937_64 gen(s.seed);
    std::uniform_real_distribution<double> vary(1.0 - s.spread, 1.0 + s.spread);
    im.Y.resize(s.count * s.n);
    for (std::size_t d = 0; d < s.count; ++d) {
        double l1 = s.l1, l2 = s.l2;
        if (s.spread > 0.0) {
            l1 *= vary(gen);
            l2 *= vary(gen);
        }
        for (std::size_t i = 0; i < s.n; ++i) {
            std::poisson_distribution<int> P(s.a1 * std::exp(-l1 * im.t[i]) + s.a2 * std::exp(-l2 * im.t[i]));
            im.Y[d * s.n + i] = P(gen);
        }
    }
    return im;
}

// Two components fitted to each of the n_decays rows of Y, on basis's samples.
inline BatchInput two_components(const Basis& basis, const double* Y, std::size_t n_decays,
                                 NoiseModel noise = NoiseModel::gaussian) {
    BatchInput in;
    in.basis = &basis;
    in.Y = Y;
    in.n_decays = n_decays;
    in.options.n_components = 2;
    in.options.noise = noise;
    return in;
}

}  // namespace quorvane::testing
