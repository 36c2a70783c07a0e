#include "core/fit/detail/model.hpp"

#include <algorithm>
#include <cmath>

#include "core/detail/cancel.hpp"

namespace quorvane::fit_detail {

std::size_t Structure::n_nonlinear() const {
    std::size_t p = 0;
    for (char o : oscillating) p += o ? 2 : 1;
    return p;
}

std::size_t Structure::n_columns() const {
    std::size_t m = offset ? 1 : 0;
    for (char o : oscillating) m += o ? 2 : 1;
    return m;
}

std::size_t Structure::n_dblocks() const {
    std::size_t b = 0;
    for (char o : oscillating) b += o ? 4 : 1;
    return b;
}

void Workspace::reserve(std::size_t n_samples, std::size_t max_columns, std::size_t max_blocks,
                        std::size_t max_params) {
    n = n_samples;
    const std::size_t m = std::max<std::size_t>(max_columns, 1);
    // Each array can be hundreds of megabytes on a long decay: a poll between them.
    poll_cancel();
    phi.assign(n * m, 0.0);
    poll_cancel();
    qr.assign(n * m, 0.0);
    poll_cancel();
    dphi.assign(n * std::max<std::size_t>(max_blocks, 1), 0.0);
    tau.assign(m, 0.0);
    norms.assign(m, 0.0);
    perm.assign(m, 0);
    qtb.assign(n, 0.0);
    resid.assign(n, 0.0);
    tmp.assign(n, 0.0);
    mu.assign(n, 0.0);
    poll_cancel();
    jac.assign(n * std::max<std::size_t>(max_params, 1), 0.0);
}

void Workspace::reserve_samples(std::size_t n_samples, std::size_t max_columns) {
    n = n_samples;
    const std::size_t m = std::max<std::size_t>(max_columns, 1);
    phi.clear();
    qr.clear();
    dphi.clear();
    jac.clear();
    tau.assign(m, 0.0);
    norms.assign(m, 0.0);
    perm.assign(m, 0);
    poll_cancel();
    qtb.assign(n, 0.0);
    resid.assign(n, 0.0);
    tmp.clear();  // (unused on the whole path)
    mu.assign(n, 0.0);
}

void Workspace::grow(std::size_t columns, std::size_t blocks) {
    // (a no-op after reserve, which sized everything for the largest model)
    if (phi.size() < n * columns) {
        poll_cancel();
        phi.resize(n * columns, 0.0);
        poll_cancel();
        qr.resize(n * columns, 0.0);
    }
    if (dphi.size() < n * blocks) {
        poll_cancel();
        dphi.resize(n * blocks, 0.0);
    }
}

void fill_basis(const Basis& basis, const Structure& s, const double* theta, Workspace& ws, bool derivs) {
    const std::size_t n = ws.n;
    ws.grow(s.n_columns(), s.n_dblocks());
    std::size_t col = 0, blk = 0, par = 0;
    for (std::size_t j = 0; j < s.n_terms(); ++j) {
        poll_cancel();  // a term is one to four columns of n values
        const double rate = std::exp(theta[par]);
        if (s.oscillating[j]) {
            basis.oscillation(rate, theta[par + 1], ws.phi.data() + col * n,
                              derivs ? ws.dphi.data() + blk * n : nullptr);
            col += 2;
            blk += 4;
            par += 2;
        } else {
            basis.exponential(rate, ws.phi.data() + col * n, derivs ? ws.dphi.data() + blk * n : nullptr);
            col += 1;
            blk += 1;
            par += 1;
        }
    }
    if (s.offset) basis.constant(ws.phi.data() + col * n);
}

void fill_basis_block(const Basis& basis, const Structure& s, const double* theta, std::size_t first, std::size_t len,
                      double* phi, double* dphi) {
    std::size_t col = 0, blk = 0, par = 0;
    for (std::size_t j = 0; j < s.n_terms(); ++j) {
        const double rate = std::exp(theta[par]);
        if (s.oscillating[j]) {
            basis.oscillation_block(rate, theta[par + 1], first, len, phi + col * len,
                                    dphi ? dphi + blk * len : nullptr);
            col += 2;
            blk += 4;
            par += 2;
        } else {
            basis.exponential_block(rate, first, len, phi + col * len, dphi ? dphi + blk * len : nullptr);
            col += 1;
            blk += 1;
            par += 1;
        }
    }
    if (s.offset) basis.constant_block(first, len, phi + col * len);
}

void model_derivative(const Structure& s, const Workspace& ws, const double* c, std::size_t k, double* out) {
    model_derivative(s, ws.dphi.data(), ws.n, c, k, nullptr, out);
}

void model_derivative(const Structure& s, const Workspace& ws, const double* c, std::size_t k, const double* w,
                      double* out) {
    model_derivative(s, ws.dphi.data(), ws.n, c, k, w, out);
}

void model_derivative(const Structure& s, const double* dphi, std::size_t n, const double* c, std::size_t k,
                      const double* w, double* out) {
    std::size_t col = 0, blk = 0, par = 0;
    for (std::size_t j = 0; j < s.n_terms(); ++j) {
        if (s.oscillating[j]) {
            if (k == par || k == par + 1) {
                const std::size_t b = blk + (k == par ? 0 : 2);
                const double* dc = dphi + b * n;
                const double* ds = dphi + (b + 1) * n;
                for (std::size_t i = 0; i < n; ++i) out[i] = c[col] * dc[i] + c[col + 1] * ds[i];
                if (w)
                    for (std::size_t i = 0; i < n; ++i) out[i] *= w[i];
                return;
            }
            col += 2;
            blk += 4;
            par += 2;
        } else {
            if (k == par) {
                const double* d = dphi + blk * n;
                const double cc = c[col];
                // One pass with the weight: (c·d)·w, the same rounding as weighting afterwards.
                if (w)
                    for (std::size_t i = 0; i < n; ++i) out[i] = cc * d[i] * w[i];
                else
                    for (std::size_t i = 0; i < n; ++i) out[i] = cc * d[i];
                return;
            }
            col += 1;
            blk += 1;
            par += 1;
        }
    }
    std::fill(out, out + n, 0.0);
}

void model_values(const Structure& s, const Workspace& ws, const double* c, double* out) {
    model_values(s, ws.phi.data(), ws.n, c, out);
}

void model_values(const Structure& s, const double* phi, std::size_t n, const double* c, double* out) {
    const std::size_t m = s.n_columns();
    std::fill(out, out + n, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
        const double* p = phi + j * n;
        const double cj = c[j];
        for (std::size_t i = 0; i < n; ++i) out[i] += cj * p[i];
    }
}

}  // namespace quorvane::fit_detail
