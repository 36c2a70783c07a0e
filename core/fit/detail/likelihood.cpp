#include "core/fit/detail/likelihood.hpp"

#include "core/detail/cancel.hpp"
#include "core/fit/detail/blocked.hpp"
#include "core/linalg/dot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::fit_detail {

namespace {

// evaluate() on a long decay: the same per-sample terms, summed by blocks.
// Counts need the largest μ first (the floor of the curvature weights), so
// they take one more pass.
double joint_blocked(const Data& d, const Structure& s, Workspace& ws, bool poisson, const double* x, double* g,
                     double* h) {
    BlockedState& st = *ws.blocked;
    const std::size_t p = s.n_nonlinear();
    const std::size_t m = s.n_columns();
    const std::size_t q = p + m;
    const bool derivs = g != nullptr && h != nullptr;
    const double* c = x + p;
    double floor = 0.0;
    if (poisson) {
        // acc: [largest μ, 1 when some μ_i is infeasible]
        const std::vector<double>& part =
            st.for_chunks(2, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
                fill_basis_block(*d.basis, s, x, first, len, sc.phi.data(), nullptr);
                double* mu = sc.mu.data();
                model_values(s, sc.phi.data(), len, c, mu);
                for (std::size_t i = 0; i < len; ++i) {
                    const double yi = d.y[first + i], mi = mu[i];
                    acc[0] = std::max(acc[0], mi);
                    if (!(mi > 0.0) && !(mi == 0.0 && yi == 0.0)) acc[1] = 1.0;
                }
            });
        double mu_max = 0.0;
        for (std::size_t ch = 0; ch < st.chunks(); ++ch) {
            if (part[2 * ch + 1] != 0.0) return std::numeric_limits<double>::infinity();
            mu_max = std::max(mu_max, part[2 * ch]);
        }
        floor = 1e-12 * mu_max;
    }
    const std::size_t width = 1 + (derivs ? q + q * q : 0);
    st.for_chunks(width, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
        fill_basis_block(*d.basis, s, x, first, len, sc.phi.data(), derivs ? sc.dphi.data() : nullptr);
        double* mu = sc.mu.data();
        model_values(s, sc.phi.data(), len, c, mu);
        double* e = sc.e.data();
        double* v = sc.r.data();
        double f = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double yi = d.y[first + i];
            if (poisson) {
                const double mi = mu[i];
                f += poisson_deviance_term(yi, mi);
                const double mf = std::max(mi, floor > 0.0 ? floor : 1e-300);
                e[i] = 1.0 - yi / mf;
                v[i] = 1.0 / mf;
            } else {
                const double w2 = d.w ? d.w[first + i] * d.w[first + i] : 1.0;
                const double r = yi - mu[i];
                f += 0.5 * w2 * r * r;
                e[i] = -w2 * r;
                v[i] = w2;
            }
        }
        acc[0] += f;
        if (!derivs) return;
        double* jac = sc.v.data();
        for (std::size_t k = 0; k < p; ++k) model_derivative(s, sc.dphi.data(), len, c, k, nullptr, jac + k * len);
        std::copy(sc.phi.begin(), sc.phi.begin() + static_cast<std::ptrdiff_t>(len * m), jac + p * len);
        for (std::size_t k = 0; k < q; ++k) acc[1 + k] += linalg::dot(e, jac + k * len, len);
        for (std::size_t i = 0; i < len; ++i) v[i] = std::sqrt(v[i]);
        for (std::size_t k = 0; k < q; ++k)
            for (std::size_t i = 0; i < len; ++i) jac[k * len + i] *= v[i];
        for (std::size_t k = 0; k < q; ++k)
            for (std::size_t l = 0; l <= k; ++l)
                acc[1 + q + k * q + l] += linalg::dot(jac + k * len, jac + l * len, len);
    });
    std::vector<double> sums(width);
    st.sum(width, sums.data());
    const double f = sums[0];
    if (!std::isfinite(f)) return std::numeric_limits<double>::infinity();
    if (!derivs) return f;
    for (std::size_t k = 0; k < q; ++k) {
        g[k] = sums[1 + k];
        for (std::size_t l = 0; l <= k; ++l) h[k * q + l] = h[l * q + k] = sums[1 + q + k * q + l];
    }
    return f;
}

}  // namespace

double JointObjective::evaluate(const double* x, double* g, double* h) {
    if (ws_.blocked) return joint_blocked(d_, s_, ws_, poisson_, x, g, h);
    const std::size_t n = d_.n;
    const std::size_t p = s_.n_nonlinear();
    const std::size_t m = s_.n_columns();
    const std::size_t q = p + m;
    const bool derivs = g != nullptr && h != nullptr;
    const double* c = x + p;
    fill_basis(*d_.basis, s_, x, ws_, derivs);
    double* mu = ws_.mu.data();
    model_values(s_, ws_, c, mu);

    // Per-sample factor e_i (∂f/∂μ_i) and curvature weight v_i.
    double* e = ws_.qtb.data();  // free here: the projection's rotated data, written anew by each projection
    double* v = ws_.resid.data();
    double f = 0.0;
    if (poisson_) {
        double mu_max = 0.0;
        for (std::size_t i = 0; i < n; ++i) mu_max = std::max(mu_max, mu[i]);
        const double floor = 1e-12 * mu_max;
        for (std::size_t i = 0; i < n; ++i) {
            const double yi = d_.y[i];
            const double mi = mu[i];
            if (!(mi > 0.0) && !(mi == 0.0 && yi == 0.0)) return std::numeric_limits<double>::infinity();
            f += poisson_deviance_term(yi, mi);
            const double mf = std::max(mi, floor > 0.0 ? floor : 1e-300);
            e[i] = 1.0 - yi / mf;
            v[i] = 1.0 / mf;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const double w2 = d_.w ? d_.w[i] * d_.w[i] : 1.0;
            const double r = d_.y[i] - mu[i];
            f += 0.5 * w2 * r * r;
            e[i] = -w2 * r;
            v[i] = w2;
        }
    }
    if (!std::isfinite(f)) return std::numeric_limits<double>::infinity();
    if (!derivs) return f;

    if (ws_.jac.size() < n * q) ws_.jac.resize(n * q);
    for (std::size_t k = 0; k < p; ++k) {
        poll_cancel();  // each step below is a pass over n samples per parameter
        model_derivative(s_, ws_, c, k, ws_.jac.data() + k * n);
    }
    std::copy(ws_.phi.begin(), ws_.phi.begin() + static_cast<std::ptrdiff_t>(n * m),
              ws_.jac.begin() + static_cast<std::ptrdiff_t>(n * p));
    // Gradient Σ e_i ∂μ_i, then the columns scaled by √v_i so that the
    // information matrix is plain inner products.
    for (std::size_t k = 0; k < q; ++k) g[k] = linalg::dot(e, ws_.jac.data() + k * n, n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sqrt(v[i]);
    for (std::size_t k = 0; k < q; ++k) {
        double* jk = ws_.jac.data() + k * n;
        for (std::size_t i = 0; i < n; ++i) jk[i] *= v[i];
    }
    for (std::size_t k = 0; k < q; ++k) {
        poll_cancel();
        for (std::size_t l = 0; l <= k; ++l) {
            const double hk = linalg::dot(ws_.jac.data() + k * n, ws_.jac.data() + l * n, n);
            h[k * q + l] = hk;
            h[l * q + k] = hk;
        }
    }
    return f;
}

double LinearPartObjective::evaluate(const double* c, double* g, double* h) {
    std::copy(c, c + m_, x_.begin() + static_cast<std::ptrdiff_t>(p_));
    const bool derivs = g != nullptr && h != nullptr;
    const double f = joint_.evaluate(x_.data(), derivs ? g_.data() : nullptr, derivs ? h_.data() : nullptr);
    if (!derivs || !std::isfinite(f)) return f;
    const std::size_t q = p_ + m_;
    for (std::size_t a = 0; a < m_; ++a) {
        g[a] = g_[p_ + a];
        for (std::size_t b = 0; b < m_; ++b) h[a * m_ + b] = h_[(p_ + a) * q + p_ + b];
    }
    return f;
}

}  // namespace quorvane::fit_detail
