// The quotient-difference table and the evaluation of its continued fraction.
#include "core/invert/detail/continued_fraction.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/detail/multiversion.hpp"

namespace quorvane::detail {

namespace {

// Lanes of doubles processed as one: the table's columns are updated element
// by element with no dependence between elements, and the fractions of
// several points are independent chains, so four real parts (or four
// imaginary parts) go through each multiply and divide together. The vector
// type of the compiler keeps this portable; each lane does exactly the scalar
// operations, in the same order, so the results are those of the scalar code.
// In one 256-bit register where the CPU has them (the multiversioned kernels
// below) and two 128-bit ones where it does not.
// (The compiler notes that such a value would be passed differently across
// a call between the two builds; these helpers are always inlined and
// internal, so no such call exists.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
typedef double Wide __attribute__((vector_size(32)));
typedef long long WideMask __attribute__((vector_size(32)));

template <class V>
QUORVANE_ALWAYS_INLINE V load(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
QUORVANE_ALWAYS_INLINE void store(double* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// |b|² where quotient() takes one real division; outside it (or NaN) the
// element is redone by quotient() itself, with Smith's scaling.
constexpr double kDenLow = 1e-290;
constexpr double kDenHigh = 1e290;

// One element of a column outside the lanes, x·y/w (multiply) or y/w, with
// the scaled quotient where |w|² is out of range. Never inlined into the wide
// clones below: there the compiler's vectorizer pairs the real and imaginary
// parts of this scalar code into fused multiply-adds at -O2 (-ffp-contract=off
// does not stop it), which would round differently from the lanes. Built for
// the baseline target, this has no fused instruction to use.
[[gnu::noinline]] Complex scalar_element(bool multiply, double xr, double xi, double yr, double yi, double wr,
                                         double wi) {
    Complex num(yr, yi);
    if (multiply) num = Complex(xr, xi) * num;
    return quotient(num, Complex(wr, wi));
}

// out[i] = x[i] · y[i] / w[i] for i < len (complex, split into parts), or
// y[i] / w[i] without kMultiply. out must not overlap the inputs.
template <bool kMultiply>
QUORVANE_ALWAYS_INLINE void multiply_divide(const double* xr, const double* xi, const double* yr, const double* yi,
                                            const double* wr, const double* wi, double* outr, double* outi,
                                            std::size_t len) {
    // A lane stays all ones while every |w|² it saw was in range.
    WideMask inside = {-1, -1, -1, -1};
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        Wide nr = load<Wide>(yr + i), ni = load<Wide>(yi + i);
        if constexpr (kMultiply) {
            const Wide ar = load<Wide>(xr + i), ai = load<Wide>(xi + i);
            const Wide pr = ar * nr - ai * ni;  // (a + ib)(c + id) as std::complex multiplies
            const Wide pi = ar * ni + ai * nr;
            nr = pr;
            ni = pi;
        }
        const Wide c = load<Wide>(wr + i), d = load<Wide>(wi + i);
        const Wide den = c * c + d * d;
        inside &= (den > kDenLow) & (den < kDenHigh);
        const Wide inv = 1.0 / den;
        store(outr + i, (nr * c + ni * d) * inv);
        store(outi + i, (ni * c - nr * d) * inv);
    }
    const bool redo = (inside[0] & inside[1] & inside[2] & inside[3]) == 0;
    // The last elements short of four, and every element whose |w|² is out of range.
    for (std::size_t k = redo ? 0 : i; k < len; ++k) {
        const double c = wr[k], d = wi[k];
        const double den = c * c + d * d;
        if (k < i && den > kDenLow && den < kDenHigh) continue;
        const Complex q = kMultiply ? scalar_element(true, xr[k], xi[k], yr[k], yi[k], c, d)
                                    : scalar_element(false, 0.0, 0.0, yr[k], yi[k], c, d);
        outr[k] = q.real();
        outi[k] = q.imag();
    }
}

QUORVANE_MULTIVERSION void first_column(const double* yr, const double* yi, const double* wr, const double* wi,
                                        double* outr, double* outi, std::size_t len) {
    multiply_divide<false>(nullptr, nullptr, yr, yi, wr, wi, outr, outi, len);
}

QUORVANE_MULTIVERSION void next_column(const double* xr, const double* xi, const double* yr, const double* yi,
                                       const double* wr, const double* wi, double* outr, double* outi,
                                       std::size_t len) {
    multiply_divide<true>(xr, xi, yr, yi, wr, wi, outr, outi, len);
}

// e[i] = q[i + step] - q[i] + e[i + step] for i < len, in place upwards: a
// group reads e[i + step .. i + step + 3] before it writes e[i .. i + 3], and
// the next group reads only above that, so every read sees the previous
// column. (step is 1 for one table, and the number of tables side by side.)
QUORVANE_MULTIVERSION void difference_column(const double* qr, const double* qi, double* er, double* ei,
                                             std::size_t len, std::size_t step) {
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const Wide re = load<Wide>(qr + i + step) - load<Wide>(qr + i) + load<Wide>(er + i + step);
        const Wide im = load<Wide>(qi + i + step) - load<Wide>(qi + i) + load<Wide>(ei + i + step);
        store(er + i, re);
        store(ei + i, im);
    }
    for (; i < len; ++i) {
        er[i] = qr[i + step] - qr[i] + er[i + step];
        ei[i] = qi[i + step] - qi[i] + ei[i + step];
    }
}

// The table of T series of one length side by side: element k of series j
// at T·k + j of every column, so that the column kernels, which work element
// by element, serve T tables as one of T times the length (the shifts by one
// element become shifts by T).
template <std::size_t T>
void qd_tables(const std::array<const Complex*, T>& a, std::size_t size, const std::array<Complex*, T>& d,
               QdWork& work) {
    const std::size_t n = size - 1;  // 2M
    const std::size_t m = n / 2;
    for (std::size_t j = 0; j < T; ++j) {
        std::fill(d[j], d[j] + size, Complex(0.0, 0.0));
        d[j][0] = a[j][0];
    }
    if (n == 0) return;
    // Column r of the table, indexed by i: q_r^(i) for i < n - 2r + 2 and
    // e_r^(i) for i < n - 2r + 1. Only the top entries of each column become
    // coefficients; the columns shrink by two per step. q is rebuilt into the
    // spare column p each step (q_{r+1}^(i) needs q_r^(i+1)), then the two swap.
    std::vector<double>&qr = work.qr, &qi = work.qi, &pr = work.pr, &pi = work.pi, &er = work.er, &ei = work.ei;
    const std::size_t length = T * (n + 1);
    qr.resize(length);
    qi.resize(length);
    pr.resize(length);
    pi.resize(length);
    er.assign(length, 0.0);
    ei.assign(length, 0.0);
    for (std::size_t k = 0; k <= n; ++k) {  // a, split, in p for the first column
        for (std::size_t j = 0; j < T; ++j) {
            pr[T * k + j] = a[j][k].real();
            pi[T * k + j] = a[j][k].imag();
        }
    }
    first_column(pr.data() + T, pi.data() + T, pr.data(), pi.data(), qr.data(), qi.data(), T * n);
    for (std::size_t r = 1; r <= m; ++r) {
        // In place, upwards: e[i + 1] still holds column r - 1 when e[i] is written.
        const std::size_t len_e = n - 2 * r + 1;
        difference_column(qr.data(), qi.data(), er.data(), ei.data(), T * len_e, T);
        for (std::size_t j = 0; j < T; ++j) {
            d[j][2 * r - 1] = Complex(-qr[j], -qi[j]);
            d[j][2 * r] = Complex(-er[j], -ei[j]);
        }
        if (r == m) break;
        const std::size_t len_q = n - 2 * r;
        next_column(qr.data() + T, qi.data() + T, er.data() + T, ei.data() + T, er.data(), ei.data(), pr.data(),
                    pi.data(), T * len_q);
        qr.swap(pr);
        qi.swap(pi);
    }
}

}  // namespace

std::vector<Complex> qd_coefficients(const std::vector<Complex>& a) {
    std::vector<Complex> d;
    QdWork work;
    qd_coefficients(a, d, work);
    return d;
}

void qd_coefficients(const std::vector<Complex>& a, std::vector<Complex>& d, QdWork& work) {
    d.resize(a.size());
    qd_coefficients(a.data(), a.size(), d.data(), work);
}

void qd_coefficients(const Complex* a, std::size_t size, Complex* d, QdWork& work) {
    qd_tables<1>({a}, size, {d}, work);
}

void qd_coefficients(const std::array<const Complex*, 4>& a, std::size_t size, const std::array<Complex*, 4>& d,
                     QdWork& work) {
    qd_tables<4>(a, size, d, work);
}

namespace {

// The tail that replaces d_n z / (1 + d_{n+1} z / (1 + ...)) in approximant n:
// with accelerate, d_{n+1}, d_{n+2}, ... taken to repeat d_{n-1}, d_n, which
// makes it the root of w² + (1 + (d_{n-1} - d_n) z) w - d_n z = 0 that tends to
// d_n z as z → 0; else d_n z itself.
Complex tail(const Complex* d, std::size_t n, Complex z, bool accelerate) {
    if (!accelerate) return d[n] * z;
    const Complex one(1.0, 0.0);
    const Complex h = 0.5 * (one + (d[n - 1] - d[n]) * z);
    return -h * (one - std::sqrt(one + quotient(d[n] * z, h * h)));
}

}  // namespace

Approximants approximants(const Complex* d, std::size_t n, Complex z, bool accelerate) {
    // w_k = d_k z / (1 + w_{k+1}) from the tail down to k = 1, for n and for
    // n - 8 side by side once the second chain starts: two independent chains
    // of divisions keep the divider busy where one would wait on each result.
    const Complex one(1.0, 0.0);
    const std::size_t f = n >= 8 ? n - 8 : 0;
    Complex w = tail(d, n, z, accelerate);
    for (std::size_t k = n - 1; k >= f && k >= 1; --k) w = quotient(d[k] * z, one + w);
    if (f == 0) return {quotient(d[0], one + w), d[0]};
    Complex u = tail(d, f, z, accelerate);
    for (std::size_t k = f - 1; k >= 1; --k) {
        const Complex dz = d[k] * z;
        w = quotient(dz, one + w);
        u = quotient(dz, one + u);
    }
    return {quotient(d[0], one + w), quotient(d[0], one + u)};
}

namespace {

// w ← a / (1 + w) in every lane, as quotient() computes it where |1 + w|² is
// in range; outside records a lane where it is not.
QUORVANE_ALWAYS_INLINE void divide_step(Wide ar, Wide ai, Wide& wr, Wide& wi, WideMask& outside) {
    const Wide cr = 1.0 + wr, ci = 0.0 + wi;
    const Wide den = cr * cr + ci * ci;
    outside |= ~((den > kDenLow) & (den < kDenHigh));
    const Wide inv = 1.0 / den;
    wr = (ar * cr + ai * ci) * inv;
    wi = (ai * cr - ar * ci) * inv;
}

// d_k z of every lane, as std::complex multiplies.
QUORVANE_ALWAYS_INLINE void coefficient(const FractionLane* lanes, std::size_t k, Wide zr, Wide zi, Wide& ar,
                                        Wide& ai) {
    Wide dr, di;
    for (std::size_t j = 0; j < kFractionLanes; ++j) {
        dr[j] = lanes[j].d[k].real();
        di[j] = lanes[j].d[k].imag();
    }
    ar = dr * zr - di * zi;
    ai = dr * zi + di * zr;
}

// Four lanes, all used (a caller with fewer repeats one); false when some
// modulus left the range of the one-division quotient, and then out is unset.
QUORVANE_MULTIVERSION bool four_fractions(const FractionLane* lanes, std::size_t n, bool accelerate,
                                          Approximants* out) {
    const std::size_t f = n - 8;
    Wide zr, zi, wr, wi, ur, ui, d0r, d0i;
    for (std::size_t j = 0; j < kFractionLanes; ++j) {
        const FractionLane& lane = lanes[j];
        zr[j] = lane.z.real();
        zi[j] = lane.z.imag();
        const Complex w = tail(lane.d, n, lane.z, accelerate), u = tail(lane.d, f, lane.z, accelerate);
        wr[j] = w.real();
        wi[j] = w.imag();
        ur[j] = u.real();
        ui[j] = u.imag();
        d0r[j] = lane.d[0].real();
        d0i[j] = lane.d[0].imag();
    }
    WideMask outside = {0, 0, 0, 0};
    for (std::size_t k = n - 1; k >= f; --k) {
        Wide ar, ai;
        coefficient(lanes, k, zr, zi, ar, ai);
        divide_step(ar, ai, wr, wi, outside);
    }
    for (std::size_t k = f - 1; k >= 1; --k) {
        Wide ar, ai;
        coefficient(lanes, k, zr, zi, ar, ai);
        divide_step(ar, ai, wr, wi, outside);
        divide_step(ar, ai, ur, ui, outside);
    }
    divide_step(d0r, d0i, wr, wi, outside);
    divide_step(d0r, d0i, ur, ui, outside);
    if ((outside[0] | outside[1] | outside[2] | outside[3]) != 0) return false;
    for (std::size_t j = 0; j < kFractionLanes; ++j) out[j] = {{wr[j], wi[j]}, {ur[j], ui[j]}};
    return true;
}

}  // namespace

void approximants(const FractionLane* lanes, std::size_t count, std::size_t n, bool accelerate, Approximants* out) {
    // Short fractions (no second chain) and a lone lane go one at a time.
    if (n >= 9 && count > 1) {
        for (std::size_t start = 0; start < count; start += kFractionLanes) {
            const std::size_t used = std::min(kFractionLanes, count - start);
            std::array<FractionLane, kFractionLanes> group;
            for (std::size_t j = 0; j < kFractionLanes; ++j) group[j] = lanes[start + (j < used ? j : 0)];
            std::array<Approximants, kFractionLanes> got;
            if (four_fractions(group.data(), n, accelerate, got.data())) {
                std::copy(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(used), out + start);
            } else {
                // A modulus out of range somewhere: these again, one at a
                // time, with the scaled division where needed.
                for (std::size_t j = 0; j < used; ++j)
                    out[start + j] = approximants(lanes[start + j].d, n, lanes[start + j].z, accelerate);
            }
        }
        return;
    }
    for (std::size_t j = 0; j < count; ++j) out[j] = approximants(lanes[j].d, n, lanes[j].z, accelerate);
}

}  // namespace quorvane::detail
