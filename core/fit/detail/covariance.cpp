#include "core/fit/detail/covariance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/linalg/symmetric.hpp"

namespace quorvane::fit_detail {

bool invert_information(const std::vector<double>& h, std::size_t q, double scale, std::vector<double>& cov) {
    cov.assign(q * q, std::numeric_limits<double>::quiet_NaN());
    if (q == 0) return true;
    // Equilibrate first: the parameters span many orders of magnitude
    // (log-rates against amplitudes of counts), and the Cholesky pivots
    // test positivity in relative terms only after scaling.
    std::vector<double> d(q), a(q * q), work(q * q);
    for (std::size_t i = 0; i < q; ++i) {
        const double hii = h[i * q + i];
        if (!(hii > 0.0) || !std::isfinite(hii)) return false;
        d[i] = 1.0 / std::sqrt(hii);
    }
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = 0; j < q; ++j) a[i * q + j] = h[i * q + j] * d[i] * d[j];
    if (!linalg::spd_inverse(a.data(), q, cov.data(), work.data())) return false;
    // A nearly singular matrix passes Cholesky with a tiny pivot: refuse a
    // condition number beyond what double precision can resolve.
    double maxdiag = 0.0;
    for (std::size_t i = 0; i < q; ++i) maxdiag = std::max(maxdiag, cov[i * q + i]);
    if (!(maxdiag < 1e14)) {
        std::fill(cov.begin(), cov.end(), std::numeric_limits<double>::quiet_NaN());
        return false;
    }
    for (std::size_t i = 0; i < q; ++i)
        for (std::size_t j = 0; j < q; ++j) cov[i * q + j] *= d[i] * d[j] * scale;
    return true;
}

void external_parameters(const Structure& s, const double* theta, const double* c, const std::vector<double>& cov,
                         double t_ref, FitResult& r) {
    const std::size_t K = s.n_terms();
    const std::size_t p = s.n_nonlinear();
    const std::size_t q = s.n_parameters();
    struct Term {
        std::size_t par, col;
        bool osc;
        double rate;
    };
    std::vector<Term> terms;
    std::size_t par = 0, col = 0;
    for (std::size_t j = 0; j < K; ++j) {
        const bool osc = s.oscillating[j] != 0;
        terms.push_back({par, p + col, osc, std::exp(theta[par])});
        par += osc ? 2 : 1;
        col += osc ? 2 : 1;
    }
    // Order by rate ascending; rates are finite here (θ is clamped to the bounds).
    std::vector<std::size_t> order(K);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return terms[a].rate < terms[b].rate; });

    const bool any_osc = std::any_of(s.oscillating.begin(), s.oscillating.end(), [](char o) { return o != 0; });
    const std::size_t per = any_osc ? 4 : 2;
    const std::size_t ne = K * per + (s.offset ? 1 : 0);
    std::vector<double> G(ne * q, 0.0);  // ∂external/∂internal, row-major
    r.rates.assign(K, 0.0);
    r.amplitudes.assign(K, 0.0);
    r.frequencies.assign(K, 0.0);
    r.phases.assign(K, 0.0);
    r.parameter_names.clear();
    for (std::size_t k = 0; k < K; ++k) {
        const Term& tm = terms[order[k]];
        const std::size_t row = k * per;
        const std::string idx = std::to_string(k);
        const double lam = tm.rate;
        const double e = std::exp(lam * t_ref);
        r.rates[k] = lam;
        G[row * q + tm.par] = lam;
        r.parameter_names.push_back("rate_" + idx);
        r.parameter_names.push_back("amplitude_" + idx);
        if (!tm.osc) {
            const double ci = c[tm.col - p];
            const double A = ci * e;
            r.amplitudes[k] = A;
            G[(row + 1) * q + tm.par] = A * t_ref * lam;
            G[(row + 1) * q + tm.col] = e;
            if (any_osc) {
                r.parameter_names.push_back("frequency_" + idx);
                r.parameter_names.push_back("phase_" + idx);
                // Fixed at zero for a pure exponential: rows of G stay zero.
            }
        } else {
            const double a = c[tm.col - p], b = c[tm.col - p + 1];
            const double omega = theta[tm.par + 1];
            const double R = std::hypot(a, b);
            const double A = R * e;
            double phi = std::atan2(-b, a) - omega * t_ref;
            phi = std::remainder(phi, 2.0 * M_PI);
            r.amplitudes[k] = A;
            r.frequencies[k] = omega;
            r.phases[k] = phi;
            G[(row + 1) * q + tm.par] = A * t_ref * lam;
            if (R > 0.0) {
                G[(row + 1) * q + tm.col] = e * a / R;
                G[(row + 1) * q + tm.col + 1] = e * b / R;
                G[(row + 3) * q + tm.col] = b / (R * R);
                G[(row + 3) * q + tm.col + 1] = -a / (R * R);
            }
            G[(row + 2) * q + tm.par + 1] = 1.0;
            G[(row + 3) * q + tm.par + 1] = -t_ref;
            r.parameter_names.push_back("frequency_" + idx);
            r.parameter_names.push_back("phase_" + idx);
        }
    }
    if (s.offset) {
        r.offset = c[s.n_columns() - 1];
        G[(ne - 1) * q + q - 1] = 1.0;
        r.parameter_names.push_back("offset");
    } else {
        r.offset = 0.0;
    }
    // C = G cov Gᵀ
    std::vector<double> tmp(ne * q, 0.0);
    for (std::size_t i = 0; i < ne; ++i)
        for (std::size_t j = 0; j < q; ++j) {
            double sum = 0.0;
            for (std::size_t l = 0; l < q; ++l)
                if (G[i * q + l] != 0.0) sum += G[i * q + l] * cov[l * q + j];
            tmp[i * q + j] = sum;
        }
    r.covariance.assign(ne * ne, 0.0);
    for (std::size_t i = 0; i < ne; ++i)
        for (std::size_t j = 0; j < ne; ++j) {
            double sum = 0.0;
            for (std::size_t l = 0; l < q; ++l)
                if (G[j * q + l] != 0.0) sum += tmp[i * q + l] * G[j * q + l];
            r.covariance[i * ne + j] = sum;
        }
    auto err = [&](std::size_t i) { return std::sqrt(r.covariance[i * ne + i]); };
    r.rates_err.assign(K, 0.0);
    r.amplitudes_err.assign(K, 0.0);
    r.frequencies_err.assign(K, 0.0);
    r.phases_err.assign(K, 0.0);
    for (std::size_t k = 0; k < K; ++k) {
        r.rates_err[k] = err(k * per);
        r.amplitudes_err[k] = err(k * per + 1);
        if (any_osc) {
            r.frequencies_err[k] = err(k * per + 2);
            r.phases_err[k] = err(k * per + 3);
        }
    }
    r.offset_err = s.offset ? err(ne - 1) : 0.0;
}

}  // namespace quorvane::fit_detail
