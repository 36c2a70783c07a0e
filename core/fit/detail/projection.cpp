#include "core/fit/detail/projection.hpp"

#include <cmath>
#include <limits>

#include "core/linalg/qr.hpp"

namespace quorvane::fit_detail {

double project(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g, double* h) {
    const std::size_t n = d.n;
    const std::size_t m = s.n_columns();
    const std::size_t p = s.n_nonlinear();
    const bool derivs = g != nullptr && h != nullptr;
    fill_basis(*d.basis, s, theta, ws, derivs);

    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i) ws.qr[j * n + i] = ws.phi[j * n + i] * (d.w ? d.w[i] : 1.0);
    ws.rank = linalg::qr_factor(ws.qr.data(), n, m, ws.tau.data(), ws.perm.data(), ws.norms.data());
    for (std::size_t i = 0; i < n; ++i) ws.qtb[i] = d.y[i] * (d.w ? d.w[i] : 1.0);
    linalg::qr_apply_qt(ws.qr.data(), n, ws.rank, ws.tau.data(), ws.qtb.data());
    linalg::qr_solve(ws.qr.data(), n, m, ws.rank, ws.perm.data(), ws.qtb.data(), c);

    // Residual P⊥ W y = Q [0; (Qᵀ W y)_{rank:}]: orthogonal to the basis to rounding.
    const std::size_t r = static_cast<std::size_t>(ws.rank);
    double f = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        ws.resid[i] = i < r ? 0.0 : ws.qtb[i];
        f += ws.resid[i] * ws.resid[i];
    }
    linalg::qr_apply_q(ws.qr.data(), n, ws.rank, ws.tau.data(), ws.resid.data());
    f *= 0.5;
    if (!std::isfinite(f)) return std::numeric_limits<double>::infinity();
    if (!derivs) return f;

    // Kaufman: J_k = −P⊥ W ∂Φ/∂θ_k c. Columns kept in a small local buffer (p ≤ a few tens).
    std::vector<double>& jbuf = ws.jac;
    if (jbuf.size() < n * p) jbuf.resize(n * p);
    for (std::size_t k = 0; k < p; ++k) {
        double* jk = jbuf.data() + k * n;
        model_derivative(s, ws, c, k, jk);
        if (d.w)
            for (std::size_t i = 0; i < n; ++i) jk[i] *= d.w[i];
        linalg::qr_apply_qt(ws.qr.data(), n, ws.rank, ws.tau.data(), jk);
        for (std::size_t i = 0; i < r; ++i) jk[i] = 0.0;
        // In the rotated frame P⊥ is the projection onto the last n − rank
        // coordinates, and the residual there is qtb: inner products need no
        // back-rotation. J_k = −(that), so the gradient Jᵀr has a minus sign.
    }
    for (std::size_t k = 0; k < p; ++k) {
        const double* jk = jbuf.data() + k * n;
        double gk = 0.0;
        for (std::size_t i = r; i < n; ++i) gk += jk[i] * ws.qtb[i];
        g[k] = -gk;
        for (std::size_t l = 0; l <= k; ++l) {
            const double* jl = jbuf.data() + l * n;
            double hk = 0.0;
            for (std::size_t i = r; i < n; ++i) hk += jk[i] * jl[i];
            h[k * p + l] = hk;
            h[l * p + k] = hk;
        }
    }
    return f;
}

}  // namespace quorvane::fit_detail
