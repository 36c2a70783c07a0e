#include "core/fit/detail/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/detail/cancel.hpp"
#include "core/fit/detail/blocked.hpp"
#include "core/linalg/dot.hpp"
#include "core/linalg/qr.hpp"
#include "core/linalg/symmetric.hpp"

namespace quorvane::fit_detail {

namespace {

// The columns whose coefficients must be >= 0: one per pure exponential.
std::vector<char> constrained_columns(const Structure& s) {
    std::vector<char> out(s.n_columns(), 0);
    std::size_t col = 0;
    for (char osc : s.oscillating) {
        if (!osc) out[col] = 1;
        col += osc ? 2 : 1;
    }
    return out;
}

// Least squares on the kept columns of the basis in ws.phi (the others get 0).
void masked_solve(const Data& d, std::size_t m, const std::vector<char>& keep, Workspace& ws, double* c) {
    const std::size_t n = d.n;
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i) ws.qr[j * n + i] = keep[j] ? ws.phi[j * n + i] * (d.w ? d.w[i] : 1.0) : 0.0;
    ws.rank = linalg::qr_factor(ws.qr.data(), n, m, ws.tau.data(), ws.perm.data(), ws.norms.data());
    for (std::size_t i = 0; i < n; ++i) ws.qtb[i] = d.y[i] * (d.w ? d.w[i] : 1.0);
    linalg::qr_apply_qt(ws.qr.data(), n, ws.rank, ws.tau.data(), ws.qtb.data());
    linalg::qr_solve(ws.qr.data(), n, m, ws.rank, ws.perm.data(), ws.qtb.data(), c);
    for (std::size_t j = 0; j < m; ++j)
        if (!keep[j]) c[j] = 0.0;
}

}  // namespace

// Lawson and Hanson's active-set method on the basis in ws.phi: returns the
// passive set (the columns in the solution). The free columns are always
// passive; a constrained one enters while the residual's correlation with it
// is positive, and leaves when its coefficient would turn negative.
std::vector<char> nnls_passive_set(const Data& d, const Structure& s, Workspace& ws) {
    const std::size_t n = d.n, m = s.n_columns();
    const std::vector<char> cons = constrained_columns(s);
    std::vector<char> passive(m);
    for (std::size_t j = 0; j < m; ++j) passive[j] = cons[j] ? 0 : 1;
    std::vector<double> x(m, 0.0), z(m, 0.0), r(n);
    masked_solve(d, m, passive, ws, x.data());
    // Each entering column is a new passive set: at most a few passes per column.
    for (std::size_t outer = 0; outer < 3 * m + 3; ++outer) {
        for (std::size_t i = 0; i < n; ++i) {
            double mu = 0.0;
            for (std::size_t j = 0; j < m; ++j) mu += ws.phi[j * n + i] * x[j];
            const double wi = d.w ? d.w[i] : 1.0;
            r[i] = (d.y[i] - mu) * wi * wi;
        }
        double rn = 0.0;
        for (std::size_t i = 0; i < n; ++i) rn += r[i] * r[i];
        std::size_t enter = m;
        double best = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            if (!cons[j] || passive[j]) continue;
            double gj = 0.0, nj = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                gj += ws.phi[j * n + i] * r[i];
                nj += ws.phi[j * n + i] * ws.phi[j * n + i];
            }
            // Correlation above rounding: a column at the optimum's boundary stays out.
            const double scaled = gj / std::sqrt(std::max(nj * rn, std::numeric_limits<double>::min()));
            if (scaled > 1e-10 && scaled > best) {
                best = scaled;
                enter = j;
            }
        }
        if (enter == m) break;
        passive[enter] = 1;
        for (std::size_t inner = 0; inner < m + 1; ++inner) {
            masked_solve(d, m, passive, ws, z.data());
            double alpha = 1.0;
            bool feasible = true;
            for (std::size_t j = 0; j < m; ++j)
                if (cons[j] && passive[j] && !(z[j] > 0.0)) {
                    feasible = false;
                    const double den = x[j] - z[j];
                    const double a = den > 0.0 ? x[j] / den : 0.0;
                    alpha = std::min(alpha, a);
                }
            if (feasible) {
                x = z;
                break;
            }
            for (std::size_t j = 0; j < m; ++j) {
                if (!passive[j]) continue;
                x[j] += alpha * (z[j] - x[j]);
                if (cons[j] && !(x[j] > 0.0)) {
                    x[j] = 0.0;
                    passive[j] = 0;
                }
            }
        }
    }
    return passive;
}

double project_qr(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g,
                  double* h, const char* keep) {
    if (ws.blocked) return project_qr_blocked(d, s, theta, ws, c, g, h, keep);
    const std::size_t n = d.n;
    const std::size_t m = s.n_columns();
    const std::size_t p = s.n_nonlinear();
    const bool derivs = g != nullptr && h != nullptr;
    fill_basis(*d.basis, s, theta, ws, derivs);
    if (d.nonnegative && !keep && m > 0) {
        // The active set first; the projection onto its passive columns then
        // gives the value and Kaufman's Jacobian of the constrained problem.
        const std::vector<char> passive = nnls_passive_set(d, s, ws);
        return project_qr(d, s, theta, ws, c, g, h, passive.data());
    }

    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i)
            ws.qr[j * n + i] = (keep && !keep[j]) ? 0.0 : ws.phi[j * n + i] * (d.w ? d.w[i] : 1.0);
    ws.rank = linalg::qr_factor(ws.qr.data(), n, m, ws.tau.data(), ws.perm.data(), ws.norms.data());
    for (std::size_t i = 0; i < n; ++i) ws.qtb[i] = d.y[i] * (d.w ? d.w[i] : 1.0);
    linalg::qr_apply_qt(ws.qr.data(), n, ws.rank, ws.tau.data(), ws.qtb.data());
    linalg::qr_solve(ws.qr.data(), n, m, ws.rank, ws.perm.data(), ws.qtb.data(), c);
    if (keep)
        for (std::size_t j = 0; j < m; ++j)
            if (!keep[j]) c[j] = 0.0;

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

namespace {

// Solves G c = b in place (b in c, G overwritten by its factor) after scaling G
// to a unit diagonal; false where a diagonal is not positive and finite or a
// pivot falls to the rounding of the squared problem (cond(G) beyond ~1e10),
// which sends the caller to the QR form. scale[j] = 1/√G_jj (the factor is of
// the scaled G, which the derivatives need too). m <= 32.
bool solve_equilibrated(double* gram, std::size_t m, double* c, double* scale) {
    for (std::size_t j = 0; j < m; ++j) {
        const double gjj = gram[j * m + j];
        if (!(gjj > 0.0) || !std::isfinite(gjj)) return false;
        scale[j] = 1.0 / std::sqrt(gjj);
    }
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t l = 0; l < m; ++l) gram[j * m + l] *= scale[j] * scale[l];
    if (!linalg::cholesky(gram, m)) return false;
    for (std::size_t j = 0; j < m; ++j)
        if (!(gram[j * m + j] > 1e-5)) return false;
    for (std::size_t j = 0; j < m; ++j) c[j] *= scale[j];
    linalg::cholesky_solve(gram, m, c);
    for (std::size_t j = 0; j < m; ++j) c[j] *= scale[j];
    return true;
}

// The normal-equations form of the same projection: G = ΦᵀW²Φ (m × m) by
// Cholesky, r = W(y − Φc), and with P⊥ r = r the Kaufman gradient and
// Gauss–Newton matrix need only inner products:
//   g_k = −v_kᵀ r,   H_kl = v_kᵀv_l − (Φᵀv_k)ᵀ G⁻¹ (Φᵀv_l),   v_k = W ∂Φ/∂θ_k c.
// No orthogonal factor is formed, which makes it several times cheaper for the
// few columns of these models; when G is too ill-conditioned for its squared
// condition number (pivots collapse), the caller falls back to the QR form.
double project_gram(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g,
                    double* h, bool& ok) {
    ok = false;
    const std::size_t n = d.n;
    const std::size_t m = s.n_columns();
    const std::size_t p = s.n_nonlinear();
    const bool derivs = g != nullptr && h != nullptr;
    fill_basis(*d.basis, s, theta, ws, derivs);
    // Weighted basis and data; without weights the basis and y are used as they are.
    const double* a = ws.phi.data();
    const double* wy = d.y;
    if (d.w) {
        double* aw = ws.qr.data();
        if (d.wy) {
            wy = d.wy;  // fixed for the whole fit: kept by the caller
        } else {
            double* yw = ws.qtb.data();
            for (std::size_t i = 0; i < n; ++i) yw[i] = d.y[i] * d.w[i];
            wy = yw;
        }
        for (std::size_t j = 0; j < m; ++j) {
            const double* src = ws.phi.data() + j * n;
            double* dst = aw + j * n;
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * d.w[i];
        }
        a = aw;
    }
    double gram[64 * 64 / 4];  // m <= 32 here (checked by the caller)
    double diag_max = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        poll_cancel();  // j + 1 dot products over n samples
        for (std::size_t l = 0; l <= j; ++l) {
            const double sum = linalg::dot(a + j * n, a + l * n, n);
            gram[j * m + l] = sum;
            gram[l * m + j] = sum;
        }
        c[j] = linalg::dot(a + j * n, wy, n);
        diag_max = std::max(diag_max, gram[j * m + j]);
    }
    double scale[32];
    if (!solve_equilibrated(gram, m, c, scale)) return 0.0;

    double* r = ws.resid.data();
    double f = 0.0;
    for (std::size_t i = 0; i < n; ++i) r[i] = wy[i];
    for (std::size_t j = 0; j < m; ++j) {
        const double* aj = a + j * n;
        const double cj = c[j];
        for (std::size_t i = 0; i < n; ++i) r[i] -= cj * aj[i];
    }
    f = 0.5 * linalg::dot(r, r, n);
    if (!std::isfinite(f)) return 0.0;
    ok = true;
    if (!derivs) return f;

    std::vector<double>& jbuf = ws.jac;
    if (jbuf.size() < n * p) jbuf.resize(n * p);
    double pv[32 * 32];  // (Φᵀ v_k) scaled, m × p, column per k
    for (std::size_t k = 0; k < p; ++k) {
        double* v = jbuf.data() + k * n;
        model_derivative(s, ws, c, k, d.w, v);
        g[k] = -linalg::dot(v, r, n);
        double* col = pv + k * m;
        for (std::size_t j = 0; j < m; ++j) {
            col[j] = linalg::dot(a + j * n, v, n) * scale[j];
        }
    }
    // z_k = L⁻¹ (scaled Φᵀ v_k): then (Φᵀv_k)ᵀ G⁻¹ (Φᵀv_l) = z_kᵀ z_l.
    for (std::size_t k = 0; k < p; ++k) {
        double* z = pv + k * m;
        for (std::size_t i = 0; i < m; ++i) {
            double sum = z[i];
            for (std::size_t l = 0; l < i; ++l) sum -= gram[i * m + l] * z[l];
            z[i] = sum / gram[i * m + i];
        }
    }
    for (std::size_t k = 0; k < p; ++k) {
        const double* vk = jbuf.data() + k * n;
        for (std::size_t l = 0; l <= k; ++l) {
            const double* vl = jbuf.data() + l * n;
            const double sum = linalg::dot(vk, vl, n);
            double proj = 0.0;
            for (std::size_t j = 0; j < m; ++j) proj += pv[k * m + j] * pv[l * m + j];
            const double hk =
                (k == l && sum - proj < 0.0) ? 0.0 : sum - proj;  // rounding can't make a variance negative
            h[k * p + l] = hk;
            h[l * p + k] = hk;
        }
    }
    return f;
}

}  // namespace

double project(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g, double* h) {
    if (d.nonnegative) return project_qr(d, s, theta, ws, c, g, h);
    if (s.n_columns() <= 32 && s.n_nonlinear() <= 32) {
        bool ok = false;
        const double f = ws.blocked ? project_gram_blocked(d, s, theta, ws, c, g, h, ok)
                                    : project_gram(d, s, theta, ws, c, g, h, ok);
        if (ok) return f;
    }
    poll_cancel();
    return project_qr(d, s, theta, ws, c, g, h);
}

namespace {

// The weighted columns of a block: a = phi·w (or phi itself without weights).
const double* weigh(const Data& d, std::size_t first, std::size_t len, std::size_t m, const double* phi, double* out) {
    if (!d.w) return phi;
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < len; ++i) out[j * len + i] = phi[j * len + i] * d.w[first + i];
    return out;
}

// z_k := R⁻ᵀ z_k for the upper triangle R (rank × rank) of a factored m × m
// matrix (column-major, leading dimension ld); then (P⊥-free part) z_kᵀz_l is
// (Φᵀv_k)ᵀ (ΦᵀΦ)⁻¹ (Φᵀv_l) over the columns in the factor.
void solve_transposed(const double* rf, std::size_t ld, std::size_t rank, double* z) {
    for (std::size_t i = 0; i < rank; ++i) {
        double a = z[i];
        for (std::size_t l = 0; l < i; ++l) a -= rf[i * ld + l] * z[l];
        z[i] = a / rf[i * ld + i];
    }
}

}  // namespace

double project_gram_blocked(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g,
                            double* h, bool& ok) {
    ok = false;
    BlockedState& st = *ws.blocked;
    const std::size_t m = s.n_columns();
    const std::size_t p = s.n_nonlinear();
    const bool derivs = g != nullptr && h != nullptr;
    // Pass 1: G = ΦᵀW²Φ and ΦᵀW²y, summed by blocks.
    const std::size_t w1 = m * m + m;
    st.for_chunks(w1, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
        fill_basis_block(*d.basis, s, theta, first, len, sc.phi.data(), nullptr);
        const double* a = weigh(d, first, len, m, sc.phi.data(), sc.a.data());
        const double* wy = weighted_data(d, first, len, sc.e.data());
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t l = 0; l <= j; ++l) acc[j * m + l] += linalg::dot(a + j * len, a + l * len, len);
            acc[m * m + j] += linalg::dot(a + j * len, wy, len);
        }
    });
    std::vector<double> sums(w1);
    st.sum(w1, sums.data());
    double gram[64 * 64 / 4];  // m <= 32 here (checked by the caller)
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t l = 0; l <= j; ++l) gram[j * m + l] = gram[l * m + j] = sums[j * m + l];
        c[j] = sums[m * m + j];
    }
    double scale[32];
    if (!solve_equilibrated(gram, m, c, scale)) return 0.0;

    // Pass 2: the residual r = W(y − Φc), its sum of squares and, for the
    // derivatives, Jᵀr, Φᵀv_k and v_kᵀv_l with v_k = W ∂Φ/∂θ_k c.
    const std::size_t w2 = 1 + (derivs ? p + p * m + p * p : 0);
    st.for_chunks(w2, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
        fill_basis_block(*d.basis, s, theta, first, len, sc.phi.data(), derivs ? sc.dphi.data() : nullptr);
        const double* a = weigh(d, first, len, m, sc.phi.data(), sc.a.data());
        const double* wy = weighted_data(d, first, len, sc.e.data());
        double* r = sc.r.data();
        for (std::size_t i = 0; i < len; ++i) r[i] = wy[i];
        for (std::size_t j = 0; j < m; ++j) {
            const double* aj = a + j * len;
            const double cj = c[j];
            for (std::size_t i = 0; i < len; ++i) r[i] -= cj * aj[i];
        }
        acc[0] += linalg::dot(r, r, len);
        if (!derivs) return;
        for (std::size_t k = 0; k < p; ++k) {
            double* v = sc.v.data() + k * len;
            model_derivative(s, sc.dphi.data(), len, c, k, d.w ? d.w + first : nullptr, v);
            acc[1 + k] += linalg::dot(v, r, len);
            for (std::size_t j = 0; j < m; ++j) acc[1 + p + k * m + j] += linalg::dot(a + j * len, v, len);
            for (std::size_t l = 0; l <= k; ++l)
                acc[1 + p + p * m + k * p + l] += linalg::dot(v, sc.v.data() + l * len, len);
        }
    });
    std::vector<double> s2(w2);
    st.sum(w2, s2.data());
    const double f = 0.5 * s2[0];
    if (!std::isfinite(f)) return 0.0;
    ok = true;
    if (!derivs) return f;
    double pv[32 * 32];
    for (std::size_t k = 0; k < p; ++k) {
        g[k] = -s2[1 + k];
        double* z = pv + k * m;
        for (std::size_t j = 0; j < m; ++j) z[j] = s2[1 + p + k * m + j] * scale[j];
        for (std::size_t i = 0; i < m; ++i) {
            double sum = z[i];
            for (std::size_t l = 0; l < i; ++l) sum -= gram[i * m + l] * z[l];
            z[i] = sum / gram[i * m + i];
        }
    }
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t l = 0; l <= k; ++l) {
            double proj = 0.0;
            for (std::size_t j = 0; j < m; ++j) proj += pv[k * m + j] * pv[l * m + j];
            const double sum = s2[1 + p + p * m + k * p + l];
            const double hk = (k == l && sum - proj < 0.0) ? 0.0 : sum - proj;
            h[k * p + l] = hk;
            h[l * p + k] = hk;
        }
    return f;
}

double project_qr_blocked(const Data& d, const Structure& s, const double* theta, Workspace& ws, double* c, double* g,
                          double* h, const char* keep) {
    BlockedState& st = *ws.blocked;
    const std::size_t m = s.n_columns();
    const std::size_t p = s.n_nonlinear();
    const std::size_t q = m + 1;
    const bool derivs = g != nullptr && h != nullptr;
    // The triangular factor T of [WΦ | Wy] by blocks (QR of each block, stacked
    // onto the chunk's factor, then the chunks' factors in order): T's last
    // column holds Qᵀ W y, its corner the norm of the residual.
    std::vector<double> T(q * q, 0.0), work(2 * q * q);
    st.for_chunks(q * q, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
        fill_basis_block(*d.basis, s, theta, first, len, sc.phi.data(), nullptr);
        double* a = sc.a.data();
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < len; ++i)
                a[j * len + i] = (keep && !keep[j]) ? 0.0 : sc.phi[j * len + i] * (d.w ? d.w[first + i] : 1.0);
        for (std::size_t i = 0; i < len; ++i) a[m * len + i] = d.y[first + i] * (d.w ? d.w[first + i] : 1.0);
        std::vector<double> rb(q * q), wk(2 * q * q);
        triangular_factor(a, len, q, rb.data());
        stack_triangular(acc, rb.data(), q, wk.data());
    });
    for (std::size_t ch = 0; ch < st.chunks(); ++ch)
        stack_triangular(T.data(), st.partial.data() + ch * q * q, q, work.data());

    if (d.nonnegative && !keep && m > 0) {
        // The non-negative problem on the compressed system [T_m | t] (q rows),
        // whose residuals have the same norms as the full one's.
        Workspace tiny;
        tiny.reserve(q, m, 1, 1);
        std::vector<double> yb(q);
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < q; ++i) tiny.phi[j * q + i] = T[j * q + i];
        for (std::size_t i = 0; i < q; ++i) yb[i] = T[m * q + i];
        Data td;
        td.y = yb.data();
        td.n = q;
        const std::vector<char> passive = nnls_passive_set(td, s, tiny);
        return project_qr_blocked(d, s, theta, ws, c, g, h, passive.data());
    }

    // The small problem T_m c ≈ t by the pivoted QR of the plain path, which
    // decides the rank on the same column norms (those of WΦ).
    st.rfac.assign(m * m, 0.0);
    st.tau.assign(std::max<std::size_t>(m, 1), 0.0);
    st.norms.assign(std::max<std::size_t>(m, 1), 0.0);
    st.perm.assign(std::max<std::size_t>(m, 1), 0);
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i <= j; ++i) st.rfac[j * m + i] = T[j * q + i];
    std::vector<double> z(m);
    for (std::size_t i = 0; i < m; ++i) z[i] = T[m * q + i];
    const double rho = T[m * q + m];
    st.rank = m > 0 ? linalg::qr_factor(st.rfac.data(), m, m, st.tau.data(), st.perm.data(), st.norms.data()) : 0;
    if (m > 0) {
        linalg::qr_apply_qt(st.rfac.data(), m, st.rank, st.tau.data(), z.data());
        linalg::qr_solve(st.rfac.data(), m, m, st.rank, st.perm.data(), z.data(), c);
    }
    if (keep)
        for (std::size_t j = 0; j < m; ++j)
            if (!keep[j]) c[j] = 0.0;
    double tail = rho * rho;
    for (std::size_t i = static_cast<std::size_t>(st.rank); i < m; ++i) tail += z[i] * z[i];
    const double f = 0.5 * tail;
    st.s = s;
    st.theta.assign(theta, theta + p);
    st.c.assign(c, c + m);
    if (keep)
        st.keep.assign(keep, keep + m);
    else
        st.keep.clear();
    if (!std::isfinite(f)) return std::numeric_limits<double>::infinity();
    if (!derivs) return f;

    // Kaufman's gradient and Gauss–Newton matrix from inner products with the
    // explicit residual: g_k = −v_kᵀr, H_kl = v_kᵀv_l − (Q₁ᵀv_k)ᵀ(Q₁ᵀv_l),
    // Q₁ᵀv = R⁻ᵀ PᵀΦᵀW v.
    const std::size_t rk = static_cast<std::size_t>(st.rank);
    const std::size_t w2 = p + p * rk + p * p;
    st.for_chunks(w2, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
        fill_basis_block(*d.basis, s, theta, first, len, sc.phi.data(), sc.dphi.data());
        double* a = sc.a.data();
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < len; ++i)
                a[j * len + i] = (keep && !keep[j]) ? 0.0 : sc.phi[j * len + i] * (d.w ? d.w[first + i] : 1.0);
        const double* wy = weighted_data(d, first, len, sc.e.data());
        double* r = sc.r.data();
        for (std::size_t i = 0; i < len; ++i) r[i] = wy[i];
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t i = 0; i < len; ++i) r[i] -= c[j] * a[j * len + i];
        for (std::size_t k = 0; k < p; ++k) {
            double* v = sc.v.data() + k * len;
            model_derivative(s, sc.dphi.data(), len, c, k, d.w ? d.w + first : nullptr, v);
            acc[k] += linalg::dot(v, r, len);
            for (std::size_t i = 0; i < rk; ++i)
                acc[p + k * rk + i] += linalg::dot(a + static_cast<std::size_t>(st.perm[i]) * len, v, len);
            for (std::size_t l = 0; l <= k; ++l)
                acc[p + p * rk + k * p + l] += linalg::dot(v, sc.v.data() + l * len, len);
        }
    });
    std::vector<double> s2(w2);
    st.sum(w2, s2.data());
    std::vector<double> zs(p * std::max<std::size_t>(rk, 1));
    for (std::size_t k = 0; k < p; ++k) {
        g[k] = -s2[k];
        double* zk = zs.data() + k * rk;
        for (std::size_t i = 0; i < rk; ++i) zk[i] = s2[p + k * rk + i];
        solve_transposed(st.rfac.data(), m, rk, zk);
    }
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t l = 0; l <= k; ++l) {
            double proj = 0.0;
            for (std::size_t i = 0; i < rk; ++i) proj += zs[k * rk + i] * zs[l * rk + i];
            const double sum = s2[p + p * rk + k * p + l];
            const double hk = (k == l && sum - proj < 0.0) ? 0.0 : sum - proj;
            h[k * p + l] = hk;
            h[l * p + k] = hk;
        }
    return f;
}

}  // namespace quorvane::fit_detail
