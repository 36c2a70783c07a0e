#include "core/fit/detail/starts.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "core/detail/cancel.hpp"
#include "core/fit/detail/blocked.hpp"
#include "core/fit/detail/dot3.hpp"
#include "core/linalg/dot.hpp"
#include "core/linalg/qr.hpp"

namespace quorvane::fit_detail {

std::vector<double> rate_grid(double low, double high) {
    const double decades = std::log10(high / low);
    int g = static_cast<int>(std::ceil(8.0 * (decades > 0.0 && std::isfinite(decades) ? decades : 1.0)));
    g = std::clamp(g, 12, 64);
    std::vector<double> grid(static_cast<std::size_t>(g));
    const double a = std::log(low), b = std::log(high);
    for (int i = 0; i < g; ++i) grid[static_cast<std::size_t>(i)] = std::exp(a + (b - a) * i / (g - 1));
    return grid;
}

const std::vector<double>& grid_columns(const Basis& basis, const std::vector<double>& grid, std::vector<double>& own) {
    if (const std::vector<double>* shared = basis.grid_columns(grid)) return *shared;
    const std::size_t n = basis.size();
    own.clear();
    own.reserve(n * grid.size());
    for (std::size_t k = 0; k < grid.size(); ++k) {  // a column at a time, as Basis::grid_columns
        poll_cancel();
        own.resize((k + 1) * n);
        basis.exponential(grid[k], own.data() + k * n, nullptr);
    }
    return own;
}

namespace {

// Residual decrease from adding the (weighted) columns u (already rotated by Qᵀ,
// only rows r.. used): ‖projection of the rotated residual onto span(u)‖².
double gain_one(const double* u, const double* res, std::size_t r, std::size_t n) {
    double uu = 0.0, ur = 0.0;
    for (std::size_t i = r; i < n; ++i) {
        uu += u[i] * u[i];
        ur += u[i] * res[i];
    }
    return uu > 0.0 ? ur * ur / uu : 0.0;
}

double gain_two(const double* u, const double* v, const double* res, std::size_t r, std::size_t n) {
    double uu = 0.0, uv = 0.0, vv = 0.0, ur = 0.0, vr = 0.0;
    for (std::size_t i = r; i < n; ++i) {
        uu += u[i] * u[i];
        uv += u[i] * v[i];
        vv += v[i] * v[i];
        ur += u[i] * res[i];
        vr += v[i] * res[i];
    }
    const double det = uu * vv - uv * uv;
    if (!(det > 1e-14 * uu * vv)) return gain_one(u, res, r, n);
    // rᵀ U (UᵀU)⁻¹ Uᵀ r
    return (vv * ur * ur - 2.0 * uv * ur * vr + uu * vr * vr) / det;
}

// The same gains from the inner products of the unrotated columns: with u, v
// weighted and z_u = Q₁ᵀu (so that ‖P⊥u‖² = uᵀu − z_uᵀz_u), and r ⊥ Φ.
double gain_from_sums(double uu, double uv, double vv, double ur, double vr, bool two) {
    if (!two) return uu > 0.0 ? ur * ur / uu : 0.0;
    const double det = uu * vv - uv * uv;
    if (!(det > 1e-14 * uu * vv)) return uu > 0.0 ? ur * ur / uu : 0.0;
    return (vv * ur * ur - 2.0 * uv * ur * vr + uu * vr * vr) / det;
}

// The local maxima of the gains over the grid, as scan_new_term ranks them.
void grid_maxima(const std::vector<double>& grid, const std::vector<double>& gains, std::vector<NewTerm>& found) {
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const bool left = k == 0 || gains[k] >= gains[k - 1];
        const bool right = k + 1 == grid.size() || gains[k] > gains[k + 1];
        if (left && right && std::isfinite(gains[k]) && gains[k] > 0.0)
            found.push_back({std::log(grid[k]), 0.0, false, gains[k]});
    }
}

// scan_new_term on a long decay: after project_qr_blocked at the current
// solution (which left its coefficients and R), each block's basis and
// residual are formed once and every candidate's inner products with them
// summed by blocks; no column of the grid is ever held whole.
std::vector<NewTerm> scan_blocked(const Data& d, Workspace& ws, const std::vector<double>& grid, double omega_max,
                                  std::size_t keep) {
    BlockedState& st = *ws.blocked;
    const Structure s = st.s;
    const std::vector<double> theta = st.theta, c = st.c;
    const std::size_t m = s.n_columns();
    const std::size_t r = static_cast<std::size_t>(std::min(st.rank, 64));
    const std::vector<int> perm = st.perm;
    const std::vector<double> rfac = st.rfac;
    // One block's basis at the current solution, its weighted columns in the
    // pivoted order times w (the other factor of uᵀW Φ_w), the weighted
    // residual r_w, W r_w and W² (sc.e holds [w·y | W r_w | W²]).
    auto prepare = [&](std::size_t first, std::size_t len, BlockScratch& sc) {
        fill_basis_block(*d.basis, s, theta.data(), first, len, sc.phi.data(), nullptr);
        double* rw = sc.r.data();
        const double* wy = weighted_data(d, first, len, sc.e.data());
        for (std::size_t i = 0; i < len; ++i) rw[i] = wy[i];
        for (std::size_t j = 0; j < m; ++j) {
            const double cj = c[j];
            const double* pj = sc.phi.data() + j * len;
            for (std::size_t i = 0; i < len; ++i) rw[i] -= cj * (pj[i] * (d.w ? d.w[first + i] : 1.0));
        }
        for (std::size_t j = 0; j < r; ++j) {
            const double* src = sc.phi.data() + static_cast<std::size_t>(perm[j]) * len;
            double* dst = sc.v.data() + j * len;
            for (std::size_t i = 0; i < len; ++i) {
                const double wi = d.w ? d.w[first + i] : 1.0;
                dst[i] = src[i] * wi * wi;
            }
        }
        double* wres = sc.e.data() + len;
        double* w2 = sc.e.data() + 2 * len;
        for (std::size_t i = 0; i < len; ++i) {
            const double wi = d.w ? d.w[first + i] : 1.0;
            wres[i] = rw[i] * wi;
            w2[i] = wi * wi;
        }
    };
    // z := R⁻ᵀ z over the rank columns.
    auto rotate = [&](double* z) {
        for (std::size_t i = 0; i < r; ++i) {
            double a = z[i];
            for (std::size_t l = 0; l < i; ++l) a -= rfac[i * m + l] * z[l];
            z[i] = a / rfac[i * m + i];
        }
    };

    std::vector<NewTerm> found;
    {
        const std::size_t G = grid.size(), width = 2 + r;
        st.for_chunks(G * width, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
            prepare(first, len, sc);
            const double* wres = sc.e.data() + len;
            const double* w2 = sc.e.data() + 2 * len;
            double* u = sc.u.data();
            for (std::size_t k = 0; k < G; ++k) {
                d.basis->exponential_block(grid[k], first, len, u, nullptr);
                // A fast rate's column has underflowed to zero over most of a
                // long decay: its sums there are exact zeros, which change no bit.
                bool zero = true;
                for (std::size_t i = 0; i < len && zero; ++i) zero = u[i] == 0.0;
                if (zero) continue;
                double* a = acc + k * width;
                a[0] += d.w ? dot3(u, u, w2, len) : linalg::dot(u, u, len);
                a[1] += linalg::dot(u, wres, len);
                for (std::size_t j = 0; j < r; ++j) a[2 + j] += linalg::dot(sc.v.data() + j * len, u, len);
            }
        });
        std::vector<double> sums(G * width);
        st.sum(G * width, sums.data());
        std::vector<double> gains(G, 0.0);
        for (std::size_t k = 0; k < G; ++k) {
            double* a = sums.data() + k * width;
            rotate(a + 2);
            double zz = 0.0;
            for (std::size_t j = 0; j < r; ++j) zz += a[2 + j] * a[2 + j];
            const double perp = a[0] - zz;
            gains[k] = perp > 1e-10 * a[0] ? a[1] * a[1] / perp : 0.0;
        }
        grid_maxima(grid, gains, found);
    }
    if (omega_max > 0.0 && d.basis->supports_oscillations()) {
        // As scan_new_term: every other rate, 24 frequencies over (0, ω_max].
        const std::size_t nw = 24;
        std::vector<std::pair<std::size_t, double>> pairs;
        for (std::size_t k = 0; k < grid.size(); k += 2)
            for (std::size_t jw = 1; jw <= nw; ++jw)
                pairs.emplace_back(k, omega_max * static_cast<double>(jw) / static_cast<double>(nw));
        const std::size_t width = 5 + 2 * r;
        st.for_chunks(pairs.size() * width, [&](std::size_t first, std::size_t len, BlockScratch& sc, double* acc) {
            prepare(first, len, sc);
            const double* rw = sc.r.data();
            double* uc = sc.u.data();
            double* us = sc.u.data() + len;
            for (std::size_t pi = 0; pi < pairs.size(); ++pi) {
                d.basis->oscillation_block(grid[pairs[pi].first], pairs[pi].second, first, len, sc.u.data(), nullptr);
                if (d.w)
                    for (std::size_t i = 0; i < len; ++i) {
                        uc[i] *= d.w[first + i];
                        us[i] *= d.w[first + i];
                    }
                double* a = acc + pi * width;
                a[0] += linalg::dot(uc, uc, len);
                a[1] += linalg::dot(uc, us, len);
                a[2] += linalg::dot(us, us, len);
                a[3] += linalg::dot(uc, rw, len);
                a[4] += linalg::dot(us, rw, len);
                // Φ_wᵀ u = Σ (phi·w)·(u·w)... the columns in sc.v carry w², u carries w once.
                for (std::size_t j = 0; j < r; ++j) {
                    const double* pj = sc.phi.data() + static_cast<std::size_t>(perm[j]) * len;
                    double su = 0.0, sv = 0.0;
                    for (std::size_t i = 0; i < len; ++i) {
                        const double pw = pj[i] * (d.w ? d.w[first + i] : 1.0);
                        su += pw * uc[i];
                        sv += pw * us[i];
                    }
                    a[5 + j] += su;
                    a[5 + r + j] += sv;
                }
            }
        });
        std::vector<double> sums(pairs.size() * width);
        st.sum(pairs.size() * width, sums.data());
        NewTerm best{0.0, 0.0, true, 0.0};
        for (std::size_t pi = 0; pi < pairs.size(); ++pi) {
            double* a = sums.data() + pi * width;
            rotate(a + 5);
            rotate(a + 5 + r);
            double zuu = 0.0, zuv = 0.0, zvv = 0.0;
            for (std::size_t j = 0; j < r; ++j) {
                zuu += a[5 + j] * a[5 + j];
                zuv += a[5 + j] * a[5 + r + j];
                zvv += a[5 + r + j] * a[5 + r + j];
            }
            const double gk = gain_from_sums(a[0] - zuu, a[1] - zuv, a[2] - zvv, a[3], a[4], true);
            if (std::isfinite(gk) && gk > best.gain)
                best = {std::log(grid[pairs[pi].first]), pairs[pi].second, true, gk};
        }
        if (best.gain > 0.0) found.push_back(best);
    }
    std::stable_sort(found.begin(), found.end(), [](const NewTerm& a, const NewTerm& b) { return a.gain > b.gain; });
    if (found.size() > keep) found.resize(keep);
    return found;
}

}  // namespace

std::vector<NewTerm> scan_new_term(const Data& d, Workspace& ws, const std::vector<double>& grid,
                                   const std::vector<double>& cols, double omega_max, std::size_t keep) {
    if (ws.blocked) return scan_blocked(d, ws, grid, omega_max, keep);
    const std::size_t n = d.n;
    const std::size_t r = static_cast<std::size_t>(ws.rank);
    const double* res = ws.qtb.data();
    const bool oscillations = omega_max > 0.0 && d.basis->supports_oscillations();
    // A column for the grid when it is not held, and the oscillation's only when it is scanned.
    std::vector<double> u(cols.empty() || oscillations ? n : 0), v(oscillations ? n : 0), osc(oscillations ? 2 * n : 0);
    std::vector<double> gains(grid.size(), 0.0);
    // With Φ_w P = Q₁R from the factorisation, ‖Q₁ᵀu‖ = ‖R⁻ᵀ(PᵀΦ_wᵀu)‖, so each
    // candidate costs rank + 2 inner products instead of a pass of every reflector:
    //   gain = (uᵀr)² / (uᵀu − ‖Q₁ᵀu‖²),   r the weighted residual (already ⊥ Φ).
    // The grid columns u are unweighted; the weights go on the other factor of
    // every inner product: uᵀW r_w, uᵀW Φ_w and uᵀW²u.
    const double* resid = ws.resid.data();
    double* phi_w = ws.jac.data();  // free here: the rank columns of W Φ_w in pivoted order, then W r_w, then W²
    if (ws.jac.size() < (r + 2) * n) ws.jac.resize((r + 2) * n);
    phi_w = ws.jac.data();
    for (std::size_t j = 0; j < r; ++j) {
        const double* src = ws.phi.data() + static_cast<std::size_t>(ws.perm[j]) * n;
        double* dst = phi_w + j * n;
        if (d.w)
            for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * d.w[i] * d.w[i];
        else
            std::copy(src, src + n, dst);
    }
    const double* wres = resid;
    const double* w2 = nullptr;
    if (d.w) {
        double* a = phi_w + r * n;
        double* b = phi_w + (r + 1) * n;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = resid[i] * d.w[i];
            b[i] = d.w[i] * d.w[i];
        }
        wres = a;
        w2 = b;
    }
    double z[64];
    for (std::size_t k = 0; k < grid.size(); ++k) {
        poll_cancel();
        const double* uk = cols.data() + k * n;
        if (cols.empty()) {
            d.basis->exponential(grid[k], u.data(), nullptr);
            uk = u.data();
        }
        const double uu = w2 ? dot3(uk, uk, w2, n) : linalg::dot(uk, uk, n);
        const double ur = linalg::dot(uk, wres, n);
        double zz = 0.0;
        for (std::size_t i = 0; i < r && i < 64; ++i) {
            double a = linalg::dot(phi_w + i * n, uk, n);
            for (std::size_t l = 0; l < i; ++l) a -= ws.qr[i * n + l] * z[l];
            z[i] = a / ws.qr[i * n + i];
            zz += z[i] * z[i];
        }
        const double perp = uu - zz;
        gains[k] = perp > 1e-10 * uu ? ur * ur / perp : 0.0;
    }
    std::vector<NewTerm> found;
    for (std::size_t k = 0; k < grid.size(); ++k) {
        const bool left = k == 0 || gains[k] >= gains[k - 1];
        const bool right = k + 1 == grid.size() || gains[k] > gains[k + 1];
        if (left && right && std::isfinite(gains[k]) && gains[k] > 0.0)
            found.push_back({std::log(grid[k]), 0.0, false, gains[k]});
    }
    if (oscillations) {
        // A coarser grid: every other rate, 24 frequencies over (0, ω_max].
        const std::size_t nw = 24;
        NewTerm best{0.0, 0.0, true, 0.0};
        for (std::size_t k = 0; k < grid.size(); k += 2) {
            for (std::size_t jw = 1; jw <= nw; ++jw) {
                poll_cancel();
                const double omega = omega_max * static_cast<double>(jw) / static_cast<double>(nw);
                d.basis->oscillation(grid[k], omega, osc.data(), nullptr);
                for (std::size_t i = 0; i < n; ++i) {
                    const double wi = d.w ? d.w[i] : 1.0;
                    u[i] = osc[i] * wi;
                    v[i] = osc[n + i] * wi;
                }
                linalg::qr_apply_qt(ws.qr.data(), n, ws.rank, ws.tau.data(), u.data());
                linalg::qr_apply_qt(ws.qr.data(), n, ws.rank, ws.tau.data(), v.data());
                const double gk = gain_two(u.data(), v.data(), res, r, n);
                if (std::isfinite(gk) && gk > best.gain) best = {std::log(grid[k]), omega, true, gk};
            }
        }
        if (best.gain > 0.0) found.push_back(best);
    }
    // Best first; ties keep grid order (stable), gains are finite here.
    std::stable_sort(found.begin(), found.end(), [](const NewTerm& a, const NewTerm& b) { return a.gain > b.gain; });
    if (found.size() > keep) found.resize(keep);
    return found;
}

std::vector<Pole> prony_poles(const double* y, std::size_t n, double dt, std::size_t order) {
    std::vector<Pole> poles;
    const std::size_t L = order;
    if (L == 0 || n < 2 * L + 1 || !(dt > 0.0)) return poles;
    const std::size_t rows = n - L;
    // Linear prediction y[i+L] = Σ_j a_j y[i+j], by least squares.
    std::vector<double> a(rows * L), b(rows), tau(L), norms(L), x(L);
    std::vector<int> perm(L);
    for (std::size_t j = 0; j < L; ++j)
        for (std::size_t i = 0; i < rows; ++i) a[j * rows + i] = y[i + j];
    for (std::size_t i = 0; i < rows; ++i) b[i] = y[i + L];
    poll_cancel();  // the factorisation is a pass over all rows per column
    const int rank = linalg::qr_factor(a.data(), rows, L, tau.data(), perm.data(), norms.data());
    poll_cancel();
    if (rank == 0) return poles;
    linalg::qr_apply_qt(a.data(), rows, rank, tau.data(), b.data());
    linalg::qr_solve(a.data(), rows, L, rank, perm.data(), b.data(), x.data());

    // Roots of z^L − Σ a_j z^j by the Durand–Kerner iteration (capped; L is small).
    using cd = std::complex<double>;
    std::vector<cd> z(L), zn(L);
    double radius = 1.0;
    for (std::size_t j = 0; j < L; ++j) radius = std::max(radius, 1.0 + std::fabs(x[j]));
    for (std::size_t k = 0; k < L; ++k) z[k] = std::polar(0.9 * radius, 0.4 + 2.0 * M_PI * k / static_cast<double>(L));
    auto poly = [&](cd s) {
        cd v = 1.0;
        for (std::size_t j = L; j-- > 0;) v = v * s - x[j];
        return v;
    };
    for (int it = 0; it < 500; ++it) {
        double change = 0.0;
        for (std::size_t k = 0; k < L; ++k) {
            cd den = 1.0;
            for (std::size_t j = 0; j < L; ++j)
                if (j != k) den *= z[k] - z[j];
            cd step = std::abs(den) > 0.0 ? poly(z[k]) / den : cd(1e-3, 1e-3);
            zn[k] = z[k] - step;
            change = std::max(change, std::abs(step));
        }
        z.swap(zn);
        if (!(change > 1e-13)) break;
    }
    for (std::size_t k = 0; k < L; ++k) {
        const double mag = std::abs(z[k]);
        const double ang = std::fabs(std::arg(z[k]));
        if (z[k].imag() < -1e-9 * mag) continue;  // the conjugate of one already kept
        Pole pl;
        pl.rate = (mag > 0.0 && mag < 1.0 && std::isfinite(mag)) ? -std::log(mag) / dt
                                                                 : std::numeric_limits<double>::quiet_NaN();
        pl.omega = std::fabs(z[k].imag()) > 1e-9 * mag ? ang / dt : (z[k].real() < 0.0 ? M_PI / dt : 0.0);
        poles.push_back(pl);
    }
    return poles;
}

}  // namespace quorvane::fit_detail
